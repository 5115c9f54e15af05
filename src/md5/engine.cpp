// MD5 message digest (RFC 1321), kept entirely in the caller's record.
//
// The compression function is one long chain of dependent steps, so its speed
// is the latency of one step. Each step below is arranged so that the newest
// word b enters as late as possible: the constant, the message word and the
// older words are summed first, off the chain, and only the last one or two
// operations wait for b: 5 dependent operations per step in rounds 1 and 4, 4
// in rounds 2 and 3, 288 per block. The code runs at that bound on current
// x86, so it keeps to the baseline instruction set: ANDN (BMI1) would only
// save instructions off the chain, and measured no faster.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "korval.h"
#include "md5/md5.h"

// The record crosses the library boundary; hosts lay it out themselves.
static_assert(sizeof(md5_context) == 88, "md5_context must be 88 bytes");
static_assert(offsetof(md5_context, bit_count) == 0, "bit_count comes first");
static_assert(offsetof(md5_context, chain) == 8, "chain follows bit_count");
static_assert(offsetof(md5_context, pending) == 24, "pending follows chain");

namespace korval {
namespace {

// 0x80 and zeros; a message is closed with 1 to 64 bytes of it.
const uint8_t kPadding[64] = {0x80};

#define KORVAL_INLINE inline __attribute__((always_inline))

// Makes the compiler form a value as written. Without it clang adds the
// constant last, one more add after b on every step, and folds the two halves
// of G back into the form that needs b early.
#if defined(__GNUC__)
#define KORVAL_AS_WRITTEN(v) __asm__("" : "+r"(v))
#else
#define KORVAL_AS_WRITTEN(v) (void)(v)
#endif

KORVAL_INLINE uint32_t Rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// Least significant byte first, whatever the machine's byte order or the
// block's alignment; compilers turn this into one load on x86.
KORVAL_INLINE uint32_t LoadLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// F(b,c,d) = (b & c) | (~b & d), as d ^ (b & (c ^ d)): c ^ d is ready early.
template <int S>
KORVAL_INLINE uint32_t StepF(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
                             uint32_t k) {
    a += x + k;
    KORVAL_AS_WRITTEN(a);
    a += d ^ (b & (c ^ d));
    return b + Rotl(a, S);
}

// G(b,c,d) = (b & d) | (c & ~d). The two halves never share a bit, so they
// are added separately and c & ~d joins the sum before b is known.
template <int S>
KORVAL_INLINE uint32_t StepG(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
                             uint32_t k) {
    a += x + k;
    KORVAL_AS_WRITTEN(a);
    a += c & ~d;
    KORVAL_AS_WRITTEN(a);
    a += b & d;
    return b + Rotl(a, S);
}

// H(b,c,d) = b ^ c ^ d, with c ^ d formed first.
template <int S>
KORVAL_INLINE uint32_t StepH(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
                             uint32_t k) {
    a += x + k;
    KORVAL_AS_WRITTEN(a);
    a += b ^ (c ^ d);
    return b + Rotl(a, S);
}

// I(b,c,d) = c ^ (b | ~d), with ~d formed first.
template <int S>
KORVAL_INLINE uint32_t StepI(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
                             uint32_t k) {
    a += x + k;
    KORVAL_AS_WRITTEN(a);
    a += c ^ (b | ~d);
    return b + Rotl(a, S);
}

KORVAL_INLINE void Compress(uint32_t chain[4], const uint8_t *block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLe32(block + 4 * i);

    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];

    a = StepF<7>(a, b, c, d, x[0], 0xd76aa478);
    d = StepF<12>(d, a, b, c, x[1], 0xe8c7b756);
    c = StepF<17>(c, d, a, b, x[2], 0x242070db);
    b = StepF<22>(b, c, d, a, x[3], 0xc1bdceee);
    a = StepF<7>(a, b, c, d, x[4], 0xf57c0faf);
    d = StepF<12>(d, a, b, c, x[5], 0x4787c62a);
    c = StepF<17>(c, d, a, b, x[6], 0xa8304613);
    b = StepF<22>(b, c, d, a, x[7], 0xfd469501);
    a = StepF<7>(a, b, c, d, x[8], 0x698098d8);
    d = StepF<12>(d, a, b, c, x[9], 0x8b44f7af);
    c = StepF<17>(c, d, a, b, x[10], 0xffff5bb1);
    b = StepF<22>(b, c, d, a, x[11], 0x895cd7be);
    a = StepF<7>(a, b, c, d, x[12], 0x6b901122);
    d = StepF<12>(d, a, b, c, x[13], 0xfd987193);
    c = StepF<17>(c, d, a, b, x[14], 0xa679438e);
    b = StepF<22>(b, c, d, a, x[15], 0x49b40821);

    a = StepG<5>(a, b, c, d, x[1], 0xf61e2562);
    d = StepG<9>(d, a, b, c, x[6], 0xc040b340);
    c = StepG<14>(c, d, a, b, x[11], 0x265e5a51);
    b = StepG<20>(b, c, d, a, x[0], 0xe9b6c7aa);
    a = StepG<5>(a, b, c, d, x[5], 0xd62f105d);
    d = StepG<9>(d, a, b, c, x[10], 0x02441453);
    c = StepG<14>(c, d, a, b, x[15], 0xd8a1e681);
    b = StepG<20>(b, c, d, a, x[4], 0xe7d3fbc8);
    a = StepG<5>(a, b, c, d, x[9], 0x21e1cde6);
    d = StepG<9>(d, a, b, c, x[14], 0xc33707d6);
    c = StepG<14>(c, d, a, b, x[3], 0xf4d50d87);
    b = StepG<20>(b, c, d, a, x[8], 0x455a14ed);
    a = StepG<5>(a, b, c, d, x[13], 0xa9e3e905);
    d = StepG<9>(d, a, b, c, x[2], 0xfcefa3f8);
    c = StepG<14>(c, d, a, b, x[7], 0x676f02d9);
    b = StepG<20>(b, c, d, a, x[12], 0x8d2a4c8a);

    a = StepH<4>(a, b, c, d, x[5], 0xfffa3942);
    d = StepH<11>(d, a, b, c, x[8], 0x8771f681);
    c = StepH<16>(c, d, a, b, x[11], 0x6d9d6122);
    b = StepH<23>(b, c, d, a, x[14], 0xfde5380c);
    a = StepH<4>(a, b, c, d, x[1], 0xa4beea44);
    d = StepH<11>(d, a, b, c, x[4], 0x4bdecfa9);
    c = StepH<16>(c, d, a, b, x[7], 0xf6bb4b60);
    b = StepH<23>(b, c, d, a, x[10], 0xbebfbc70);
    a = StepH<4>(a, b, c, d, x[13], 0x289b7ec6);
    d = StepH<11>(d, a, b, c, x[0], 0xeaa127fa);
    c = StepH<16>(c, d, a, b, x[3], 0xd4ef3085);
    b = StepH<23>(b, c, d, a, x[6], 0x04881d05);
    a = StepH<4>(a, b, c, d, x[9], 0xd9d4d039);
    d = StepH<11>(d, a, b, c, x[12], 0xe6db99e5);
    c = StepH<16>(c, d, a, b, x[15], 0x1fa27cf8);
    b = StepH<23>(b, c, d, a, x[2], 0xc4ac5665);

    a = StepI<6>(a, b, c, d, x[0], 0xf4292244);
    d = StepI<10>(d, a, b, c, x[7], 0x432aff97);
    c = StepI<15>(c, d, a, b, x[14], 0xab9423a7);
    b = StepI<21>(b, c, d, a, x[5], 0xfc93a039);
    a = StepI<6>(a, b, c, d, x[12], 0x655b59c3);
    d = StepI<10>(d, a, b, c, x[3], 0x8f0ccc92);
    c = StepI<15>(c, d, a, b, x[10], 0xffeff47d);
    b = StepI<21>(b, c, d, a, x[1], 0x85845dd1);
    a = StepI<6>(a, b, c, d, x[8], 0x6fa87e4f);
    d = StepI<10>(d, a, b, c, x[15], 0xfe2ce6e0);
    c = StepI<15>(c, d, a, b, x[6], 0xa3014314);
    b = StepI<21>(b, c, d, a, x[13], 0x4e0811a1);
    a = StepI<6>(a, b, c, d, x[4], 0xf7537e82);
    d = StepI<10>(d, a, b, c, x[11], 0xbd3af235);
    c = StepI<15>(c, d, a, b, x[2], 0x2ad7d2bb);
    b = StepI<21>(b, c, d, a, x[9], 0xeb86d391);

    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
}

// Runs whole blocks with the chaining words held in locals, so that they
// stay in registers from one block to the next instead of passing through
// the record (a store and a reload on the critical chain for every block).
void ConsumeBlocks(md5_context *context, const uint8_t *data, uint32_t blocks) {
    uint32_t chain[4] = {context->chain[0], context->chain[1], context->chain[2],
                         context->chain[3]};
    for (; blocks > 0; --blocks, data += 64)
        Compress(chain, data);
    for (int i = 0; i < 4; ++i)
        context->chain[i] = chain[i];
}

// md5_append, also used by md5_finish without going through the exported symbol.
void Append(md5_context *context, const uint8_t *data, int32_t length) {
    const uint32_t fill = (context->bit_count[0] >> 3) & 63;
    if (length <= 0)
        return;

    const uint32_t count = static_cast<uint32_t>(length);
    const uint32_t bits = count << 3;
    context->bit_count[0] += bits;
    context->bit_count[1] += count >> 29;
    if (context->bit_count[0] < bits)
        context->bit_count[1] += 1;

    const uint8_t *p = data;
    uint32_t left = count;
    if (fill > 0) {
        const uint32_t n = left < 64 - fill ? left : 64 - fill;
        memcpy(context->pending + fill, p, n);
        if (fill + n < 64)
            return;
        md5_consume_block(context, context->pending);
        p += n;
        left -= n;
    }
    ConsumeBlocks(context, p, left / 64);
    p += left & ~63u;
    left &= 63;
    if (left > 0)
        memcpy(context->pending, p, left);
}

} // namespace

void md5_consume_block(md5_context *context, const uint8_t *block) {
    Compress(context->chain, block);
}

} // namespace korval

extern "C" {

// A null record (or null data of a nonzero length, or a null digest) is refused by doing nothing:
// there is nothing to hash into or out of.
KORVAL_API void KORVAL_CALL md5_init(md5_context *context) {
    if (context == nullptr)
        return;
    context->bit_count[0] = 0;
    context->bit_count[1] = 0;
    context->chain[0] = 0x67452301;
    context->chain[1] = 0xefcdab89;
    context->chain[2] = 0x98badcfe;
    context->chain[3] = 0x10325476;
}

KORVAL_API void KORVAL_CALL md5_append(md5_context *context, const void *data, int32_t length) {
    if (context == nullptr || (data == nullptr && length > 0))
        return;
    korval::Append(context, static_cast<const uint8_t *>(data), length);
}

KORVAL_API void KORVAL_CALL md5_finish(md5_context *context, uint8_t digest[16]) {
    if (context == nullptr || digest == nullptr)
        return;
    uint8_t length_bytes[8];
    for (int i = 0; i < 4; ++i) {
        length_bytes[i] = static_cast<uint8_t>(context->bit_count[0] >> (8 * i));
        length_bytes[4 + i] = static_cast<uint8_t>(context->bit_count[1] >> (8 * i));
    }
    const uint32_t pad = ((55 - (context->bit_count[0] >> 3)) & 63) + 1;
    korval::Append(context, korval::kPadding, static_cast<int32_t>(pad));
    korval::Append(context, length_bytes, 8);
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(context->chain[i / 4] >> (8 * (i % 4)));
}

} // extern "C"
