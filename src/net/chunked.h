// Chunked bodies: an answer whose Transfer-Encoding is chunked sends its body as chunks, each a
// size line in hexadecimal (with extensions after a ';', which are passed over), that many
// bytes and a line end, up to a chunk of size 0, trailer lines and an empty line. The decoder
// takes the bytes as they arrive, in pieces of any size, and hands on the body's bytes alone,
// as runs of the pieces it is given (nothing is copied). Line ends are CR LF or a bare LF.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korval {

class ChunkedDecoder {
  public:
    enum class State { Body, Done, Malformed };

    // Where the body's bytes go: false stops the decoding (a write that failed).
    using Sink = bool (*)(void *context, const uint8_t *data, size_t count);

    // Decodes count bytes, handing each run of body bytes to sink. The bytes after the body's
    // end are not read. False when sink refused a run; the state says Malformed for framing
    // that is not chunked (a size that is not hexadecimal or passes 2^60, a chunk not followed
    // by its line end).
    bool Feed(const uint8_t *data, size_t count, Sink sink, void *context);

    State state() const { return state_; }
    // The body's bytes handed on so far.
    uint64_t decoded() const { return decoded_; }

  private:
    enum class Step { Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, Trailer,
                      TrailerLf };
    State state_ = State::Body;
    Step step_ = Step::Size;
    bool digits_ = false;
    uint64_t size_ = 0;
    uint64_t left_ = 0;
    uint64_t decoded_ = 0;
};

// Whether a Transfer-Encoding value is chunked alone (any case, blanks around it).
bool IsChunkedCoding(const char *value, size_t length);

} // namespace korval
