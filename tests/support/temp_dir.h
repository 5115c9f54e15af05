// A fresh, empty folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace korval::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // The folder's path with the platform's separator at its end, as the library forms folders.
    std::string withSeparator() const;
    // Writes bytes to a file below the folder and gives its full path.
    std::string write(const std::string &name, const std::string &bytes) const;

  private:
    std::filesystem::path path_;
};

// The whole content of a file, or an empty string if it cannot be read.
std::string ReadFile(const std::filesystem::path &path);

} // namespace korval::test
