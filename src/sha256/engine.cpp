// SHA-256 of FIPS 180-4: the streaming record, the processor check and the portable compression.
// The x86 SHA extensions' compression lives in extensions.cpp.
#include "sha256/sha256.h"

#include <string.h>

namespace korval {

// The 16-byte alignment is a requirement: RoundKeys in extensions.cpp reads four constants at a
// time with _mm_load_si128, which faults on an address that is not a multiple of 16.
alignas(16) const uint32_t Sha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// The state's eight words before the first block, in the order a to h that both compression
// functions expect.
const uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// What the processor said: 0 not asked yet, 1 portable only, 2 extensions. Threads that ask at
// the same time all reach the same answer, so a plain atomic store is enough.
int32_t detectedPath = 0;

#define KORVAL_INLINE inline __attribute__((always_inline))

// s must lie between 1 and 31: with 0 the other shift would be by 32, which is undefined for a
// 32-bit value. The rounds and the schedule pass constants from 2 to 25.
KORVAL_INLINE uint32_t Rotr(uint32_t x, int s) {
    return (x >> s) | (x << (32 - s));
}

// Most significant byte first, whatever the machine's byte order or the block's alignment.
KORVAL_INLINE uint32_t LoadBe32(const uint8_t *p) {
    // Each byte is widened before its shift. Left as an int, a first byte of 0x80 or more shifted
    // by 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

KORVAL_INLINE void StoreBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Goes by the record's path alone and does not ask the processor again, so Sha256InitWithPath must
// have settled the path first.
void Compress(Sha256Context *context, const uint8_t *data, size_t blocks) {
    if (context->path == Sha256Path::Extensions)
        Sha256BlocksExtensions(context->state, data, blocks);
    else
        Sha256BlocksPortable(context->state, data, blocks);
}

} // namespace

// Declared outside the unnamed namespaces: inside one, the name would be a separate internal
// function and would not link to the definition in extensions.cpp.
bool DetectSha256Extensions(); // extensions.cpp

bool Sha256ExtensionsAvailable() {
    int32_t path = __atomic_load_n(&detectedPath, __ATOMIC_ACQUIRE);
    if (path == 0) {
        // A "no" is stored as 1, not 0, so that a processor without the extensions is not asked
        // again on later calls.
        path = DetectSha256Extensions() ? 2 : 1;
        __atomic_store_n(&detectedPath, path, __ATOMIC_RELEASE);
    }
    return path == 2;
}

Sha256Path Sha256DefaultPath() {
    return Sha256ExtensionsAvailable() ? Sha256Path::Extensions : Sha256Path::Portable;
}

const char *Sha256PathName(Sha256Path path) {
    return path == Sha256Path::Extensions ? "SHA extensions" : "portable";
}

void Sha256Init(Sha256Context *context) {
    Sha256InitWithPath(context, Sha256DefaultPath());
}

void Sha256InitWithPath(Sha256Context *context, Sha256Path path) {
    memcpy(context->state, kInitialState, sizeof kInitialState);
    context->length = 0;
    // The only place where a requested path is held against the processor. Without it a forced
    // Extensions would reach the SHA instructions on a processor that lacks them and end in an
    // illegal instruction.
    context->path = path == Sha256Path::Extensions && Sha256ExtensionsAvailable()
                        ? Sha256Path::Extensions
                        : Sha256Path::Portable;
}

// Between calls the bytes not yet compressed are the first length % 64 of pending. With 60 bytes
// pending, an append of 74 puts 4 into pending and compresses it, compresses one block of 64 from
// the caller's buffer and keeps the last 6.
void Sha256Append(Sha256Context *context, const void *data, size_t length) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Taken before length grows, because the old total says where the pending bytes end.
    const size_t fill = static_cast<size_t>(context->length % Sha256BlockSize);
    context->length += length;
    if (fill > 0) {
        const size_t n = length < Sha256BlockSize - fill ? length : Sha256BlockSize - fill;
        memcpy(context->pending + fill, bytes, n);
        if (fill + n < Sha256BlockSize)
            return;
        Compress(context, context->pending, 1);
        bytes += n;
        length -= n;
    }
    // Whole blocks straight from the caller's buffer, all in one call, so the extensions keep
    // the state in registers from one block to the next.
    const size_t blocks = length / Sha256BlockSize;
    if (blocks > 0)
        Compress(context, bytes, blocks);
    // Writing from the start of pending loses nothing: bytes held from earlier calls were
    // compressed above, or there were none.
    const size_t tail = length % Sha256BlockSize;
    if (tail > 0)
        memcpy(context->pending, bytes + blocks * Sha256BlockSize, tail);
}

void Sha256Finish(Sha256Context *context, uint8_t (&digest)[Sha256DigestSize]) {
    // Taken from length, which the padding below does not change, so only the message's own bits
    // are counted.
    const uint64_t bits = context->length * 8;
    size_t fill = static_cast<size_t>(context->length % Sha256BlockSize);
    context->pending[fill++] = 0x80;
    // The last 8 bytes of the final block belong to the bit count. 55 pending bytes become 56 with
    // the 0x80 and still leave room; 56 become 57, so that block is filled with zeros and
    // compressed, and the count goes into one more.
    if (fill > Sha256BlockSize - 8) {
        memset(context->pending + fill, 0, Sha256BlockSize - fill);
        Compress(context, context->pending, 1);
        fill = 0;
    }
    memset(context->pending + fill, 0, Sha256BlockSize - 8 - fill);
    // The count is stored high word first. For a message of 3 bytes it is 24, so byte 63 becomes
    // 0x18 and bytes 56 to 62 are zero.
    StoreBe32(context->pending + 56, static_cast<uint32_t>(bits >> 32));
    StoreBe32(context->pending + 60, static_cast<uint32_t>(bits));
    Compress(context, context->pending, 1);
    for (int i = 0; i < 8; ++i)
        StoreBe32(digest + 4 * i, context->state[i]);
}

// The rounds written out eight at a time with the working words renamed instead of moved, and the
// message schedule kept in a ring of 16 words.
#define KORVAL_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                             \
    do {                                                                                           \
        const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + (g ^ (e & (f ^ g))) +   \
                            Sha256RoundConstants[i] + w[(i)&15];                                   \
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) | (c & (a | b)));  \
        d += t1;                                                                                   \
        h = t1 + t2;                                                                               \
    } while (0)

// The slot for word i still holds word i - 16, so adding the other three terms in place completes
// the new word. For i = 16 that is w[0] += the mix of w[1], w[9] and the mix of w[14]. Words must
// be made in rising order, since word 18 already needs the new word 16.
#define KORVAL_SHA256_EXPAND(i)                                                                    \
    do {                                                                                           \
        const uint32_t w15 = w[((i)-15) & 15], w2 = w[((i)-2) & 15];                               \
        w[(i)&15] += (Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3)) + w[((i)-7) & 15] +               \
                     (Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10));                                   \
    } while (0)

// Each line shifts the names by one place, so after eight rounds every name is back in its own
// role and the next use can start with the same order. Uses a to h and w from the surrounding
// function.
#define KORVAL_SHA256_EIGHT(i)                                                                     \
    do {                                                                                           \
        KORVAL_SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0);                                      \
        KORVAL_SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1);                                      \
        KORVAL_SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2);                                      \
        KORVAL_SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3);                                      \
        KORVAL_SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4);                                      \
        KORVAL_SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5);                                      \
        KORVAL_SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6);                                      \
        KORVAL_SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7);                                      \
    } while (0)

void Sha256BlocksPortable(uint32_t (&state)[8], const uint8_t *data, size_t blocks) {
    for (; blocks > 0; --blocks, data += Sha256BlockSize) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe32(data + 4 * i);
        // Worked on as copies, because the state from before the block is needed again after the
        // last round.
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        KORVAL_SHA256_EIGHT(0);
        KORVAL_SHA256_EIGHT(8);
        // Three passes, at 16, 32 and 48. Each renews the whole ring before its 16 rounds use it,
        // which with the first 16 makes 64.
        for (int i = 16; i < 64; i += 16) {
            for (int j = 0; j < 16; ++j)
                KORVAL_SHA256_EXPAND(i + j);
            KORVAL_SHA256_EIGHT(i);
            KORVAL_SHA256_EIGHT(i + 8);
        }
        // The old state is added, not replaced: the rounds alone could be run backwards, and this
        // sum is what prevents that.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace korval
