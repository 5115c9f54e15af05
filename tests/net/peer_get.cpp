// A minimal host for the peer tests and the download benchmark: downloads one path from a server
// into the folder of this executable (or the folder KORVAL_TEST_HOST_DIR names), and prints the
// result and the error log. The request is composed in one of the forms hosts use; the download
// goes through the address variant unless "name" asks for the host-name one. With
// KORVAL_TEST_PROGRESS set it also follows the code 16 notifications and prints what they and
// GetTransferProgress showed:
//   progress N notices, negative M, falling F, last P of R, figures X of Y, running Z
// KORVAL_TEST_SIDECAR_KINDS, when set, is handed to SetSidecarKinds first (1 MD5, 2 SHA-256, 3
// both).
// usage: peer_get <address> <path> [sidecar flag [form [ip|name]]]
//   forms: line, line-crlf, host, host-crlf, agent (the default), agent-crlf, bare-lf
#include "korval.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    if (argc < 3 || argc > 6) {
        fprintf(stderr, "usage: peer_get <address> <path> [sidecar flag [form [ip|name]]]\n");
        return 2;
    }
    const std::string address = argv[1], line = std::string("GET ") + argv[2] + " HTTP/1.0";
    const std::string form = argc >= 5 ? argv[4] : "agent";
    const struct {
        const char *name;
        std::string text;
    } forms[] = {
        {"line", line},
        {"line-crlf", line + "\r\n"},
        {"host", line + "\r\nHost: " + address},
        {"host-crlf", line + "\r\nHost: " + address + "\r\n"},
        {"agent", line + "\r\nHost: " + address + "\r\nUser-Agent: korval-peer-test"},
        {"agent-crlf", line + "\r\nHost: " + address + "\r\nUser-Agent: korval-peer-test\r\n"},
        {"bare-lf", line + "\nHost: " + address + "\nUser-Agent: korval-peer-test\n"},
    };
    const std::string *request = nullptr;
    for (const auto &f : forms)
        if (form == f.name)
            request = &f.text;
    const bool byName = argc == 6 && strcmp(argv[5], "name") == 0;
    if (request == nullptr || (argc == 6 && !byName && strcmp(argv[5], "ip") != 0)) {
        fprintf(stderr, "peer_get: no request form %s, or no variant %s\n", form.c_str(),
                argc == 6 ? argv[5] : "");
        return 2;
    }
    const int32_t flag = argc >= 4 ? atoi(argv[3]) : 0;
    if (const char *folder = getenv("KORVAL_TEST_HOST_DIR")) {
        if (SetHostDirectory(folder) != 1) {
            fprintf(stderr, "peer_get: the host folder %s was refused\n", folder);
            return 2;
        }
    }
    if (const char *kinds = getenv("KORVAL_TEST_SIDECAR_KINDS")) {
        if (SetSidecarKinds(atoi(kinds)) != 1) {
            fprintf(stderr, "peer_get: the sidecar kinds %s were refused\n", kinds);
            return 2;
        }
    }
    const bool follow = getenv("KORVAL_TEST_PROGRESS") != nullptr;
    if (follow)
        RegisterShowProgress(Follow);
    const int32_t result =
        byName ? DownloadDataHTTPGet(ReportToErrorLog, address.c_str(), request->c_str(), flag)
               : DownloadDataHTTPGetIP(ReportToErrorLog, address.c_str(), request->c_str(), flag);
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
