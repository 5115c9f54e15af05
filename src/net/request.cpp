// The head a download sends. Hosts compose their request text with whatever line ends they like,
// and many end it without any; servers differ in what they take (some refuse a head that does
// not end in CR LF CR LF, some a header line without its CR), so the head on the wire always has
// CR LF line ends and ends in an empty line.
#include "net/net.h"

#include <string.h>

namespace korval {

size_t FormRequestHead(const char *text, char *head, size_t capacity) {
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n'))
        --length;
    // Every byte may become two (a bare LF), then the empty line and the NUL.
    if (capacity < RequestHeadSize(length))
        return 0;
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            head[out++] = '\r';
        head[out++] = text[i];
    }
    memcpy(head + out, "\r\n\r\n", 5);
    return out + 4;
}

} // namespace korval
