// Path helpers: the existence test and the directory of the host's executable.
#pragma once

#include "session/session.h"

#include <stddef.h>

namespace korval {

// Every path the library forms is built in a buffer of this size.
constexpr size_t PathBufferSize = SessionPathSize;

// 1 when a file-system search for path finds an entry (a folder, or a wildcard pattern that
// matches anything, counts), else 0.
int PathExists(const char *path);

// Fills out with the folder the host chose for the session with SetHostDirectory, else with the
// folder of the host's executable, ending in the path separator, so that a file name can be
// appended directly. Empty when the executable's path cannot be read whole.
void HostDirectory(const Session &session, char (&out)[PathBufferSize]);

// SetHostDirectory for a session: 1 when the folder was taken (null or empty: the executable's),
// 0 when refused, the setting unchanged.
int32_t ChooseHostDirectory(Session &session, const char *folder);

} // namespace korval
