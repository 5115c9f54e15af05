/* A host that loads the shipped library the way a download manager does: by file name, each
 * export looked up by its undecorated name and called through a pointer of its own type (on
 * 32-bit Windows: __stdcall, callback included). It exits 0 when every check held. */
#include "korval.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library OpenLibrary(const char *path) {
    return LoadLibraryA(path);
}
static void *Lookup(Library library, const char *name) {
    return (void *)GetProcAddress(library, name);
}
static void CloseLibrary(Library library) {
    FreeLibrary(library);
}
#else
#include <dlfcn.h>
typedef void *Library;
static Library OpenLibrary(const char *path) {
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

static int failures;

static void Check(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static int verifyStarts;

static void KORVAL_CALL Callback(int32_t code, int32_t position, int32_t range, const char *text) {
    if (code == ProgressVerifyStart && position == 50 && range == 100 && text == NULL)
        ++verifyStarts;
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
    Check(guard == 12345, "the caller's frame survives the calls");
    Check(registerShowProgress(NULL) == NULL, "a null callback unregisters");

    CloseLibrary(library);
    if (failures == 0)
        printf("loader host: all checks passed\n");
    return failures ? 1 : 0;
}
