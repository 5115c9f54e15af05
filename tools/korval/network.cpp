#include "network.h"

#include "library.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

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
    if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 2000000) {
        arguments.Complain("--timeout takes a number of seconds above 0, not \"" + text + "\"");
        return false;
    }
    milliseconds = static_cast<int32_t>(seconds * 1000 + 0.5);
    if (milliseconds == 0)
        milliseconds = 1;
    return true;
}

bool ApplyTimeout(int32_t milliseconds) {
    if (!Need({"SetNetworkTimeouts"}))
        return false;
    if (!korval.SetNetworkTimeouts(milliseconds, milliseconds)) {
        fprintf(stderr, "korval: the library refuses the time-out of %d ms\n", milliseconds);
        return false;
    }
    return true;
}

bool UsePort(uint16_t port) {
    // A library that cannot set a port connects to 80, which is then all korval needs.
    static uint16_t inUse = 80;
    if (port == inUse)
        return true;
    if (!Need({"SetServerPort"}))
        return false;
    if (!korval.SetServerPort(port)) {
        fprintf(stderr, "korval: the library refuses the port %u\n", static_cast<unsigned>(port));
        return false;
    }
    inUse = port;
    return true;
}

namespace {

// Set once Ctrl-C has asked for the cancel.
volatile sig_atomic_t interrupted = 0;

#ifdef _WIN32
volatile LONG interrupts = 0;

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (InterlockedIncrement(&interrupts) > 1)
        return FALSE; // the second one ends korval
    interrupted = 1;
    korval.CancelTransfer();
    static const char text[] = "\nkorval: cancelling the download (Ctrl-C again ends korval)\n";
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &written, nullptr);
    return TRUE;
}
#else
void OnInterrupt(int) {
    // Only what a signal handler may do: the library's cancellation is one atomic store.
    interrupted = 1;
    korval.CancelTransfer();
    static const char text[] = "\nkorval: cancelling the download (Ctrl-C again ends korval)\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
}
#endif

} // namespace

CancelOnInterrupt::CancelOnInterrupt() {
    if (!Has("CancelTransfer"))
        return;
#ifdef _WIN32
    SetConsoleCtrlHandler(OnControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    // Receives go on after the handler; the library stops before its next one. The handler runs
    // once: a second Ctrl-C takes the default way out.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
#endif
}

bool CancelOnInterrupt::Interrupted() const {
    return interrupted != 0;
}

CancelOnInterrupt::~CancelOnInterrupt() {
    if (korval.CancelTransfer == nullptr)
        return;
#ifdef _WIN32
    SetConsoleCtrlHandler(OnControl, FALSE);
#else
    signal(SIGINT, SIG_DFL);
#endif
}

} // namespace cli
