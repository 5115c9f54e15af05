// A minimal host for the TLS tests: trusts the roots of a PEM file (or the system's, for "-"),
// then checks a server with VerifySecureServer, and prints the result, the protocol the
// handshake agreed on and the error log.
// usage: tls_client <PEM file or -> verify <host> [connect ms] [receive ms]
#include "korval.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

char protocol[32] = "none";

void KORVAL_CALL Progress(int32_t code, int32_t, int32_t, const char *text) {
    if (code == ProgressVerifyConnected && text != nullptr)
        snprintf(protocol, sizeof protocol, "%s", text);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4 || strcmp(argv[2], "verify") != 0) {
        fprintf(stderr,
                "usage: tls_client <PEM file or -> verify <host> [connect ms] [receive ms]\n");
        return 2;
    }
    const char *roots = strcmp(argv[1], "-") == 0 ? nullptr : argv[1];
    if (SetTrustedCertificates(roots) != 1) {
        printf("trust refused\n");
        return 3;
    }
    const int32_t connectMs = argc > 4 ? atoi(argv[4]) : 5000;
    const int32_t receiveMs = argc > 5 ? atoi(argv[5]) : 5000;
    (void)SetNetworkTimeouts(connectMs, receiveMs);
    RegisterShowProgress(Progress);
    const int32_t result = VerifySecureServer(ReportToErrorLog, argv[3]);
    char log[4000];
    printf("result %d protocol %s\n%s", result, protocol, RetrieveErrorText(log, sizeof log));
    return result == 1 ? 0 : 1;
}
