// The file system as korval needs it around the library's calls.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace cli {

#ifdef _WIN32
constexpr char Separator = '\\';
#else
constexpr char Separator = '/';
#endif

// The folder of the korval executable, with its trailing separator: where the library spools and
// saves its downloads.
std::string ExecutableFolder();

// The path the library is to open for a path as the user typed it. The library takes a path
// without a separator for a file beside the host, so such a path gets "./" (".\" on Windows) in
// front; on Windows '/' becomes '\'.
std::string LibraryPath(const std::string &path);

// A folder as the manifest operations take it: with the platform's separators and one at its end.
std::string LibraryFolder(const std::string &folder);

// The folder part of a path, with its trailing separator ("" for a bare name).
std::string FolderOf(const std::string &path);
// The file-name part of a path.
std::string NameOf(const std::string &path);

bool IsFile(const std::string &path);
bool IsDirectory(const std::string &path);
bool Exists(const std::string &path);
// The size of a file, -1 when it cannot be read.
int64_t FileSize(const std::string &path);

// True when both paths name the same existing folder.
bool SameFolder(const std::string &a, const std::string &b);

// True when a file can be created in the folder (a probe file is made and removed); otherwise
// reason says why.
bool CanCreateIn(const std::string &folder, std::string &reason);

// Moves a file, replacing the target; across file systems by copying. False with reason on
// failure, and then the source is still in place.
bool MoveReplacing(const std::string &from, const std::string &to, std::string &reason);

// Writes a whole file through a temporary file beside it, so that an older file of that name is
// replaced only by a complete one.
bool WriteReplacing(const std::string &path, const std::string &content, std::string &reason);

bool RemoveFile(const std::string &path);

// Removes a file unless another process holds it the way the library holds a download's record
// while it works (an exclusive flock on POSIX; on Windows an open that lets nobody else read):
// false when it is held, or gone already, or cannot be removed.
bool RemoveUnheldFile(const std::string &path);

// Makes a new folder of korval's own inside folder ("" for the current one), named after prefix
// and this process; gives its full path with a trailing separator, or "" with reason.
std::string MakeWorkFolder(const std::string &folder, const char *prefix, std::string &reason);

// The folder name inside folder ("" for the current one), made unless it is there already, so
// that a later run finds what an earlier one left in it; its full path with a trailing
// separator, or "" with reason.
std::string KeepFolder(const std::string &folder, const std::string &name, std::string &reason);

// Removes a folder when it is empty; false otherwise.
bool RemoveEmptyFolder(const std::string &folder);

// Removes the files of a folder (not its subfolders), then the folder itself.
bool RemoveFolder(const std::string &folder);

// The names of folder's own subfolders, sorted; links to folders (and Windows junctions) are
// left out, so that a walk down the tree always ends. False when folder cannot be listed.
bool ListSubfolders(const std::string &folder, std::vector<std::string> &names);

// The names of folder's own regular files, sorted; links, folders and anything else are left
// out. False when folder cannot be listed.
bool ListFiles(const std::string &folder, std::vector<std::string> &names);

// Reads up to limit bytes of a file; false when it cannot be opened.
bool ReadStart(const std::string &path, size_t limit, std::string &content);

// Case-insensitive equality of ASCII texts.
bool EqualNoCase(const std::string &a, const std::string &b);

// The description of the last error of the C library (errno).
std::string LastErrorText();

} // namespace cli
