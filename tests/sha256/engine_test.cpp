// The SHA-256 engine against the examples of FIPS 180-4 and NIST's byte-oriented test vectors,
// through both compression paths: every length from 0 to 300, appends split at every offset, and
// the two paths against each other on the same input.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sha256/sha256.h"

namespace {

using korval::Sha256Context;
using korval::Sha256Path;

std::string Hex(const uint8_t *bytes, size_t size) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::vector<uint8_t> FromHex(const char *hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        const char pair[3] = {hex[i], hex[i + 1], '\0'};
        bytes.push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

std::string Digest(Sha256Path path, const void *data, size_t size) {
    Sha256Context context;
    korval::Sha256InitWithPath(&context, path);
    korval::Sha256Append(&context, data, size);
    uint8_t digest[korval::Sha256DigestSize];
    korval::Sha256Finish(&context, digest);
    return Hex(digest, sizeof digest);
}

// The paths this processor can run; the extensions only where it has them. Where the build
// machine has them (KORVAL_EXPECT_SHA_EXTENSIONS, set by the build from /proc/cpuinfo), a
// detection that misses them is a failure, under Wine as natively.
std::vector<Sha256Path> Paths() {
    std::vector<Sha256Path> paths = {Sha256Path::Portable};
    if (korval::Sha256ExtensionsAvailable())
        paths.push_back(Sha256Path::Extensions);
    return paths;
}

TEST(Sha256Engine, DetectionMatchesTheProcessor) {
    const char *expected = getenv("KORVAL_EXPECT_SHA_EXTENSIONS");
    const bool available = korval::Sha256ExtensionsAvailable();
    printf("SHA-256 path taken: %s\n", korval::Sha256PathName(korval::Sha256DefaultPath()));
    // Asked twice, the same answer.
    EXPECT_EQ(available, korval::Sha256ExtensionsAvailable());
    EXPECT_EQ(available ? Sha256Path::Extensions : Sha256Path::Portable,
              korval::Sha256DefaultPath());
    if (expected != nullptr && strcmp(expected, "1") == 0) {
        EXPECT_TRUE(available) << "this processor has the SHA extensions; detection missed them";
    }
    if (!available)
        printf("the SHA extensions are not available here: the portable path alone is tested\n");
}

struct Vector {
    const char *messageHex;
    const char *digest;
};

// NIST CAVP byte-oriented vectors (SHA256ShortMsg: 0, 1, 2, 3 and 8 bytes; SHA256LongMsg: its
// first message, 163 bytes).
const Vector kNistVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"d3", "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1"},
    {"11af", "5ca7133fa735326081558ac312c620eeca9970d1e70a4b95533d956f072d1f98"},
    {"b4190e", "dff2e73091f6c05e528896c4c831b9448653dc2ff043528f6769437bc7b975c2"},
    {"5738c929c4f4ccb6", "963bb88f27f512777aab6c8b1a02c70ec0ad651d428f870036e1917120fb48bf"},
    {"451101250ec6f26652249d59dc974b7361d571a8101cdfd36aba3b5854d3ae086b5fdd4597721b66e3c0dc5d8c"
     "606d9657d0e323283a5217d1f53f2f284f57b85c8a61ac8924711f895c5ed90ef17745ed2d728abd22a5f7a134"
     "79a462d71b56c19a74a40b655c58edfe0a188ad2cf46cbf30524f65d423c837dd1ff2bf462ac4198007345bb44"
     "dbb7b1c861298cdf61982a833afc728fae1eda2f87aa2c9480858bec",
     "3c593aa539fdcdae516cdf2f15000f6634185c88f505b39775fb9ab137a10aa2"},
};

// The examples of FIPS 180-4 (one block, two blocks) and the one-million-"a" message.
const struct {
    const char *message;
    const char *digest;
} kFipsExamples[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Sha256Engine, StandardVectorsOnEveryPath) {
    for (Sha256Path path : Paths()) {
        SCOPED_TRACE(korval::Sha256PathName(path));
        for (const Vector &vector : kNistVectors) {
            const std::vector<uint8_t> message = FromHex(vector.messageHex);
            EXPECT_EQ(vector.digest, Digest(path, message.data(), message.size()))
                << "message of " << message.size() << " bytes";
        }
        for (const auto &example : kFipsExamples)
            EXPECT_EQ(example.digest, Digest(path, example.message, strlen(example.message)));

        // One million "a", once whole and once in appends of 1000 (aligned) and of 997 bytes from
        // an odd address (the tail of each crosses a block).
        std::vector<uint8_t> million(1000001, 'a');
        const char *expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
        EXPECT_EQ(expected, Digest(path, million.data() + 1, 1000000));
        for (size_t piece : {size_t{1000}, size_t{997}}) {
            Sha256Context context;
            korval::Sha256InitWithPath(&context, path);
            for (size_t at = 0; at < 1000000; at += piece)
                korval::Sha256Append(&context, million.data() + 1,
                                     at + piece <= 1000000 ? piece : 1000000 - at);
            uint8_t digest[korval::Sha256DigestSize];
            korval::Sha256Finish(&context, digest);
            EXPECT_EQ(expected, Hex(digest, sizeof digest)) << "appends of " << piece;
        }
    }
}

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

// Lengths 0 to 300 cover every padding case (a tail of 0 to 63 bytes, the length in the same
// block or the next) several blocks over. Both paths must agree on each, and the digests of all
// 301 messages, hashed in turn, must give the value Python's hashlib gives for the same pattern:
//   msg = bytes((i*131+7) & 255 for i in range(300)); h = sha256()
//   for n in range(301): h.update(sha256(msg[:n]).digest())
TEST(Sha256Engine, EveryLengthUpTo300OnEveryPath) {
    const std::vector<uint8_t> message = Pattern(300);
    for (Sha256Path path : Paths()) {
        SCOPED_TRACE(korval::Sha256PathName(path));
        Sha256Context all;
        korval::Sha256InitWithPath(&all, Sha256Path::Portable);
        for (size_t n = 0; n <= 300; ++n) {
            Sha256Context context;
            korval::Sha256InitWithPath(&context, path);
            korval::Sha256Append(&context, message.data(), n);
            uint8_t digest[korval::Sha256DigestSize];
            korval::Sha256Finish(&context, digest);
            EXPECT_EQ(Digest(Sha256Path::Portable, message.data(), n), Hex(digest, sizeof digest))
                << "length " << n;
            korval::Sha256Append(&all, digest, sizeof digest);
        }
        uint8_t digest[korval::Sha256DigestSize];
        korval::Sha256Finish(&all, digest);
        EXPECT_EQ("7722024365d27836079cbf29de35d060b9383d7c713083199661392f983216d4",
                  Hex(digest, sizeof digest));
    }
}

// A 200-byte message split into two appends at every offset, and into three with an empty append
// and a run of one byte between, gives the digest of one append.
TEST(Sha256Engine, AppendsSplitAtEveryOffset) {
    const std::vector<uint8_t> message = Pattern(200);
    for (Sha256Path path : Paths()) {
        SCOPED_TRACE(korval::Sha256PathName(path));
        const std::string whole = Digest(path, message.data(), message.size());
        for (size_t split = 0; split <= message.size(); ++split) {
            Sha256Context context;
            korval::Sha256InitWithPath(&context, path);
            korval::Sha256Append(&context, message.data(), split);
            korval::Sha256Append(&context, message.data() + split, 0);
            if (split < message.size()) {
                korval::Sha256Append(&context, message.data() + split, 1);
                korval::Sha256Append(&context, message.data() + split + 1,
                                     message.size() - split - 1);
            }
            uint8_t digest[korval::Sha256DigestSize];
            korval::Sha256Finish(&context, digest);
            EXPECT_EQ(whole, Hex(digest, sizeof digest)) << "split at " << split;
        }
    }
}

// Blocks at every alignment and runs of many blocks in one call, the two paths against each other
// on the same bytes.
TEST(Sha256Engine, PathsAgreeOnLongUnalignedRuns) {
    if (!korval::Sha256ExtensionsAvailable())
        GTEST_SKIP() << "the SHA extensions are not available on this processor";
    const std::vector<uint8_t> message = Pattern(64 * 1024 + 16);
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t size : {size_t{64}, size_t{4096}, size_t{65535}}) {
            EXPECT_EQ(Digest(Sha256Path::Portable, message.data() + offset, size),
                      Digest(Sha256Path::Extensions, message.data() + offset, size))
                << "offset " << offset << ", " << size << " bytes";
        }
    }
}

} // namespace
