// The body signer: whatever the body's size and however the blocks take turns between the two
// buffers, the digests are those of the whole body signed in one piece, and a buffer handed back
// is never one the signer still reads.
#include "net/signer.h"

#include "md5/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korval {
namespace {

constexpr size_t Block = 4096;

std::vector<uint8_t> Body(size_t size) {
    std::vector<uint8_t> body(size);
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<uint8_t>((i * 131 + i / 977) & 0xff);
    return body;
}

TEST(BodySignerTest, DigestsAreThoseOfTheWholeBodyForEverySize) {
    for (const size_t size : {size_t{0}, size_t{1}, Block - 1, Block, Block + 1, 2 * Block,
                              7 * Block + 13, size_t{300} * Block + 1}) {
        for (const size_t piece : {Block, Block / 3}) {
            const std::vector<uint8_t> body = Body(size);
            uint8_t own[Block];
            BodySigner signer;
            signer.Begin(true, true, Block);
            // The caller's pattern: fill the buffer it was given, hand it over, write it (here:
            // compare it with the body, which fails if the signer changed it), go on in the
            // buffer given back.
            uint8_t *fill = own;
            for (size_t at = 0; at < size; at += piece) {
                const size_t count = size - at < piece ? size - at : piece;
                std::memcpy(fill, body.data() + at, count);
                uint8_t *const handed = fill;
                fill = signer.Sign(handed, count);
                ASSERT_EQ(std::memcmp(handed, body.data() + at, count), 0) << size;
                if (size > 2 * Block && at >= 2 * Block && piece == Block) {
                    ASSERT_NE(fill, handed)
                        << "the signer's thread takes the blocks from the second on";
                }
            }
            signer.Finish();
            char md5[SignatureTextSize], sha256[Sha256TextSize];
            FinishSignatureText(signer.Md5(), md5);
            FinishSha256Text(signer.Sha256(), sha256);

            md5_context whole;
            md5_init(&whole);
            md5_append(&whole, body.data(), static_cast<int32_t>(body.size()));
            Sha256Context wholeSha;
            Sha256Init(&wholeSha);
            Sha256Append(&wholeSha, body.data(), body.size());
            char expectedMd5[SignatureTextSize], expectedSha256[Sha256TextSize];
            FinishSignatureText(&whole, expectedMd5);
            FinishSha256Text(&wholeSha, expectedSha256);
            EXPECT_STREQ(md5, expectedMd5) << size << " in pieces of " << piece;
            EXPECT_STREQ(sha256, expectedSha256) << size << " in pieces of " << piece;
        }
    }
}

TEST(BodySignerTest, OneDigestAloneAndNoneAtAll) {
    const std::vector<uint8_t> body = Body(5 * Block);
    uint8_t own[Block];
    for (const bool md5 : {false, true}) {
        BodySigner signer;
        signer.Begin(md5, !md5, Block);
        uint8_t *fill = own;
        for (size_t at = 0; at < body.size(); at += Block) {
            std::memcpy(fill, body.data() + at, Block);
            fill = signer.Sign(fill, Block);
        }
        signer.Finish();
        char text[Sha256TextSize];
        if (md5) {
            char md5Text[SignatureTextSize];
            FinishSignatureText(signer.Md5(), md5Text);
            EXPECT_EQ(std::strlen(md5Text), 32u);
        } else {
            FinishSha256Text(signer.Sha256(), text);
            EXPECT_EQ(std::strlen(text), 64u);
        }
    }
    // Nothing asked: every buffer comes straight back and no thread is started.
    BodySigner idle;
    idle.Begin(false, false, Block);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(idle.Sign(own, Block), own);
    idle.Finish();
}

} // namespace
} // namespace korval
