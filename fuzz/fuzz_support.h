// What the fuzz targets share: the check that ends a run with a message, a private temporary
// folder that goes when the fuzzer ends, and whole-file reads and writes for their fixtures.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace fuzzing {

// A property that must hold for every input: when it does not, the message and an abort, which
// libFuzzer reports with the input that broke it.
inline void Require(bool condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "korval fuzz check failed: %s\n", what);
        abort();
    }
}

inline std::string &FolderPath() {
    static std::string folder;
    return folder;
}

// The folder and whatever the runs left in it (one level deep) are removed at exit.
inline void RemoveFolder() {
    const std::string &folder = FolderPath();
    if (DIR *listing = opendir(folder.c_str())) {
        while (dirent *entry = readdir(listing)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlink((folder + entry->d_name).c_str());
        }
        closedir(listing);
    }
    rmdir(folder.c_str());
}

// A fresh folder below /tmp, ending in '/'; empty when none can be made.
inline const std::string &TemporaryFolder(const char *prefix) {
    std::string &folder = FolderPath();
    if (folder.empty()) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            folder = pattern + "/";
            atexit(RemoveFolder);
        }
    }
    return folder;
}

// The whole file, or "<missing>" when it cannot be opened.
inline std::string Read(const std::string &path) {
    std::string bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return "<missing>";
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0)
        bytes.append(block, got);
    fclose(file);
    return bytes;
}

inline bool Write(const std::string &path, const std::string &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool whole = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && whole;
}

inline bool Exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

} // namespace fuzzing
