#include "frame/path.h"

#include "support/private_host.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace korval {
namespace {

using test::PrivateHost;
using test::TempDir;

TEST(PathTest, PathExistsFindsFilesFoldersAndPatterns) {
    TempDir dir;
    const std::string file = dir.write("setup.exe", "MZ");
    std::filesystem::create_directory(dir.path() / "sub");
    const std::string base = dir.withSeparator();
    struct Case {
        std::string path;
        int exists;
    };
    const Case cases[] = {
        {file, 1},
        {base + "sub", 1},
        {base + "*.exe", 1},
        {base + "set?p.exe", 1},
        {base + "*.none", 0},
        {base + "missing.exe", 0},
        {base + "missing" + static_cast<char>(std::filesystem::path::preferred_separator) + "*", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PathExists(c.path.c_str()), c.exists) << c.path;
    EXPECT_EQ(PathExists(nullptr), 0);
}

KORVAL_CHILD(WriteHostDirectory) {
    char folder[PathBufferSize];
    HostDirectory(folder);
    std::ofstream(argv[0], std::ios::binary) << folder;
    return 0;
}

TEST(PathTest, HostDirectoryIsTheExecutablesFolderWithItsSeparator) {
    PrivateHost host;
    const std::string answer = (host.dir().path() / "answer.txt").string();
    ASSERT_EQ(host.run("WriteHostDirectory", {answer}), 0);
    EXPECT_EQ(test::ReadFile(answer), host.dir().withSeparator());
}

} // namespace
} // namespace korval
