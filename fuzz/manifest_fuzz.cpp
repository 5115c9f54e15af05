// libFuzzer target for manifests: the INI reader and writer over arbitrary files (a value
// written must read back as written, from the copy in memory and from the file on disk, and every
// other key must keep its value), verification over arbitrary manifests (it only reads, and its
// failure list never passes 250 characters), and the entry split and the decimal reading against
// a second, plain reading of their rules.
#include "frame/frame.h"
#include "fuzz_support.h"
#include "manifest/manifest.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace korval;
using fuzzing::Read;
using fuzzing::Require;

std::string folder;

void Prepare() {
    if (folder.empty()) {
        folder = fuzzing::TemporaryFolder("korval-manifest-fuzz");
        Require(!folder.empty(), "no temporary folder");
    }
}

// Splits the input at NUL bytes into up to count texts (the last takes the rest).
std::vector<std::string> Texts(const uint8_t *data, size_t size, size_t count) {
    std::vector<std::string> out;
    std::string all(reinterpret_cast<const char *>(data), size);
    while (out.size() + 1 < count) {
        const size_t nul = all.find('\0');
        if (nul == std::string::npos)
            break;
        out.push_back(all.substr(0, nul));
        all.erase(0, nul + 1);
    }
    out.push_back(all);
    while (out.size() < count)
        out.emplace_back();
    return out;
}

// The blanks of the profile functions: space, tab to CR, and the end-of-file mark. Names are
// matched without them.
bool Blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == '\x1a';
}

std::string Trim(std::string s) {
    while (!s.empty() && Blank(s.back()))
        s.pop_back();
    size_t from = 0;
    while (from < s.size() && Blank(s[from]))
        ++from;
    return s.substr(from);
}

// Names that a plain look at the file offers as sections and keys: every "[name]" and every
// "name=" at a line's start, blanks trimmed. A key without a name is none: a line that a NUL
// begins names it, and goes out of the file when the file is written, as with the system's writer.
std::vector<std::pair<std::string, std::string>> Candidates(const std::string &file) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string section;
    size_t at = 0;
    while (at < file.size() && out.size() < 64) {
        size_t end = file.find('\n', at);
        if (end == std::string::npos)
            end = file.size();
        const std::string line = Trim(file.substr(at, end - at));
        at = end + 1;
        if (line.size() >= 2 && line[0] == '[' && line.find(']') != std::string::npos) {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const size_t equals = line.find('=');
        // A name holding a NUL cannot be asked for through a C text.
        const std::string key = equals == std::string::npos ? "" : Trim(line.substr(0, equals));
        if (!key.empty() && key.find('\0') == std::string::npos &&
            section.find('\0') == std::string::npos)
            out.emplace_back(section, key);
    }
    return out;
}

std::string ReadValue(korval::Profile &profile, const std::string &path, const std::string &section,
                      const std::string &key) {
    char out[260];
    ReadProfileText(profile, path.c_str(), section.c_str(), key.c_str(), "<none>", out, sizeof out);
    return out;
}

bool SameName(const std::string &untrimmedA, const std::string &untrimmedB) {
    const std::string a = Trim(untrimmedA), b = Trim(untrimmedB);
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A section or key name any profile writer takes: printable, no brackets, "=" or ";", no blank
// at either end.
bool Clean(const std::string &text) {
    if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.front() == ';')
        return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7e || c == '[' || c == ']' || c == '=')
            return false;
    }
    return true;
}

// Input: section, key, value (NUL-separated), then the file.
void ProfileRound(const uint8_t *data, size_t size) {
    Prepare();
    std::vector<std::string> texts = Texts(data, size, 4);
    const std::string &section = texts[0], &key = texts[1], &value = texts[2], &file = texts[3];
    const std::string path = folder + "profile.ini";
    // The engine an operation opens, flushes and closes.
    korval::Profile engine;
    Require(fuzzing::Write(path, file), "cannot write a fixture file");
    const auto candidates = Candidates(file);
    std::vector<std::string> before;
    for (const auto &[s, k] : candidates)
        before.push_back(ReadValue(engine, path, s, k));

    // A UTF-8 file takes only UTF-8 text (here: ASCII); every other byte is refused there.
    const bool utf8File = file.compare(0, 3, "\xef\xbb\xbf") == 0;
    bool ascii = true;
    for (char c : value)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    const bool writable = Clean(section) && Clean(key) && value.size() < 250 &&
                          value.find_first_of("\r\n") == std::string::npos && (!utf8File || ascii);
    if (writable) {
        Require(WriteProfileText(engine, path.c_str(), section.c_str(), key.c_str(),
                                 value.c_str()) == 1,
                "a plain write was refused");
        Require(ReadValue(engine, path, section, key) == value,
                "the value written does not read back");
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (writable && SameName(candidates[i].first, section) &&
            SameName(candidates[i].second, key))
            continue;
        Require(ReadValue(engine, path, candidates[i].first, candidates[i].second) == before[i],
                "a write changed another key");
    }
    Require(CloseProfile(engine, path.c_str()) == 1 || !writable, "the flush failed");
    // From the file on disk, read afresh.
    if (writable)
        Require(ReadValue(engine, path, section, key) == value, "the value did not reach the disk");
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (writable && SameName(candidates[i].first, section) &&
            SameName(candidates[i].second, key))
            continue;
        Require(ReadValue(engine, path, candidates[i].first, candidates[i].second) == before[i],
                "the file on disk changed another key");
    }
    CloseProfile(engine, path.c_str());
    char replacement[4096 + 8];
    Require(ProfileReplacementName(path.c_str(), 0, replacement) && access(replacement, F_OK) != 0,
            "the writer's replacement file was left");
}

// Input: the manifest's bytes. The folder holds two files the manifest may name.
void Verification(const uint8_t *data, size_t size) {
    // Any NextFile, however large: verification visits only the keys that exist.
    Prepare();
    Require(fuzzing::Write(folder + "a.txt", "alpha"), "cannot write a fixture file");
    Require(fuzzing::Write(folder + "b.txt", ""), "cannot write a fixture file");
    const std::string manifest(reinterpret_cast<const char *>(data), size);
    Require(fuzzing::Write(folder + ManifestFileName, manifest), "cannot write a fixture file");
    char out[FailureListSize + 16];
    for (int32_t operation : {::ManifestVerify, ::ManifestVerifyFiles}) {
        memset(out, '#', sizeof out);
        out[0] = '\0';
        const int32_t result = ManifestTools(operation, folder.c_str(), out);
        Require(result >= 0, "a negative count");
        Require(operation != ::ManifestVerifyFiles || result == 0,
                "ManifestVerifyFiles gave a count");
        Require(memchr(out, '\0', FailureListSize) != nullptr, "the failure list has no end");
        Require(strlen(out) <= 250, "the failure list passed 250 characters");
        for (size_t i = FailureListSize; i < sizeof out; ++i)
            Require(out[i] == '#', "verification wrote past the failure list");
    }
    Require(Read(folder + ManifestFileName) == manifest, "verification changed the manifest");
    Require(Read(folder + "a.txt") == "alpha", "verification changed a file");
}

// The split and the decimal reading, against plain std::string code.
void Entries(const uint8_t *data, size_t size) {
    const std::string value(reinterpret_cast<const char *>(data),
                            strnlen(reinterpret_cast<const char *>(data), size < 259 ? size : 259));
    ManifestEntry entry;
    const bool read = ReadEntry(value.c_str(), &entry);
    const size_t c1 = value.find(',');
    const size_t c2 = c1 == std::string::npos ? c1 : value.find(',', c1 + 1);
    const size_t c3 = c2 == std::string::npos ? c2 : value.find(',', c2 + 1);
    Require(read == (c3 != std::string::npos), "the split disagrees on a well-formed entry");
    if (read) {
        Require(value.substr(0, c1) == entry.relativePath, "the relative path differs");
        Require(value.substr(c1 + 1, c2 - c1 - 1) == entry.signature, "the signature differs");
        Require(value.substr(c3 + 1) == entry.date, "the date differs");
        const std::string sizeText = value.substr(c2 + 1, c3 - c2 - 1);
        // strtoll's reading, wrapped to 32 bits, for texts of few enough digits not to clamp.
        const char *p = sizeText.c_str();
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        size_t digits = 0;
        const char *q = (*p == '+' || *p == '-') ? p + 1 : p;
        while (q[digits] >= '0' && q[digits] <= '9')
            ++digits;
        if (digits <= 18) {
            const long long expected = strtoll(sizeText.c_str(), nullptr, 10);
            Require(entry.size == static_cast<int32_t>(static_cast<uint32_t>(expected)),
                    "the size is not the runtime's reading");
        }
        Require(entry.size == ReadDecimal(sizeText.c_str()), "two readings of one size differ");
    }

    // An entry formed from a path without commas reads back as it was formed.
    if (value.find(',') == std::string::npos && size >= 4 && !value.empty()) {
        platform::FileAttributeRecord attributes = {0, 0};
        memcpy(&attributes.sizeLow, data + size - 4, 4);
        attributes.lastWriteTime = 132000000000000000ull;
        char formed[ManifestTextSize];
        FormEntry(value.c_str(), "0123456789abcdef0123456789abcdef", &attributes, formed);
        ManifestEntry back;
        Require(ReadEntry(formed, &back), "a formed entry does not read back");
        // An entry too long to hold whole is recorded without its fields, never cut into another.
        if (back.signature[0] != '\0') {
            Require(value == back.relativePath, "the formed path does not read back");
            Require(back.size == static_cast<int32_t>(attributes.sizeLow),
                    "the formed size does not read back");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    switch (data[0] % 3) {
    case 0:
        ProfileRound(data + 1, size - 1);
        break;
    case 1:
        Verification(data + 1, size - 1);
        break;
    default:
        Entries(data + 1, size - 1);
        break;
    }
    return 0;
}
