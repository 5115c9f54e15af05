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

// --- files and paths -------------------------------------------------------------------------

// GetModuleFileNameA(NULL, out, capacity): the path of the process's executable. Gives 0 (and an
// empty text) when it cannot be read or does not fit; out always ends in a NUL.
int ExecutablePath(char *out, size_t capacity);

// FindFirstFileA + FindClose: 1 when a search for path (which may hold wildcards) finds an entry.
int FindFirstExists(const char *path);

} // namespace korval::platform
