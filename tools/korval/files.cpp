/*
 * Wraps the Windows and POSIX file system calls behind one set of functions for probing, moving,
 * listing and removing files and for making working folders. Names are joined by plain
 * concatenation, so folder paths have to carry the trailing separator that LibraryFolder adds and
 * FolderOf keeps. New content is written to a temporary file beside its target and renamed over
 * it. Failures come back as false, -1 or an empty string, in several functions with a reason text
 * built from errno or the Windows error, which a later call can overwrite.
 */
#include "files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

#ifdef _WIN32
// The text of the last Windows API error.
std::string SystemErrorText() {
    // Read before anything else, because FormatMessageA may set the error code itself.
    const DWORD code = GetLastError();
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    // System messages end in a full stop and a line break; without them the text fits inside a
    // longer message: "Access is denied.\r\n" gives "Access is denied".
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
        --n;
    if (n == 0)
        return "system error " + std::to_string(code);
    return std::string(text, n);
}
#endif

#ifdef _WIN32
using Stat = struct _stat64;
// The runtime's stat refuses a folder named with a separator at its end ("docs\\"), which is
// how folders are named here; it is left off, except for a root ("\\", "C:\\").
int StatPath(const std::string &path, Stat &info) {
    // "docs\\" becomes "docs"; "\\" is kept by the length test and "C:\\" by the test for three
    // characters with a colon second, since "C:" alone would mean the drive's current folder.
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/') &&
           !(trimmed.size() == 3 && trimmed[1] == ':'))
        trimmed.pop_back();
    return _stat64(trimmed.c_str(), &info);
}
int ProcessId() {
    return _getpid();
}
#else
using Stat = struct stat;
// stat follows symbolic links, so IsFile, IsDirectory, Exists and FileSize describe a link's
// target; code that must see the link itself calls lstat.
int StatPath(const std::string &path, Stat &info) {
    return stat(path.c_str(), &info);
}
int ProcessId() {
    return getpid();
}
#endif

// On POSIX a backslash is an ordinary character of a file name, so it separates nothing there.
bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

#ifndef _WIN32
// Copies a file into a temporary file beside the target, then renames it into place.
bool CopyReplacing(const std::string &from, const std::string &to, std::string &reason) {
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr) {
        reason = from + ": " + LastErrorText();
        return false;
    }
    // Lying in the target's folder, the temporary file can be renamed without crossing file
    // systems again; the process number keeps two running processes apart.
    const std::string part = to + ".korval-" + std::to_string(ProcessId());
    FILE *out = fopen(part.c_str(), "wb");
    if (out == nullptr) {
        reason = part + ": " + LastErrorText();
        fclose(in);
        return false;
    }
    static char block[1 << 16];
    bool ok = true;
    size_t n;
    while ((n = fread(block, 1, sizeof block, in)) > 0) {
        if (fwrite(block, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    // fread returns 0 both at the end and on an error, and only ferror tells a whole copy from a
    // broken one.
    ok = ok && !ferror(in);
    // Closing writes out what is still buffered, so a full disk may show only here. fclose stands
    // first so that it runs even when ok is already false.
    ok = (fclose(out) == 0) && ok;
    fclose(in);
    // The old target stays untouched until this rename replaces it in one step.
    if (!ok || rename(part.c_str(), to.c_str()) != 0) {
        reason = to + ": " + LastErrorText();
        remove(part.c_str());
        return false;
    }
    return true;
}
#endif

} // namespace

std::string ExecutableFolder() {
#ifdef _WIN32
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path too long for the buffer is cut and the buffer size returned, so that value counts as
    // failure too.
    if (n == 0 || n >= sizeof path)
        return {};
    std::string text(path, n);
#else
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    // readlink adds no terminating zero, so the text is built from the returned length.
    std::string text(path, static_cast<size_t>(n));
#endif
    return FolderOf(text);
}

std::string LibraryPath(const std::string &path) {
    std::string out = path;
#ifdef _WIN32
    for (char &c : out)
        if (c == '/')
            c = '\\';
    if (out.find('\\') == std::string::npos) {
        // A drive-relative name (C:name) included: the full path always has a backslash.
        char full[MAX_PATH + 1];
        DWORD n = GetFullPathNameA(out.c_str(), sizeof full, full, nullptr);
        // On success the result is the length without the terminating zero; for a buffer too small
        // it is the size needed. Less than the buffer size therefore means the path fits, here and
        // in the other uses of this call.
        if (n > 0 && n < sizeof full)
            return full;
        return ".\\" + out;
    }
#else
    // "a.txt" becomes "./a.txt", while "docs/a.txt" stays as it is.
    if (out.find('/') == std::string::npos)
        return "./" + out;
#endif
    return out;
}

std::string LibraryFolder(const std::string &folder) {
    std::string out = folder;
#ifdef _WIN32
    for (char &c : out)
        if (c == '/')
            c = '\\';
#endif
    // An empty folder turns into the separator alone, which is the root. KeepFolder,
    // MakeWorkFolder and SameFolder therefore put "." in for an empty name before they call this.
    if (out.empty() || out.back() != Separator)
        out += Separator;
    return out;
}

std::string FolderOf(const std::string &path) {
    // Walks back from the end to just after the last separator: for "docs/a.txt" i goes from 10 to
    // 5, giving "docs/"; without a separator it reaches 0 and the result is empty.
    size_t i = path.size();
    while (i > 0 && !IsSeparator(path[i - 1]))
        --i;
    return path.substr(0, i);
}

std::string NameOf(const std::string &path) {
    // FolderOf and NameOf split a path without loss, so "docs/" has an empty name; get relies on
    // that to refuse such a path for -O.
    return path.substr(FolderOf(path).size());
}

bool IsFile(const std::string &path) {
    Stat info;
    return StatPath(path, info) == 0 && (info.st_mode & S_IFMT) == S_IFREG;
}

bool IsDirectory(const std::string &path) {
    Stat info;
    return StatPath(path, info) == 0 && (info.st_mode & S_IFMT) == S_IFDIR;
}

bool Exists(const std::string &path) {
    Stat info;
    return StatPath(path, info) == 0;
}

int64_t FileSize(const std::string &path) {
    Stat info;
    // An empty file has the valid size 0, so failure needs a value outside the range of sizes.
    if (StatPath(path, info) != 0)
        return -1;
    return static_cast<int64_t>(info.st_size);
}

bool SameFolder(const std::string &a, const std::string &b) {
#ifdef _WIN32
    char fullA[MAX_PATH + 1], fullB[MAX_PATH + 1];
    // LibraryFolder gives both paths the same ending, so "docs" and "docs\\" compare equal. Once
    // the full paths match, checking one of them for being a folder is enough.
    std::string pathA = LibraryFolder(a.empty() ? "." : a),
                pathB = LibraryFolder(b.empty() ? "." : b);
    DWORD na = GetFullPathNameA(pathA.c_str(), sizeof fullA, fullA, nullptr);
    DWORD nb = GetFullPathNameA(pathB.c_str(), sizeof fullB, fullB, nullptr);
    return na > 0 && nb > 0 && na < sizeof fullA && nb < sizeof fullB &&
           EqualNoCase(fullA, fullB) && IsDirectory(a.empty() ? "." : a);
#else
    Stat infoA, infoB;
    // Device and inode number together identify a folder however its path is spelled, links
    // included.
    return StatPath(a.empty() ? "." : a, infoA) == 0 && StatPath(b.empty() ? "." : b, infoB) == 0 &&
           infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
#endif
}

bool CanCreateIn(const std::string &folder, std::string &reason) {
    // The folder is joined as given, so it must be empty or end with a separator. Creating a real
    // file also finds a read-only file system, which permission bits would not show.
    const std::string probe = folder + "korval-probe-" + std::to_string(ProcessId()) + ".tmp";
    FILE *file = fopen(probe.c_str(), "wb");
    if (file == nullptr) {
        reason = LastErrorText();
        return false;
    }
    // Closed before the removal, because Windows does not remove a file that is open this way.
    fclose(file);
    remove(probe.c_str());
    return true;
}

bool MoveReplacing(const std::string &from, const std::string &to, std::string &reason) {
#ifdef _WIN32
    // Without the first flag an existing target would make the move fail; the second lets Windows
    // copy the file to another volume.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return true;
    reason = to + ": " + SystemErrorText();
    return false;
#else
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    // EXDEV means that the two paths lie on different file systems, the one failure that copying
    // can get round.
    if (errno != EXDEV) {
        reason = to + ": " + LastErrorText();
        return false;
    }
    if (!CopyReplacing(from, to, reason))
        return false;
    // The source goes only once the copy is in place; a source that cannot be removed does not
    // make the move fail.
    remove(from.c_str());
    return true;
#endif
}

bool WriteReplacing(const std::string &path, const std::string &content, std::string &reason) {
    const std::string part = path + ".korval-" + std::to_string(ProcessId());
    FILE *out = fopen(part.c_str(), "wb");
    if (out == nullptr) {
        reason = path + ": " + LastErrorText();
        return false;
    }
    // Empty content writes 0 of 0 bytes, which counts as success and gives an empty file.
    bool ok = fwrite(content.data(), 1, content.size(), out) == content.size();
    ok = (fclose(out) == 0) && ok;
    if (ok && MoveReplacing(part, path, reason))
        return true;
    // MoveReplacing sets its own reason, so an empty one means that writing or closing failed.
    // This needs the caller to pass reason in empty.
    if (reason.empty())
        reason = path + ": " + LastErrorText();
    remove(part.c_str());
    return false;
}

bool RemoveFile(const std::string &path) {
    return remove(path.c_str()) == 0;
}

bool RemoveUnheldFile(const std::string &path) {
#ifdef _WIN32
    // The holder shares no reading, so this open fails while it holds the file; the file goes
    // as the handle closes.
    const HANDLE file = CreateFileA(
        path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
#else
    // Removed while korval holds the lock itself, so that no download takes the file up between
    // the check and the removal.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps the open from waiting on a
    // named pipe.
    if (fd < 0)
        return false;
    // LOCK_NB makes flock fail at once when another holds the lock, and unlink is then not
    // reached.
    const bool removed = flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(path.c_str()) == 0;
    // Closing releases the lock, so it has to come after the unlink.
    close(fd);
    return removed;
#endif
}

namespace {

// realpath needs an existing path, so this is called only after the folder was made or found.
std::string FullFolderPath(const std::string &path, std::string &reason) {
#ifdef _WIN32
    char full[MAX_PATH + 1];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (n > 0 && n < sizeof full)
        return LibraryFolder(full);
#else
    // Given a null buffer, realpath allocates the result, which has to be freed after it is
    // copied.
    if (char *full = realpath(path.c_str(), nullptr)) {
        const std::string result = LibraryFolder(full);
        free(full);
        return result;
    }
#endif
    reason = path + ": its full path cannot be told";
    return {};
}

} // namespace

std::string KeepFolder(const std::string &folder, const std::string &name, std::string &reason) {
    const std::string path =
        (folder.empty() ? std::string(".") + Separator : LibraryFolder(folder)) + name;
    // The name follows from the URL, so anyone who may write the folder can put something there
    // first: only a folder of its own is taken, never a link (or, on Windows, any reparse point)
    // to one elsewhere, which would have korval's working files written outside the folder.
#ifdef _WIN32
    const bool made = CreateDirectoryA(path.c_str(), nullptr) != 0;
    // Saved at once, because GetFileAttributesA can replace the error code.
    const DWORD error = made ? 0 : GetLastError();
    const DWORD attributes = GetFileAttributesA(path.c_str());
    const bool own = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!made && !(error == ERROR_ALREADY_EXISTS && own)) {
        reason = path + ": " + (error == ERROR_ALREADY_EXISTS ? "not a folder of its own"
                                                             : SystemErrorText());
        return {};
    }
#else
    // Making the folder first and looking only afterwards leaves no gap between a test and the
    // creation. Mode 0700 keeps other users out of it.
    const bool made = mkdir(path.c_str(), 0700) == 0;
    // Saved before lstat can change errno; it matters only when mkdir failed.
    const int error = errno;
    struct stat info;
    const bool own = lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!made && !(error == EEXIST && own)) {
        reason = path + ": " + (error == EEXIST ? "not a folder of its own" : LastErrorText());
        return {};
    }
#endif
    return FullFolderPath(path, reason);
}

bool RemoveEmptyFolder(const std::string &folder) {
#ifdef _WIN32
    return RemoveDirectoryA(folder.c_str()) != 0;
#else
    // rmdir itself refuses a folder that still holds something, so a partial download kept in it
    // survives this call.
    return rmdir(folder.c_str()) == 0;
#endif
}

std::string MakeWorkFolder(const std::string &folder, const char *prefix, std::string &reason) {
    const std::string base =
        (folder.empty() ? std::string(".") + Separator : LibraryFolder(folder)) + prefix +
        std::to_string(ProcessId());
    // Workers of one process share the base name, so for process 1234 they get ".korval-get-1234",
    // ".korval-get-1234-1" and so on; the last try ends in "-99".
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = attempt == 0 ? base : base + "-" + std::to_string(attempt);
#ifdef _WIN32
        const bool made = CreateDirectoryA(path.c_str(), nullptr) != 0;
        const bool taken = !made && GetLastError() == ERROR_ALREADY_EXISTS;
#else
        // mkdir fails on any existing name, so success proves that the folder is new and belongs
        // to this call alone.
        const bool made = mkdir(path.c_str(), 0700) == 0;
        const bool taken = !made && errno == EEXIST;
#endif
        if (made) {
#ifdef _WIN32
            char full[MAX_PATH + 1];
            DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
            if (n > 0 && n < sizeof full)
                return LibraryFolder(full);
#else
            if (char *full = realpath(path.c_str(), nullptr)) {
                const std::string result = LibraryFolder(full);
                free(full);
                return result;
            }
#endif
            reason = path + ": its full path cannot be told";
            RemoveFolder(path);
            return {};
        }
        // Any error other than a taken name would meet the next name too, so the attempts end
        // here.
        if (!taken) {
#ifdef _WIN32
            reason = path + ": " + SystemErrorText();
#else
            reason = path + ": " + LastErrorText();
#endif
            return {};
        }
    }
    reason = base + ": taken";
    return {};
}

bool RemoveFolder(const std::string &folder) {
    const std::string path = LibraryFolder(folder);
#ifdef _WIN32
    WIN32_FIND_DATAA entry;
    HANDLE listing = FindFirstFileA((path + "*").c_str(), &entry);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((path + entry.cFileName).c_str());
        } while (FindNextFileA(listing, &entry));
        FindClose(listing);
    }
    // Fails when subfolders are left, since the loop above deletes files only.
    return RemoveDirectoryA(path.c_str()) != 0;
#else
    if (DIR *listing = opendir(path.c_str())) {
        while (struct dirent *entry = readdir(listing)) {
            const std::string file = path + entry->d_name;
            if (!IsDirectory(file))
                unlink(file.c_str());
        }
        closedir(listing);
    }
    return rmdir(path.c_str()) == 0;
#endif
}

namespace {

// The names in folder of its subfolders (folders true) or of its regular files, in order; links
// and other reparse points are neither.
bool ListEntries(const std::string &folder, std::vector<std::string> &names, bool folders) {
    const std::string path = LibraryFolder(folder);
    // Cleared before the folder is opened, so a failed listing leaves no names of an earlier one.
    names.clear();
#ifdef _WIN32
    WIN32_FIND_DATAA entry;
    HANDLE listing = FindFirstFileA((path + "*").c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE)
        return false;
    do {
        const std::string name = entry.cFileName;
        const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && folder == folders &&
            name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(listing, &entry));
    FindClose(listing);
#else
    DIR *listing = opendir(path.c_str());
    if (listing == nullptr)
        return false;
    while (struct dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat info;
        // lstat sees a link as a link, which is neither kind; an entry that vanished since readdir
        // fails it and is left out.
        if (name != "." && name != ".." && lstat((path + name).c_str(), &info) == 0 &&
            (folders ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)))
            names.push_back(name);
    }
    closedir(listing);
#endif
    // The system lists entries in no promised order; sorting by byte values makes the result
    // repeatable.
    std::sort(names.begin(), names.end());
    return true;
}

} // namespace

bool ListSubfolders(const std::string &folder, std::vector<std::string> &names) {
    return ListEntries(folder, names, true);
}

bool ListFiles(const std::string &folder, std::vector<std::string> &names) {
    return ListEntries(folder, names, false);
}

bool ReadStart(const std::string &path, size_t limit, std::string &content) {
    FILE *in = fopen(path.c_str(), "rb");
    if (in == nullptr)
        return false;
    // Cleared only after the open succeeded, so on failure content keeps what it held.
    content.clear();
    char block[1 << 16];
    size_t n;
    // Each read is cut to what the limit still allows: a limit of 100000 reads at most 65536
    // bytes, then 34464.
    while (content.size() < limit &&
           (n = fread(block, 1, std::min(sizeof block, limit - content.size()), in)) > 0)
        content.append(block, n);
    fclose(in);
    return true;
}

bool EqualNoCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, whatever the locale: "netrecv.txt" equals "NETRECV.TXT", while
        // bytes outside ASCII must match exactly.
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string LastErrorText() {
    return strerror(errno);
}

} // namespace cli
