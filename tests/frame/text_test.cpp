/*
 * Checks the text helpers: searches for a character or a substring, and bounded copying, appending
 * and number formatting. The searches are compared by offset, with -1 for nothing found. The
 * writers take a capacity that includes the terminator and return whether the whole text fitted;
 * when it did not, they keep what fits and still terminate it. The buffers are filled with a
 * marker character first where a write past the capacity has to show.
 */
#include "frame/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korval {
namespace {

// Offset of a found position, -1 for null.
long Offset(const char *text, const char *found) {
    return found ? found - text : -1;
}

TEST(TextTest, FindCharGivesTheFirstOccurrence) {
    struct Case {
        const char *text;
        char ch;
        long at;
    };
    // Searching for the terminator finds nothing here, unlike with FindLastChar below.
    const Case cases[] = {
        {"", 'a', -1},       {"a", 'a', 0},     {"abcb", 'b', 1},
        {"abc", 'z', -1},    {"abc", '\0', -1}, {"host.example.", '.', 4},
        {"\\only", '\\', 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Offset(c.text, FindChar(c.text, c.ch)), c.at) << '"' << c.text << "\" " << c.ch;
    }
    EXPECT_EQ(FindChar(static_cast<const char *>(nullptr), 'a'), nullptr);
}

// A match at offset 0 is not reported, so a caller cannot tell a leading separator from none at
// all. The terminator is the exception: in an empty text it is found at offset 0.
TEST(TextTest, FindLastCharNeverComparesTheFirstCharacter) {
    struct Case {
        const char *text;
        char ch;
        long at;
    };
    const Case cases[] = {
        {"a.b.c", '.', 3},         {"x.y", '.', 1},  {".abc", '.', -1}, {"", '.', -1},
        {"\\dir", '\\', -1},       {"abc", 'z', -1}, {"abc", '\0', 3},  {"", '\0', 0},
        {"c:\\d\\f.exe", '\\', 4}, {"ab", 'b', 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Offset(c.text, FindLastChar(c.text, c.ch)), c.at)
            << '"' << c.text << "\" " << c.ch;
    }
}

TEST(TextTest, FindNoCaseTriesEveryByteOffset) {
    struct Case {
        const char *text;
        const char *sub;
        long at;
    };
    // In "aaab" the try at offset 0 matches two characters and fails on the third; the search must
    // resume at offset 1, not after the part that matched. An empty substring is never found,
    // where strstr would give the start.
    const Case cases[] = {
        {"GET /dl/setup.exe http/1.0", "HTTP/1.0", 18},
        {"GET /http/x HTTP/1.0", "HTTP", 5},
        {"Content-LENGTH: 12", "content-length:", 0},
        {"aaab", "aab", 1},
        {"ab", "abc", -1},
        {"abc", "", -1},
        {"", "a", -1},
        {"abc", "abc", 0},
        {"xabc", "BC", 2},
        {"abc", "d", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Offset(c.text, FindNoCase(c.text, c.sub)), c.at)
            << '"' << c.text << "\" \"" << c.sub << '"';
        EXPECT_EQ(ContainsNoCase(c.text, c.sub), c.at >= 0 ? 1 : 0);
    }
}

TEST(TextTest, ContainsNoCaseTestsSubstringsNotListItems) {
    const char *list = "setup.exe,README.TXT,data.bin";
    // The list is treated as plain text, so a piece of a name, or one that spans the comma,
    // matches too. A caller that needs whole items must compare them itself.
    EXPECT_EQ(ContainsNoCase(list, "readme.txt"), 1);
    EXPECT_EQ(ContainsNoCase(list, "SETUP.EXE"), 1);
    EXPECT_EQ(ContainsNoCase(list, "tu"), 1); // inside "setup.exe"
    EXPECT_EQ(ContainsNoCase(list, "e,R"), 1);
    EXPECT_EQ(ContainsNoCase(list, "other.exe"), 0);
}

TEST(TextTest, SearchesDoNotChangeTheText) {
    char text[] = "GET /a HTTP/1.0";
    const std::string before = text;
    // One search that succeeds and one that fails, on a writable array, since either way out could
    // leave a change behind.
    FindNoCase(text, "http");
    FindNoCase(text, "nothing");
    EXPECT_EQ(before, text);
}

// In a double-byte code page a trail byte may equal '\\'; stepping by characters skips it.
TEST(TextTest, TrailBytesOfDoubleByteCharactersAreNotMatched) {
#ifdef _WIN32
    if (GetACP() != 932)
        GTEST_SKIP() << "ANSI code page " << GetACP() << " has no double-byte characters";
    // 0x95 0x5c is one Shift-JIS character whose trail byte is '\\'.
    const char text[] = "a\x95\x5c"
                        "b";
    EXPECT_EQ(FindChar(text, '\\'), nullptr);
    EXPECT_EQ(FindLastChar(text, '\\'), nullptr);
    // The escaped backslash ends the hex escape here. In the text above, the b stands in a literal
    // of its own because it is a hex digit and would be read as part of \x5c.
    const char withSlash[] = "a\x95\x5c\\b";
    EXPECT_EQ(Offset(withSlash, FindChar(withSlash, '\\')), 3);
    EXPECT_EQ(Offset(withSlash, FindLastChar(withSlash, '\\')), 3);
#else
    GTEST_SKIP() << "text on Linux is single-byte";
#endif
}

TEST(TextTest, CopyAndAppendCutAtTheCapacity) {
    struct Case {
        const char *start;
        size_t capacity;
        const char *add;
        bool append;
        const char *result;
        bool whole;
    };
    // "hello" needs 6 with its terminator; at 5 it becomes "hell" and the result is false. Null is
    // taken as empty text and counts as whole, and so does appending nothing to a full buffer.
    const Case cases[] = {
        {"", 6, "hello", false, "hello", true}, {"", 5, "hello", false, "hell", false},
        {"", 1, "hello", false, "", false},     {"", 4, nullptr, false, "", true},
        {"ab", 6, "cde", true, "abcde", true},  {"ab", 5, "cde", true, "abcd", false},
        {"abcd", 5, "e", true, "abcd", false},  {"abcd", 5, "", true, "abcd", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        char buffer[16];
        memset(buffer, '#', sizeof buffer);
        memcpy(buffer, c.start, strlen(c.start) + 1);
        bool whole =
            c.append ? AppendText(buffer, c.capacity, c.add) : CopyText(buffer, c.capacity, c.add);
        EXPECT_EQ(whole, c.whole);
        EXPECT_STREQ(buffer, c.result);
        for (size_t i = c.capacity; i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], '#') << i;
    }
}

TEST(TextTest, AppendToAnUnterminatedBufferEndsItInside) {
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    // None of the first 4 bytes is a terminator, so there is no end to append at. The text is
    // closed at index 3 and byte 4 stays untouched.
    EXPECT_FALSE(AppendText(buffer, 4, "y"));
    EXPECT_STREQ(buffer, "xxx");
    EXPECT_EQ(buffer[4], 'x');
    // With a capacity of 0 not even a terminator fits, so the copy reports failure.
    EXPECT_FALSE(CopyText(buffer, 0, "y"));
}

TEST(TextTest, AppendBytesTakesExactlyTheCountGiven) {
    char buffer[8] = "ab";
    // The count decides, not the zero byte inside the data, so "de" is stored behind it.
    EXPECT_TRUE(AppendBytes(buffer, sizeof buffer, "c\0de", 4));
    EXPECT_EQ(std::string(buffer, 4), std::string("abc\0", 4));
    EXPECT_EQ(std::string(buffer + 4, 2), "de");
    // The append starts at the first zero byte, index 3, and overwrites "de". Four digits fit
    // before the terminator: 3 + 4 = 7.
    EXPECT_FALSE(AppendBytes(buffer, sizeof buffer, "0123456789", 10));
    EXPECT_EQ(strlen(buffer), 7u);
}

TEST(TextTest, FormatUnsignedWritesDecimal) {
    struct Case {
        uint64_t value;
        const char *text;
    };
    // The values on both sides of 2^32 show that the upper half is not dropped.
    const Case cases[] = {{0, "0"},
                          {7, "7"},
                          {501, "501"},
                          {10061, "10061"},
                          {4294967295u, "4294967295"},
                          {4294967296u, "4294967296"},
                          {18446744073709551615u, "18446744073709551615"}};
    for (const Case &c : cases) {
        // The largest 64-bit value has 20 digits, and the terminator makes 21.
        char out[21];
        EXPECT_TRUE(FormatUnsigned(out, sizeof out, c.value));
        EXPECT_STREQ(out, c.text);
    }
    char small[4];
    // A number that does not fit keeps its leading digits, so the text looks like a valid smaller
    // number; only the result tells.
    EXPECT_FALSE(FormatUnsigned(small, sizeof small, 12345));
    EXPECT_STREQ(small, "123");
}

} // namespace
} // namespace korval
