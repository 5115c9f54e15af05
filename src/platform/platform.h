// The only door to the operating system. Each function is shaped after what the library needs
// and says which platform call it stands for; src/platform/win32 calls the real Windows API,
// src/platform/posix is our stand-in for Linux.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korval::platform {

// The platform's path separator: '\\' on Windows, '/' elsewhere.
extern const char PathSeparator;

// --- user interface -------------------------------------------------------------------------

// MessageBoxA(NULL, text, caption, MB_OK | MB_ICONEXCLAMATION): modal, no owner, warning icon.
// On Linux the caption and text go to standard error.
void ShowMessageBox(const char *text, const char *caption);

// --- text ------------------------------------------------------------------------------------

// CharNextA: the next character after p in the ANSI code page; p itself at the terminating NUL.
const char *NextChar(const char *p);

// CharPrevA(start, p): the character before p, never before start.
const char *PrevChar(const char *start, const char *p);

// lstrcmpiA over two counted runs of bytes: 1 when they compare equal ignoring case.
int EqualNoCase(const char *a, size_t aLength, const char *b, size_t bLength);

// MultiByteToWideChar(CP_ACP, 0, text, length, out, capacity): text in the ANSI code page as
// UTF-16 units; gives the units written, 0 when they do not fit. capacity = length always fits.
// On Linux, where text is UTF-8, a byte that begins no valid sequence gives the lone surrogate
// U+DC00 + byte, which Utf16ToAnsi turns back into that byte.
size_t AnsiToUtf16(const char *text, size_t length, uint16_t *out, size_t capacity);

// WideCharToMultiByte(CP_ACP, 0, units, count, out, capacity, NULL, NULL): UTF-16 units in the
// ANSI code page, a character it lacks as the system maps it (its best fit or '?'); gives the
// bytes written, 0 when they do not fit. 3 * count always fits. On Linux UTF-8 (a lone surrogate
// other than U+DC80 to U+DCFF gives '?').
size_t Utf16ToAnsi(const uint16_t *units, size_t count, char *out, size_t capacity);

// --- files and paths -------------------------------------------------------------------------

// GetModuleFileNameA(NULL, out, capacity): the path of the process's executable. Gives 0 (and an
// empty text) when it cannot be read or does not fit; out always ends in a NUL.
int ExecutablePath(char *out, size_t capacity);

// GetFileAttributesA: 1 when path names an existing folder (a trailing separator allowed).
int IsFolder(const char *path);

// FindFirstFileA + FindClose: 1 when a search for path (which may hold wildcards) finds an entry.
// For a plain name it asks GetFileAttributesA first, which answers the same at less cost.
int FindFirstExists(const char *path);

// --- file contents ---------------------------------------------------------------------------

// An open file: a HANDLE on Windows, a file descriptor elsewhere.
using FileHandle = intptr_t;
constexpr FileHandle InvalidFile = -1;

enum FileAccess : uint32_t { FileReadAccess = 1, FileWriteAccess = 2 }; // GENERIC_READ / _WRITE
enum FileShare : uint32_t {                                             // FILE_SHARE_*
    FileShareNone = 0,
    FileShareRead = 1,
    FileShareWrite = 2,
    FileShareDelete = 4,
};
// OPEN_EXISTING, CREATE_ALWAYS, CREATE_NEW (O_CREAT | O_EXCL: fails when the name exists)
enum FileCreation : uint32_t { FileOpenExisting, FileCreateAlways, FileCreateNew };

// CreateFileA(path, access, share, NULL, creation, FILE_ATTRIBUTE_NORMAL, NULL). On failure gives
// InvalidFile and stores the last-error value of the failed call in *error (if not null). A folder
// is never opened. Access and share are flags of the enums above.
FileHandle OpenFile(const char *path, uint32_t access, uint32_t share, FileCreation creation,
                    uint32_t *error);

// ReadFile: up to capacity bytes from the file's position; gives the count read (0 at the end of
// the file) or -1 when the read fails.
int32_t ReadFromFile(FileHandle file, void *buffer, uint32_t capacity);

// WriteFile: all count bytes at the file's position. 1 when every byte was written; else 0, with
// the last-error value of the failed call in *error (if not null). A write that the platform
// accepts only in part (a full disk) counts as failed: ERROR_DISK_FULL / ENOSPC.
int WriteToFile(FileHandle file, const void *data, uint32_t count, uint32_t *error);

// WriteFile with an OVERLAPPED offset / pwrite: all count bytes at offset, whatever the file's
// position; several threads may write their own parts of one file at once. 1 when every byte was
// written; else 0, with the last error in *error (if not null); a short write is ERROR_DISK_FULL /
// ENOSPC.
int WriteToFileAt(FileHandle file, uint64_t offset, const void *data, uint32_t count,
                  uint32_t *error);

// ReadFile with an OVERLAPPED offset / pread: up to capacity bytes from offset; the count read (0
// at the end of the file) or -1 when the read fails.
int32_t ReadFromFileAt(FileHandle file, uint64_t offset, void *buffer, uint32_t capacity);

// SetFilePointerEx + SetEndOfFile / ftruncate: the file made size bytes long, without writing the
// bytes (a longer file reads zeros where nothing was written). 1 when done; else 0, with the last
// error in *error (if not null).
int SetFileSize(FileHandle file, uint64_t size, uint32_t *error);

// SetFilePointerEx(file, offset, NULL, FILE_BEGIN): the position, counted from the file's start.
// 1 when it was set.
int SetFilePosition(FileHandle file, uint64_t offset);

// GetFileSizeEx: the whole 64-bit size of an open file in *size; 1 when it could be read.
int FileSize(FileHandle file, uint64_t *size);

// CloseHandle.
void CloseFile(FileHandle file);

// DeleteFileA: 1 when the file is gone by this call; else 0, with the last error in *error.
int DeleteFilePath(const char *path, uint32_t *error);

// MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING); rename on Linux. Both paths lie in one folder,
// so a file of the name to is replaced in one step: it is either the old file or the new one,
// never a mix or missing. 1 when done; else 0, with the last error in *error, and neither file
// changed.
int MoveReplacing(const char *from, const char *to, uint32_t *error);

// MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH): MoveReplacing,
// returning only once the move has reached the disk; rename on Linux.
int MoveReplacingThrough(const char *from, const char *to, uint32_t *error);

// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND / ENOENT or ENOTDIR: 1 when an open failed with
// error because there is no such file, rather than one that cannot be read.
int IsMissingFileError(uint32_t error);

// On Linux fchmod(file, the permission bits of the file at path), so that a file written to
// replace another keeps its permissions; on Windows nothing (the replace gives the new file's).
void KeepFileMode(const char *path, FileHandle file);

// ELOOP / ERROR_CANT_ACCESS_FILE: the error OpenWorkingFile and OpenHeldFile fail with when the
// name holds anything but a regular file of that one name: a symbolic link (dangling or not) or
// another reparse point, a folder, a FIFO, a socket, a device, a file hard-linked elsewhere.
extern const uint32_t NotRegularFileError;

// CreateFileA(..., FILE_FLAG_OPEN_REPARSE_POINT) + GetFileInformationByHandle / open(O_NOFOLLOW)
// + fstat: OpenFile for a working file of the library's own, which anyone who may write its folder
// could have planted. The open never goes through a link at the name, and only a regular file
// that has no other name is taken: anything else fails with NotRegularFileError, left as it was
// (FileCreateAlways empties the file only once it is known to be such a file).
FileHandle OpenWorkingFile(const char *path, uint32_t access, uint32_t share, FileCreation creation,
                           uint32_t *error);

// A working file that one holder at a time may use, across processes, on both systems:
// CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
// OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT), where a second such open fails with a sharing
// violation; on Linux, where no share modes protect a file, open(O_RDWR | O_CREAT | O_NOFOLLOW)
// and flock(LOCK_EX | LOCK_NB) on the file that still stands at path. Like OpenWorkingFile, it
// takes only a regular file of one name (NotRegularFileError otherwise). The content is left as it
// was. *created says whether the call made the file; *inUse whether another holder has it
// (InvalidFile then, nothing changed). The holder may delete the file before closing it
// (DeleteFilePath), which releases the name at once.
FileHandle OpenHeldFile(const char *path, int *created, int *inUse, uint32_t *error);

// SetFilePointerEx(0) + SetEndOfFile / ftruncate(0) + lseek(0): the file emptied, its position at
// the start. 1 when done.
int EmptyFile(FileHandle file);

// ERROR_FILE_EXISTS / EEXIST: 1 when a FileCreateNew open failed because the name is taken.
int IsExistingFileError(uint32_t error);

// ERROR_FILENAME_EXCED_RANGE / ENAMETOOLONG: the error a path too long for its buffer is refused
// with, as if the platform had refused it.
extern const uint32_t PathTooLongError;

// --- clock ---------------------------------------------------------------------------------

// QueryPerformanceCounter / clock_gettime(CLOCK_MONOTONIC): milliseconds since some fixed point,
// never going back, whatever the wall clock does, and as fine as the clocks hosts time waits by.
// Every wait of the library ends by it.
uint64_t MonotonicMilliseconds();

// --- sockets ---------------------------------------------------------------------------------

// An open socket: a SOCKET on Windows, a file descriptor elsewhere.
using Socket = uintptr_t;
constexpr Socket InvalidSocket = ~static_cast<Socket>(0); // INVALID_SOCKET

// INADDR_NONE: what the dotted-address parser gives for a text that is not an address.
constexpr uint32_t NoAddress = 0xffffffffu;

// Each call below that can fail stores, on failure, the last-error value read right after the
// failed call (WSAGetLastError; errno on Linux) in *error, if error is not null.

// WSAStartup(MAKEWORD(1, 1), &data): 1 when the socket layer started. On Linux there is no layer
// to start and it always gives 1. It and ReleaseSockets take turns across the process (one lock),
// so that a start on one thread never meets an end on another.
int StartSockets(uint32_t *error);

// WSACleanup(): 1 when the socket layer was released. On Linux always 1. Each call that started
// the layer releases it once, after closing every socket it opened.
int ReleaseSockets(uint32_t *error);

// inet_addr(text): the address in network byte order, NoAddress for a text that is not one.
uint32_t ParseDottedAddress(const char *text);

// An IPv4 or IPv6 address: family 4 or 6, its 4 or 16 bytes in network order.
struct NetAddress {
    int family = 4;
    uint8_t bytes[16] = {};
};

// The most addresses of one name a connection tries.
constexpr int MaxHostAddresses = 16;

// getaddrinfo(hostName) for stream sockets of both families: up to capacity addresses, in the
// system's order, each once; their count, 0 when the lookup failed or found none.
int LookUpHostAddresses(const char *hostName, NetAddress *addresses, int capacity);

// inet_pton(AF_INET6, text): 1 when text is an IPv6 address, stored in *address.
int ParseIpv6Address(const char *text, NetAddress *address);

// The address as text (dotted for IPv4, RFC 5952 for IPv6) in text, which holds
// AddressTextSize bytes.
constexpr size_t AddressTextSize = 48;
void FormatAddress(const NetAddress &address, char *text);

// socket(AF_INET, SOCK_STREAM, 0): blocking, no options; InvalidSocket on failure.
Socket OpenStreamSocket(uint32_t *error);

// The same for the family of an address (4: AF_INET, 6: AF_INET6).
Socket OpenStreamSocket(int family, uint32_t *error);

// Starts connecting to port (host byte order; htons inside) of address (network byte order),
// family IPv4, the rest of the socket address zero, with the socket made non-blocking
// (ioctlsocket FIONBIO on Windows, fcntl O_NONBLOCK on Linux): 1 when connected at once,
// ConnectPending while the attempt goes on, 0 when it failed. Once the attempt has ended, either
// way, the socket is blocking again.
int StartConnect(Socket socket, uint32_t address, uint16_t port, uint32_t *error);

// The same for an address of either family (the socket opened for that family).
int StartConnect(Socket socket, const NetAddress &address, uint16_t port, uint32_t *error);

// What StartConnect and WaitForAnyConnect give while a connection attempt goes on.
constexpr int ConnectPending = -1;

// Waits at most milliseconds for the first of count attempts StartConnect left going to end:
// ConnectPending when none did; else *which names the one that ended, and the result is 1 when it
// connected (blocking again) or 0 when it failed (with its error, the platform's own time-out,
// TimedOutError, when it gave up by itself; blocking again too). The others go on (select on
// Windows, poll on Linux). count is at most MaxHostAddresses.
int WaitForAnyConnect(const Socket *sockets, int count, uint32_t milliseconds, int *which,
                      uint32_t *error);

// WSAETIMEDOUT / ETIMEDOUT: the error a connection attempt that ran out of time fails with.
extern const uint32_t TimedOutError;

// setsockopt(SO_RCVTIMEO): a receive that gets no byte for milliseconds gives ReceiveTimedOut
// instead of waiting longer; the connection stays as it was. 1 when set.
int SetReceiveTimeout(Socket socket, uint32_t milliseconds, uint32_t *error);

// What ReceiveOnSocket gives when the receive time-out passed without a byte.
constexpr int32_t ReceiveTimedOut = -2;

// send(socket, data, length, 0): the count the call gives, -1 on failure. On Linux a peer that
// has gone gives -1 (EPIPE), as on Windows, rather than a signal.
int32_t SendOnSocket(Socket socket, const void *data, int32_t length, uint32_t *error);

// WSAEMSGSIZE / EMSGSIZE: the error a text too long to be sent whole is refused with.
extern const uint32_t MessageTooLongError;

// recv(socket, buffer, capacity, 0): the count received, 0 when the peer has closed, -1 on failure,
// ReceiveTimedOut (WSAETIMEDOUT / EAGAIN) when a receive time-out is set and passed.
int32_t ReceiveOnSocket(Socket socket, void *buffer, int32_t capacity, uint32_t *error);

// closesocket(socket): 1 when closed.
int CloseSocket(Socket socket, uint32_t *error);

// --- host names ------------------------------------------------------------------------------

// The ASCII form of a host name written in Unicode (IDNA: "bücher.example" is
// "xn--bcher-kva.example"), for korval, which compiles this one file of the door in (idna.cpp):
// MultiByteToWideChar(CP_ACP) of name, then IdnToAscii(0), the system's conversion, on Windows; on Linux, where text is UTF-8, idn2_to_ascii_8z with
// IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT (libidn2, IDNA 2008). 1 with the NUL-terminated form in
// out, 0 when name is no host name in either form or its form does not fit. The form may still
// hold characters no host name has: the caller checks them.
int HostNameToAscii(const char *name, char *out, size_t capacity);

// --- the system's proxy setting ----------------------------------------------------------

// The current user's proxy setting as the system keeps it (the Internet settings of
// HKEY_CURRENT_USER: ProxyEnable, ProxyServer, ProxyOverride, AutoConfigURL), each text cut to
// its buffer.
struct SystemProxySettings {
    int enabled = 0;
    char server[1000] = "";
    char bypass[1000] = "";
    char autoConfig[1000] = "";
};

// RegOpenKeyExA + RegQueryValueExA of those values: 1 when the system has such a setting (a key
// or value that is missing counts as empty), 0 where it has none (Linux).
int ReadSystemProxySettings(SystemProxySettings *out);

// --- folders and file attributes -------------------------------------------------------------

// One entry of a folder listing (WIN32_FIND_DATAA): its name as the listing gives it and whether
// the entry itself is a folder.
struct FolderEntry {
    char name[260];
    int isFolder;
};

// An open listing: a find HANDLE on Windows, a DIR * elsewhere.
using FolderListing = intptr_t;
constexpr FolderListing NoListing = -1; // INVALID_HANDLE_VALUE

// FindFirstFileA(pattern, &data) with a zeroed record. pattern is a folder ending in the separator
// followed by "*.*", which lists every entry of the folder; on Linux that folder is read with
// opendir/readdir (no other pattern is taken). Gives NoListing when nothing can be listed,
// otherwise the listing with its first entry in *entry. Entries come in the platform's order.
FolderListing StartFolderListing(const char *pattern, FolderEntry *entry);

// FindNextFileA / readdir: 1 with the next entry in *entry, 0 when there is none.
int NextFolderEntry(FolderListing listing, FolderEntry *entry);

// FindClose / closedir.
void EndFolderListing(FolderListing listing);

// What GetFileAttributesExA(path, GetFileExInfoStandard) gives of a file: the low 32 bits of its
// size and its last-write time as a FILETIME (100-ns steps since 1601, universal time). On Linux
// stat(2), following a symbolic link as opening the file does.
struct FileAttributeRecord {
    uint32_t sizeLow;
    uint64_t lastWriteTime;
};

// 1 when the attributes could be read, else 0 (*out then unchanged).
int QueryFileAttributes(const char *path, FileAttributeRecord *out);

// OpenFile(path, FileReadAccess, share, FileOpenExisting, error), and the attributes of the file
// it opened, from the open handle: CreateFileA + GetFileSizeEx + GetFileTime / open(2) + fstat(2),
// one fstat serving both the refusal of what is no file and the attributes. *haveAttributes tells
// whether *attributes was filled. For a file read to its end right after, as signing does.
FileHandle OpenFileWithAttributes(const char *path, uint32_t share, uint32_t *error,
                                  FileAttributeRecord *attributes, bool *haveAttributes);

struct CalendarDate {
    uint32_t year, month, day; // month 1 to 12, day 1 to 31
};

// FileTimeToLocalFileTime + FileTimeToSystemTime: a FILETIME moved to local time by the offset
// and daylight-saving state in force now (not those of that date), then split into its calendar
// date. The Linux build applies the offset in force now the same way. 1 when converted.
int LocalDateOfFileTime(uint64_t fileTime, CalendarDate *out);

// --- memory ----------------------------------------------------------------------------------

// VirtualAlloc(MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) / mmap: zeroed pages holding at least
// size bytes, owned by the call that takes them; null when the system has none to give.
void *TakePages(size_t size);

// VirtualFree(MEM_RELEASE) / munmap: gives back pages that TakePages gave, with the same size.
void GivePagesBack(void *pages, size_t size);

// --- worker threads --------------------------------------------------------------------------

// GetProcessAffinityMask / sched_getaffinity: the number of processors this process may run on
// (taskset and job limits included); at least 1.
int32_t ProcessorCount();

// A thread of the library's own: the routine and argument the caller sets, and the platform's
// handle. The record stays in place from StartWorkerThread until JoinWorkerThread.
struct WorkerThread {
    void (*routine)(void *argument);
    void *argument;
    uintptr_t handle; // a HANDLE on Windows, a pthread_t elsewhere
};

// CreateThread with a stack of 256 KiB / pthread_create with the same stack size: runs
// routine(argument) on a new thread. 1 when the thread started.
int StartWorkerThread(WorkerThread *thread);

// WaitForSingleObject(handle, INFINITE) + CloseHandle / pthread_join: waits until the thread has
// ended and lets its handle go.
void JoinWorkerThread(WorkerThread *thread);

// A counting semaphore: a HANDLE of CreateSemaphoreA on Windows, an unnamed sem_t kept in the
// record itself on Linux.
struct Semaphore {
    alignas(8) unsigned char storage[32];
};

// CreateSemaphoreA(NULL, 0, LONG_MAX, NULL) / sem_init(0): a semaphore with the count 0. 1 when
// made.
int InitSemaphore(Semaphore *semaphore);

// ReleaseSemaphore(1) / sem_post: adds 1 to the count, waking one waiter.
void PostSemaphore(Semaphore *semaphore);

// WaitForSingleObject(INFINITE) / sem_wait: waits until the count is above 0, then takes 1.
void WaitSemaphore(Semaphore *semaphore);

// WaitForSingleObject(0) / sem_trywait: takes 1 when the count is above 0, without waiting. 1 when
// it took one.
int TryWaitSemaphore(Semaphore *semaphore);

// CloseHandle / sem_destroy; nobody may be waiting on it.
void EndSemaphore(Semaphore *semaphore);

// A lock kept in the record itself: an SRWLOCK on Windows, a pthread_mutex_t elsewhere. A record
// of all zero bytes is an unlocked lock (SRWLOCK_INIT; glibc's PTHREAD_MUTEX_INITIALIZER), so a
// lock of static storage needs no set-up.
struct Lock {
    alignas(8) unsigned char storage[64];
};

// AcquireSRWLockExclusive / pthread_mutex_lock: waits until the lock is free, then takes it.
void TakeLock(Lock *lock);

// ReleaseSRWLockExclusive / pthread_mutex_unlock.
void ReleaseLock(Lock *lock);

// GetCurrentThreadId / gettid: a number that tells the calling thread from every other running one;
// never 0.
uint64_t CurrentThreadId();

// GetCurrentProcessId / getpid.
uint32_t ProcessId();

// Sleep / nanosleep: waits milliseconds.
void SleepMilliseconds(uint32_t milliseconds);

} // namespace korval::platform
