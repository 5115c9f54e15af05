// What the last download's answer began with: its status line and the target of a redirection,
// so that a host can tell a moved file from a missing one and follow it if it wants to.
#include "net/net.h"

#include "frame/frame.h"
#include "korval.h"

#include <string.h>

namespace korval {

namespace {

void CopyCut(char *dst, size_t capacity, const char *src, size_t length) {
    dst[0] = '\0';
    (void)AppendBytes(dst, capacity, src, length);
}

} // namespace

void ForgetAnswer(Session &session) {
    session.answer.received = false;
    session.answer.statusLine[0] = '\0';
    session.answer.location[0] = '\0';
}

void RememberAnswer(Session &session, const char *statusLine, size_t statusLength,
                    const char *location, size_t locationLength) {
    Answer &answer = session.answer;
    answer.received = true;
    CopyCut(answer.statusLine, sizeof answer.statusLine, statusLine, statusLength);
    CopyCut(answer.location, sizeof answer.location, location, locationLength);
}

int32_t ReadLastAnswer(const Session &session, char *statusLine, int32_t statusCapacity,
                       char *location, int32_t locationCapacity) {
    const Answer &answer = session.answer;
    if (statusLine == nullptr || location == nullptr || statusCapacity < 1 ||
        locationCapacity < 1 || !answer.received)
        return 0;
    (void)CopyText(statusLine, static_cast<size_t>(statusCapacity), answer.statusLine);
    (void)CopyText(location, static_cast<size_t>(locationCapacity), answer.location);
    return 1;
}

} // namespace korval
