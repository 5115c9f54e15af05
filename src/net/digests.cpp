// What a host asks of a download's digests: which sidecar files it writes, and the digest its
// body must have (a published SHA-256, or an MD5). Both are settings of the session.
#include "net/net.h"

#include "frame/text.h"
#include "korval.h"

#include <string.h>

namespace korval {

namespace {

// The kind's name is taken in any case, as the reference writes it and publishers print it.
bool StartsWithNoCase(const char *text, const char *prefix) {
    const size_t length = strlen(prefix);
    return strnlen(text, length) == length && platform::EqualNoCase(text, length, prefix, length);
}

} // namespace

bool ParseExpectedDigest(const char *text, ExpectedDigest *out) {
    ExpectedDigest parsed;
    size_t digits = 0;
    if (StartsWithNoCase(text, "sha256:")) {
        parsed.kind = DigestKind::Sha256;
        text += 7;
        digits = 64;
    } else if (StartsWithNoCase(text, "md5:")) {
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

uint32_t SidecarKinds(const Session &session) {
    return __atomic_load_n(&session.sidecarKinds, __ATOMIC_SEQ_CST);
}

ExpectedDigest TakeExpectedDigest(Session &session) {
    ExpectedDigest taken;
    if (session.expectedDigest[0] != '\0')
        (void)ParseExpectedDigest(session.expectedDigest, &taken);
    session.expectedDigest[0] = '\0';
    return taken;
}

int32_t ChooseSidecarKinds(Session &session, int32_t kinds) {
    if (kinds < SidecarMD5 || kinds > (SidecarMD5 | SidecarSHA256))
        return 0;
    __atomic_store_n(&session.sidecarKinds, static_cast<uint32_t>(kinds), __ATOMIC_SEQ_CST);
    return 1;
}

int32_t ChooseExpectedDigest(Session &session, const char *digest) {
    ExpectedDigest parsed;
    if (digest != nullptr && digest[0] != '\0' && !ParseExpectedDigest(digest, &parsed))
        return 0;
    session.expectedDigest[0] = '\0';
    if (parsed.checked) {
        (void)CopyText(session.expectedDigest,
                       parsed.kind == DigestKind::Sha256 ? "sha256:" : "md5:");
        (void)AppendText(session.expectedDigest, parsed.digits);
    }
    return 1;
}

} // namespace korval
