// SHA-256 (FIPS 180-4), kept entirely in a caller-owned record, with two ways of compressing
// blocks: the x86 SHA extensions where the processor has them, and portable code everywhere.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korval {

constexpr size_t Sha256DigestSize = 32;
constexpr size_t Sha256BlockSize = 64;

// How a record compresses its blocks. Both give the same digests; the choice is speed only.
enum class Sha256Path : uint8_t {
    Portable,   // plain C++, any processor
    Extensions, // SHA-NI with SSSE3 and SSE4.1 (x86 and x64 only)
};

struct Sha256Context {
    uint32_t state[8];
    uint64_t length; // bytes appended so far
    uint8_t pending[Sha256BlockSize];
    Sha256Path path;
};

// Whether this processor has the SHA extensions (and SSSE3 and SSE4.1 beside them). The
// processor is asked once per process; every later call gives the same answer.
bool Sha256ExtensionsAvailable();

// The path records take unless told otherwise: Extensions when available, else Portable.
Sha256Path Sha256DefaultPath();

// "SHA extensions" or "portable", for benchmarks and test logs.
const char *Sha256PathName(Sha256Path path);

// Starts a record on the default path.
void Sha256Init(Sha256Context *context);
// Starts a record on the given path; Extensions falls back to Portable where it is not
// available, so a caller that forces it must check Sha256ExtensionsAvailable to know.
void Sha256InitWithPath(Sha256Context *context, Sha256Path path);
void Sha256Append(Sha256Context *context, const void *data, size_t length);
// Writes the digest. The record is finished; Sha256Init starts it again.
void Sha256Finish(Sha256Context *context, uint8_t (&digest)[Sha256DigestSize]);

// The compression functions over whole blocks at any address.
void Sha256BlocksPortable(uint32_t (&state)[8], const uint8_t *data, size_t blocks);
// Only to be called when Sha256ExtensionsAvailable(); elsewhere it runs the portable code.
void Sha256BlocksExtensions(uint32_t (&state)[8], const uint8_t *data, size_t blocks);

// The round constants of FIPS 180-4, shared by both paths.
extern const uint32_t Sha256RoundConstants[64];

} // namespace korval
