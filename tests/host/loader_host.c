/* A host that loads the shipped library the way a download manager does: by file name, each
 * export looked up by its undecorated name and called through a pointer of its own type (on
 * 32-bit Windows: __stdcall, callback included). It exits 0 when every check held. */
#include "korval.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
/* Both platform branches define the same names for loading, lookup, release and folders, so the
   checks further down need no platform conditions. */
typedef HMODULE Library;
static Library OpenLibrary(const char *path) {
    return LoadLibraryA(path);
}
/* The address travels as void * to give both platforms one signature. A caller has to cast it back
   to the export's exact type before calling it, and test it for null, which means the name is not
   exported. */
static void *Lookup(Library library, const char *name) {
    return (void *)GetProcAddress(library, name);
}
static void CloseLibrary(Library library) {
    FreeLibrary(library);
}
/* The result is dropped where this is used, so a folder left by an earlier run does not stop the
   manifest checks. */
#define MakeFolder(path) CreateDirectoryA(path, NULL)
#define RemoveFolder(path) RemoveDirectoryA(path)
#define SEPARATOR "\\"
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#define MakeFolder(path) mkdir(path, 0755)
#define RemoveFolder(path) rmdir(path)
#define SEPARATOR "/"
typedef void *Library;
static Library OpenLibrary(const char *path) {
    /* RTLD_NOW makes an unresolved function fail the load here instead of at its first call. A
       path without a slash is looked up in the system's library directories, so a library in the
       current folder needs "./" in front. */
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
static void *Lookup(Library library, const char *name) {
    return dlsym(library, name);
}
static void CloseLibrary(Library library) {
    dlclose(library);
}
#endif

typedef ProgressCallback(KORVAL_CALL *RegisterShowProgressFn)(ProgressCallback);
typedef char *(KORVAL_CALL *RetrieveErrorTextFn)(char *, int32_t);
typedef int32_t(KORVAL_CALL *VerifyNetworkAndGetHostIPFn)(int32_t, const char *);
typedef int32_t(KORVAL_CALL *DownloadFn)(int32_t, const char *, const char *, int32_t);
typedef int32_t(KORVAL_CALL *SetTimeoutsFn)(int32_t, int32_t);
typedef void(KORVAL_CALL *CancelFn)(void);
typedef int32_t(KORVAL_CALL *SetHostDirectoryFn)(const char *);
typedef int32_t(KORVAL_CALL *VerifySecureServerFn)(int32_t, const char *);
typedef int32_t(KORVAL_CALL *SetTrustedCertificatesFn)(const char *);
typedef int32_t(KORVAL_CALL *SetServerPortFn)(int32_t);
typedef int32_t(KORVAL_CALL *GetLastAnswerFn)(char *, int32_t, char *, int32_t);
typedef int32_t(KORVAL_CALL *GetTransferProgressFn)(int64_t *, int64_t *);
typedef int32_t(KORVAL_CALL *SetAddressFamiliesFn)(int32_t);
typedef int32_t(KORVAL_CALL *GetConnectedAddressFn)(char *, int32_t);
typedef int32_t(KORVAL_CALL *SetProxyFn)(const char *, const char *);
typedef void(KORVAL_CALL *Md5InitFn)(md5_context *);
typedef void(KORVAL_CALL *Md5AppendFn)(md5_context *, const void *, int32_t);
typedef void(KORVAL_CALL *Md5FinishFn)(md5_context *, uint8_t[16]);
typedef int32_t(KORVAL_CALL *SignatureFn)(int32_t, char *, const char *);
typedef int32_t(KORVAL_CALL *ManifestToolsFn)(int32_t, const char *, char *);
typedef int32_t(KORVAL_CALL *SetSigningThreadsFn)(int32_t);
typedef int32_t(KORVAL_CALL *SetSidecarKindsFn)(int32_t);
typedef int32_t(KORVAL_CALL *SetExpectedDigestFn)(const char *);
typedef KorvalSession *(KORVAL_CALL *SessionCreateFn)(void);
typedef int32_t(KORVAL_CALL *SessionFn)(KorvalSession *);
typedef int32_t(KORVAL_CALL *SessionTextFn)(KorvalSession *, const char *);
typedef int32_t(KORVAL_CALL *SessionNumberFn)(KorvalSession *, int32_t);
typedef int32_t(KORVAL_CALL *SessionTwoNumbersFn)(KorvalSession *, int32_t, int32_t);
typedef int32_t(KORVAL_CALL *SessionCallbackFn)(KorvalSession *, SessionProgressCallback, void *);
typedef int32_t(KORVAL_CALL *SessionOutFn)(KorvalSession *, char *, int32_t);
typedef int32_t(KORVAL_CALL *SessionAnswerFn)(KorvalSession *, char *, int32_t, char *, int32_t);
typedef int32_t(KORVAL_CALL *SessionProgressFn)(KorvalSession *, int64_t *, int64_t *);
typedef int32_t(KORVAL_CALL *SessionCheckFn)(KorvalSession *, int32_t, const char *);
typedef int32_t(KORVAL_CALL *SessionDownloadFn)(KorvalSession *, int32_t, const char *,
                                                const char *, int32_t);
typedef int32_t(KORVAL_CALL *SessionSignatureFn)(KorvalSession *, int32_t, char *, const char *);
typedef int32_t(KORVAL_CALL *SessionManifestFn)(KorvalSession *, int32_t, const char *, char *);

/* Counts failed checks for the whole run and is not reset between groups. It decides the exit
   code, and the loops that test it stop after the current pass, which keeps one broken export from
   printing the same message a hundred times. */
static int failures;

/* Records a failure and carries on. It does not leave the caller, so code that would use a null
   pointer after a failed check needs its own test and return. */
static void Check(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* Callback raises these counters and the groups compare them with exact totals, so the order of
   the groups matters. CheckDownloads, for instance, has to read downloadStarts before
   CheckControls runs further downloads. */
static int verifyStarts;
static int downloadStarts;
static int signaturesComputed;
static int signaturesRead;

/* A notification counts when its code, position, range and text are all as expected. An argument
   that arrives shifted or damaged therefore shows up later as a total that is too low. The calling
   convention has to be the one the library uses for callbacks. */
static void KORVAL_CALL Callback(int32_t code, int32_t position, int32_t range, const char *text) {
    if (code == ProgressVerifyStart && position == 50 && range == 100 && text == NULL)
        ++verifyStarts;
    if (code == ProgressDownloadStart && position == 50 && range == 100 && text == NULL)
        ++downloadStarts;
    if (code == ProgressSignatureComputed && position == 100 && range == 100 && text == NULL)
        ++signaturesComputed;
    if (code == ProgressSignatureRead && position == 100 && range == 100 && text == NULL)
        ++signaturesRead;
}

/* The signature exports and the engine, as a host uses them to check a download. The host runs
 * in its own folder, so a name without a separator is the file written beside it. */
static void CheckSignatures(Library library) {
    Md5InitFn md5Init = (Md5InitFn)Lookup(library, "md5_init");
    Md5AppendFn md5Append = (Md5AppendFn)Lookup(library, "md5_append");
    Md5FinishFn md5Finish = (Md5FinishFn)Lookup(library, "md5_finish");
    SignatureFn md5SigFromFile = (SignatureFn)Lookup(library, "MD5SigFromFile");
    SignatureFn extractMd5 = (SignatureFn)Lookup(library, "ExtractMD5FromMD5File");
    RetrieveErrorTextFn retrieveErrorText =
        (RetrieveErrorTextFn)Lookup(library, "RetrieveErrorText");
    Check(md5Init && md5Append && md5Finish, "the engine is exported under its own names");
    Check(md5SigFromFile && extractMd5, "the signature exports are exported under their names");
    /* The pointers are called without further tests below, so a missing export has to end the
       group here. */
    if (failures)
        return;

    static const uint8_t abcDigest[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                          0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    md5_context context;
    uint8_t digest[16];
    /* The text goes in as "a" and then "bc", so the digest comes out right if the context carries
       a partial block from one append to the next. */
    md5Init(&context);
    md5Append(&context, "a", 1);
    md5Append(&context, "bc", 2);
    md5Finish(&context, digest);
    Check(memcmp(digest, abcDigest, 16) == 0, "the engine gives the digest of \"abc\"");

    FILE *file = fopen("loader_host_abc.txt", "wb");
    Check(file != NULL, "the host can write beside itself");
    if (!file)
        return;
    fputs("abc", file);
    fclose(file);
    file = fopen("loader_host_abc.MD5", "wb");
    if (!file)
        return;
    /* The digits are in upper case, while MD5SigFromFile writes lower case. Comparing the case
       below shows that the sidecar's own text is handed back, not a newly computed signature. */
    fputs("900150983CD24FB0D6963F7D28E17F72\t*loader_host_abc.txt", file);
    fclose(file);

    /* Room for 32 hex digits and the terminator. */
    char out[33];
    char log[200];
    int i;
    for (i = 0; i < 100; ++i) {
        /* Refilling the buffer keeps the result of an earlier call from passing as the result of
           this one. */
        memset(out, '#', sizeof out);
        Check(md5SigFromFile(ReportToErrorLog, out, "loader_host_abc.txt") == 1,
              "MD5SigFromFile signs a file beside the host");
        Check(strcmp(out, "900150983cd24fb0d6963f7d28e17f72") == 0, "with the file's signature");
        memset(out, '#', sizeof out);
        Check(extractMd5(ReportToErrorLog, out, "loader_host_abc.MD5") == 1,
              "ExtractMD5FromMD5File reads a sidecar file beside the host");
        Check(strcmp(out, "900150983CD24FB0D6963F7D28E17F72") == 0, "its digits as they stand");
        Check(md5SigFromFile(ReportToErrorLog, out, "loader_host_missing.txt") == 0,
              "a missing file is refused");
        /* The comparison covers the 63 characters of fixed text and ignores what follows them in
           the log. */
        Check(strncmp(retrieveErrorText(log, (int32_t)sizeof log),
                      "Error! Unable to open specified File for\r\nMD5 signature check: ", 63) == 0,
              "and reported in the log");
        if (failures)
            break;
    }
    /* Each of the 100 passes adds one to both counters. The call with the missing file must add
       nothing, or the first total would be 200. After an early break the totals are short, so this
       check fails as well. */
    Check(signaturesComputed == 100 && signaturesRead == 100,
          "each signature export notifies once per success");
    remove("loader_host_abc.txt");
    remove("loader_host_abc.MD5");
}

/* The SHA-256 exports: the signature of a file beside the host, the sidecar kinds and the
 * expected digest, each refusing what it does not take. */
static void WriteSmallFile(const char *path, const char *text);

static void CheckSha256(Library library) {
    SignatureFn sha256SigFromFile = (SignatureFn)Lookup(library, "SHA256SigFromFile");
    SetSidecarKindsFn setSidecarKinds = (SetSidecarKindsFn)Lookup(library, "SetSidecarKinds");
    SetExpectedDigestFn setExpectedDigest =
        (SetExpectedDigestFn)Lookup(library, "SetExpectedDigest");
    RetrieveErrorTextFn retrieveErrorText =
        (RetrieveErrorTextFn)Lookup(library, "RetrieveErrorText");
    char out[65];
    char log[200];
    int i;
    SetSidecarKindsFn setResume = (SetSidecarKindsFn)Lookup(library, "SetResume");
    SetSidecarKindsFn setConnections = (SetSidecarKindsFn)Lookup(library, "SetConnectionsPerFile");
    SetSidecarKindsFn setSmallestSegment = (SetSidecarKindsFn)Lookup(library, "SetSmallestSegment");
    Check(sha256SigFromFile && setSidecarKinds && setExpectedDigest && setResume &&
              setConnections && setSmallestSegment,
          "the SHA-256 exports, SetResume and the segment settings are exported under their names");
    if (failures)
        return;
    WriteSmallFile("loader_host_abc.txt", "abc");
    signaturesComputed = 0;
    for (i = 0; i < 100; ++i) {
        memset(out, '#', sizeof out);
        Check(sha256SigFromFile(ReportToErrorLog, out, "loader_host_abc.txt") == 1,
              "SHA256SigFromFile signs a file beside the host");
        Check(strcmp(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") == 0,
              "with the file's SHA-256");
        Check(sha256SigFromFile(ReportToErrorLog, out, "loader_host_missing.txt") == 0,
              "a missing file is refused");
        Check(strncmp(
                  retrieveErrorText(log, (int32_t)sizeof log),
                  "Error! Unable to open specified File for\r\nSHA-256 signature check: ", 67) == 0,
              "and reported in the log");
        Check(setSidecarKinds(0) == 0 && setSidecarKinds(4) == 0 && setSidecarKinds(-1) == 0,
              "SetSidecarKinds refuses kinds it does not know");
        Check(setSidecarKinds(SidecarSHA256) == 1 &&
                  setSidecarKinds(SidecarMD5 | SidecarSHA256) == 1,
              "SetSidecarKinds takes SHA-256 and both");
        Check(setExpectedDigest("sha256:abc") == 0 && setExpectedDigest("crc32:00000000") == 0,
              "SetExpectedDigest refuses malformed digests");
        Check(setExpectedDigest("MD5:900150983cd24fb0d6963f7d28e17f72") == 1 &&
                  setExpectedDigest(
                      "SHA256:"
                      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") == 1,
              "and takes the kind in capitals");
        Check(setExpectedDigest("md5:900150983CD24FB0D6963F7D28E17F72") == 1 &&
                  setExpectedDigest(NULL) == 1,
              "SetExpectedDigest takes an MD5 in capitals, and null clears it");
        Check(setResume(2) == 0 && setResume(-1) == 0 && setResume(1) == 1 && setResume(0) == 1,
              "SetResume takes 0 and 1 and refuses anything else");
        Check(setConnections(0) == 0 && setConnections(17) == 0 && setConnections(16) == 1 &&
                  setConnections(1) == 1,
              "SetConnectionsPerFile takes 1 to 16 and refuses anything else");
        Check(setSmallestSegment(65535) == 0 && setSmallestSegment(65536) == 1 &&
                  setSmallestSegment(1048576) == 1,
              "SetSmallestSegment takes 64 KiB and more");
        if (failures)
            break;
    }
    Check(signaturesComputed == 100, "each signature notifies once per success");
    Check(setSidecarKinds(SidecarMD5) == 1, "the setting at load is taken back");
    remove("loader_host_abc.txt");
}

/* The four-argument download exports: a refused connection notifies the start and reports; a
 * missing request is refused before anything starts. */
static void CheckDownloads(Library library) {
    DownloadFn byName = (DownloadFn)Lookup(library, "DownloadDataHTTPGet");
    DownloadFn byAddress = (DownloadFn)Lookup(library, "DownloadDataHTTPGetIP");
    RetrieveErrorTextFn retrieveErrorText =
        (RetrieveErrorTextFn)Lookup(library, "RetrieveErrorText");
    char log[200];
    int i;
    Check(byName && byAddress, "the download exports are exported under their names");
    if (failures)
        return;
    for (i = 0; i < 100; ++i) {
        /* Loopback addresses stay inside the machine, so the check needs no network; it does need
           port 80 to be without a listener on this address. */
        Check(byAddress(ReportToErrorLog, "127.9.9.127", "GET /loader_host.bin HTTP/1.0", 1) == 0,
              "a download from a loopback address without a listener fails");
        Check(strncmp(retrieveErrorText(log, (int32_t)sizeof log), "ERROR: connect unsuccessful",
                      27) == 0,
              "the refused connection is reported");
        Check(byName(ReportToErrorLog, "127.9.9.127", NULL, 0) == 0,
              "a download without a request is refused");
        /* The whole log is compared, so the refused connection reported just before must be gone
           by now. */
        Check(strcmp(retrieveErrorText(log, (int32_t)sizeof log),
                     "Error with send (no HTTP 1.0): \r\nError number: 502\r\n") == 0,
              "the missing request is the only report");
        if (failures)
            break;
    }
    /* One start per pass comes from the refused connection. The call without a request must not
       notify, otherwise the total would be 200. */
    Check(downloadStarts == 100, "each download that starts notifies its start once");
}

/* The library's own additions: time-outs and cancellation, by name and through pointers. */
static void CheckControls(Library library) {
    SetTimeoutsFn setTimeouts = (SetTimeoutsFn)Lookup(library, "SetNetworkTimeouts");
    CancelFn cancel = (CancelFn)Lookup(library, "CancelTransfer");
    DownloadFn byAddress = (DownloadFn)Lookup(library, "DownloadDataHTTPGetIP");
    RetrieveErrorTextFn retrieveErrorText =
        (RetrieveErrorTextFn)Lookup(library, "RetrieveErrorText");
    char log[200];
    int i;
    SetHostDirectoryFn setHostDirectory = (SetHostDirectoryFn)Lookup(library, "SetHostDirectory");
    Check(setTimeouts && cancel, "SetNetworkTimeouts and CancelTransfer are exported");
    Check(setHostDirectory != NULL, "SetHostDirectory is exported");
    if (setHostDirectory) {
        /* Each pass ends with null, so the changed folder does not outlast the loop and later
           groups run with the default one. */
        for (i = 0; i < 100; ++i) {
            Check(setHostDirectory(".") == 1, "the current folder can be the host folder");
            Check(setHostDirectory("loader_host_no_such_folder") == 0, "a missing one is refused");
            Check(setHostDirectory(NULL) == 1, "null restores the executable's folder");
        }
    }
    /* byAddress gets no check of its own in this group, but it is called below and so has to be
       tested for null. */
    if (failures || !byAddress)
        return;
    GetTransferProgressFn getTransferProgress =
        (GetTransferProgressFn)Lookup(library, "GetTransferProgress");
    Check(getTransferProgress != NULL, "GetTransferProgress is exported");
    for (i = 0; i < 100; ++i) {
        Check(setTimeouts(-1, 0) == 0, "a negative time-out is refused");
        Check(setTimeouts(2000, 3000) == 1, "time-outs are taken");
        /* A cancel while nothing runs leaves the next download to fail on its own. */
        cancel();
        Check(byAddress(ReportToErrorLog, "127.9.9.127", "GET /loader_host.bin HTTP/1.0", 0) == 0,
              "a refused download fails with time-outs set");
        Check(strncmp(retrieveErrorText(log, (int32_t)sizeof log), "ERROR: connect unsuccessful",
                      27) == 0,
              "and reports the refusal, not a cancel");
        /* The time-outs are library-wide settings that outlive a call, so clearing them keeps them
           from reaching the groups that run later. */
        Check(setTimeouts(0, 0) == 1, "time-outs are cleared");
        if (getTransferProgress) {
            /* 64-bit figures through the pointers, on every calling convention. */
            int64_t received = 5, expected = 5;
            /* Both variables start at 5, a value that is neither expected result, so the check
               passes if the export really wrote 0 and -1. The && makes sure they are read after
               the call returns. */
            Check(getTransferProgress(&received, &expected) == 0 && received == 0 && expected == -1,
                  "after a download that never connected: not running, no body, no length");
            Check(getTransferProgress(NULL, &expected) == 0 &&
                      getTransferProgress(&received, NULL) == 0,
                  "null pointers are refused");
        }
        if (failures)
            break;
    }
}

/* The server's port and the last answer: values checked, and a download that reaches no server
 * (on another port or on 80) leaves no answer behind. */
static void CheckPortAndAnswer(Library library) {
    SetServerPortFn setServerPort = (SetServerPortFn)Lookup(library, "SetServerPort");
    GetLastAnswerFn getLastAnswer = (GetLastAnswerFn)Lookup(library, "GetLastAnswer");
    DownloadFn byAddress = (DownloadFn)Lookup(library, "DownloadDataHTTPGetIP");
    RetrieveErrorTextFn retrieveErrorText =
        (RetrieveErrorTextFn)Lookup(library, "RetrieveErrorText");
    char status[100], location[100], log[200];
    int i;
    Check(setServerPort && getLastAnswer, "SetServerPort and GetLastAnswer are exported");
    if (failures || !byAddress)
        return;
    for (i = 0; i < 100; ++i) {
        /* Both values lie just outside the range: 65535 is the highest port a 16-bit field can
           hold. */
        Check(setServerPort(-1) == 0 && setServerPort(65536) == 0,
              "ports out of range are refused");
        Check(setServerPort(8080) == 1, "port 8080 is taken");
        Check(byAddress(ReportToErrorLog, "127.9.9.127", "GET /loader_host.bin HTTP/1.0", 0) == 0,
              "a download from a port without a listener fails");
        Check(strncmp(retrieveErrorText(log, (int32_t)sizeof log), "ERROR: connect unsuccessful",
                      27) == 0,
              "and reports the refusal");
        /* Ten bytes are the nine letters and the terminator. The text has to survive the call,
           which shows that a refusal leaves the caller's buffer alone; location is not read and so
           needs no value. */
        memcpy(status, "untouched", 10);
        Check(getLastAnswer(status, (int32_t)sizeof status, location, (int32_t)sizeof location) ==
                      0 &&
                  strcmp(status, "untouched") == 0,
              "a download without an answer leaves none to get");
        Check(getLastAnswer(NULL, 10, location, (int32_t)sizeof location) == 0 &&
                  getLastAnswer(status, 0, location, (int32_t)sizeof location) == 0,
              "null buffers and empty capacities are refused");
        /* Every completed pass puts the port back, so the setting does not leak into the next one. */
        Check(setServerPort(0) == 1, "0 restores port 80");
        if (failures)
            break;
    }
}

/* The address families and the address the last connection reached: values checked, and a
 * download that reaches nobody leaves no address behind. */
static void CheckAddresses(Library library) {
    SetAddressFamiliesFn setAddressFamilies =
        (SetAddressFamiliesFn)Lookup(library, "SetAddressFamilies");
    GetConnectedAddressFn getConnectedAddress =
        (GetConnectedAddressFn)Lookup(library, "GetConnectedAddress");
    DownloadFn byAddress = (DownloadFn)Lookup(library, "DownloadDataHTTPGetIP");
    char address[64];
    int i;
    Check(setAddressFamilies && getConnectedAddress,
          "SetAddressFamilies and GetConnectedAddress are exported");
    if (failures || !byAddress)
        return;
    for (i = 0; i < 100; ++i) {
        Check(setAddressFamilies(-1) == 0 && setAddressFamilies(5) == 0,
              "families other than 0, 4 and 6 are refused");
        Check(setAddressFamilies(6) == 1 && setAddressFamilies(4) == 1, "4 and 6 are taken");
        Check(byAddress(ReportToErrorLog, "127.9.9.127", "GET /loader_host.bin HTTP/1.0", 0) == 0,
              "a download from an address without a listener fails");
        memcpy(address, "untouched", 10);
        Check(getConnectedAddress(address, (int32_t)sizeof address) == 1 && address[0] == '\0',
              "and leaves no connected address");
        Check(getConnectedAddress(NULL, 10) == 0 && getConnectedAddress(address, 0) == 0,
              "null buffers and empty capacities are refused");
        Check(setAddressFamilies(0) == 1, "0 restores both families");
        if (failures)
            break;
    }
}

/* The proxy setting through the export table: a proxy nobody serves is reported as the proxy's,
 * without its credentials; bad forms are refused and leave the setting as it was; direct again
 * reaches (and fails at) the server itself. */
static void CheckProxy(Library library) {
    SetProxyFn setProxy = (SetProxyFn)Lookup(library, "SetProxy");
    DownloadFn download = (DownloadFn)Lookup(library, "DownloadDataHTTPGet");
    RetrieveErrorTextFn retrieveErrorText =
        (RetrieveErrorTextFn)Lookup(library, "RetrieveErrorText");
    char log[400];
    int i;
    Check(setProxy != NULL, "SetProxy is exported");
    if (failures || !download || !retrieveErrorText)
        return;
    for (i = 0; i < 50; ++i) {
        Check(setProxy("http://loader:s3cret@127.9.9.126:3128", NULL) == 1, "a proxy is taken");
        Check(setProxy("ftp://127.9.9.1", NULL) == 0 &&
                  setProxy("http://127.9.9.1:65536", NULL) == 0,
              "another scheme and a port out of range are refused");
        Check(download(ReportToErrorLog, "127.9.9.127", "GET /loader_host.bin HTTP/1.0", 0) == 0,
              "a download through a proxy nobody serves fails");
        retrieveErrorText(log, (int32_t)sizeof log);
        Check(strncmp(log, "Error! Proxy cannot be reached: 127.9.9.126:3128", 48) == 0,
              "and the report names the proxy the refused setting left in place");
        Check(strstr(log, "s3cret") == NULL && strstr(log, "loader") == NULL,
              "and holds no credentials");
        Check(setProxy(NULL, NULL) == 1 && setProxy("", "") == 1, "direct again");
        Check(download(ReportToErrorLog, "127.9.9.127", "GET /loader_host.bin HTTP/1.0", 0) == 0 &&
                  strncmp(retrieveErrorText(log, (int32_t)sizeof log),
                          "ERROR: connect unsuccessful", 27) == 0,
              "and the server itself is tried");
        if (failures)
            break;
    }
}

/* Binary mode keeps the bytes the same on every platform; a translated line end would change a
   file's signature. An existing file is replaced, and a failure to open is recorded but not
   returned to the caller. */
static void WriteSmallFile(const char *path, const char *text) {
    FILE *file = fopen(path, "wb");
    Check(file != NULL, "the host can write a file to sign");
    if (file) {
        fputs(text, file);
        fclose(file);
    }
}

/* The TLS exports: a check of a host name that nobody serves fails at the connection, before any
 * handshake; trust files that cannot serve are refused, null and "" taken. */
static void CheckSecure(Library library) {
    VerifySecureServerFn verifySecure = (VerifySecureServerFn)Lookup(library, "VerifySecureServer");
    SetTrustedCertificatesFn setTrusted =
        (SetTrustedCertificatesFn)Lookup(library, "SetTrustedCertificates");
    DownloadFn secureDownload = (DownloadFn)Lookup(library, "DownloadDataHTTPSGet");
    RetrieveErrorTextFn retrieveErrorText =
        (RetrieveErrorTextFn)Lookup(library, "RetrieveErrorText");
    char log[200];
    int i;
    /* Earlier checks in main have already raised verifyStarts, so this group measures the
       difference instead of the total. */
    const int startsBefore = verifyStarts;
    Check(verifySecure && setTrusted && secureDownload,
          "VerifySecureServer, SetTrustedCertificates and DownloadDataHTTPSGet are exported");
    if (failures)
        return;
    /* This file exists and can be read but holds no certificate, which tests a different refusal
       from that of a missing file. */
    WriteSmallFile("loader_host_empty.pem", "no certificate in here\n");
    for (i = 0; i < 100; ++i) {
        Check(setTrusted(NULL) == 1 && setTrusted("") == 1, "the system's roots are restored");
        Check(setTrusted("loader_host_missing.pem") == 0, "a missing trust file is refused");
        Check(setTrusted("loader_host_empty.pem") == 0, "a file without certificates is refused");
        Check(verifySecure(ReportToErrorLog, "127.9.9.127") == 0,
              "a secure check of a loopback address without a listener fails");
        Check(strncmp(retrieveErrorText(log, (int32_t)sizeof log), "ERROR: connect unsuccessful",
                      27) == 0,
              "and reports the refused connection");
        Check(secureDownload(ReportToErrorLog, "127.9.9.127", "GET /loader_host.bin HTTP/1.0", 1) ==
                  0,
              "a secure download from a loopback address without a listener fails");
        Check(strncmp(retrieveErrorText(log, (int32_t)sizeof log), "ERROR: connect unsuccessful",
                      27) == 0,
              "at the connection, before any handshake");
        Check(verifySecure(ReportToErrorLog, NULL) == 0,
              "a secure check without a host is refused");
        /* The text matches the one main expects from VerifyNetworkAndGetHostIP, so both exports
           must word this refusal alike. */
        Check(strcmp(retrieveErrorText(log, (int32_t)sizeof log),
                     "Must supply a HostName!\r\nError number: 509\r\n") == 0,
              "as the plain check refuses it");
        if (failures)
            break;
    }
    /* The secure check without a host must be refused before it notifies; a notification from it
       would make the difference 200. */
    Check(verifyStarts - startsBefore == 100, "each secure check that starts notifies it once");
    remove("loader_host_empty.pem");
}

/* A manifest built for a folder beside the host and verified, many times over. The folder
 * text is relative, as a host may well give it. */
static void CheckManifest(Library library) {
    ManifestToolsFn manifestTools = (ManifestToolsFn)Lookup(library, "ManifestTools");
    SetSigningThreadsFn setSigningThreads =
        (SetSigningThreadsFn)Lookup(library, "SetSigningThreads");
    /* The folder text ends with a separator, and the failure list checked at the end repeats it in
       front of the file name. */
    const char *folder = "loader_host_manifest" SEPARATOR;
    char list[260];
    int i;
    Check(manifestTools != NULL, "ManifestTools is exported under its own name");
    Check(setSigningThreads != NULL, "SetSigningThreads is exported under its own name");
    if (!manifestTools || !setSigningThreads)
        return;
    /* These are the nearest values on either side of the accepted range. */
    Check(setSigningThreads(-1) == 0 && setSigningThreads(65) == 0,
          "SetSigningThreads refuses counts outside 0 to 64");
    MakeFolder("loader_host_manifest");
    WriteSmallFile("loader_host_manifest" SEPARATOR "a.txt", "abc");
    WriteSmallFile("loader_host_manifest" SEPARATOR "b.txt", "def");
    /* A manifest left by an interrupted run must not be there when the first build starts. */
    remove("loader_host_manifest" SEPARATOR "MANIFEST.TXT");
    /* CheckSignatures has left its own count here, and the total below is meant for this group
       alone. */
    signaturesComputed = 0;
    for (i = 0; i < 20; ++i) {
        /* The caller's thread alone, one worker per processor, and four workers in turn. */
        Check(setSigningThreads(i % 3 == 0   ? 1
                                : i % 3 == 1 ? 0
                                             : 4) == 1,
              "SetSigningThreads takes 0, 1 and 4");
        /* From the second pass on, the manifest of the previous pass is already in the folder, and
           the result must still be 3. */
        Check(manifestTools(ManifestBuild, folder, NULL) == 3,
              "building a folder of two files gives 3");
        /* The marker text shows whether the list was written: a successful verify has to replace
           it with an empty text, while the unknown operation below has to leave it as it is. */
        strcpy(list, "untouched");
        Check(manifestTools(ManifestVerify, folder, list) == 2 && list[0] == '\0',
              "verifying it gives 2 and an empty failure list");
        strcpy(list, "untouched");
        Check(manifestTools(3, folder, list) == 0 && strcmp(list, "untouched") == 0,
              "operation 3 does nothing");
        if (failures)
            break;
    }
    /* Two files are signed by the build and two by the verify, so 20 passes give 80. If something
       has failed already, the loop may have ended early and the total is not judged. */
    Check(failures || signaturesComputed == 80, "each file signed notifies once");
    Check(setSigningThreads(0) == 1, "the setting at load is taken back");
    /* The new text has the same length as the old one, so comparing sizes would not reveal the
       change; the signature has to. */
    WriteSmallFile("loader_host_manifest" SEPARATOR "b.txt", "DEF");
    /* The list names the changed file with its folder and a closing comma, and leaves out a.txt,
       which still matches. */
    Check(manifestTools(ManifestVerifyFiles, folder, list) == 0 &&
              strcmp(list, "loader_host_manifest" SEPARATOR "b.txt,") == 0,
          "a changed file is listed");
    /* The files go first because a folder can be removed on either platform only when it is empty. */
    remove("loader_host_manifest" SEPARATOR "a.txt");
    remove("loader_host_manifest" SEPARATOR "b.txt");
    remove("loader_host_manifest" SEPARATOR "MANIFEST.TXT");
    RemoveFolder("loader_host_manifest");
}

/* The session exports, each under its own name; a session's callback gets the host's pointer
 * first (five arguments: on 32-bit Windows a callee that pops the wrong count walks the stack). */
static int sessionNotices;
static int sessionWrongPointer;

static void KORVAL_CALL SessionCallback(void *pointer, int32_t code, int32_t position,
                                        int32_t range, const char *text) {
    if (pointer != (void *)&sessionNotices)
        ++sessionWrongPointer;
    if (code == ProgressVerifyStart && position == 50 && range == 100 && text == NULL)
        ++sessionNotices;
}

static void CheckSessions(Library library) {
    static const char *const names[] = {"SessionCreate",
                                        "SessionDestroy",
                                        "SessionSetHostDirectory",
                                        "SessionSetServerPort",
                                        "SessionSetNetworkTimeouts",
                                        "SessionSetTrustedCertificates",
                                        "SessionSetSigningThreads",
                                        "SessionSetProgressCallback",
                                        "SessionRetrieveErrorText",
                                        "SessionGetLastAnswer",
                                        "SessionGetSpoolPath",
                                        "SessionGetTransferProgress",
                                        "SessionCancelTransfer",
                                        "SessionVerifyNetworkAndGetHost",
                                        "SessionVerifyNetworkAndGetHostIP",
                                        "SessionVerifySecureServer",
                                        "SessionDownloadDataHTTPGet",
                                        "SessionDownloadDataHTTPGetIP",
                                        "SessionDownloadDataHTTPSGet",
                                        "SessionMD5SigFromFile",
                                        "SessionExtractMD5FromMD5File",
                                        "SessionManifestTools",
                                        "SessionSHA256SigFromFile",
                                        "SessionSetAddressFamilies",
                                        "SessionGetConnectedAddress",
                                        "SessionSetSidecarKinds",
                                        "SessionSetExpectedDigest",
                                        "SessionSetResume",
                                        "SessionSetConnectionsPerFile",
                                        "SessionSetSmallestSegment"};
    size_t n;
    for (n = 0; n < sizeof names / sizeof names[0]; ++n)
        Check(Lookup(library, names[n]) != NULL, names[n]);
    if (failures)
        return;
    SessionCreateFn create = (SessionCreateFn)Lookup(library, "SessionCreate");
    SessionFn destroy = (SessionFn)Lookup(library, "SessionDestroy");
    SessionFn cancel = (SessionFn)Lookup(library, "SessionCancelTransfer");
    SessionNumberFn setPort = (SessionNumberFn)Lookup(library, "SessionSetServerPort");
    SessionTwoNumbersFn setTimeouts =
        (SessionTwoNumbersFn)Lookup(library, "SessionSetNetworkTimeouts");
    SessionCallbackFn setCallback =
        (SessionCallbackFn)Lookup(library, "SessionSetProgressCallback");
    SessionOutFn retrieve = (SessionOutFn)Lookup(library, "SessionRetrieveErrorText");
    SessionOutFn spoolPath = (SessionOutFn)Lookup(library, "SessionGetSpoolPath");
    SessionAnswerFn lastAnswer = (SessionAnswerFn)Lookup(library, "SessionGetLastAnswer");
    SessionProgressFn progress = (SessionProgressFn)Lookup(library, "SessionGetTransferProgress");
    SessionCheckFn check = (SessionCheckFn)Lookup(library, "SessionVerifyNetworkAndGetHostIP");
    SessionDownloadFn download = (SessionDownloadFn)Lookup(library, "SessionDownloadDataHTTPGetIP");
    SessionSignatureFn sign = (SessionSignatureFn)Lookup(library, "SessionMD5SigFromFile");
    SessionManifestFn manifest = (SessionManifestFn)Lookup(library, "SessionManifestTools");
    SessionSignatureFn sign256 = (SessionSignatureFn)Lookup(library, "SessionSHA256SigFromFile");
    SessionNumberFn setFamilies = (SessionNumberFn)Lookup(library, "SessionSetAddressFamilies");
    SessionOutFn connected = (SessionOutFn)Lookup(library, "SessionGetConnectedAddress");
    SessionNumberFn setKinds = (SessionNumberFn)Lookup(library, "SessionSetSidecarKinds");
    SessionTextFn setDigest = (SessionTextFn)Lookup(library, "SessionSetExpectedDigest");
    char log[200], out[260], location[10];
    int64_t received = -5, expected = -5;
    int i;
    Check(destroy(NULL) == 0 && cancel(NULL) == 0 && setPort(NULL, 80) == 0,
          "a null session is refused");
    for (i = 0; i < 100; ++i) {
        KorvalSession *session = create();
        Check(session != NULL, "SessionCreate gives a session");
        if (!session)
            break;
        Check(setCallback(session, SessionCallback, &sessionNotices) == 1, "a callback is taken");
        Check(setPort(session, 65536) == 0 && setPort(session, 9) == 1, "ports as ever");
        Check(setTimeouts(session, 500, 500) == 1, "time-outs are taken");
        Check(check(session, ReportToErrorLog, "127.9.9.127") == 0,
              "a session's check of a port without a listener fails");
        Check(retrieve(session, log, (int32_t)sizeof log) == 1 &&
                  strncmp(log, "ERROR: connect unsuccessful", 27) == 0,
              "and its log says so");
        Check(download(session, ReportToErrorLog, "127.9.9.127", "GET /x.bin HTTP/1.0", 1) == 0,
              "a session's download from there fails");
        Check(progress(session, &received, &expected) == 0 && received == 0 && expected == -1,
              "its figures say nothing came and nothing runs");
        Check(lastAnswer(session, out, (int32_t)sizeof out, location, (int32_t)sizeof location) ==
                  0,
              "and there is no answer");
        Check(spoolPath(session, out, (int32_t)sizeof out) == 1 && out[0] == '\0',
              "nor a spool file kept");
        Check(cancel(session) == 1, "a cancel is taken at any time");
        Check(sign(session, ReportToErrorLog, out, "loader_host_no_such_file") == 0,
              "a session's signature of a missing file fails");
        Check(manifest(session, 3, "loader_host_manifest", out) == 0, "operation 3 does nothing");
        Check(sign256(session, ReportToErrorLog, out, "loader_host_no_such_file") == 0,
              "nor does its SHA-256 signature");
        Check(setFamilies(session, 5) == 0 && setFamilies(session, 4) == 1,
              "address families 0, 4 or 6 only");
        Check(connected(session, out, (int32_t)sizeof out) == 1 && out[0] == '\0',
              "a failed connection reached no address");
        Check(setKinds(session, 4) == 0 && setKinds(session, 3) == 1, "sidecar kinds 1 to 3 only");
        Check(setDigest(session, "sha256:12") == 0 && setDigest(session, "") == 1,
              "an expected digest must be whole");
        Check(destroy(session) == 1, "SessionDestroy takes the session");
        if (failures)
            break;
    }
    Check(sessionNotices == 100 && sessionWrongPointer == 0,
          "a session's callback gets its pointer with every notification");
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "KORVAL.DLL";
    Library library = OpenLibrary(path);
    if (!library) {
        fprintf(stderr, "FAILED: cannot load %s\n", path);
        return 1;
    }
    RegisterShowProgressFn registerShowProgress =
        (RegisterShowProgressFn)Lookup(library, "RegisterShowProgress");
    RetrieveErrorTextFn retrieveErrorText =
        (RetrieveErrorTextFn)Lookup(library, "RetrieveErrorText");
    Check(registerShowProgress != NULL, "RegisterShowProgress is exported under its own name");
    Check(retrieveErrorText != NULL, "RetrieveErrorText is exported under its own name");
    VerifyNetworkAndGetHostIPFn verifyNetworkAndGetHostIP =
        (VerifyNetworkAndGetHostIPFn)Lookup(library, "VerifyNetworkAndGetHostIP");
    Check(verifyNetworkAndGetHostIP != NULL,
          "VerifyNetworkAndGetHostIP is exported under its own name");
    if (failures)
        return 1;

    /* Many calls in a row: a caller and callee that disagree on who pops the arguments would
     * walk the stack away and crash or corrupt the locals checked below. */
    char log[64];
    int i;
    volatile int guard = 12345;
    for (i = 0; i < 1000; ++i) {
        Check(registerShowProgress(Callback) == Callback,
              "RegisterShowProgress returns its argument");
        memset(log, '#', sizeof log);
        Check(retrieveErrorText(log, (int32_t)sizeof log) == log, "RetrieveErrorText returns out");
        Check(log[0] == '\0', "a fresh library has an empty log");
        if (failures)
            break;
    }
    /* An export with two arguments, refused before it touches the network. */
    for (i = 0; i < 1000; ++i) {
        Check(verifyNetworkAndGetHostIP(ReportToErrorLog, "") == 0,
              "VerifyNetworkAndGetHostIP refuses an empty address text");
        Check(strcmp(retrieveErrorText(log, (int32_t)sizeof log),
                     "Must supply a HostName!\r\nError number: 509\r\n") == 0,
              "the refusal is the only report in the log");
        if (failures)
            break;
    }
    /* The library calling back into the host: a refused connection on a loopback address where
     * nobody listens notifies the start of the check once per call. */
    for (i = 0; i < 100; ++i) {
        Check(verifyNetworkAndGetHostIP(ReportToErrorLog, "127.9.9.127") == 0,
              "a connection to a loopback address without a listener is refused");
        Check(strncmp(retrieveErrorText(log, (int32_t)sizeof log), "ERROR: connect unsuccessful",
                      27) == 0,
              "the refused connection is reported");
        if (failures)
            break;
    }
    Check(verifyStarts == 100, "the callback receives every notification with its arguments");
    CheckSignatures(library);
    CheckSha256(library);
    CheckDownloads(library);
    CheckControls(library);
    CheckSecure(library);
    CheckPortAndAnswer(library);
    CheckAddresses(library);
    CheckProxy(library);
    CheckManifest(library);
    CheckSessions(library);
    Check(guard == 12345, "the caller's frame survives the calls");
    Check(registerShowProgress(NULL) == NULL, "a null callback unregisters");

    CloseLibrary(library);
    if (failures == 0)
        printf("loader host: all checks passed\n");
    return failures ? 1 : 0;
}
