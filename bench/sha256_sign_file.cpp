// Signs one file with SHA256SigFromFile and prints it the way sha256sum does, so that the two can
// be timed side by side on the same file.
#include "korval.h"

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sha256_sign_file PATH\n");
        return 2;
    }
    char signature[65];
    if (SHA256SigFromFile(ReportToErrorLog, signature, argv[1]) != 1) {
        char log[4000];
        fprintf(stderr, "%s", RetrieveErrorText(log, sizeof log));
        return 1;
    }
    printf("%s  %s\n", signature, argv[1]);
    return 0;
}
