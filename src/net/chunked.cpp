// The chunked decoder (see chunked.h): a small state machine over the bytes as they come.
#include "net/chunked.h"

#include "platform/platform.h"

namespace korval {

namespace {

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// No chunk is larger: a size that passes it is no size any server means.
constexpr uint64_t LargestChunk = uint64_t{1} << 60;

} // namespace

bool ChunkedDecoder::Feed(const uint8_t *data, size_t count, Sink sink, void *context) {
    size_t at = 0;
    while (at < count && state_ == State::Body) {
        const uint8_t c = data[at];
        switch (step_) {
        case Step::Size: {
            const int value = HexValue(c);
            if (value >= 0) {
                size_ = size_ * 16 + static_cast<uint64_t>(value);
                digits_ = true;
                if (size_ > LargestChunk)
                    state_ = State::Malformed;
            } else if (!digits_) {
                state_ = State::Malformed;
            } else if (c == ';' || c == ' ' || c == '\t') {
                step_ = Step::Extension;
            } else if (c == '\r') {
                step_ = Step::SizeLf;
            } else if (c == '\n') {
                step_ = Step::SizeLf;
                continue; // the line ends here: taken as its LF below
            } else {
                state_ = State::Malformed;
            }
            ++at;
            break;
        }
        case Step::Extension:
            // Passed over up to the line's end.
            if (c == '\n') {
                step_ = Step::SizeLf;
                continue;
            }
            ++at;
            break;
        case Step::SizeLf:
            if (c != '\n') {
                state_ = State::Malformed;
                break;
            }
            ++at;
            digits_ = false;
            if (size_ == 0) {
                step_ = Step::TrailerStart;
            } else {
                left_ = size_;
                size_ = 0;
                step_ = Step::Data;
            }
            break;
        case Step::Data: {
            const size_t run =
                count - at < left_ ? count - at : static_cast<size_t>(left_);
            if (!sink(context, data + at, run))
                return false;
            decoded_ += run;
            left_ -= run;
            at += run;
            if (left_ == 0)
                step_ = Step::DataCr;
            break;
        }
        case Step::DataCr:
            if (c == '\r') {
                step_ = Step::DataLf;
                ++at;
            } else if (c == '\n') {
                step_ = Step::DataLf;
            } else {
                state_ = State::Malformed;
            }
            break;
        case Step::DataLf:
            if (c != '\n') {
                state_ = State::Malformed;
                break;
            }
            ++at;
            step_ = Step::Size;
            break;
        case Step::TrailerStart:
            // An empty line ends the body; any other is a trailer, read and dropped.
            if (c == '\r') {
                step_ = Step::TrailerLf;
                ++at;
            } else if (c == '\n') {
                state_ = State::Done;
                ++at;
            } else {
                step_ = Step::Trailer;
            }
            break;
        case Step::Trailer:
            if (c == '\n')
                step_ = Step::TrailerStart;
            ++at;
            break;
        case Step::TrailerLf:
            if (c != '\n') {
                state_ = State::Malformed;
                break;
            }
            state_ = State::Done;
            ++at;
            break;
        }
    }
    return true;
}

bool IsChunkedCoding(const char *value, size_t length) {
    while (length > 0 && (*value == ' ' || *value == '\t')) {
        ++value;
        --length;
    }
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t'))
        --length;
    return platform::EqualNoCase(value, length, "chunked", 7) != 0;
}

} // namespace korval
