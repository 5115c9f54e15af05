// The MD5 engine against RFC 1321's own test suite, against OpenSSL on random
// input (native builds only), and on the record-level rules: the bit count
// and its carry, ignored appends, padding and a second finish.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "frame/report.h"
#include "korval.h"

#if defined(KORVAL_TEST_WITH_OPENSSL)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#endif

namespace {

std::string Hex(const uint8_t *digest) {
    char text[33];
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

std::string Finish(md5_context *ctx) {
    uint8_t digest[16];
    md5_finish(ctx, digest);
    return Hex(digest);
}

std::string Md5(const void *data, size_t size) {
    md5_context ctx;
    md5_init(&ctx);
    md5_append(&ctx, data, static_cast<int32_t>(size));
    return Finish(&ctx);
}

// Appends `data` in pieces of `piece` bytes, with an empty append between
// pieces.
std::string Md5InPieces(const uint8_t *data, size_t size, size_t piece) {
    md5_context ctx;
    md5_init(&ctx);
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        md5_append(&ctx, data + at, static_cast<int32_t>(n));
        md5_append(&ctx, data + at, 0);
    }
    return Finish(&ctx);
}

struct Vector {
    const char *message;
    const char *digest;
};

// RFC 1321, appendix A.5.
const Vector kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456"
     "7890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Engine, RfcSuiteInOnePiece) {
    for (const Vector &v : kRfcSuite)
        EXPECT_EQ(Md5(v.message, strlen(v.message)), v.digest) << '"' << v.message << '"';
}

TEST(Md5Engine, RfcSuiteInPiecesAtOddAddresses) {
    // Pieces shorter than, equal to and longer than a block, so that runs
    // complete a waiting block, cross block boundaries and leave tails.
    const size_t kPieces[] = {1, 3, 7, 13, 63, 64, 65};
    alignas(16) uint8_t buffer[128];
    for (const Vector &v : kRfcSuite) {
        const size_t size = strlen(v.message);
        for (size_t offset : {1, 3, 7}) {
            memcpy(buffer + offset, v.message, size);
            for (size_t piece : kPieces)
                EXPECT_EQ(Md5InPieces(buffer + offset, size, piece), v.digest)
                    << '"' << v.message << "\" at offset " << offset << " in pieces of " << piece;
        }
    }
}

#if defined(KORVAL_TEST_WITH_OPENSSL)
TEST(Md5Engine, MatchesOpenSslOnRandomSplits) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(8192 + 16);
    for (uint8_t &b : data)
        b = static_cast<uint8_t>(rng());

    for (int round = 0; round < 3000; ++round) {
        const size_t size = rng() % 8193;
        const uint8_t *message = data.data() + rng() % 16;

        uint8_t theirs[16];
        MD5(message, size, theirs);

        md5_context ctx;
        md5_init(&ctx);
        for (size_t at = 0; at < size;) {
            const size_t n = rng() % 4 == 0 ? 0 : rng() % (size - at + 1);
            md5_append(&ctx, message + at, static_cast<int32_t>(n));
            at += n;
        }
        ASSERT_EQ(Finish(&ctx), Hex(theirs)) << "size " << size;
    }
}
#endif

// 2^29 bytes are 2^32 bits: the low word wraps to 0 and carries into the
// high word, reached in one append and in many.
TEST(Md5Engine, BitCountCarriesIntoHighWordAt2To29Bytes) {
    const size_t kTotal = size_t{1} << 29;
    const char *kZerosDigest = "aa559b4e3523a6c931f08f4df52d58f2"; // 2^29 zero bytes
    // calloc leaves the pages unwritten, so the zeros cost no memory.
    uint8_t *zeros = static_cast<uint8_t *>(calloc(kTotal, 1));
    ASSERT_NE(zeros, nullptr);

    md5_context one;
    md5_init(&one);
    md5_append(&one, zeros, static_cast<int32_t>(kTotal));
    EXPECT_EQ(one.bit_count[0], 0u);
    EXPECT_EQ(one.bit_count[1], 1u);
    EXPECT_EQ(Finish(&one), kZerosDigest);

    // Odd-sized pieces: the low word wraps inside the last append and the
    // carry comes from the comparison, not from the length's top bits.
    md5_context many;
    md5_init(&many);
    const size_t kPiece = 1000003;
    for (size_t at = 0; at < kTotal; at += kPiece) {
        const size_t n = kTotal - at < kPiece ? kTotal - at : kPiece;
        md5_append(&many, zeros + at, static_cast<int32_t>(n));
    }
    EXPECT_EQ(many.bit_count[0], 0u);
    EXPECT_EQ(many.bit_count[1], 1u);
    EXPECT_EQ(Finish(&many), kZerosDigest);
    free(zeros);
}

TEST(Md5Engine, EmptyOrNegativeAppendLeavesRecordUnchanged) {
    // A fresh record, one with a partial block waiting, and one whose count
    // has just carried into the high word.
    md5_context records[3];
    memset(records, 0xa5, sizeof records);
    md5_init(&records[0]);
    md5_init(&records[1]);
    md5_append(&records[1], "0123456789", 10);
    md5_init(&records[2]);
    records[2].bit_count[0] = 0;
    records[2].bit_count[1] = 1;

    for (md5_context &record : records) {
        for (int32_t length : {0, -1, -64, INT32_MIN}) {
            md5_context before;
            memcpy(&before, &record, sizeof before);
            // A null pointer shows that the data is not read either.
            md5_append(&record, nullptr, length);
            EXPECT_EQ(memcmp(&before, &record, sizeof before), 0) << "length " << length;
        }
    }
}

// The message M, its padding and the 8 length bytes, built here independently
// of the engine.
std::string PaddedMessage(const std::string &message) {
    std::string padded = message + '\x80';
    while (padded.size() % 64 != 56)
        padded += '\0';
    const uint64_t bits = uint64_t{message.size()} * 8;
    for (int i = 0; i < 8; ++i)
        padded += static_cast<char>(bits >> (8 * i));
    return padded;
}

TEST(Md5Engine, PaddingFillsTheFinalBlocks) {
    const struct {
        size_t size;
        size_t padding;
        const char *digest; // of `size` times 'a'
    } kCases[] = {
        {55, 1, "ef1772b6dff9a122358552954ad0df65"},
        {56, 64, "3b0c8ac703f828b04c6c197006d17218"},
        {64, 56, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto &c : kCases) {
        const std::string message(c.size, 'a');
        md5_context ctx;
        md5_init(&ctx);
        md5_append(&ctx, message.data(), static_cast<int32_t>(message.size()));
        EXPECT_EQ(Finish(&ctx), c.digest) << "size " << c.size;
        // The record counts the padding and the length bytes as message.
        EXPECT_EQ(ctx.bit_count[0], (c.size + c.padding + 8) * 8) << "size " << c.size;
        EXPECT_EQ(ctx.bit_count[1], 0u);
    }
}

TEST(Md5Engine, SecondFinishDigestsThePaddedMessage) {
    for (size_t size : {0, 3, 55, 56, 63, 64, 65, 119, 120, 200}) {
        std::string message;
        for (size_t i = 0; i < size; ++i)
            message += static_cast<char>('a' + i % 26);
        md5_context ctx;
        md5_init(&ctx);
        md5_append(&ctx, message.data(), static_cast<int32_t>(message.size()));
        const std::string first = Finish(&ctx);
        const std::string second = Finish(&ctx);
        const std::string padded = PaddedMessage(message);
        EXPECT_EQ(first, Md5(message.data(), message.size())) << "size " << size;
        EXPECT_EQ(second, Md5(padded.data(), padded.size())) << "size " << size;
        EXPECT_NE(second, first) << "size " << size;
    }
}

} // namespace
