// What the last download's answer began with: its status line and the target of a redirection,
// so that a host can tell a moved file from a missing one and follow it if it wants to.
#include "net/net.h"

#include "frame/frame.h"
#include "korval.h"

#include <string.h>

namespace korval {

namespace {

// The head is read from the first 4000 bytes of an answer, so neither text is longer.
constexpr size_t AnswerTextSize = 4001;

struct Answer {
    bool received = false;
    char statusLine[AnswerTextSize] = "";
    char location[AnswerTextSize] = "";
} lastAnswer;

void CopyCut(char *dst, size_t capacity, const char *src, size_t length) {
    dst[0] = '\0';
    (void)AppendBytes(dst, capacity, src, length);
}

} // namespace

void ForgetAnswer() {
    lastAnswer.received = false;
    lastAnswer.statusLine[0] = '\0';
    lastAnswer.location[0] = '\0';
}

void RememberAnswer(const char *statusLine, size_t statusLength, const char *location,
                    size_t locationLength) {
    lastAnswer.received = true;
    CopyCut(lastAnswer.statusLine, sizeof lastAnswer.statusLine, statusLine, statusLength);
    CopyCut(lastAnswer.location, sizeof lastAnswer.location, location, locationLength);
}

} // namespace korval

extern "C" {

KORVAL_API int32_t KORVAL_CALL GetLastAnswer(char *statusLine, int32_t statusCapacity,
                                             char *location, int32_t locationCapacity) {
    using korval::lastAnswer;
    if (statusLine == nullptr || location == nullptr || statusCapacity < 1 ||
        locationCapacity < 1 || !lastAnswer.received)
        return 0;
    (void)korval::CopyText(statusLine, static_cast<size_t>(statusCapacity), lastAnswer.statusLine);
    (void)korval::CopyText(location, static_cast<size_t>(locationCapacity), lastAnswer.location);
    return 1;
}

} // extern "C"
