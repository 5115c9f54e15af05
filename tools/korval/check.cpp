// korval check: does a server's port (80 unless --port names another) answer?
#include "commands.h"
#include "library.h"
#include "network.h"
#include "url.h"

#include <stdio.h>

namespace cli {

namespace {

int RunCheck(const Settings &settings, Arguments &arguments) {
    std::string address, portText;
    const bool byAddress = arguments.Value({"--ip"}, address);
    uint16_t port = 80;
    bool secure = false;
    const bool portGiven = arguments.Value({"--port"}, portText);
    if (portGiven && !ParsePort(portText, port)) {
        arguments.Complain("--port takes a number from 1 to 65535, not \"" + portText + "\"");
        return UsageError;
    }
    bool timed = false;
    int32_t timeout = 0;
    if (!TakeTimeout(arguments, timed, timeout) || !ApplyTrustedCertificates(arguments) ||
        !arguments.Done())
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
        if (operands.size() != 1 || operands[0].empty()) {
            arguments.Complain(operands.empty() ? "which host? korval check HOST"
                                                : "one host at a time");
            return UsageError;
        }
        target = operands[0];
        // check https://HOST completes a verified TLS handshake on the secure port.
        if (target.rfind("https://", 0) == 0) {
            secure = true;
            target = target.substr(8);
            if (!target.empty() && target.back() == '/')
                target.pop_back();
            if (!portGiven)
                port = 443;
        }
    }
    if (!Need({"RetrieveErrorText", secure      ? "VerifySecureServer"
                                    : byAddress ? "VerifyNetworkAndGetHostIP"
                                                : "VerifyNetworkAndGetHost"}) ||
        !UsePort(port))
        return Failure;
    if (!ApplyTimeout(timed, timeout))
        return Failure;
    const int32_t answered = secure ? korval.VerifySecureServer(settings.mode, target.c_str())
                             : byAddress
                                 ? korval.VerifyNetworkAndGetHostIP(settings.mode, target.c_str())
                                 : korval.VerifyNetworkAndGetHost(settings.mode, target.c_str());
    const std::string portName = "port " + std::to_string(port);
    if (answered) {
        printf("%s: %s answers%s\n", target.c_str(), portName.c_str(),
               secure ? " with a verified TLS handshake" : "");
        return Success;
    }
    if (secure && ErrorLog().find("Secure connection failed") != std::string::npos) {
        ReportFailure(target + ": " + portName + " answers, but the secure connection failed");
        return Failure;
    }
    const bool unknown = ErrorLog().find("Unable to lookup Hostname") != std::string::npos;
    ReportFailure(target +
                  (unknown ? ": cannot be looked up" : ": " + portName + " does not answer"));
    return Failure;
}

} // namespace

const Command CheckCommand = {
    "check",
    "check [--port N] [--timeout SECONDS] [--cacert FILE] HOST|https://HOST\ncheck [--port N] "
    "[--timeout SECONDS] --ip ADDRESS",
    "Checks that a server accepts a connection on TCP port 80 (or the port --port names).",
    "HOST is looked up and its first IPv4 address tried; --ip takes a dotted IPv4 address and\n"
    "looks nothing up. Nothing is sent: an open connection is the whole answer.\n"
    "Prints \"HOST: port N answers\" (exit 0), or the library's report (exit 1).\n"
    "  --port N           the TCP port to try, 1 to 65535 (default 80)\n"
    "  --timeout SECONDS  give up connecting, or waiting for the next bytes of a TLS handshake,\n"
    "                     after this long; 0 waits as long as the system does (default: the\n"
    "                     system's wait to connect, 900 s for the next bytes, as wget waits)\n",
    RunCheck,
};

} // namespace cli
