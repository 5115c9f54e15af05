// What the manifest suites share: folders to build in, the manifest file read by a small reader of
// the tests' own (so that what the library wrote is checked byte by byte, not through itself), the
// signature a file must have, and dates set in local time.
#pragma once

#include "korval.h"
#include "platform/platform.h"
#include "support/signature.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korval::test {

inline const bool onWindows = platform::PathSeparator == '\\';

struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
};

// Sections and keys in file order, as they stand.
inline std::vector<IniSection> ParseIni(const std::string &text) {
    std::vector<IniSection> sections;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
            sections.push_back({line.substr(1, line.size() - 2), {}});
        else if (size_t equals = line.find('='); equals != std::string::npos && !sections.empty())
            sections.back().keys.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return sections;
}

class ManifestFile {
  public:
    explicit ManifestFile(const std::filesystem::path &folder)
        : exists_(std::filesystem::exists(folder / "MANIFEST.TXT")),
          sections_(ParseIni(ReadFile(folder / "MANIFEST.TXT"))) {}
    bool exists() const { return exists_; }
    const IniSection *section(const std::string &name) const {
        for (const IniSection &s : sections_)
            if (s.name == name)
                return &s;
        return nullptr;
    }
    // The value of a key, "(none)" when it is missing.
    std::string value(const std::string &section, const std::string &key) const {
        if (const IniSection *s = this->section(section))
            for (const auto &[name, value] : s->keys)
                if (name == key)
                    return value;
        return "(none)";
    }
    std::vector<std::string> keys(const std::string &section) const {
        std::vector<std::string> names;
        if (const IniSection *s = this->section(section))
            for (const auto &[name, value] : s->keys)
                names.push_back(name);
        return names;
    }
    std::vector<std::string> sectionNames() const {
        std::vector<std::string> names;
        for (const IniSection &s : sections_)
            names.push_back(s.name);
        return names;
    }

  private:
    bool exists_;
    std::vector<IniSection> sections_;
};

// Noon of a local date: no daylight-saving step moves it to another day.
inline void SetLocalDate(const std::filesystem::path &path, int year, int month, int day) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = 12;
    parts.tm_isdst = -1;
    const std::time_t when = std::mktime(&parts);
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(when)));
}

// The local date of a file's last write, as the manifest writes it.
inline std::string LocalDateOf(const std::filesystem::path &path) {
    const std::time_t when = std::chrono::system_clock::to_time_t(
        std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path)));
    const std::tm parts = *std::localtime(&when);
    return std::to_string(parts.tm_year + 1900) + "-" + std::to_string(parts.tm_mon + 1) + "-" +
           std::to_string(parts.tm_mday);
}

// A path below a folder written with '/' in the tests, in the platform's form.
inline std::string Native(std::string path) {
    for (char &c : path)
        if (c == '/')
            c = platform::PathSeparator;
    return path;
}

// The same path as the manifest records it.
inline std::string Recorded(std::string path) {
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// A folder to build in: files written below it, the operations run on it.
class ManifestFolder {
  public:
    const std::filesystem::path &path() const { return dir_.path(); }
    std::string text() const { return dir_.withSeparator(); }
    std::string full(const std::string &relative) const { return text() + Native(relative); }
    std::string write(const std::string &relative, const std::string &bytes) const {
        return dir_.write(Native(relative), bytes);
    }
    // A manifest written before the build, as a host fills it in.
    void manifest(const std::string &folders, const std::string &exclude,
                  const std::string &more = "") const {
        write("MANIFEST.TXT",
              "[PRODUCT]\r\nFolders=" + folders + "\r\nExclude=" + exclude + "\r\n" + more);
    }
    int32_t build() const { return ManifestTools(::ManifestBuild, text().c_str(), nullptr); }
    // Runs a verification with out holding `before`; gives the result and the list afterwards.
    int32_t verify(std::string *failures, int32_t operation = ::ManifestVerify,
                   const std::string &before = "") const {
        char out[300];
        memset(out, '#', sizeof out);
        memcpy(out, before.c_str(), before.size() + 1);
        const int32_t result = ManifestTools(operation, text().c_str(), out);
        EXPECT_EQ(out[251], '#') << "the failure list went past 251 bytes";
        out[251] = '\0';
        *failures = out;
        return result;
    }
    ManifestFile file() const { return ManifestFile(path()); }

  private:
    TempDir dir_;
};

// A suite whose tests run with each signing setting: 0 (the setting at load, one worker per
// processor), 1 (the caller's thread alone) and 8 (more workers than most test machines have
// processors, so that files finish out of order).
class SigningThreadsTest : public testing::TestWithParam<int32_t> {
  protected:
    void SetUp() override { ASSERT_EQ(SetSigningThreads(GetParam()), 1); }
    void TearDown() override { EXPECT_EQ(SetSigningThreads(0), 1); }
};

inline std::string SigningThreadsName(const testing::TestParamInfo<int32_t> &info) {
    return info.param == 0 ? "OnePerProcessor" : info.param == 1 ? "CallerAlone" : "Eight";
}

#define KORVAL_WITH_EACH_SIGNING_SETTING(suite)                                                    \
    INSTANTIATE_TEST_SUITE_P(Threads, suite, testing::Values(0, 1, 8),                             \
                             korval::test::SigningThreadsName)

} // namespace korval::test
