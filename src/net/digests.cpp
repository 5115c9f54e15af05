// What a host asks of a download's digests: which sidecar files it writes, and the digest its
// body must have (a published SHA-256, or an MD5). Both are settings of the legacy exports.
#include "net/net.h"

#include "korval.h"

#include <string.h>

namespace korval {

namespace {

uint32_t sidecarKinds = SidecarMD5;

// The expected digest is a text, so it is read and written under a lock of its own; the exports
// are called one at a time, but a host may set the next download's digest from another thread.
int32_t expectedLock = 0;
ExpectedDigest expectedDigest;

void Lock() {
    while (__atomic_exchange_n(&expectedLock, 1, __ATOMIC_ACQUIRE) != 0) {
    }
}

void Unlock() {
    __atomic_store_n(&expectedLock, 0, __ATOMIC_RELEASE);
}

bool StartsWith(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

bool ParseExpectedDigest(const char *text, ExpectedDigest *out) {
    ExpectedDigest parsed;
    size_t digits = 0;
    if (StartsWith(text, "sha256:")) {
        parsed.kind = DigestKind::Sha256;
        text += 7;
        digits = 64;
    } else if (StartsWith(text, "md5:")) {
        parsed.kind = DigestKind::Md5;
        text += 4;
        digits = 32;
    } else {
        return false;
    }
    if (strlen(text) != digits)
        return false;
    for (size_t i = 0; i < digits; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!IsHexDigit(c))
            return false;
        parsed.digits[i] = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    parsed.digits[digits] = '\0';
    parsed.checked = true;
    *out = parsed;
    return true;
}

uint32_t SidecarKinds() {
    return __atomic_load_n(&sidecarKinds, __ATOMIC_SEQ_CST);
}

ExpectedDigest TakeExpectedDigest() {
    Lock();
    const ExpectedDigest taken = expectedDigest;
    expectedDigest = ExpectedDigest();
    Unlock();
    return taken;
}

} // namespace korval

extern "C" {

KORVAL_API int32_t KORVAL_CALL SetSidecarKinds(int32_t kinds) {
    if (kinds < SidecarMD5 || kinds > (SidecarMD5 | SidecarSHA256))
        return 0;
    __atomic_store_n(&korval::sidecarKinds, static_cast<uint32_t>(kinds), __ATOMIC_SEQ_CST);
    return 1;
}

KORVAL_API int32_t KORVAL_CALL SetExpectedDigest(const char *digest) {
    korval::ExpectedDigest parsed;
    if (digest != nullptr && digest[0] != '\0' && !korval::ParseExpectedDigest(digest, &parsed))
        return 0;
    korval::Lock();
    korval::expectedDigest = parsed;
    korval::Unlock();
    return 1;
}

} // extern "C"
