// A small host of the manifest operations and the profile reader, for the scripts that check a
// manifest across builds and against another INI reader, and for the benchmarks.
//   manifest_host [--threads N] build|verify|verify-files <folder>   SetSigningThreads(N) first
//   manifest_host build <folder>           prints the result
//   manifest_host verify <folder>          prints the result, then the failure list
//   manifest_host verify-files <folder>    the same for operation 4
//   manifest_host read <file> <section> <key> [<section> <key> ...]   prints each value
// KORVAL_MANIFEST_TIMES set: build and verify also print their seconds and peak KiB on stderr.
#include "korval.h"
#include "manifest/profile.h"
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#ifdef _WIN32
#include <windows.h>
// clang-format off: psapi.h needs windows.h first
#include <psapi.h>
// clang-format on
#endif

namespace {

// The process's peak memory in KiB: its peak working set on Windows (under Wine the program's own
// process, which a time(1) of the wine command does not measure), VmHWM on Linux.
unsigned long PeakKib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return static_cast<unsigned long>(counters.PeakWorkingSetSize / 1024);
#else
    unsigned long kib = 0;
    if (FILE *status = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, status) != nullptr)
            if (sscanf(line, "VmHWM: %lu", &kib) == 1)
                break;
        fclose(status);
    }
    return kib;
#endif
}

// With KORVAL_MANIFEST_TIMES set, the time the operation took and the peak memory, on standard
// error, without the process's own start and end.
struct Stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Stopwatch() {
        if (getenv("KORVAL_MANIFEST_TIMES") == nullptr)
            return;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        fprintf(stderr, "seconds %.6f\npeak %lu\n", elapsed.count(), PeakKib());
    }
};

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "--threads") == 0) {
        if (SetSigningThreads(atoi(argv[2])) != 1) {
            fprintf(stderr, "manifest_host: the library refuses %s threads\n", argv[2]);
            return 2;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc >= 3 && strcmp(argv[1], "build") == 0) {
        int32_t result;
        {
            Stopwatch watch;
            result = ManifestTools(ManifestBuild, argv[2], nullptr);
        }
        printf("%d\n", result);
        return 0;
    }
    if (argc >= 3 && (strcmp(argv[1], "verify") == 0 || strcmp(argv[1], "verify-files") == 0)) {
        char failures[260];
        failures[0] = '\0';
        const int32_t operation = argv[1][6] == '\0' ? ManifestVerify : ManifestVerifyFiles;
        int32_t result;
        {
            Stopwatch watch;
            result = ManifestTools(operation, argv[2], failures);
        }
        printf("%d\n%s\n", result, failures);
        return 0;
    }
    if (argc >= 5 && (argc - 3) % 2 == 0 && strcmp(argv[1], "read") == 0) {
        korval::Profile profile;
        for (int i = 3; i + 1 < argc; i += 2) {
            char value[260];
            korval::ReadProfileText(profile, argv[2], argv[i], argv[i + 1], "", value,
                                    sizeof value);
            printf("%s\n", value);
        }
        korval::CloseProfile(profile, argv[2]);
        return 0;
    }
    fprintf(stderr, "usage: manifest_host [--threads N] build|verify|verify-files <folder> | read "
                    "<file> <section> <key> ...\n");
    return 2;
}
