// The signature text a file's bytes must have: the engine over the whole content in one append.
#pragma once

#include "korval.h"
#include "sha256/sha256.h"

#include <cstdint>
#include <string>

namespace korval::test {

inline std::string SignatureOf(const std::string &bytes) {
    md5_context context;
    md5_init(&context);
    md5_append(&context, bytes.data(), static_cast<int32_t>(bytes.size()));
    uint8_t digest[16];
    md5_finish(&context, digest);
    std::string text;
    for (uint8_t b : digest) {
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 15];
    }
    return text;
}

// The SHA-256 signature text of the bytes, by the engine's portable path in one append.
inline std::string Sha256Of(const std::string &bytes) {
    Sha256Context context;
    Sha256InitWithPath(&context, Sha256Path::Portable);
    Sha256Append(&context, bytes.data(), bytes.size());
    uint8_t digest[Sha256DigestSize];
    Sha256Finish(&context, digest);
    std::string text;
    for (uint8_t b : digest) {
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 15];
    }
    return text;
}

} // namespace korval::test
