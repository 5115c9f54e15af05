#include "network.h"

#include "library.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

bool ApplyAddressFamily(Arguments &arguments) {
    const bool four = arguments.Flag({"-4", "--ipv4"});
    const bool six = arguments.Flag({"-6", "--ipv6"});
    if (four && six) {
        arguments.Complain("-4 and -6 cannot go together");
        return false;
    }
    const int32_t family = four ? 4 : six ? 6 : 0;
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

void TakeProxy(Arguments &arguments, ProxyChoice &choice) {
    choice.optionGiven = arguments.Value({"--proxy"}, choice.option);
    choice.noProxyGiven = arguments.Value({"--noproxy"}, choice.noProxy);
}

std::string WithoutCredentials(const std::string &url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

namespace {

// The variable of exactly this name (case counts: http_proxy is not HTTP_PROXY), or null. Windows
// compares names without case, so there the environment block is read as it is.
#ifdef _WIN32
std::string ExactVariable(const char *name, bool &found) {
    found = false;
    std::string value;
    char *block = GetEnvironmentStringsA();
    if (block == nullptr)
        return value;
    const size_t length = strlen(name);
    for (const char *entry = block; *entry != '\0'; entry += strlen(entry) + 1) {
        if (strncmp(entry, name, length) == 0 && entry[length] == '=') {
            value = entry + length + 1;
            found = true;
            break;
        }
    }
    FreeEnvironmentStringsA(block);
    return value;
}
#endif

// The first of the variables that is set and not empty, with its name; false when none is.
bool FromEnvironment(std::initializer_list<const char *> names, std::string &value,
                     std::string &from) {
    for (const char *name : names) {
#ifdef _WIN32
        bool found = false;
        const std::string exact = ExactVariable(name, found);
        const char *text = found ? exact.c_str() : nullptr;
#else
        const char *text = getenv(name);
#endif
        if (text != nullptr && text[0] != '\0') {
            value = text;
            from = name;
            return true;
        }
    }
    return false;
}

} // namespace

bool ApplyProxy(const ProxyChoice &choice, const std::string &scheme, bool &usage) {
    usage = false;
    std::string url, from = "--proxy";
    bool named = choice.optionGiven;
    if (named)
        url = choice.option;
    else if (scheme == "https")
        named =
            FromEnvironment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, url, from);
    else
        named = FromEnvironment({"http_proxy", "all_proxy", "ALL_PROXY"}, url, from);
    std::string noProxy, noProxyFrom;
    if (choice.noProxyGiven)
        noProxy = choice.noProxy;
    else
        (void)FromEnvironment({"no_proxy", "NO_PROXY"}, noProxy, noProxyFrom);
#ifdef _WIN32
    // Nothing names a proxy: the system's setting for this user, as other programs follow it.
    const bool system = !named;
#else
    const bool system = false;
#endif
    if (!named && !system && !Has("SetProxy"))
        return true; // an older library goes direct, as korval asks
    if (!Need({"SetProxy"}))
        return false;
    // A proxy named without a scheme is an http one, as curl takes it.
    if (!url.empty() && url.find("://") == std::string::npos)
        url = "http://" + url;
    const char *text = system ? "system" : url.c_str();
    if (!korval.SetProxy(text, noProxy.c_str())) {
        // No system setting to follow (or a list too long to take): direct.
        if (system && korval.SetProxy(nullptr, noProxy.c_str()))
            return true;
        usage = choice.optionGiven || (!named && choice.noProxyGiven);
        fprintf(stderr,
                "korval: %s: the library refuses the proxy %s (http://[USER:PASSWORD@]HOST[:PORT], "
                "USER and PASSWORD percent-encoded where they hold '@', ':' or '%%'; no-proxy list "
                "\"%s\")\n",
                from.c_str(), WithoutCredentials(url).c_str(), noProxy.c_str());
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
volatile sig_atomic_t interrupted = 0;

bool CopyInto(char (&to)[PathRoom], const std::string &from) {
    if (from.size() >= PathRoom)
        return false;
    memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

const char cancelling[] = "\nkorval: cancelling the download (Ctrl-C again ends korval)\n";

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
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && downloading &&
        InterlockedIncrement(&interrupts) == 1 && korval.CancelTransfer != nullptr) {
        interrupted = 1;
        korval.CancelTransfer();
        DWORD written;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), cancelling, sizeof cancelling - 1, &written,
                  nullptr);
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
    if (number == SIGINT && downloading && !interrupted && korval.CancelTransfer != nullptr) {
        interrupted = 1;
        korval.CancelTransfer();
        ssize_t ignored = write(STDERR_FILENO, cancelling, sizeof cancelling - 1);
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

} // namespace cli
