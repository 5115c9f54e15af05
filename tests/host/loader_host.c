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

static int failures;

static void Check(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static void KORVAL_CALL Callback(int32_t code, int32_t position, int32_t range, const char *text) {
    (void)code;
    (void)position;
    (void)range;
    (void)text;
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
    Check(guard == 12345, "the caller's frame survives the calls");
    Check(registerShowProgress(NULL) == NULL, "a null callback unregisters");

    CloseLibrary(library);
    if (failures == 0)
        printf("loader host: all checks passed\n");
    return failures ? 1 : 0;
}
