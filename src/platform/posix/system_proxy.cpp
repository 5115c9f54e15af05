#include "platform/platform.h"

namespace korval::platform {

// Linux keeps no proxy setting for a user that the library could read; hosts name one themselves.
int ReadSystemProxySettings(SystemProxySettings *) {
    return 0;
}

} // namespace korval::platform
