#include "progress.h"

#include "library.h"

#include <stdio.h>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

Progress *active = nullptr;

void KORVAL_CALL Callback(int32_t code, int32_t position, int32_t range, const char *) {
    if (active != nullptr)
        active->Notify(code, position, range);
}

// The range the library gives before it has seen a "Content-Length:" header.
constexpr int32_t UnknownRange = 100000;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string Duration(double seconds) {
    long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

} // namespace

std::string Bytes(double count) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (count >= 1024 && unit < 4) {
        count /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        snprintf(text, sizeof text, "%.0f B", count);
    else
        snprintf(text, sizeof text, "%.1f %s", count, units[unit]);
    return text;
}

Display ChooseDisplay(bool quiet) {
    if (quiet)
        return Display::None;
    return isatty(fileno(stderr)) ? Display::Terminal : Display::Lines;
}

Progress::Progress(Display display, Kind kind, int64_t total)
    : display_(display), kind_(kind), total_(total), start_(Clock::now()), lastDraw_(start_) {}

Progress::~Progress() {
    Detach();
}

void Progress::Attach() {
    active = this;
    start_ = lastDraw_ = Clock::now();
    figures_ = kind_ == Kind::Download && Has("GetTransferProgress");
    if (korval.RegisterShowProgress != nullptr)
        korval.RegisterShowProgress(Callback);
}

void Progress::Detach() {
    if (active != this)
        return;
    active = nullptr;
    if (korval.RegisterShowProgress != nullptr)
        korval.RegisterShowProgress(nullptr);
}

void Progress::Notify(int32_t code, int32_t position, int32_t range) {
    // The library notifies every receive step, one that brought nothing too.
    if (kind_ == Kind::Download &&
        (code == ProgressDownloadConnected ||
         (code == ProgressReceived && connected_ && position != arrivedPosition_))) {
        connected_ = true;
        arrivedPosition_ = code == ProgressReceived ? position : 0;
        lastArrival_ = Clock::now();
    }
    if (kind_ == Kind::Download && figures_) {
        if (code != ProgressReceived)
            return;
        ReadFigures();
    } else if (kind_ == Kind::Download) {
        if (code != ProgressReceived)
            return;
        // Positions are 32-bit running totals; each receive brings at most a block, so the
        // difference taken modulo 2^32 is exact and the count keeps going past 2 GiB.
        done_ += static_cast<uint32_t>(position - lastPosition_);
        lastPosition_ = position;
        // The range is the first block's Content-Length: the body's size, not the bytes
        // received, which include the head.
        if (range > 0 && range != UnknownRange)
            total_ = range;
    } else {
        if (code != ProgressSignatureComputed)
            return;
        ++done_;
    }
    started_ = true;
    const Clock::time_point now = Clock::now();
    const double since = Seconds(now - lastDraw_);
    if ((display_ == Display::Terminal && since >= 0.1) ||
        (display_ == Display::Lines && since >= 3.0)) {
        lastDraw_ = now;
        Draw(false);
    }
}

double Progress::SilentSeconds() const {
    return connected_ ? Seconds(Clock::now() - lastArrival_) : -1;
}

void Progress::ReadFigures() {
    int64_t received = 0, expected = -1;
    korval.GetTransferProgress(&received, &expected);
    done_ = received;
    lengthKnown_ = expected >= 0;
    total_ = lengthKnown_ ? expected : 0;
}

std::string Progress::Line(bool final) const {
    const double elapsed = Seconds(Clock::now() - start_);
    std::string line;
    char text[64];
    if (kind_ == Kind::Files) {
        line = std::to_string(done_);
        if (total_ > 0) {
            line += " of " + std::to_string(total_);
            snprintf(text, sizeof text, " files (%d%%)",
                     static_cast<int>(done_ >= total_ ? 100 : done_ * 100 / total_));
            line += text;
        } else {
            line += done_ == 1 ? " file" : " files";
        }
        return line + " signed";
    }
    // From the positions, what arrives includes the answer's head, a few hundred bytes beyond
    // the body's length; a count well beyond it means the length was no body length after all.
    // The library's figures count the body alone.
    const bool knownTotal =
        figures_ ? lengthKnown_ && done_ <= total_ : total_ > 0 && done_ <= total_ + 65536;
    const int64_t shown = knownTotal && done_ > total_ ? total_ : done_;
    line = Bytes(static_cast<double>(shown));
    if (knownTotal) {
        snprintf(text, sizeof text, " of %s %3d%%", Bytes(static_cast<double>(total_)).c_str(),
                 static_cast<int>(total_ == 0 ? 100 : shown * 100 / total_));
        line += text;
    }
    const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    if (final && failed_) {
        snprintf(text, sizeof text, " received in %.1f s", elapsed);
        return Bytes(static_cast<double>(done_)) + text;
    }
    if (final) {
        snprintf(text, sizeof text, " in %.1f s", elapsed);
        line += text;
    }
    if (rate > 0)
        line += ", " + Bytes(rate) + "/s";
    if (!final && knownTotal && rate > 0 && done_ < total_)
        line += ", " + Duration(static_cast<double>(total_ - done_) / rate) + " left";
    return line;
}

void Progress::Draw(bool final) {
    if (display_ == Display::None)
        return;
    std::string line = Line(final);
    if (display_ == Display::Terminal) {
        // Blanks cover what a longer line drawn before left on the screen.
        const size_t width = line.size();
        if (width < lastWidth_)
            line.append(lastWidth_ - width, ' ');
        lastWidth_ = width;
        fprintf(stderr, "\r%s", line.c_str());
        lineOpen_ = true;
        if (final)
            Interrupt();
    } else {
        fprintf(stderr, "korval: %s\n", line.c_str());
    }
    fflush(stderr);
}

void Progress::Interrupt() {
    if (lineOpen_) {
        fputc('\n', stderr);
        fflush(stderr);
    }
    lineOpen_ = false;
    lastWidth_ = 0;
}

void Progress::Finish(bool succeeded) {
    Detach();
    // The last figures: those of the download that just ended.
    if (figures_ && started_)
        ReadFigures();
    failed_ = !succeeded;
    if (!started_ || display_ == Display::None) {
        Interrupt();
        return;
    }
    // A download's summary says what came, whatever the outcome; a manifest's count is printed by
    // the command itself.
    if (kind_ == Kind::Download || display_ == Display::Terminal)
        Draw(true);
    Interrupt();
}

} // namespace cli
