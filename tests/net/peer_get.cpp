// A minimal host for the peer tests and the download benchmark: downloads one path from a server
// by address into the folder of this executable (or the folder KORVAL_TEST_HOST_DIR names), and
// prints the result and the error log.
// usage: peer_get <address> <path> [sidecar flag]
#include "korval.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>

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
    const int32_t result = DownloadDataHTTPGetIP(ReportToErrorLog, argv[1], request.c_str(), flag);
    char log[4000];
    printf("result %d\n%s", result, RetrieveErrorText(log, sizeof log));
    return result == 1 ? 0 : 1;
}
