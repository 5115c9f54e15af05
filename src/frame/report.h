// Error reporting and progress notification: a session's error log and progress callback, and
// the table of the library's own error codes.
#pragma once

#include "korval.h"
#include "session/session.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

constexpr uint32_t LibraryErrorFlag = 0x20000000;

// The library's own errors: name, code, message. A code is shown as (code - flag) + 501, so a new
// error is one more line here.
#define KORVAL_LIBRARY_ERRORS(X)                                                                   \
    X(ErrDownloadLocation, 0x20000000, "Error with Download File / Location (no Backslash): ")     \
    X(ErrRequestNotHttp10, 0x20000001, "Error with send (no HTTP 1.0): ")                          \
    X(ErrOpenOutputFile, 0x20000002, "Error opening output file: ")                                \
    X(ErrOpenInputFile, 0x20000003, "Error opening input file: ")                                  \
    X(ErrFileNotFound, 0x20000004, "Error! Requested File NOT FOUND: ")                            \
    X(ErrSizeMismatch, 0x20000005, "Error! Extracted File does not match download size...")        \
    X(ErrReopenForSignature, 0x20000006,                                                           \
      "Error! Unable to re-open Extracted File for\r\nMD5 signature check...")                     \
    X(ErrOpenSidecarFile, 0x20000007, "Error opening output file: ")                               \
    X(ErrNoHostName, 0x20000008, "Must supply a HostName!")                                        \
    X(ErrVerifyLookup, 0x20000009,                                                                 \
      "Verify: Unable to lookup Hostname - Please verify Internet Connection.\r\n")                \
    X(ErrDownloadLookup, 0x2000000a,                                                               \
      "Download: Unable to lookup Hostname - Please verify Internet Connection.\r\n")              \
    X(ErrServerStatus, 0x2000000b, "Error! Server answered: ")                                     \
    X(ErrCancelled, 0x2000000c, "Download cancelled")                                              \
    X(ErrSecureConnection, 0x2000000d, "Error! Secure connection failed: ")                        \
    X(ErrDigestMismatch, 0x2000000e,                                                               \
      "Error! Downloaded file does not match its expected signature: ")                            \
    X(ErrWorkingFilesInUse, 0x2000000f, "Error! Working files in use by another download: ")       \
    X(ErrProxyAuthentication, 0x20000010, "Error! Proxy refused: ")                                \
    X(ErrProxyTunnel, 0x20000011, "Error! Proxy refused the tunnel: ")                             \
    X(ErrResumeRefused, 0x20000012, "Error! The answer does not continue the partial download: ")  \
    X(ErrSegmentRefused, 0x20000013, "Error! A segment's answer is not the range asked for: ")     \
    X(ErrNoAddressOfFamily, 0x20000014, "Error! No address of the family asked for: ")             \
    X(ErrProxyTunnelBroken, 0x20000015, "Error! Proxy's answer to CONNECT opens no tunnel: ")   \
    X(ErrTransferCoding, 0x20000016, "Error! The answer's transfer coding cannot be read: ")     \
    X(ErrAnswerLength, 0x20000017, "Error! The answer's length cannot be read: ")

enum LibraryError : uint32_t {
#define KORVAL_ERROR_NAME(name, code, text) name = code,
    KORVAL_LIBRARY_ERRORS(KORVAL_ERROR_NAME)
#undef KORVAL_ERROR_NAME
};

// The message of one of the library's own codes; null for any other code.
const char *LibraryErrorMessage(uint32_t code);

// The number a user sees: (code without the flag) + 501 for the library's codes, else the code.
uint32_t DisplayedErrorNumber(uint32_t code);

constexpr size_t ErrorTextSize = SessionLogSize;
constexpr size_t ReportTextSize = 2000;
constexpr char MessageBoxCaption[] = "KORVAL.DLL";

// Sets all of the session's log to zero, as each network and signature export does first.
void ClearErrorText(Session &session);

// Composes text, then detail (if any), then "\r\nError number: " and the displayed number, and
// shows it in a message box (mode 0), appends it and "\r\n" to the log (mode 1), or drops it.
// Text and detail that would not fit the 2000-byte composition are cut so that the number line
// always survives; a full log takes what fits and then nothing more. The log is the session's.
void ReportError(Session &session, int32_t mode, const char *text, uint32_t code,
                 const char *detail = nullptr);

// A line "Note: " + text in the log (mode 1 only; never a message box): something the host may
// want to know about a call that goes on, such as a proxy setting the library cannot follow.
void NoteInLog(Session &session, int32_t mode, const char *text);

// A library error with its own message and an optional detail after it.
inline void ReportLibraryError(Session &session, int32_t mode, LibraryError code,
                               const char *detail = nullptr) {
    ReportError(session, mode, LibraryErrorMessage(code), code, detail);
}

// True while the session has a host callback.
bool ProgressRegistered(const Session &session);

// Calls the session's callback, if any, with the four values unchanged (a session callback gets
// its host pointer first).
void NotifyProgress(Session &session, int32_t code, int32_t position, int32_t range,
                    const char *text);

// Copies the session's log into out as RetrieveErrorText does: a buffer smaller than the log cuts
// the log itself.
void CopyErrorText(Session &session, char *out, int32_t capacity);

} // namespace korval
