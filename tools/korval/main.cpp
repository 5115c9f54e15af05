// korval: a command-line host for the library. Like a download manager it loads KORVAL.DLL /
// libkorval.so from its own folder and looks every export up by name, draws the progress
// notifications as a bar on standard error, and prints the error log when a call fails.
#include "korval.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace {

// The exports, each through a pointer of its own type.
struct Exports {
    ProgressCallback(KORVAL_CALL *RegisterShowProgress)(ProgressCallback);
    char *(KORVAL_CALL *RetrieveErrorText)(char *, int32_t);
    int32_t(KORVAL_CALL *VerifyNetworkAndGetHost)(int32_t, const char *);
    int32_t(KORVAL_CALL *VerifyNetworkAndGetHostIP)(int32_t, const char *);
    int32_t(KORVAL_CALL *MD5SigFromFile)(int32_t, char *, const char *);
    int32_t(KORVAL_CALL *ExtractMD5FromMD5File)(int32_t, char *, const char *);
};
Exports korval;

#ifdef _WIN32
const char libraryName[] = "KORVAL.DLL";
void *OpenBeside() {
    return LoadLibraryA(libraryName);
}
void *Lookup(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
const char libraryName[] = "libkorval.so";
void *OpenBeside() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - sizeof libraryName);
    if (n <= 0)
        return nullptr;
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return nullptr;
    memcpy(slash + 1, libraryName, sizeof libraryName);
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void *Lookup(void *library, const char *name) {
    return dlsym(library, name);
}
#endif

template <typename Function> bool Bind(void *library, const char *name, Function *&slot) {
    slot = reinterpret_cast<Function *>(Lookup(library, name));
    if (slot == nullptr)
        fprintf(stderr, "korval: %s does not export %s\n", libraryName, name);
    return slot != nullptr;
}

bool LoadLibraryExports() {
    void *library = OpenBeside();
    if (library == nullptr) {
        fprintf(stderr, "korval: cannot load %s from the folder of this program\n", libraryName);
        return false;
    }
    bool ok = true;
    ok &= Bind(library, "RegisterShowProgress", korval.RegisterShowProgress);
    ok &= Bind(library, "RetrieveErrorText", korval.RetrieveErrorText);
    ok &= Bind(library, "VerifyNetworkAndGetHost", korval.VerifyNetworkAndGetHost);
    ok &= Bind(library, "VerifyNetworkAndGetHostIP", korval.VerifyNetworkAndGetHostIP);
    ok &= Bind(library, "MD5SigFromFile", korval.MD5SigFromFile);
    ok &= Bind(library, "ExtractMD5FromMD5File", korval.ExtractMD5FromMD5File);
    return ok;
}

// Set while the bar's line waits for its end, so that what comes next starts on a line of its own.
bool barLineOpen = false;

void EndBarLine() {
    if (barLineOpen)
        fputc('\n', stderr);
    barLineOpen = false;
}

void KORVAL_CALL DrawProgress(int32_t code, int32_t position, int32_t range, const char *text) {
    if (text != nullptr) {
        EndBarLine();
        fprintf(stderr, "[%d] %s\n", code, text);
        return;
    }
    const int width = 40;
    long long filled = range > 0 ? static_cast<long long>(position) * width / range : 0;
    if (filled < 0)
        filled = 0;
    if (filled > width)
        filled = width;
    char bar[width + 1];
    for (int i = 0; i < width; ++i)
        bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    fprintf(stderr, "\r[%s] %d/%d (code %d)", bar, position, range, code);
    barLineOpen = true;
    if (position >= range)
        EndBarLine();
    fflush(stderr);
}

struct Command {
    const char *name;
    const char *arguments;
    const char *summary;
    int argumentCount;
    int (*run)(int32_t mode, char **arguments);
};

// Each command gives the export's result: 1 for success, 0 for failure.
const Command commands[] = {
    {"verify", "<host>", "check that port 80 of the host's first address answers", 1,
     [](int32_t mode, char **arguments) {
         return static_cast<int>(korval.VerifyNetworkAndGetHost(mode, arguments[0]));
     }},
    {"verify-ip", "<address>", "the same for a dotted address (fewer than two dots: built-in)", 1,
     [](int32_t mode, char **arguments) {
         return static_cast<int>(korval.VerifyNetworkAndGetHostIP(mode, arguments[0]));
     }},
    {"md5", "<file>", "print the file's signature (a bare name is looked for beside korval)", 1,
     [](int32_t mode, char **arguments) {
         char signature[33];
         if (!korval.MD5SigFromFile(mode, signature, arguments[0]))
             return 0;
         EndBarLine();
         printf("%s  %s\n", signature, arguments[0]);
         return 1;
     }},
    {"md5-read", "<sidecar file>", "print the signature a sidecar file holds", 1,
     [](int32_t mode, char **arguments) {
         char signature[33];
         if (!korval.ExtractMD5FromMD5File(mode, signature, arguments[0]))
             return 0;
         EndBarLine();
         printf("%s\n", signature);
         return 1;
     }},
};

void Usage(FILE *to) {
    fputs("usage: korval [--log | --box | --quiet] <command> [arguments]\n"
          "  --log    collect failures in the error log and print it (default)\n"
          "  --box    show each failure at once as a message box\n"
          "  --quiet  report nothing; only the exit status tells\n"
          "commands:\n",
          to);
    for (const Command &command : commands)
        fprintf(to, "  %-12s %-24s %s\n", command.name, command.arguments, command.summary);
}

} // namespace

int main(int argc, char **argv) {
    int32_t mode = ReportToErrorLog;
    int next = 1;
    for (; next < argc && argv[next][0] == '-'; ++next) {
        if (strcmp(argv[next], "--log") == 0) {
            mode = ReportToErrorLog;
        } else if (strcmp(argv[next], "--box") == 0) {
            mode = ReportToMessageBox;
        } else if (strcmp(argv[next], "--quiet") == 0) {
            mode = -1;
        } else if (strcmp(argv[next], "--help") == 0) {
            Usage(stdout);
            return 0;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (next >= argc) {
        Usage(stderr);
        return 2;
    }
    for (const Command &command : commands) {
        if (strcmp(argv[next], command.name) != 0)
            continue;
        if (argc - next - 1 != command.argumentCount) {
            Usage(stderr);
            return 2;
        }
        if (!LoadLibraryExports())
            return 2;
        korval.RegisterShowProgress(DrawProgress);
        int result = command.run(mode, argv + next + 1);
        EndBarLine();
        if (result == 0 && mode == ReportToErrorLog) {
            char log[4000];
            fputs(korval.RetrieveErrorText(log, sizeof log), stderr);
        }
        return result != 0 ? 0 : 1;
    }
    Usage(stderr);
    return 2;
}
