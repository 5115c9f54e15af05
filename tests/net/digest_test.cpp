// The digests of a download: which sidecar files it writes (MD5, SHA-256 or both), and a body
// checked against the digest the host expects, refused when it differs with the older files kept.
#include "net/download_host.h"
#include "support/http_server.h"
#include "support/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace korval {
namespace {

using test::Download;
using test::HttpServer;
using test::Ok;
using test::Outcome;
using test::Pattern;
using test::Report;
using test::ServerScript;
using test::Variant;

// Stops after the last header with no blank line, because the library ends the request itself. The
// last part of the path gives the names checked below: file.bin, file.MD5 and file.bin.sha256.
const std::string request = "GET /dir/file.bin HTTP/1.0\r\nHost: example";

// Works on its own copy and changes only the letters a to f, so "3fa9" becomes "3FA9" and the
// caller's lower-case digest stays usable for the expected report.
std::string Upper(std::string text) {
    for (char &c : text)
        c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return text;
}

#ifndef _WIN32
// sha256sum -c and md5sum -c in the host folder, quietly: true when they accept the sidecar.
bool ToolAccepts(const Download &d, const char *tool, const char *sidecar) {
    // The sidecar names its file without a folder, so the tool has to run inside the host folder
    // to find it. The quotes keep a path with spaces in one piece.
    const std::string command = "cd '" + d.host.dir().path().string() + "' && " + tool + " -c " +
                                sidecar + " >/dev/null 2>&1";
    // Zero needs both the cd and the tool to succeed; a tool that isn't installed therefore counts
    // as a refusal.
    return std::system(command.c_str()) == 0;
}
#endif

TEST(DigestTest, SidecarKindsWriteTheirFilesOnly) {
    const std::string body = Pattern(70000);
    // The two formats differ: MD5 has a tab, an asterisk and no line end, and its sidecar replaces
    // the extension; SHA-256 has two spaces and a newline, and its suffix follows the full name.
    const std::string md5Sidecar = test::SignatureOf(body) + "\t*file.bin";
    const std::string sha256Sidecar = test::Sha256Of(body) + "  file.bin\n";
    // The kinds add up as bits: 1 is MD5, 2 is SHA-256, 3 is both. The last row follows rows with
    // 3 yet expects MD5 alone, so it relies on every run starting from the setting at load.
    const struct {
        const char *plan;
        int32_t flag;
        bool md5, sha256;
    } cases[] = {
        {"-", 1, true, false}, // the setting at load: the MD5 sidecar, as always
        {"kinds=1", 1, true, false}, {"kinds=2", 1, false, true},
        {"kinds=3", 1, true, true},  {"kinds=3", 0, false, false}, // no sidecar flag, no sidecar
        {"kinds=4", 1, true, false},                               // refused: the setting stays
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " flag " + std::to_string(c.flag));
        ServerScript script;
        script.pieces = {Ok(body)};
        HttpServer server("127.0.6.1", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o = d.run(Variant::AddressText, "127.0.6.1", request, c.flag, false, c.plan);
        // Stops the test here on failure, since the file checks below only mean something after a
        // finished download.
        ASSERT_EQ(o.result, 1) << o.log;
        EXPECT_EQ(d.file("file.bin"), body);
        // The host folder starts out with older sidecars, so finding the old text shows that this
        // kind was not written, rather than merely that a file exists.
        EXPECT_EQ(d.file("file.MD5"), c.md5 ? md5Sidecar : "older sidecar");
        EXPECT_EQ(d.file("file.bin.sha256"), c.sha256 ? sha256Sidecar : "older SHA-256 sidecar");
        for (const char *working : {"NETRECV.TXT", "NETRECV.TMP", "NETMD5.TMP", "NETSHA.TMP"})
            EXPECT_FALSE(d.exists(working)) << working;
#ifndef _WIN32
        if (c.sha256) {
            EXPECT_TRUE(ToolAccepts(d, "sha256sum", "file.bin.sha256"));
        }
        if (c.md5) {
            EXPECT_TRUE(ToolAccepts(d, "md5sum", "file.MD5"));
        }
#endif
    }
}

TEST(DigestTest, ExpectedDigestDecidesWhetherTheBodyIsPutInPlace) {
    const std::string body = Pattern(100000);
    const std::string sha256 = test::Sha256Of(body), md5 = test::SignatureOf(body);
    // Both have the right length and only hex digits, so they are accepted as expectations and
    // fail only when compared with the body's digest.
    const std::string otherSha256(64, '0'), otherMd5(32, 'f');
    const struct {
        const char *what;
        std::string plan;
        // Drives both the expected result and whether file.bin is new or the older files remain.
        bool placed;
        std::string log;
    } cases[] = {
        {"sha256 matching", "expect=sha256:" + sha256, true, ""},
        {"sha256 in capitals", "expect=sha256:" + Upper(sha256), true, ""},
        {"md5 matching", "expect=md5:" + md5, true, ""},
        // The kind's name in any case; the report gives it as the library writes it.
        {"SHA256: in capitals", "expect=SHA256:" + sha256, true, ""},
        {"MD5: in capitals", "expect=MD5:" + Upper(md5), true, ""},
        {"Sha256: mismatching", "expect=Sha256:" + otherSha256, false,
         Report(515, "Error! Downloaded file does not match its expected signature: expected "
                     "sha256:" +
                         otherSha256 + ", computed sha256:" + sha256)},
        {"md5 matching, SHA-256 sidecar only", "kinds=2,expect=md5:" + Upper(md5), true, ""},
        {"sha256 mismatching", "expect=sha256:" + otherSha256, false,
         Report(515, "Error! Downloaded file does not match its expected signature: expected "
                     "sha256:" +
                         otherSha256 + ", computed sha256:" + sha256)},
        {"sha256 mismatching, both sidecars", "kinds=3,expect=sha256:" + otherSha256, false,
         Report(515, "Error! Downloaded file does not match its expected signature: expected "
                     "sha256:" +
                         otherSha256 + ", computed sha256:" + sha256)},
        {"md5 mismatching", "expect=md5:" + otherMd5, false,
         Report(515, "Error! Downloaded file does not match its expected signature: expected "
                     "md5:" +
                         otherMd5 + ", computed md5:" + md5)},
        // Refused texts set nothing: the download checks nothing.
        {"malformed: short", "expect=sha256:" + sha256.substr(1), true, ""},
        {"malformed: not hex", "expect=sha256:" + sha256.substr(1) + "g", true, ""},
        {"malformed: unknown kind", "expect=sha1:" + sha256.substr(0, 40), true, ""},
        {"malformed: md5 digits as sha256", "expect=sha256:" + md5, true, ""},
        {"malformed: a kind's name cut", "expect=SHA25:" + sha256, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ServerScript script;
        script.pieces = {Ok(body)};
        HttpServer server("127.0.6.2", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o = d.run(Variant::AddressText, "127.0.6.2", request, 1, false, c.plan);
        EXPECT_EQ(o.result, c.placed ? 1 : 0);
        EXPECT_EQ(o.log, c.log);
        // The label steers the check: a row whose text is to be refused must have a name beginning
        // with "malformed".
        const bool malformed = std::string(c.what).rfind("malformed", 0) == 0;
        // A mismatching digest still logs "expect 1", because setting it succeeds and the
        // difference shows only once the body has arrived.
        EXPECT_NE(d.file("steps.txt").find(malformed ? "expect 0" : "expect 1"), std::string::npos)
            << d.file("steps.txt");
        // Holds for a mismatch too, unlike a receive time-out, which leaves the spool file behind.
        EXPECT_FALSE(d.exists("NETRECV.TXT"));
        if (c.placed) {
            EXPECT_EQ(d.file("file.bin"), body);
        } else {
            d.ExpectOlderFilesKept();
        }
    }
}

TEST(DigestTest, ExpectedDigestServesTheNextDownloadOnly) {
    const std::string body = Pattern(5000);
    // Only the first address has a server; at the second no connection is made, so the expectation
    // has to be used up without a body to check.
    for (const char *server : {"127.0.6.3", "127.9.9.127"}) {
        // The first call takes the expectation whatever becomes of it (here a mismatch, or no
        // connection at all); the second one checks nothing.
        SCOPED_TRACE(server);
        ServerScript script;
        script.pieces = {Ok(body)};
        HttpServer listening("127.0.6.3", script);
        ASSERT_TRUE(listening.listening()) << listening.error();
        Download d;
        // The plan sets the expectation once and downloads twice. Flag 0 leaves sidecars out of
        // it.
        const Outcome o = d.run(Variant::AddressText, server, request, 0, false,
                                "expect=sha256:" + std::string(64, 'a') + ",twice");
        // This is the first call's result: 0 in both rounds, once for the mismatch and once for
        // the failed connection.
        EXPECT_EQ(o.result, 0);
        // "second 1" is the proof: the same body that was just refused is accepted when no new
        // expectation is set. Without a server the second call fails as well.
        EXPECT_NE(
            d.file("steps.txt").find(std::string(server) == "127.0.6.3" ? "second 1" : "second 0"),
            std::string::npos)
            << d.file("steps.txt");
        if (std::string(server) == "127.0.6.3") {
            // The first call refused this body, so only the second can have put it in place.
            EXPECT_EQ(d.file("file.bin"), body);
        }
    }
}

} // namespace
} // namespace korval
