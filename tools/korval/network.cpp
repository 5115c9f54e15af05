#include "network.h"

#include "library.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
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

std::string TrustFileProblem(const std::string &file) {
    std::error_code ignored;
    const std::filesystem::path path(file);
    const std::filesystem::file_status status = std::filesystem::status(path, ignored);
    if (status.type() == std::filesystem::file_type::not_found)
        return "does not exist";
    if (status.type() == std::filesystem::file_type::directory)
        return "is a folder, not a file";
    if (status.type() != std::filesystem::file_type::regular)
        return "is not a regular file";
    FILE *in = fopen(file.c_str(), "rb");
    if (in == nullptr)
        return "cannot be read";
    const int first = fgetc(in);
    fclose(in);
    if (first == EOF)
        return "is empty";
    // A certificate in DER starts with a SEQUENCE.
    if (first == 0x30)
        return "holds no PEM certificate (DER? openssl x509 -inform der -in FILE -out FILE.pem)";
    return "holds no PEM certificate";
}

bool ApplyTrustedCertificates(Arguments &arguments) {
    std::string file;
    if (!arguments.Value({"--cacert"}, file))
        return true;
    if (!Need({"SetTrustedCertificates"}))
        return false;
    if (!korval.SetTrustedCertificates(file.c_str())) {
        arguments.Complain("--cacert " + file + ": " + TrustFileProblem(file));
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

ProxyTexts ProxyTextsFor(const ProxyChoice &choice, const std::string &scheme) {
    ProxyTexts texts;
    texts.from = "--proxy";
    texts.named = choice.optionGiven;
    if (texts.named)
        texts.url = choice.option;
    else if (scheme == "https")
        texts.named = FromEnvironment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"},
                                      texts.url, texts.from);
    else
        texts.named =
            FromEnvironment({"http_proxy", "all_proxy", "ALL_PROXY"}, texts.url, texts.from);
    std::string noProxyFrom;
    if (choice.noProxyGiven)
        texts.noProxy = choice.noProxy;
    else
        (void)FromEnvironment({"no_proxy", "NO_PROXY"}, texts.noProxy, noProxyFrom);
#ifdef _WIN32
    // Nothing names a proxy: the system's setting for this user, as other programs follow it.
    texts.system = !texts.named;
#endif
    // A proxy named without a scheme is an http one, as curl takes it.
    if (!texts.url.empty() && texts.url.find("://") == std::string::npos)
        texts.url = "http://" + texts.url;
    return texts;
}

bool ApplyProxy(const ProxyChoice &choice, const std::string &scheme, bool &usage) {
    usage = false;
    const ProxyTexts texts = ProxyTextsFor(choice, scheme);
    if (!texts.named && !texts.system && !Has("SetProxy"))
        return true; // an older library goes direct, as korval asks
    if (!Need({"SetProxy"}))
        return false;
    if (korval.SetProxy(texts.system ? "system" : texts.url.c_str(), texts.noProxy.c_str()))
        return true;
    // No system setting to follow (or a list too long to take): direct.
    if (texts.system && korval.SetProxy(nullptr, texts.noProxy.c_str()))
        return true;
    usage = choice.optionGiven || (!texts.named && choice.noProxyGiven);
    fprintf(stderr, "%s\n", ProxyRefusal(texts).c_str());
    return false;
}

std::string ProxyRefusal(const ProxyTexts &texts) {
    return "korval: " + texts.from + ": the library refuses the proxy " +
           WithoutCredentials(texts.url) +
           " (http://[USER:PASSWORD@]HOST[:PORT], USER and PASSWORD percent-encoded where they "
           "hold '@', ':' or '%'; no-proxy list \"" +
           texts.noProxy + "\")";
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

HoldSignals::HoldSignals() {
#ifndef _WIN32
    static_assert(sizeof(sigset_t) <= sizeof before_, "room for the signal mask");
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    held_ = pthread_sigmask(SIG_BLOCK, &held, reinterpret_cast<sigset_t *>(before_)) == 0;
#endif
}

void HoldSignals::Release() {
#ifndef _WIN32
    if (held_)
        pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t *>(before_), nullptr);
#endif
    held_ = false;
}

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
