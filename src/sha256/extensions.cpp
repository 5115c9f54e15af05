// The SHA-256 compression on the x86 SHA extensions (SHA-NI), and the processor check that
// decides whether it may run. Only these functions are compiled for the extensions, through the
// target attribute, so the rest of the library keeps to the baseline instruction set and runs on
// any x86 processor.
#include "sha256/sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KORVAL_SHA256_X86 1
#endif

namespace korval {

#if defined(KORVAL_SHA256_X86)

bool DetectSha256Extensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
}

namespace {

// On 32-bit Windows a thread may enter with its stack aligned to 4 bytes only (threads the
// system starts, callers built by other compilers); the vectors spilled here need 16.
#if defined(__i386__)
#define KORVAL_REALIGN __attribute__((force_align_arg_pointer))
#else
#define KORVAL_REALIGN
#endif

#define KORVAL_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

KORVAL_SHA_TARGET inline __attribute__((always_inline)) __m128i RoundKeys(int group) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(Sha256RoundConstants + 4 * group));
}

} // namespace

// Four rounds per group: two sha256rnds2 with the message words plus round constants, the
// schedule for four groups on worked out alongside (msg1 three groups ahead, msg2 one ahead).
#define KORVAL_SHA_ROUNDS(m, g)                                                                    \
    do {                                                                                           \
        msg = _mm_add_epi32(m, RoundKeys(g));                                                      \
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                       \
        msg = _mm_shuffle_epi32(msg, 0x0e);                                                        \
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                       \
    } while (0)

// Rounds of group g on message m, with m's successor next completed from m and the one before it
// (previous), and the word group three on begun in previous.
#define KORVAL_SHA_ROUNDS_SCHEDULE(m, next, previous, g, begin)                                    \
    do {                                                                                           \
        msg = _mm_add_epi32(m, RoundKeys(g));                                                      \
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                       \
        next = _mm_add_epi32(next, _mm_alignr_epi8(m, previous, 4));                               \
        next = _mm_sha256msg2_epu32(next, m);                                                      \
        msg = _mm_shuffle_epi32(msg, 0x0e);                                                        \
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                       \
        if (begin)                                                                                 \
            previous = _mm_sha256msg1_epu32(previous, m);                                          \
    } while (0)

KORVAL_SHA_TARGET KORVAL_REALIGN void Sha256BlocksExtensions(uint32_t (&state)[8],
                                                             const uint8_t *data, size_t blocks) {
    // Message words are big-endian: one byte shuffle per 16 bytes.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions keep the state as ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i state0 = _mm_alignr_epi8(cdab, efgh, 8);    // ABEF
    __m128i state1 = _mm_blend_epi16(efgh, cdab, 0xf0); // CDGH

    for (; blocks > 0; --blocks, data += Sha256BlockSize) {
        const __m128i abefBefore = state0, cdghBefore = state1;
        __m128i msg;
        const __m128i *words = reinterpret_cast<const __m128i *>(data);
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(words + 0), byteSwap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(words + 1), byteSwap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(words + 2), byteSwap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(words + 3), byteSwap);

        KORVAL_SHA_ROUNDS(m0, 0);
        KORVAL_SHA_ROUNDS(m1, 1);
        m0 = _mm_sha256msg1_epu32(m0, m1);
        KORVAL_SHA_ROUNDS(m2, 2);
        m1 = _mm_sha256msg1_epu32(m1, m2);
        KORVAL_SHA_ROUNDS_SCHEDULE(m3, m0, m2, 3, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m0, m1, m3, 4, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m1, m2, m0, 5, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m2, m3, m1, 6, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m3, m0, m2, 7, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m0, m1, m3, 8, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m1, m2, m0, 9, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m2, m3, m1, 10, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m3, m0, m2, 11, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m0, m1, m3, 12, true);
        KORVAL_SHA_ROUNDS_SCHEDULE(m1, m2, m0, 13, false);
        KORVAL_SHA_ROUNDS_SCHEDULE(m2, m3, m1, 14, false);
        KORVAL_SHA_ROUNDS(m3, 15);

        state0 = _mm_add_epi32(state0, abefBefore);
        state1 = _mm_add_epi32(state1, cdghBefore);
    }

    const __m128i feba = _mm_shuffle_epi32(state0, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(state1, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#else

bool DetectSha256Extensions() {
    return false;
}

void Sha256BlocksExtensions(uint32_t (&state)[8], const uint8_t *data, size_t blocks) {
    Sha256BlocksPortable(state, data, blocks);
}

#endif

} // namespace korval
