/* A host linked against the installed library: found through find_package(korval) or through
 * pkg-config (or the Windows folder's import library). It exits 0 when the library answers. */
#include <korval.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    md5_context context;
    uint8_t digest[16];
    char text[33];
    char log[64];
    int i;
    md5_init(&context);
    md5_append(&context, "abc", 3);
    md5_finish(&context, digest);
    for (i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    if (strcmp(text, "900150983cd24fb0d6963f7d28e17f72") != 0) {
        fprintf(stderr, "consumer: MD5 of abc is %s\n", text);
        return 1;
    }
    /* An empty address is refused before any socket is opened; the log says why. */
    if (VerifyNetworkAndGetHostIP(ReportToErrorLog, "") != 0 ||
        strstr(RetrieveErrorText(log, sizeof log), "Must supply a HostName!") == NULL) {
        fprintf(stderr, "consumer: the empty address was not refused as expected\n");
        return 1;
    }
    printf("consumer: ok\n");
    return 0;
}
