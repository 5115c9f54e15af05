// A minimal host for the peer tests and the download benchmark: downloads one path from a server
// by address into the folder of this executable (or the folder KORVAL_TEST_HOST_DIR names), and
// prints the result and the error log. With KORVAL_TEST_PROGRESS set it also follows the code 16
// notifications and prints what they and GetTransferProgress showed:
//   progress N notices, negative M, falling F, last P of R, figures X of Y, running Z
// usage: peer_get <address> <path> [sidecar flag]
#include "korval.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace {

long long notices = 0, negative = 0, falling = 0;
int32_t lastPosition = 0, lastRange = 0;

void KORVAL_CALL Follow(int32_t code, int32_t position, int32_t range, const char *) {
    if (code != ProgressReceived)
        return;
    if (position < 0 || range < 0)
        ++negative;
    if (notices > 0 && position < lastPosition)
        ++falling;
    ++notices;
    lastPosition = position;
    lastRange = range;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: peer_get <address> <path> [sidecar flag]\n");
        return 2;
    }
    const std::string request = std::string("GET ") + argv[2] + " HTTP/1.0\r\nHost: " + argv[1] +
                                "\r\nUser-Agent: korval-peer-test";
    const int32_t flag = argc == 4 ? atoi(argv[3]) : 0;
    if (const char *folder = getenv("KORVAL_TEST_HOST_DIR")) {
        if (SetHostDirectory(folder) != 1) {
            fprintf(stderr, "peer_get: the host folder %s was refused\n", folder);
            return 2;
        }
    }
    const bool follow = getenv("KORVAL_TEST_PROGRESS") != nullptr;
    if (follow)
        RegisterShowProgress(Follow);
    const int32_t result = DownloadDataHTTPGetIP(ReportToErrorLog, argv[1], request.c_str(), flag);
    char log[4000];
    printf("result %d\n%s", result, RetrieveErrorText(log, sizeof log));
    if (follow) {
        int64_t received = -1, expected = -1;
        const int32_t running = GetTransferProgress(&received, &expected);
        printf("progress %lld notices, negative %lld, falling %lld, last %ld of %ld, figures %lld "
               "of %lld, running %d\n",
               notices, negative, falling, static_cast<long>(lastPosition),
               static_cast<long>(lastRange), static_cast<long long>(received),
               static_cast<long long>(expected), static_cast<int>(running));
    }
    return result == 1 ? 0 : 1;
}
