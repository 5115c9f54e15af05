// The library's own host-name rules (tls/names.h), the same on every backend: a table of names a
// certificate gives against hosts, natively also held against OpenSSL's X509_check_host with the
// flags the OpenSSL backend uses, so that the Windows build, which uses these rules alone, takes
// exactly the names the native build takes. Then the address texts and the trailing dot.
#include "tls/names.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#ifdef KORVAL_TEST_WITH_OPENSSL
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

namespace korval::tls {
namespace {

struct NameCase {
    std::string pattern;
    const char *host;
    bool matches;
};

const NameCase NameCases[] = {
    {"valid.test", "valid.test", true},
    {"VALID.Test", "valid.TEST", true},
    {"valid.test", "other.test", false},
    {"valid.test", "sub.valid.test", false},
    {"valid.test", "valid.test.other", false},
    {"sub.valid.test", "valid.test", false},
    {"*.wild.test", "a.wild.test", true},
    {"*.wild.test", "A-1.WILD.test", true},
    {"*.WILD.test", "xn--bcher-kva.wild.test", true},
    {"*.wild.test", "a.b.wild.test", false},  // one label only
    {"*.wild.test", "wild.test", false},      // never none
    {"*.wild.test", ".wild.test", false},
    {"*.wild.test", "a_b.wild.test", false},  // letters, digits and hyphens only
    {"*.test", "wtld.test", false},           // not over a suffix of one label
    {"*.test", "*.test", true},               // no wildcard then: names only itself
    {"*", "test", false},
    {"*.", "test.", false},
    {"f*.wild.test", "foo.wild.test", false}, // partial wildcards name only themselves
    {"*o.wild.test", "foo.wild.test", false},
    {"f*o.wild.test", "foo.wild.test", false},
    {"a.*.test", "a.b.test", false},
    {"*.*.test", "a.b.test", false},
    {"*.a.*.test", "x.a.b.test", false},
    {"*..test", "a..test", false},
    {std::string("valid.test\0.evil.test", 21), "valid.test", false}, // a NUL inside
    {std::string("valid.test\0", 11), "valid.test", false},
    {"", "valid.test", false},
};

TEST(NamesTest, CertificateNamesAgainstHosts) {
    for (const NameCase &c : NameCases)
        EXPECT_EQ(NameMatches(c.pattern.data(), c.pattern.size(), c.host), c.matches)
            << "\"" << c.pattern << "\" for " << c.host;
}

#ifdef KORVAL_TEST_WITH_OPENSSL
// 1 when OpenSSL takes host for a certificate whose one DNS name is pattern.
int OpenSslMatches(const std::string &pattern, const char *host) {
    X509 *certificate = X509_new();
    GENERAL_NAMES *names = GENERAL_NAMES_new();
    GENERAL_NAME *name = GENERAL_NAME_new();
    ASN1_IA5STRING *text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, pattern.data(), static_cast<int>(pattern.size()));
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, name);
    X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, 0);
    GENERAL_NAMES_free(names);
    const int matched =
        X509_check_host(certificate, host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    X509_free(certificate);
    return matched;
}

TEST(NamesTest, TakesWhatOpenSslTakes) {
    for (const NameCase &c : NameCases) {
        // OpenSSL takes a host with a leading dot for "any name below it", which no host is.
        if (c.pattern.empty() || c.host[0] == '.')
            continue;
        EXPECT_EQ(OpenSslMatches(c.pattern, c.host) == 1, c.matches)
            << "\"" << c.pattern << "\" for " << c.host;
    }
}
#endif

TEST(NamesTest, AddressEntriesAsText) {
    struct Case {
        unsigned char bytes[16];
        size_t length;
        const char *text;
    };
    const Case cases[] = {
        {{127, 0, 0, 1}, 4, "127.0.0.1"},
        {{255, 255, 255, 255}, 4, "255.255.255.255"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 16, "::1"},
        {{0}, 16, "::"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 16, "2001:db8::5"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 16, "2001:db8::1:0:0:1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1}, 16, "2001:db8:1:0:1:1:1:1"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 16, "fe80::1:0"},
    };
    for (const Case &c : cases) {
        char text[48];
        ASSERT_TRUE(FormatAddressEntry(c.bytes, c.length, text, sizeof text)) << c.text;
        EXPECT_STREQ(text, c.text);
    }
    char small[8];
    const unsigned char v4[4] = {127, 0, 0, 1};
    EXPECT_FALSE(FormatAddressEntry(v4, 4, small, sizeof small));
    char text[48];
    EXPECT_FALSE(FormatAddressEntry(v4, 3, text, sizeof text));
}

TEST(NamesTest, NamesGoIntoReportsAsPrintableTextOnly) {
    char out[16];
    EXPECT_TRUE(CopyName("other.test", 10, out, sizeof out));
    EXPECT_STREQ(out, "other.test");
    EXPECT_FALSE(CopyName("a\r\nb", 4, out, sizeof out));
    EXPECT_FALSE(CopyName("a\0b", 3, out, sizeof out));
    EXPECT_FALSE(CopyName("b\xc3\xbc" "cher", 7, out, sizeof out));
    EXPECT_FALSE(CopyName("0123456789abcdef", 16, out, sizeof out));
}

TEST(NamesTest, OneTrailingDotIsDropped) {
    struct Case {
        const char *name, *server;
    };
    const Case cases[] = {
        {"valid.test.", "valid.test"},
        {"valid.test", "valid.test"},
        {"valid.test..", "valid.test."},
        {"localhost.", "localhost"},
    };
    for (const Case &c : cases) {
        char out[64];
        ASSERT_TRUE(ServerNameOf(c.name, out, sizeof out)) << c.name;
        EXPECT_STREQ(out, c.server);
    }
    char out[64];
    EXPECT_FALSE(ServerNameOf(".", out, sizeof out));
    EXPECT_FALSE(ServerNameOf("", out, sizeof out));
    EXPECT_FALSE(ServerNameOf("valid.test", out, 10));
}

} // namespace
} // namespace korval::tls
