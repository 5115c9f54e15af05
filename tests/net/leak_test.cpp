// Many downloads and signatures in one process leave it holding no more descriptors (Linux) or
// handles (Windows) than before, and no spool or working file behind.
#include "frame/report.h"
#include "net/download_host.h"
#include "net/net.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

#include "support/handles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korval {
namespace {

namespace fs = std::filesystem;

TEST(LeakTest, ThousandDownloadsAndSignaturesLeaveNothingOpen) {
    test::TempDir folder;
    ASSERT_EQ(SetHostDirectory(folder.path().string().c_str()), 1);
    test::ServerScript ok, missing;
    ok.pieces = {test::Ok(test::Pattern(3000))};
    missing.pieces = {"HTTP/1.0 404 Not Found\r\n\r\n"};
    test::HttpServer good("127.0.7.1", ok), gone("127.0.7.2", missing);
    ASSERT_TRUE(good.listening() && gone.listening());
    const char request[] = "GET /dir/file.bin HTTP/1.0";
    // One of each first, so that whatever the platform keeps once (the socket layer's own
    // handles) is there before counting.
    ASSERT_EQ(DownloadDataHTTPGetIP(ReportToErrorLog, "127.0.7.1", request, 1), 1)
        << DefaultSession().errorText;
    ASSERT_EQ(DownloadDataHTTPGetIP(ReportToErrorLog, "127.0.7.2", request, 1), 0);
    ASSERT_EQ(DownloadDataHTTPGetIP(ReportToErrorLog, "127.9.9.127", request, 1), 0);
    // The servers' own sockets are closed when they have served each connection to its end.
    ASSERT_TRUE(good.waitForConnections(1) && gone.waitForConnections(1));
    const size_t before = test::OpenHandles();
    int succeeded = 0;
    for (int i = 0; i < 999; ++i) {
        const char *address = i % 3 == 0 ? "127.0.7.1" : i % 3 == 1 ? "127.0.7.2" : "127.9.9.127";
        succeeded += DownloadDataHTTPGetIP(ReportToErrorLog, address, request, i % 2);
    }
    char signature[33];
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(MD5SigFromFile(ReportToErrorLog, signature, "file.bin"), 1)
            << DefaultSession().errorText;
    EXPECT_EQ(succeeded, 333);
    ASSERT_TRUE(good.waitForConnections(334) && gone.waitForConnections(334));
    EXPECT_LE(test::HandlesSettledAt(before), before + test::SystemHandleMargin);
    for (const char *name : {"NETRECV.TXT", "NETRECV.TMP", "NETMD5.TMP"})
        EXPECT_FALSE(fs::exists(folder.path() / name)) << name;
    EXPECT_EQ(SetHostDirectory(nullptr), 1);
}

} // namespace
} // namespace korval
