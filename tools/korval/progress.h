// What korval shows while the library works: the bytes of a download, or the files of a manifest
// operation, drawn from the library's progress notifications on standard error. On a terminal one
// line is redrawn (at most ten times a second); otherwise a plain line every few seconds; nothing
// when quiet.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

namespace cli {

enum class Display { None, Terminal, Lines };

// Terminal when standard error is one, Lines otherwise, None when quiet.
Display ChooseDisplay(bool quiet);

class Progress {
  public:
    enum class Kind { Download, Files };
    // total: the files to be done (Files), 0 when unknown.
    Progress(Display display, Kind kind, int64_t total = 0);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Registers this display as the library's progress callback, and unregisters it.
    void Attach();
    void Detach();

    // Ends the display: the last state drawn on a terminal, a summary line otherwise (downloads);
    // after a failed download the summary says only what arrived.
    void Finish(bool succeeded = true);

    // Ends the terminal line, if one is open, before other text goes to standard error.
    void Interrupt();

    void Notify(int32_t code, int32_t position, int32_t range);

    // A download's: how long its answer has brought no bytes, from the last ones that came (or
    // from the moment its connection stood) to now, in seconds; -1 while it never connected.
    double SilentSeconds() const;

  private:
    std::string Line(bool final) const;
    void Draw(bool final);
    // Takes the body's bytes and length from the library's figures.
    void ReadFigures();

    bool failed_ = false;
    // A download's figures come from GetTransferProgress where the library has it: the body's
    // bytes and its length in 64 bits. Otherwise from the code 16 positions, which count the head.
    bool figures_ = false;
    bool lengthKnown_ = false;

    Display display_;
    Kind kind_;
    int64_t total_;
    int64_t done_ = 0; // bytes received or files signed
    int32_t lastPosition_ = 0;
    bool started_ = false;
    bool lineOpen_ = false;
    size_t lastWidth_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    // When the download's connection stood or its answer last brought bytes, and how many it had
    // brought then (the code 16 positions, the head counted).
    bool connected_ = false;
    int32_t arrivedPosition_ = 0;
    std::chrono::steady_clock::time_point lastArrival_;
};

// "1.5 MiB", "512 B": a byte count for people.
std::string Bytes(double count);

} // namespace cli
