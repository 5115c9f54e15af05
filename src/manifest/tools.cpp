// ManifestTools: the one export for manifests, dispatching by operation.
#include "manifest/manifest.h"

#include "korval.h"

namespace korval {

int32_t RunManifestTool(Session &session, int32_t operation, const char *folder, char *out) {
    // Any other operation reads, writes and changes nothing.
    if (folder == nullptr)
        return 0;
    switch (operation) {
    case ::ManifestBuild:
        return ManifestBuild(session, folder);
    case ::ManifestVerify:
        return out == nullptr ? 0 : ManifestVerify(session, folder, out);
    case ::ManifestVerifyFiles:
        return out == nullptr ? 0 : ManifestVerifyFiles(session, folder, out);
    default:
        return 0;
    }
}

} // namespace korval
