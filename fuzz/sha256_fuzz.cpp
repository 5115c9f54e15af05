// The SHA-256 engine against OpenSSL's: any message, appended in pieces whose sizes come from the
// input, gives OpenSSL's digest on both compression paths. OpenSSL is linked into this target
// only, as the reference; the library computes its digests itself.
#include "fuzz_support.h"
#include "sha256/sha256.h"

#include <openssl/evp.h>

#include <stdint.h>
#include <string.h>

namespace {

using namespace korval;
using fuzzing::Require;

// OpenSSL's digest of the whole message in one call.
void Reference(const uint8_t *data, size_t size, uint8_t (&digest)[Sha256DigestSize]) {
    unsigned int length = 0;
    Require(EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) == 1 &&
                length == Sha256DigestSize,
            "OpenSSL's EVP_Digest signs the message");
}

// The message appended in pieces: each piece's size is the next byte of the plan (0 to 255,
// an empty append included), the last piece whatever remains.
void Engine(Sha256Path path, const uint8_t *plan, size_t planSize, const uint8_t *data, size_t size,
            uint8_t (&digest)[Sha256DigestSize]) {
    Sha256Context context;
    Sha256InitWithPath(&context, path);
    size_t at = 0;
    for (size_t i = 0; i < planSize && at < size; ++i) {
        size_t piece = plan[i];
        if (piece > size - at)
            piece = size - at;
        Sha256Append(&context, data + at, piece);
        at += piece;
    }
    Sha256Append(&context, data + at, size - at);
    Sha256Finish(&context, digest);
}

} // namespace

// Input: one byte, the count of plan bytes (0 to 255) that follow it, the plan, then the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    size_t planSize = data[0];
    if (planSize > size - 1)
        planSize = size - 1;
    const uint8_t *plan = data + 1;
    const uint8_t *message = plan + planSize;
    const size_t messageSize = size - 1 - planSize;

    uint8_t expected[Sha256DigestSize], portable[Sha256DigestSize];
    Reference(message, messageSize, expected);
    Engine(Sha256Path::Portable, plan, planSize, message, messageSize, portable);
    Require(memcmp(portable, expected, sizeof expected) == 0,
            "the portable path gives OpenSSL's digest");
    if (Sha256ExtensionsAvailable()) {
        uint8_t extensions[Sha256DigestSize];
        Engine(Sha256Path::Extensions, plan, planSize, message, messageSize, extensions);
        Require(memcmp(extensions, expected, sizeof expected) == 0,
                "the SHA extensions give OpenSSL's digest");
    }
    return 0;
}
