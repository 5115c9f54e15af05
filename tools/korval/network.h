// What the network commands share: the --timeout option, the server's port, and Ctrl-C during a
// download.
#pragma once

#include "commands.h"

#include "korval.h"

#include <initializer_list>
#include <string>

namespace cli {

// How long a receive waits for the next bytes when no --timeout is given: wget's read time-out.
// A server that is slow but still sends is never cut by it; only silence is.
constexpr int32_t DefaultReceiveTimeout = 900 * 1000;

// Takes "--timeout SECONDS" (a number, 0 for the system's waits). False after a usage complaint.
bool TakeTimeout(Arguments &arguments, bool &given, int32_t &milliseconds);

// Takes "--cacert FILE": the PEM file's certificates become the only trusted roots of the secure
// calls that follow. False after a usage complaint (a file that cannot serve included).
bool ApplyTrustedCertificates(Arguments &arguments);

// Why the library refused a --cacert file, as the user can fix it: "does not exist", "is a
// folder, not a file", "is empty", "holds no PEM certificate" (with a hint at DER), ...
std::string TrustFileProblem(const std::string &file);

// Sets the library's connect and receive time-outs: both to milliseconds when --timeout was
// given (0: as long as the system waits), else the system's connect and DefaultReceiveTimeout.
// False (after saying so) when the library has no time-outs or refuses the value; a library
// without time-outs is fine when none was given.
bool ApplyTimeout(bool given, int32_t milliseconds);

// Takes "-4" or "-6" (one family of a name's addresses only) and tells the library; neither
// leaves it at both. False after a usage complaint, or (after saying so) when the library cannot
// choose a family.
bool ApplyAddressFamily(Arguments &arguments);
// The same in two steps: the options read (false after a usage complaint), the family (0 both,
// 4 or 6) told to the library's legacy exports.
bool TakeAddressFamily(Arguments &arguments, int32_t &family);
bool ApplyAddressFamily(int32_t family);

// The proxy the command line and the environment name, as curl reads them: --proxy URL (""
// goes direct whatever the environment says) and --noproxy LIST, else http_proxy (lower case
// only) for http, https_proxy or HTTPS_PROXY for https, then all_proxy or ALL_PROXY, and
// no_proxy or NO_PROXY. A proxy without a scheme is http://. On Windows, where nothing names
// one, the user's system setting.
struct ProxyChoice {
    bool optionGiven = false;
    std::string option;
    bool noProxyGiven = false;
    std::string noProxy;
};

// Takes --proxy and --noproxy. Never fails: the value is checked as it is applied.
void TakeProxy(Arguments &arguments, ProxyChoice &choice);

// What korval gives the library for a call of scheme: named (a proxy or "" from the option or
// the environment), the URL (http:// added when it has no scheme), the no-proxy list, where the
// URL came from (for messages), and whether the system's setting stands in (Windows, nothing
// named).
struct ProxyTexts {
    bool named = false;
    bool system = false;
    std::string url, noProxy, from;
};
ProxyTexts ProxyTextsFor(const ProxyChoice &choice, const std::string &scheme);

// The message a refused proxy gets, without its credentials.
std::string ProxyRefusal(const ProxyTexts &texts);

// Tells the library which proxy a call for scheme ("http" or "https") goes through. False after
// saying why (a proxy URL the library refuses, named without its credentials, or a library that
// cannot take one); usage is set when the fault is the command line's.
bool ApplyProxy(const ProxyChoice &choice, const std::string &scheme, bool &usage);

// A proxy URL with any USER:PASSWORD@ taken out, to be shown.
std::string WithoutCredentials(const std::string &url);

// The address the library's last connection reached ("" when it cannot say).
std::string ConnectedAddress();

// Points the library at port for the calls that follow, whatever the scheme; false (after saying
// so) when the library cannot connect to another port than 80.
bool UsePort(uint16_t port);

// While it lives (or until Release), the signals that end korval (SIGINT, SIGTERM, SIGHUP) wait:
// a working folder is made and the guard that removes it set up in between, so that a signal that
// comes at that moment is taken by the guard instead of ending korval with the folder left
// behind. Threads started meanwhile keep the signals blocked, so the main thread takes them. On
// Windows nothing is held (the console's control events reach a handler thread).
class HoldSignals {
  public:
    HoldSignals();
    ~HoldSignals() { Release(); }
    void Release();
    HoldSignals(const HoldSignals &) = delete;
    HoldSignals &operator=(const HoldSignals &) = delete;

  private:
    bool held_ = false;
    unsigned char before_[128]; // the thread's signal mask before (a sigset_t)
};

// While it lives, korval's working folder is removed, with the files of the given names in it,
// when korval is ended by a signal it can catch: SIGTERM, SIGHUP, or SIGINT (Ctrl-C) outside a
// download or a second time; korval then ends by that signal, which a shell reports as exit
// status 143, 129 or 130. On Windows the second Ctrl-C and the console's close do the same.
class RemoveOnSignal {
  public:
    RemoveOnSignal(const std::string &folder, std::initializer_list<std::string> names);
    ~RemoveOnSignal();
    // Names the files of the next request as well, in place of those an earlier Also named.
    void Also(std::initializer_list<std::string> names);
    RemoveOnSignal(const RemoveOnSignal &) = delete;
    RemoveOnSignal &operator=(const RemoveOnSignal &) = delete;

  private:
    size_t named_ = 0; // the names the constructor took
};

// While it lives, the first Ctrl-C cancels the running download through the library (which then
// deletes its spool file and keeps older files as they were); the download's call returns with
// the cancel reported, and korval exits with status 130.
class CancelOnInterrupt {
  public:
    CancelOnInterrupt();
    ~CancelOnInterrupt();
    CancelOnInterrupt(const CancelOnInterrupt &) = delete;
    CancelOnInterrupt &operator=(const CancelOnInterrupt &) = delete;
    // True once Ctrl-C has asked for the cancel.
    bool Interrupted() const;
};

// While it lives, the first Ctrl-C cancels every download of a run of several at once: each
// worker's session that it was given (at most MostSessions); Interrupted() then says so, and the
// workers take no further URL. A second Ctrl-C, SIGTERM or SIGHUP ends korval at once.
class CancelAllOnInterrupt {
  public:
    static constexpr size_t MostSessions = 64;
    CancelAllOnInterrupt();
    ~CancelAllOnInterrupt();
    CancelAllOnInterrupt(const CancelAllOnInterrupt &) = delete;
    CancelAllOnInterrupt &operator=(const CancelAllOnInterrupt &) = delete;
    // The session of worker slot (below MostSessions), which must live until this ends.
    void Watch(size_t slot, KorvalSession *session);
    bool Interrupted() const;
};

} // namespace cli
