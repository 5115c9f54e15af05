// korval check: does a server's port answer, and for https complete a verified TLS handshake?
#include "commands.h"
#include "library.h"
#include "network.h"
#include "url.h"

#include <stdio.h>

namespace cli {

namespace {

// Settles one target and port from either --ip or a SERVER operand, makes one library call for
// them, and turns the answer into a printed line and an exit status. Bad or conflicting arguments
// give UsageError; a library setup step or a check that fails gives Failure. The scheme decides
// the rest of the path: https takes the TLS call and may use a proxy, while everything else is a
// plain connection.
int RunCheck(const Settings &settings, Arguments &arguments) {
    std::string address, portText;
    const bool byAddress = arguments.Value({"--ip"}, address);
    // These defaults stand for the --ip path, which never sets secure and changes port only
    // through --port.
    uint16_t port = 80;
    bool secure = false;
    const bool portGiven = arguments.Value({"--port"}, portText);
    if (portGiven && !ParsePort(portText, port)) {
        arguments.Complain("--port takes a number from 1 to 65535, not \"" + portText + "\"");
        return UsageError;
    }
    // Kept apart from timeout because 0 is a value the user may give, so the number alone cannot
    // tell "--timeout 0" from no option.
    bool timed = false;
    int32_t timeout = 0;
    ProxyChoice proxy;
    // The proxy choice is only gathered here; it is applied once the scheme is known, since a
    // plain check refuses --proxy.
    TakeProxy(arguments, proxy);
    // The first step that fails ends the chain. Done comes last, after every option has been
    // taken, and the operands are read only after it.
    if (!TakeTimeout(arguments, timed, timeout) || !ApplyTrustedCertificates(arguments) ||
        !ApplyAddressFamily(arguments) || !arguments.Done())
        return UsageError;
    const std::vector<std::string> &operands = arguments.Operands();
    std::string target;
    if (byAddress) {
        if (!operands.empty()) {
            arguments.Complain("give either HOST or --ip ADDRESS");
            return UsageError;
        }
        // The library would check its built-in server for a text that is no address; korval
        // names what it checks, so it takes addresses only.
        if (!IsDottedAddress(address)) {
            arguments.Complain("\"" + address + "\" is not a dotted IPv4 address (a.b.c.d)");
            return UsageError;
        }
        target = address;
    } else {
        // The size is tested first, so operands[0] is read only when there is exactly one operand.
        if (operands.size() != 1 || operands[0].empty()) {
            arguments.Complain(operands.empty() ? "which host? korval check HOST"
                                                : "one host at a time");
            return UsageError;
        }
        // HOST, HOST:PORT, http://HOST[:PORT] or https://HOST[:PORT]; https completes a
        // verified TLS handshake as well, on 443 unless a port is named.
        Url server;
        bool urlPort = false;
        std::string error;
        // A bare IPv6 address has no port: its colons are its own.
        const std::string given =
            IsIpv6Literal(operands[0]) ? "[" + operands[0] + "]" : operands[0];
        // The complaint quotes the operand as typed, not the bracketed form made for parsing: ::1
        // is parsed as [::1] but reported as ::1.
        if (!ParseServer(given, server, urlPort, error)) {
            arguments.Complain(operands[0] + ": " + error);
            return UsageError;
        }
        ShowAsciiForm(server);
        if (urlPort && portGiven && server.port != port) {
            arguments.Complain(operands[0] + " names port " + std::to_string(server.port) +
                               ", --port " + std::to_string(port));
            return UsageError;
        }
        secure = server.scheme == "https";
        target = server.host;
        if (!portGiven)
            port = server.port;
    }
    // The function name is chosen by the same tests as the call further down; change both
    // together, or the wrong function is asked for. UsePort runs only if Need succeeds.
    if (!Need({"RetrieveErrorText", secure      ? "VerifySecureServer"
                                    : byAddress ? "VerifyNetworkAndGetHostIP"
                                                : "VerifyNetworkAndGetHost"}) ||
        !UsePort(port))
        return Failure;
    // A plain check is a TCP connection to the server itself; only the TLS check can go
    // through a proxy's tunnel.
    if (!secure && proxy.optionGiven && !proxy.option.empty()) {
        // An empty --proxy "" passes, as it asks for the direct connection that a plain check
        // makes anyway.
        arguments.Complain("--proxy works with https checks only: a plain check connects to "
                           "the server itself");
        return UsageError;
    }
    bool usage = false;
    // ApplyProxy can fail in two ways, and usage tells a wrong argument from a failed setup so
    // that the exit status fits.
    if (secure && !ApplyProxy(proxy, "https", usage))
        return usage ? UsageError : Failure;
    if (!ApplyTimeout(timed, timeout))
        return Failure;
    // Any nonzero result counts as an answer. The order of the tests loses nothing, because secure
    // and byAddress are never both true.
    const int32_t answered = secure ? korval.VerifySecureServer(settings.mode, target.c_str())
                             : byAddress
                                 ? korval.VerifyNetworkAndGetHostIP(settings.mode, target.c_str())
                                 : korval.VerifyNetworkAndGetHost(settings.mode, target.c_str());
    const std::string portName = "port " + std::to_string(port);
    if (answered) {
        // A name may have several addresses: the line says which one answered.
        const std::string reached = byAddress ? std::string() : ConnectedAddress();
        const std::string at = reached.empty() || reached == target ? "" : " at " + reached;
        printf("%s: %s answers%s%s\n", target.c_str(), portName.c_str(), at.c_str(),
               secure ? " with a verified TLS handshake" : "");
        return Success;
    }
    // Tested before the other causes, because here the port did answer. The causes are told apart
    // by the wording of the error log, so these search texts must stay equal to the messages
    // logged.
    if (secure && ErrorLog().find("Secure connection failed") != std::string::npos) {
        ReportFailure(target + ": " + portName + " answers, but the secure connection failed");
        return Failure;
    }
    const std::string log = ErrorLog();
    const bool unknown = log.find("Unable to lookup Hostname") != std::string::npos;
    const bool otherFamily = log.find("No address of the family asked for") != std::string::npos;
    // A failed lookup wins over a missing address family; any cause not recognised falls through
    // to "does not answer".
    ReportFailure(target + (unknown       ? ": cannot be looked up"
                            : otherFamily ? ": has no address of the family asked for"
                                          : ": " + portName + " does not answer"));
    return Failure;
}

} // namespace

// The help text repeats rules that RunCheck carries out, such as port 80 by default and --ip for
// plain TCP only, so a change to one needs the other.
const Command CheckCommand = {
    "check",
    "check [-4|-6] [--port N] [--timeout SECONDS] [--cacert FILE] [--proxy URL] [--noproxy "
    "LIST] SERVER\ncheck [--port N] "
    "[--timeout SECONDS] --ip ADDRESS",
    "Checks that a server accepts a connection, and for https completes a verified TLS handshake.",
    "SERVER is HOST, HOST:PORT, http://HOST[:PORT] or https://HOST[:PORT]; HOST may be an IPv6\n"
    "address in brackets ([::1], [::1]:8080; bare when no port follows). PORT is 80 unless\n"
    "named, 443 for https. HOST is looked up and every address of it tried, IPv4 and IPv6 taking\n"
    "turns, the next after 250 ms without an answer; --ip takes a dotted IPv4 address and looks\n"
    "nothing up (plain TCP only).\n"
    "Plain TCP sends nothing: an open connection is the whole answer. https completes a TLS\n"
    "handshake (TLS 1.2 or later) whose certificate must chain to a trusted root, be within its\n"
    "dates and name HOST, then closes it.\n"
    "Prints \"HOST: port N answers\", with \" at ADDRESS\" when HOST was a name (the address that\n"
    "answered) and \" with a verified TLS handshake\" for https (exit 0), or the library's report\n"
    "(exit 1).\n"
    "  -4, --ipv4         use the IPv4 addresses of HOST only\n"
    "  -6, --ipv6         use the IPv6 addresses of HOST only\n"
    "  --port N           the TCP port to try, 1 to 65535; the same as :PORT in SERVER\n"
    "  --cacert FILE      trust the certificates of this PEM file only, instead of the system's\n"
    "  --proxy URL        https only: open the TLS connection through this HTTP proxy's CONNECT\n"
    "                     tunnel, http://[USER:PASSWORD@]HOST[:PORT] (port 1080 when none); \"\"\n"
    "                     connects directly whatever the environment says (as for get);\n"
    "                     a password here can be read by other users (ps): give it in\n"
    "                     https_proxy or HTTPS_PROXY instead\n"
    "  --noproxy LIST     hosts that connect directly (as for get)\n"
    "  --timeout SECONDS  give up connecting, or waiting for the next bytes of a TLS handshake,\n"
    "                     after this long; 0 waits as long as the system does (default: the\n"
    "                     system's wait to connect, 900 s for the next bytes, as wget waits)\n",
    RunCheck,
};

} // namespace cli
