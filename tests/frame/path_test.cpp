/*
 * Checks PathExists against a temporary folder, and HostDirectory and SetHostDirectory inside
 * child runs of a private host. A child body cannot assert for its parent, so it writes what it
 * saw to the file named by its first argument. The parent first requires exit code 0, then
 * compares that file with the expected text.
 */
#include "frame/path.h"

#include "korval.h"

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
    // A wildcard counts as existing only when something matches it: *.exe finds setup.exe, *.none
    // finds nothing. A pattern below a missing folder gives 0 as well, not an error.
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

// argv[0] is the first argument passed to run, not a program name. The unnamed stream closes at
// the end of its statement, so the answer is on disk before the child returns.
KORVAL_CHILD(WriteHostDirectory) {
    char folder[PathBufferSize];
    HostDirectory(DefaultSession(), folder);
    std::ofstream(argv[0], std::ios::binary) << folder;
    return 0;
}

TEST(PathTest, HostDirectoryIsTheExecutablesFolderWithItsSeparator) {
    PrivateHost host;
    const std::string answer = (host.dir().path() / "answer.txt").string();
    ASSERT_EQ(host.run("WriteHostDirectory", {answer}), 0);
    EXPECT_EQ(test::ReadFile(answer), host.dir().withSeparator());
}

// The host's choice of folder, in a copy of its own so that the setting starts from load.
KORVAL_CHILD(ChooseHostDirectory) {
    std::ofstream out(argv[0], std::ios::binary);
    char folder[PathBufferSize];
    for (int i = 1; i < argc; ++i) {
        // An argument list cannot carry a null pointer, so the word (null) stands for it.
        const char *choice = std::string(argv[i]) == "(null)" ? nullptr : argv[i];
        const int32_t result = SetHostDirectory(choice);
        HostDirectory(DefaultSession(), folder);
        out << result << ' ' << folder << '\n';
    }
    return 0;
}

TEST(PathTest, SetHostDirectoryChoosesAnExistingFolderThatLeavesRoomForTheSpoolFile) {
    PrivateHost host;
    TempDir chosen;
    const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
    const std::string folder = chosen.path().string();
    const std::string file = chosen.write("plain.txt", "not a folder");
    // Padded with "." steps (and one doubled separator for an odd count) the same folder's text
    // grows to any length: 247 characters and the separator leave just room for NETRECV.TXT in a
    // path buffer, one more does not.
    auto padded = [&](size_t length) {
        // With a folder of 20 characters and a length of 247, 227 are missing: the odd step adds 3
        // and 112 steps add 2 each. The size assertions below catch a temporary folder too long to
        // pad exactly.
        std::string text = folder;
        if ((length - text.size()) % 2 == 1)
            text += sep + sep + ".";
        while (text.size() < length)
            text += sep + ".";
        return text;
    };
    const std::string fits = padded(247), tooLong = padded(248);
    ASSERT_EQ(fits.size(), 247u);
    ASSERT_EQ(tooLong.size(), 248u);
    const std::string exe = host.dir().withSeparator();
    const std::string answer = (host.dir().path() / "answer.txt").string();
    // Valid choices stand between the resets, so each return to the executable's folder is a
    // visible change, for the empty text as for null.
    ASSERT_EQ(
        host.run("ChooseHostDirectory", {answer, folder, "", folder + sep, "(null)", folder,
                                         folder + sep + "missing", file, tooLong, fits, "(null)"}),
        0);
    EXPECT_EQ(test::ReadFile(answer),
              "1 " + folder + sep + "\n" + "1 " + exe + "\n" + "1 " + folder + sep + "\n" + "1 " +
                  exe + "\n" + "1 " + folder + sep + "\n" +
                  // refused: the setting stays
                  "0 " + folder + sep + "\n" + "0 " + folder + sep + "\n" + "0 " + folder + sep +
                  "\n" + "1 " + fits + sep + "\n" + "1 " + exe + "\n");
}

} // namespace
} // namespace korval
