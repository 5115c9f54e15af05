// The floor of a manifest build or verification: list the folder and the subfolders named on the
// command line, then on THREADS threads open each file, read it in 64 KiB blocks, hash it with
// OpenSSL's MD5 and close it. No attributes, no manifest, no order, no notifications: what any
// program that signs every file of a folder must do at least. The manifest benchmark holds
// ManifestTools against it.
// usage: floor_manifest THREADS FOLDER [SUBFOLDER ...]
// Prints the number of files and the XOR of their digests (so that no hash can be left out).
#include <openssl/md5.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

void ListFolder(const std::string &folder, std::vector<std::string> *files) {
    DIR *listing = opendir(folder.c_str());
    if (listing == nullptr)
        return;
    while (const struct dirent *entry = readdir(listing)) {
        // The manifest is no file of the folder.
        if (entry->d_type == DT_REG && strcmp(entry->d_name, "MANIFEST.TXT") != 0)
            files->push_back(folder + "/" + entry->d_name);
    }
    closedir(listing);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: floor_manifest THREADS FOLDER [SUBFOLDER ...]\n");
        return 2;
    }
    const int threads = atoi(argv[1]) > 0 ? atoi(argv[1]) : 1;
    const std::string root = argv[2];
    std::vector<std::string> files;
    ListFolder(root, &files);
    for (int i = 3; i < argc; ++i)
        ListFolder(root + "/" + argv[i], &files);

    std::atomic<size_t> next{0};
    std::vector<unsigned char> digests(files.size() * 16);
    auto work = [&] {
        std::vector<unsigned char> block(64 * 1024);
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            const int file = open(files[i].c_str(), O_RDONLY);
            if (file < 0)
                continue;
            MD5_CTX context;
            MD5_Init(&context);
            for (ssize_t got; (got = read(file, block.data(), block.size())) > 0;)
                MD5_Update(&context, block.data(), static_cast<size_t>(got));
            MD5_Final(&digests[16 * i], &context);
            close(file);
        }
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread &thread : pool)
        thread.join();

    unsigned char sum[16] = {};
    for (size_t i = 0; i < files.size(); ++i)
        for (int b = 0; b < 16; ++b)
            sum[b] ^= digests[16 * i + b];
    printf("%zu ", files.size());
    for (unsigned char b : sum)
        printf("%02x", b);
    printf("\n");
    return 0;
}
