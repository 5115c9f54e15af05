// Our profile reader and writer against the system's own (GetPrivateProfileStringA,
// GetPrivateProfileIntA, WritePrivateProfileStringA) over generated files: every value and every
// number read, the result of every write, and the files written, byte for byte. The files hold
// what hands and damaged files give: names in any case, blanks around names, "=" and values,
// quotes, duplicate sections and keys, lines without "=", comment lines, LF, CR LF, lone CR, no
// final line end, long lines, numbers in every form, UTF-8 and UTF-16 marks, NUL lines.
//
// The system writes every file anew from what it read, while ours keeps the lines it does not
// write as they stood: a file generated in the system's own form must come out of both byte for
// byte, any other one once the system has written both results in its form (one further write
// of the system's into each).
//
// KORVAL_DIFFERENTIAL_FILES sets the number of files (300 by default), KORVAL_DIFFERENTIAL_SEED
// the seed.
#include "manifest/profile.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <stdlib.h>
#include <string>
#include <vector>

namespace korval {
namespace {

// The engine the cases read and write through, one for the whole suite as a manifest operation
// holds one for its own run.
Profile testProfile;

using test::ReadFile;
using test::TempDir;

const char *const sectionNames[] = {"PRODUCT", "FILES", "Files", "EXCLUDEDFILES", "A", "x y"};
const char *const keyNames[] = {"NextFile", "NEXTFILE", "NextFileExc", "Folders", "File1",
                                "file2",    "File10",   "k",           ";c",      "Fil\xe9"};
const char *const values[] = {"3",
                              " 3",
                              "+3",
                              "3abc",
                              "-1",
                              "007",
                              "99999999999",
                              "0x1F",
                              "0X1F",
                              "0o17",
                              "0b101",
                              "-0x10",
                              "a.txt,0123456789abcdef0123456789abcdef,5,2009-7-6",
                              "a=b=c",
                              "\"x y\"",
                              "'z'",
                              "\"open",
                              "\"",
                              "\"\"",
                              "caf\xe9",
                              "\x80uro",
                              "",
                              "two words",
                              "000000000000000000000000000001",
                              "123456789012345678901234567890",
                              "\"12345678901234567890123456789\""};

struct Generator {
    std::mt19937 random;
    bool normal; // in the form the system writes files: no blanks, no blank lines, CR LF

    size_t pick(size_t count) { return random() % count; }
    bool chance(int percent) { return static_cast<int>(random() % 100) < percent; }

    std::string blanks() {
        if (normal || !chance(25))
            return "";
        const char *kinds[] = {" ", "  ", "\t", " \t "};
        return kinds[pick(4)];
    }
    std::string lineEnd() {
        if (normal)
            return "\r\n";
        const char *ends[] = {"\r\n", "\r\n", "\n", "\r"};
        return ends[pick(4)];
    }
    std::string value() {
        const size_t which = pick(sizeof values / sizeof values[0] + 2);
        if (which == sizeof values / sizeof values[0])
            return std::string(250 + pick(30), 'v'); // around the reader's 260 bytes
        if (which > sizeof values / sizeof values[0])
            return std::string(pick(600), 'w') + "=" + std::to_string(pick(1000));
        return values[which];
    }
    std::string keyName() {
        std::string name = keyNames[pick(sizeof keyNames / sizeof keyNames[0])];
        if (!normal && chance(20))
            for (char &c : name)
                c = static_cast<char>(chance(50) ? toupper(static_cast<unsigned char>(c))
                                                 : tolower(static_cast<unsigned char>(c)));
        return name;
    }
    std::string line() {
        const int kind = static_cast<int>(pick(100));
        if (kind < 12) {
            return "[" + blanks() +
                   sectionNames[pick(sizeof sectionNames / sizeof sectionNames[0])] + blanks() +
                   "]" + (normal || !chance(10) ? "" : "]");
        }
        if (kind < 16)
            return normal ? keyName() : blanks() + keyName() + blanks(); // no "="
        if (kind < 19)
            return normal ? ";comment" : blanks() + "; a comment = with equals";
        if (kind < 21 && !normal)
            return blanks(); // blank line
        if (kind < 22 && !normal)
            return std::string(1, '\0');
        std::string v = value();
        if (normal) {
            // The system writes no blanks around a value; quotes it keeps.
            while (!v.empty() && v.front() == ' ')
                v.erase(0, 1);
            return keyName() + "=" + v;
        }
        return blanks() + keyName() + blanks() + "=" + blanks() + v + blanks();
    }
    std::string file() {
        std::string text;
        const size_t lines = pick(16);
        for (size_t i = 0; i < lines; ++i)
            text += line() + (i + 1 < lines || normal || chance(70) ? lineEnd() : "");
        return text;
    }
};

// The file's bytes with a mark: plain, UTF-8 with its mark, or UTF-16LE with its mark (each byte
// of the plain text taken as Windows-1252, as the generator writes it).
std::string Encoded(const std::string &text, int form) {
    if (form == 0)
        return text;
    std::vector<wchar_t> wide(text.size() + 1);
    const int count = text.empty()
                          ? 0
                          : MultiByteToWideChar(1252, 0, text.data(), static_cast<int>(text.size()),
                                                wide.data(), static_cast<int>(wide.size()));
    if (form == 2) {
        std::string out = "\xff\xfe";
        out.append(reinterpret_cast<const char *>(wide.data()), count * sizeof(wchar_t));
        return out;
    }
    std::string out = "\xef\xbb\xbf";
    std::string utf8(count * 4 + 1, '\0');
    const int bytes = count == 0
                          ? 0
                          : WideCharToMultiByte(CP_UTF8, 0, wide.data(), count, utf8.data(),
                                                static_cast<int>(utf8.size()), nullptr, nullptr);
    return out + utf8.substr(0, bytes);
}

struct Counts {
    size_t files = 0, reads = 0, numbers = 0, writes = 0, byteForByte = 0;
};

std::string Shown(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Reads of the pools through both, each from its own copy of the file.
void CompareReads(const std::string &system, const std::string &ours, std::mt19937 &random,
                  Counts &counts, const std::string &context) {
    std::vector<std::string> sections(std::begin(sectionNames), std::end(sectionNames));
    sections.insert(sections.end(), {"", " PRODUCT ", "files", "FILES]"});
    // A sample of the pairs of section and key, the same for both.
    for (int read = 0; read < 15; ++read) {
        const std::string &section = sections[random() % sections.size()];
        const char *key = keyNames[random() % (sizeof keyNames / sizeof keyNames[0])];
        const uint32_t capacity = random() % 8 == 0 ? 1 + random() % 12 : 260;
        char theirs[300], mine[300];
        memset(theirs, '#', sizeof theirs);
        memset(mine, '#', sizeof mine);
        const DWORD theirLength = GetPrivateProfileStringA(section.c_str(), key, "(none)", theirs,
                                                           capacity, system.c_str());
        const uint32_t myLength = ReadProfileText(testProfile, ours.c_str(), section.c_str(), key,
                                                  "(none)", mine, capacity);
        ASSERT_EQ(std::string(mine, myLength), std::string(theirs, theirLength))
            << context << "\n[" << section << "] " << key << " in " << capacity;
        ASSERT_EQ(mine[myLength], '\0');
        const int32_t theirNumber =
            static_cast<int32_t>(GetPrivateProfileIntA(section.c_str(), key, 7, system.c_str()));
        ASSERT_EQ(ReadProfileInt(testProfile, ours.c_str(), section.c_str(), key, 7), theirNumber)
            << context << "\n[" << section << "] " << key;
        ++counts.reads;
        ++counts.numbers;
    }
}

void CompareOne(Generator &generator, const std::string &folder, size_t number, Counts &counts) {
    generator.normal = generator.chance(40);
    const int form = generator.chance(80) ? 0 : 1 + static_cast<int>(generator.pick(2));
    const bool missing = generator.chance(5);
    const std::string text = Encoded(generator.file(), form);
    // A name of its own for every file: the system keeps copies of files it has read.
    const std::string system = folder + "\\system" + std::to_string(number) + ".ini";
    const std::string ours = folder + "\\ours" + std::to_string(number) + ".ini";
    if (!missing) {
        for (const std::string *path : {&system, &ours}) {
            FILE *out = fopen(path->c_str(), "wb");
            ASSERT_NE(out, nullptr);
            fwrite(text.data(), 1, text.size(), out);
            fclose(out);
        }
    }
    const std::string context = "file " + std::to_string(number) + ": " + Shown(text);
    CompareReads(system, ours, generator.random, counts, context);
    if (::testing::Test::HasFatalFailure())
        return;

    // Writes of names and values that read back as written in both writers.
    const size_t writes = generator.pick(5);
    std::string done;
    for (size_t i = 0; i < writes; ++i) {
        const char *section =
            sectionNames[generator.pick(sizeof sectionNames / sizeof sectionNames[0])];
        std::string key = generator.keyName();
        std::string value = generator.value();
        if (!value.empty() &&
            (value.front() == ' ' || value.front() == '"' || value.front() == '\''))
            value = "n" + value;
        done += std::string("[") + section + "] " + key + "=" + value + "; ";
        const BOOL theirs =
            WritePrivateProfileStringA(section, key.c_str(), value.c_str(), system.c_str());
        ASSERT_EQ(WriteProfileText(testProfile, ours.c_str(), section, key.c_str(), value.c_str()),
                  theirs ? 1 : 0)
            << context << "\nwrites " << done;
        ++counts.writes;
    }
    ASSERT_EQ(CloseProfile(testProfile, ours.c_str()), 1);
    const std::string afterWrites = context + "\nwrites " + done;
    CompareReads(system, ours, generator.random, counts, afterWrites);
    if (::testing::Test::HasFatalFailure())
        return;
    CloseProfile(testProfile, ours.c_str());

    const std::string theirBytes = ReadFile(system), myBytes = ReadFile(ours);
    if (generator.normal || missing || writes == 0) {
        ASSERT_EQ(Shown(myBytes), Shown(theirBytes)) << afterWrites;
        ++counts.byteForByte;
    }
    // Both results written anew by the system: the same sections, keys and values in the same
    // order, in the same encoding.
    for (const std::string *path : {&system, &ours})
        WritePrivateProfileStringA("ZZ", "z", "1", path->c_str());
    ASSERT_EQ(Shown(ReadFile(ours)), Shown(ReadFile(system)))
        << afterWrites << "\nours before: " << Shown(myBytes)
        << "\nsystem's before: " << Shown(theirBytes);
    ++counts.files;
}

TEST(ProfileDifferentialTest, OursReadsAndWritesAsTheSystemDoes) {
    const char *files = getenv("KORVAL_DIFFERENTIAL_FILES");
    const char *seed = getenv("KORVAL_DIFFERENTIAL_SEED");
    const size_t total = files != nullptr ? strtoul(files, nullptr, 10) : 300;
    Generator generator{std::mt19937(seed != nullptr ? strtoul(seed, nullptr, 10) : 18), false};
    TempDir dir;
    char full[MAX_PATH];
    ASSERT_GT(GetFullPathNameA(dir.path().string().c_str(), MAX_PATH, full, nullptr), 0u);
    Counts counts;
    for (size_t i = 0; i < total && !HasFatalFailure(); ++i)
        CompareOne(generator, full, i, counts);
    EXPECT_EQ(counts.files, total);
    printf("%zu files, %zu text reads, %zu number reads, %zu writes; %zu compared byte for byte\n",
           counts.files, counts.reads, counts.numbers, counts.writes, counts.byteForByte);
}

} // namespace
} // namespace korval
