#include "network.h"

#include "library.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace cli {

bool TakeTimeout(Arguments &arguments, bool &given, int32_t &milliseconds) {
    std::string text;
    given = arguments.Value({"--timeout"}, text);
    if (!given)
        return true;
    char *end = nullptr;
    const double seconds = strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 2000000) {
        arguments.Complain("--timeout takes a number of seconds, 0 or more, not \"" + text + "\"");
        return false;
    }
    milliseconds = static_cast<int32_t>(seconds * 1000 + 0.5);
    // 0 asks for the system's waits; any other value waits at least a millisecond.
    if (milliseconds == 0 && seconds > 0)
        milliseconds = 1;
    return true;
}

bool ApplyTrustedCertificates(Arguments &arguments) {
    std::string file;
    if (!arguments.Value({"--cacert"}, file))
        return true;
    if (!Need({"SetTrustedCertificates"}))
        return false;
    if (!korval.SetTrustedCertificates(file.c_str())) {
        arguments.Complain("--cacert " + file + ": cannot be read or holds no certificate");
        return false;
    }
    return true;
}

bool ApplyTimeout(bool given, int32_t milliseconds) {
    if (!given && korval.SetNetworkTimeouts == nullptr)
        return true;
    if (!Need({"SetNetworkTimeouts"}))
        return false;
    const int32_t connect = given ? milliseconds : 0;
    const int32_t receive = given ? milliseconds : DefaultReceiveTimeout;
    if (!korval.SetNetworkTimeouts(connect, receive)) {
        fprintf(stderr, "korval: the library refuses the time-out of %d ms\n", milliseconds);
        return false;
    }
    return true;
}

bool TakeAddressFamily(Arguments &arguments, int32_t &family) {
    const bool four = arguments.Flag({"-4", "--ipv4"});
    const bool six = arguments.Flag({"-6", "--ipv6"});
    if (four && six) {
        arguments.Complain("-4 and -6 cannot go together");
        return false;
    }
    family = four ? 4 : six ? 6 : 0;
    return true;
}

bool ApplyAddressFamily(Arguments &arguments) {
    int32_t family = 0;
    if (!TakeAddressFamily(arguments, family))
        return false;
    return ApplyAddressFamily(family);
}

bool ApplyAddressFamily(int32_t family) {
    if (family == 0 && !Has("SetAddressFamilies"))
        return true;
    if (!Need({"SetAddressFamilies"}))
        return false;
    if (!korval.SetAddressFamilies(family)) {
        fprintf(stderr, "korval: the library refuses the address family %d\n", family);
        return false;
    }
    return true;
}

std::string ConnectedAddress() {
    char text[64] = "";
    if (!Has("GetConnectedAddress") || !korval.GetConnectedAddress(text, sizeof text))
        return std::string();
    return text;
}

bool UsePort(uint16_t port) {
    // Always set: the library's port at load is each scheme's own (80, and 443 for the secure
    // calls), so leaving it unset would send "https://HOST:80" to 443.
    if (!Has("SetServerPort")) {
        // A library that cannot set a port connects to 80 over plain TCP, which is then all
        // korval can ask of it.
        if (port == 80)
            return true;
        return Need({"SetServerPort"});
    }
    if (!korval.SetServerPort(port)) {
        fprintf(stderr, "korval: the library refuses the port %u\n", static_cast<unsigned>(port));
        return false;
    }
    return true;
}

namespace {

// What a signal handler may use: fixed buffers filled before the handlers are installed.
constexpr size_t PathRoom = 4096;
constexpr size_t NameCount = 8;
struct CleanupList {
    char folder[PathRoom];
    char files[NameCount][PathRoom];
    size_t count;
};
CleanupList cleanup;
volatile sig_atomic_t cleanupArmed = 0;
// Set while a download that Ctrl-C may cancel runs, and once Ctrl-C has asked for the cancel.
volatile sig_atomic_t downloading = 0;
// Read by the workers of a run of several downloads too: an atomic (lock-free, so a handler may
// set it), not a plain flag.
std::atomic<int> interrupted{0};

bool CopyInto(char (&to)[PathRoom], const std::string &from) {
    if (from.size() >= PathRoom)
        return false;
    memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

const char cancelling[] = "\nkorval: cancelling the download (Ctrl-C again ends korval)\n";
const char cancellingAll[] = "\nkorval: cancelling the downloads (Ctrl-C again ends korval)\n";

// The sessions of a run of several downloads, which the first Ctrl-C cancels: set before the
// handler may read them, each live until the run's handler is gone.
std::atomic<KorvalSession *> watched[CancelAllOnInterrupt::MostSessions];
std::atomic<int> batch{0};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<KorvalSession *>::is_always_lock_free,
              "a signal handler may use them");

// What the first Ctrl-C does: true when it cancelled a download (or all of a run's).
bool CancelOnFirstInterrupt() {
    if (batch && !interrupted && korval.SessionCancelTransfer != nullptr) {
        interrupted = 1;
        for (const std::atomic<KorvalSession *> &slot : watched)
            if (KorvalSession *session = slot.load())
                korval.SessionCancelTransfer(session);
        return true;
    }
    if (downloading && !interrupted && korval.CancelTransfer != nullptr) {
        interrupted = 1;
        korval.CancelTransfer();
        return true;
    }
    return false;
}

#ifdef _WIN32
volatile LONG interrupts = 0;

void RemoveWorkFolder() {
    if (!cleanupArmed)
        return;
    for (size_t i = 0; i < cleanup.count; ++i)
        DeleteFileA(cleanup.files[i]);
    RemoveDirectoryA(cleanup.folder);
}

BOOL WINAPI OnControl(DWORD event) {
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && (downloading || batch) &&
        InterlockedIncrement(&interrupts) == 1 && CancelOnFirstInterrupt()) {
        DWORD written;
        const char *text = batch ? cancellingAll : cancelling;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text,
                  static_cast<DWORD>(batch ? sizeof cancellingAll - 1 : sizeof cancelling - 1),
                  &written, nullptr);
        return TRUE;
    }
    // Any other way out: the working folder goes first, then the default handler ends korval.
    RemoveWorkFolder();
    return FALSE;
}

void Install() {
    SetConsoleCtrlHandler(OnControl, TRUE);
}
void Uninstall() {
    SetConsoleCtrlHandler(OnControl, FALSE);
}
#else
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only what a signal handler may do: unlink, rmdir, write, the library's atomic store, and the
// signal itself raised again with its default action, so the parent sees how korval ended.
void OnSignal(int number) {
    if (number == SIGINT && CancelOnFirstInterrupt()) {
        ssize_t ignored = batch ? write(STDERR_FILENO, cancellingAll, sizeof cancellingAll - 1)
                                : write(STDERR_FILENO, cancelling, sizeof cancelling - 1);
        (void)ignored;
        return;
    }
    if (cleanupArmed) {
        for (size_t i = 0; i < cleanup.count; ++i)
            unlink(cleanup.files[i]);
        rmdir(cleanup.folder);
    }
    signal(number, SIG_DFL);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, number);
    sigprocmask(SIG_UNBLOCK, &own, nullptr);
    raise(number);
}

void Install() {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    // Receives go on after the handler; the library stops within its wait slice.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : endingSignals)
        sigaddset(&action.sa_mask, number);
    for (int number : endingSignals)
        sigaction(number, &action, nullptr);
}
void Uninstall() {
    for (int number : endingSignals)
        signal(number, SIG_DFL);
}
#endif

} // namespace

RemoveOnSignal::RemoveOnSignal(const std::string &folder,
                               std::initializer_list<std::string> names) {
    cleanup.count = 0;
    bool fits = CopyInto(cleanup.folder, folder);
    for (const std::string &name : names)
        if (fits && !name.empty() && cleanup.count < NameCount)
            fits = CopyInto(cleanup.files[cleanup.count++], folder + name);
    cleanupArmed = fits ? 1 : 0;
    named_ = cleanup.count;
    Install();
}

void RemoveOnSignal::Also(std::initializer_list<std::string> names) {
    const std::string folder = cleanup.folder;
    // Disarmed while the list changes, so that a handler never reads a half-written name.
    const bool armed = cleanupArmed != 0;
    cleanupArmed = 0;
    cleanup.count = named_;
    bool fits = armed;
    for (const std::string &name : names)
        if (fits && !name.empty() && cleanup.count < NameCount)
            fits = CopyInto(cleanup.files[cleanup.count++], folder + name);
    cleanupArmed = fits ? 1 : 0;
}

RemoveOnSignal::~RemoveOnSignal() {
    Uninstall();
    cleanupArmed = 0;
}

CancelOnInterrupt::CancelOnInterrupt() {
    if (Has("CancelTransfer"))
        downloading = 1;
}

bool CancelOnInterrupt::Interrupted() const {
    return interrupted != 0;
}

CancelOnInterrupt::~CancelOnInterrupt() {
    downloading = 0;
}

CancelAllOnInterrupt::CancelAllOnInterrupt() {
    for (std::atomic<KorvalSession *> &slot : watched)
        slot = nullptr;
    cleanupArmed = 0;
    interrupted = 0;
    batch = Has("SessionCancelTransfer") ? 1 : 0;
    Install();
}

void CancelAllOnInterrupt::Watch(size_t slot, KorvalSession *session) {
    if (slot < MostSessions)
        watched[slot] = session;
}

bool CancelAllOnInterrupt::Interrupted() const {
    return interrupted != 0;
}

CancelAllOnInterrupt::~CancelAllOnInterrupt() {
    Uninstall();
    batch = 0;
    for (std::atomic<KorvalSession *> &slot : watched)
        slot = nullptr;
}

} // namespace cli
