// The library as korval sees it: loaded by file name at run time, each export looked up by its
// name only when a command needs it, so that a command runs against an older library that lacks
// the exports of another command.
#pragma once

#include "korval.h"

#include <string>

namespace cli {

struct Exports {
    ProgressCallback(KORVAL_CALL *RegisterShowProgress)(ProgressCallback) = nullptr;
    char *(KORVAL_CALL *RetrieveErrorText)(char *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *VerifyNetworkAndGetHost)(int32_t, const char *) = nullptr;
    int32_t(KORVAL_CALL *VerifyNetworkAndGetHostIP)(int32_t, const char *) = nullptr;
    int32_t(KORVAL_CALL *DownloadDataHTTPGet)(int32_t, const char *, const char *,
                                              int32_t) = nullptr;
    int32_t(KORVAL_CALL *DownloadDataHTTPGetIP)(int32_t, const char *, const char *,
                                                int32_t) = nullptr;
    int32_t(KORVAL_CALL *MD5SigFromFile)(int32_t, char *, const char *) = nullptr;
    int32_t(KORVAL_CALL *ExtractMD5FromMD5File)(int32_t, char *, const char *) = nullptr;
    int32_t(KORVAL_CALL *ManifestTools)(int32_t, const char *, char *) = nullptr;
    int32_t(KORVAL_CALL *SetNetworkTimeouts)(int32_t, int32_t) = nullptr;
    void(KORVAL_CALL *CancelTransfer)() = nullptr;
    int32_t(KORVAL_CALL *SetHostDirectory)(const char *) = nullptr;
    int32_t(KORVAL_CALL *SetServerPort)(int32_t) = nullptr;
    int32_t(KORVAL_CALL *DownloadDataHTTPSGet)(int32_t, const char *, const char *,
                                               int32_t) = nullptr;
    int32_t(KORVAL_CALL *VerifySecureServer)(int32_t, const char *) = nullptr;
    int32_t(KORVAL_CALL *SetTrustedCertificates)(const char *) = nullptr;
    int32_t(KORVAL_CALL *GetLastAnswer)(char *, int32_t, char *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SetSigningThreads)(int32_t) = nullptr;
    int32_t(KORVAL_CALL *GetTransferProgress)(int64_t *, int64_t *) = nullptr;
    int32_t(KORVAL_CALL *SHA256SigFromFile)(int32_t, char *, const char *) = nullptr;
    int32_t(KORVAL_CALL *SetSidecarKinds)(int32_t) = nullptr;
    int32_t(KORVAL_CALL *SetExpectedDigest)(const char *) = nullptr;
    int32_t(KORVAL_CALL *SetResume)(int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionSetResume)(KorvalSession *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SetConnectionsPerFile)(int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionSetConnectionsPerFile)(KorvalSession *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SetAddressFamilies)(int32_t) = nullptr;
    int32_t(KORVAL_CALL *GetConnectedAddress)(char *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SetProxy)(const char *, const char *) = nullptr;
    int32_t(KORVAL_CALL *SessionSetProxy)(KorvalSession *, const char *, const char *) = nullptr;
    // Sessions, for several downloads at once.
    KorvalSession *(KORVAL_CALL *SessionCreate)() = nullptr;
    int32_t(KORVAL_CALL *SessionDestroy)(KorvalSession *) = nullptr;
    int32_t(KORVAL_CALL *SessionSetHostDirectory)(KorvalSession *, const char *) = nullptr;
    int32_t(KORVAL_CALL *SessionSetServerPort)(KorvalSession *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionSetNetworkTimeouts)(KorvalSession *, int32_t, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionSetTrustedCertificates)(KorvalSession *, const char *) = nullptr;
    int32_t(KORVAL_CALL *SessionRetrieveErrorText)(KorvalSession *, char *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionGetLastAnswer)(KorvalSession *, char *, int32_t, char *,
                                               int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionGetTransferProgress)(KorvalSession *, int64_t *,
                                                     int64_t *) = nullptr;
    int32_t(KORVAL_CALL *SessionCancelTransfer)(KorvalSession *) = nullptr;
    int32_t(KORVAL_CALL *SessionDownloadDataHTTPGet)(KorvalSession *, int32_t, const char *,
                                                     const char *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionDownloadDataHTTPGetIP)(KorvalSession *, int32_t, const char *,
                                                       const char *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionDownloadDataHTTPSGet)(KorvalSession *, int32_t, const char *,
                                                      const char *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionMD5SigFromFile)(KorvalSession *, int32_t, char *,
                                                const char *) = nullptr;
    int32_t(KORVAL_CALL *SessionExtractMD5FromMD5File)(KorvalSession *, int32_t, char *,
                                                       const char *) = nullptr;
    int32_t(KORVAL_CALL *SessionSetSidecarKinds)(KorvalSession *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionSetExpectedDigest)(KorvalSession *, const char *) = nullptr;
    int32_t(KORVAL_CALL *SessionSetAddressFamilies)(KorvalSession *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionGetConnectedAddress)(KorvalSession *, char *, int32_t) = nullptr;
    int32_t(KORVAL_CALL *SessionSHA256SigFromFile)(KorvalSession *, int32_t, char *,
                                                   const char *) = nullptr;
};

// The exports bound so far.
extern Exports korval;

// The library's file name as korval loads it.
extern const char LibraryFileName[];

// Loads the library (once) and binds the named exports; on failure says which is missing and
// gives false. Names are those of the Exports fields.
bool Need(std::initializer_list<const char *> names);

// The library's error log as lines, without the line ends and blank lines; empty when the call
// reported nothing to the log.
std::string ErrorLog();

// Whether the library exports name (it is then bound); says nothing when it does not.
bool Has(const char *name);

// A log's text as lines, without the line ends and blank lines.
std::string LogLines(const char *log);

// "korval: <what>" and, indented below it, the log's lines, as ReportFailure prints them.
std::string FailureText(const std::string &what, const std::string &lines);

// Prints "korval: <what>" and, indented below it, the library's error log (when the call wrote
// one: not with --box), to standard error.
void ReportFailure(const std::string &what);

} // namespace cli
