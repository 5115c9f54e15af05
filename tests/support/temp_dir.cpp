/*
 * Makes a uniquely named folder under the system's temporary directory, fills it with files on
 * request and removes it with everything inside when the object ends. ReadFile is independent of
 * the folder and reads any path back as raw bytes.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

namespace korval::test {

namespace fs = std::filesystem;

namespace {

// A number in width digits, so that every folder's name has the same length: tests that build
// paths at a buffer's bound measure one folder and use another.
std::string Padded(unsigned long long value, size_t width) {
    std::string digits = std::to_string(value);
    // The value 42 in width 6 becomes 000042; a value already wider than that is kept whole, not
    // cut.
    return digits.size() < width ? std::string(width - digits.size(), '0') + digits : digits;
}

} // namespace

TempDir::TempDir() {
    // Shared by all objects in the process, so two made at the same clock tick still get different
    // names.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (unsigned attempt = 0;; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("korval-" + Padded(static_cast<unsigned long long>(stamp), 20) + "-" +
                              Padded(counter++, 6) + "-" + Padded(attempt, 3));
        std::error_code error;
        // False when the name is already taken, for instance by another process; the next round
        // then tries new numbers.
        if (fs::create_directory(candidate, error)) {
            path_ = fs::canonical(candidate);
            return;
        }
    }
}

TempDir::~TempDir() {
    // Taking an error code keeps remove_all from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(path_, error);
}

std::string TempDir::withSeparator() const {
    return path_.string() + static_cast<char>(fs::path::preferred_separator);
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
    fs::path file = path_ / name;
    // Lets name contain subfolders, which are created as needed.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file.string();
}

std::string ReadFile(const fs::path &path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace korval::test
