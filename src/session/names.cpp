// The names of the working files. None is longer than NETRECV.TXT, so that every folder that
// holds the default session's spool file holds every other session's as well.
#include "session/session.h"

#include "platform/platform.h"

#include <string.h>

namespace korval {

namespace {

constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr size_t IdLength = 6;

// FNV-1a over eight bytes, lowest first; a narrower value is widened, so its zero bytes are mixed
// in too. The product wraps at 32 bits.
uint32_t Mix(uint32_t h, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        h = (h ^ static_cast<uint32_t>(value & 0xff)) * 16777619u;
        value >>= 8;
    }
    return h;
}

// Writes six base-32 digits, the lowest five bits first, so id 33 gives 110000. They use 30 bits:
// ids that differ only in the top two give the same name. The extension must be three letters, as
// its NUL is the fourth byte copied.
void FormName(char first, uint32_t id, const char *extension, char (&out)[16]) {
    out[0] = first;
    for (size_t i = 0; i < IdLength; ++i)
        out[1 + i] = digits[(id >> (5 * i)) & 31];
    out[1 + IdLength] = '.';
    memcpy(out + 2 + IdLength, extension, 4);
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only name is folded, so upper must hold no lower-case letters. The last comparison is true only
// when both strings end together, so a mere prefix fails.
bool NameIs(const char *name, const char *upper) {
    size_t i = 0;
    for (; name[i] != '\0' && upper[i] != '\0'; ++i) {
        if (Upper(name[i]) != upper[i])
            return false;
    }
    return name[i] == upper[i];
}

bool PatternIs(const char *name, char first, const char *extension) {
    // The length is settled first, so the fixed positions below stay inside the string.
    if (Upper(name[0]) != first || strlen(name) != 2 + IdLength + 3)
        return false;
    for (size_t i = 1; i <= IdLength; ++i) {
        const char c = Upper(name[i]);
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'V')))
            return false;
    }
    return name[1 + IdLength] == '.' && NameIs(name + 2 + IdLength, extension);
}

} // namespace

static_assert(2 + IdLength + 3 <= sizeof "NETRECV.TXT" - 1, "no working name is longer");

void DefaultWorkingNames(WorkingNames &names) {
    memcpy(names.spool, "NETRECV.TXT", sizeof "NETRECV.TXT");
    memcpy(names.body, "NETRECV.TMP", sizeof "NETRECV.TMP");
    memcpy(names.sidecar, "NETMD5.TMP", sizeof "NETMD5.TMP");
    memcpy(names.sha256Sidecar, "NETSHA.TMP", sizeof "NETSHA.TMP");
}

// The process id sets processes apart, and the session's address sets apart sessions living in one
// process. The four names share a stem, being made from one id.
void SessionWorkingNames(const Session &session, uint32_t attempt, WorkingNames &names) {
    uint32_t id = Mix(2166136261u, platform::ProcessId());
    id = Mix(id, reinterpret_cast<uintptr_t>(&session));
    id = Mix(id, attempt);
    FormName('K', id, "TXT", names.spool);
    FormName('K', id, "TMP", names.body);
    FormName('K', id, "SIG", names.sidecar);
    FormName('K', id, "SHA", names.sha256Sidecar);
}

void ResumeNames(const uint8_t (&identity)[32], uint32_t attempt, char (&partial)[16],
                 char (&record)[16]) {
    uint32_t id = 2166136261u;
    for (uint8_t byte : identity)
        id = (id ^ byte) * 16777619u;
    id = Mix(id, attempt);
    FormName('R', id, "PRT", partial);
    FormName('R', id, "REC", record);
}

void BodyLockName(const char *bodyName, char (&out)[16]) {
    // A leading dot starts no extension: .TXT is hashed whole, while a.b.txt gives the stem a.b.
    const char *dot = strrchr(bodyName, '.');
    const size_t stem =
        dot != nullptr && dot != bodyName ? static_cast<size_t>(dot - bodyName) : strlen(bodyName);
    uint32_t id = 2166136261u;
    for (size_t i = 0; i < stem; ++i)
        id = (id ^ static_cast<unsigned char>(Upper(bodyName[i]))) * 16777619u;
    FormName('L', id, "LCK", out);
}

// Judges the form alone, so K00000V.TMP matches whoever made it. A new first letter or extension
// given to FormName needs its pattern here.
bool IsWorkingName(const char *name) {
    return NameIs(name, "NETRECV.TXT") || NameIs(name, "NETRECV.TMP") ||
           NameIs(name, "NETMD5.TMP") || NameIs(name, "NETSHA.TMP") ||
           PatternIs(name, 'K', "TXT") || PatternIs(name, 'K', "TMP") ||
           PatternIs(name, 'K', "SIG") || PatternIs(name, 'K', "SHA") ||
           PatternIs(name, 'L', "LCK") || PatternIs(name, 'R', "PRT") ||
           PatternIs(name, 'R', "REC");
}

} // namespace korval
