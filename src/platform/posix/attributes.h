// The attribute record of a file as stat(2) gives it, shared by the attribute query and the open
// that returns the attributes with the file.
#pragma once

#include "platform/platform.h"

#include <sys/stat.h>

namespace korval::platform {

// The low 32 bits of the size and the last-write time as a FILETIME.
void FileAttributesOfStat(const struct stat &info, FileAttributeRecord *out);

} // namespace korval::platform
