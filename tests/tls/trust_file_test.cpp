// Why a trusted-certificate file cannot serve, as each backend tells it: a name with nothing
// there, a folder, an empty file, a certificate in DER, text without a certificate; and a PEM
// certificate that does serve.
#include "tls/tls.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korval::tls {
namespace {

// A self-signed certificate, enough for the file checks (it is never verified here).
const char Pem[] =
                   "-----BEGIN CERTIFICATE-----\n"
                   "MIIBgTCCASegAwIBAgIUPeTVpOgZgB5uwz6kdceqERNs9n0wCgYIKoZIzj0EAwIw\n"
                   "FjEUMBIGA1UEAwwLa29ydmFsLnRlc3QwHhcNMjcwMTA0MTQwOTU4WhcNMzcwMTAx\n"
                   "MTQwOTU4WjAWMRQwEgYDVQQDDAtrb3J2YWwudGVzdDBZMBMGByqGSM49AgEGCCqG\n"
                   "SM49AwEHA0IABGprTgLPnW5f76+lqjDSK7Z2jiEQpkmWecnkX7cCQXZroo2+mFS2\n"
                   "I9CQCC8N0Kbd9ekWiayx46b3ce2Az8AsOVOjUzBRMB0GA1UdDgQWBBTadI9bYP10\n"
                   "3xS528MMLfb8CsXO7zAfBgNVHSMEGDAWgBTadI9bYP103xS528MMLfb8CsXO7zAP\n"
                   "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQCXNmyNR1g9HXRLYFZB\n"
                   "fPBQuFF3UmYRR2YeB/4Wq7rfogIgdgoyF/rDwLGvYNPN2v11pIlxKnQgKgWb4FPm\n"
                   "XUtxuuY=\n"
                   "-----END CERTIFICATE-----\n";

TEST(TrustFileTest, EachCauseIsNamed) {
    test::TempDir folder;
    std::filesystem::create_directory(folder.path() / "folder.pem");
    struct Case {
        const char *what;
        std::string path;
        TlsFailure cause;
    };
    const Case cases[] = {
        {"no such file", (folder.path() / "missing.pem").string(), TlsFailure::TrustMissing},
        {"a folder", (folder.path() / "folder.pem").string(), TlsFailure::TrustFolder},
        {"an empty file", folder.write("empty.pem", ""), TlsFailure::TrustEmpty},
        {"DER", folder.write("root.cer", std::string("\x30\x82\x01\x6d\x30\x82\x01\x13", 8)),
         TlsFailure::TrustNotPem},
        {"text", folder.write("text.pem", "no certificate in here\n"),
         TlsFailure::TrustNoCertificate},
        {"a PEM certificate", folder.write("root.pem", Pem), TlsFailure::None},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CheckTrustFile(c.path.c_str()), c.cause) << c.what;
}

} // namespace
} // namespace korval::tls
