// korval get: one file over HTTP/1.0 with the library, following redirections; the library saves
// it in a working folder of this run beside the file's place (the library's host folder, set with
// SetHostDirectory); korval then moves the body and sidecar into place, as curl -O leaves its
// file, and removes the folder.
#include "commands.h"
#include "files.h"
#include "library.h"
#include "network.h"
#include "progress.h"
#include "redirect.h"
#include "sums.h"
#include "url.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

namespace cli {

namespace {

// The library's names for its spool file and the files it forms before putting them in place.
bool IsLibraryWorkingName(const std::string &name) {
    for (const char *own :
         {"NETRECV.TXT", "NETRECV.TMP", "NETMD5.TMP", "NETSHA.TMP", "NETRECV.MD5.TMP"})
        if (EqualNoCase(name, own))
            return true;
    return false;
}

// The library signs a body whose name has a "." and whose sidecar would not take its place;
// korval signs any other itself.
bool LibrarySigns(const std::string &name) {
    return name.find('.') != std::string::npos && !EqualNoCase(NameOf(SidecarPathFor(name)), name);
}

// The Location of the answer the last download failed on, when it is a redirection korval
// follows.
bool LastRedirection(std::string &location) {
    if (!Has("GetLastAnswer"))
        return false;
    char status[4001], target[4001];
    if (!korval.GetLastAnswer(status, sizeof status, target, sizeof target))
        return false;
    location = target;
    return IsFollowedRedirection(status) && !location.empty();
}

// The file an existing sidecar names, or "" when there is none or it cannot be read as one.
std::string NamedBy(const std::string &sidecar) {
    std::string content, signature, name, error;
    if (!IsFile(sidecar) || !ReadStart(sidecar, 64 * 1024, content) ||
        !ParseSidecar(content, signature, name, error))
        return {};
    return name;
}

// The SHA-256 sidecar of a file: its whole name and ".sha256", so no two files share one.
std::string Sha256SidecarPathFor(const std::string &path) {
    return path + ".sha256";
}

// The published digest --checksum names, as the library takes it ("sha256:HEX", "md5:HEX"):
// aria2's TYPE=DIGEST with sha256 (or sha-256) and md5.
bool ExpectedDigestText(const std::string &checksum, std::string &digest) {
    const size_t equals = checksum.find('=');
    if (equals == std::string::npos)
        return false;
    std::string kind = checksum.substr(0, equals);
    for (char &c : kind)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (kind == "sha-256")
        kind = "sha256";
    if (kind != "sha256" && kind != "md5")
        return false;
    const std::string digits = checksum.substr(equals + 1);
    if (digits.size() != (kind == "sha256" ? 64u : 32u))
        return false;
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    digest = kind + ":" + digits;
    return true;
}

// A sidecar is never re-pointed silently: when the one written replaced one that named another
// file (a.tar.gz, then a.tar.xz, both give a.tar.MD5), korval says so.
void NoteRepointed(const std::string &sidecar, const std::string &before, const std::string &now) {
    if (!before.empty() && before != now)
        fprintf(stderr, "korval: note: %s named %s; it now names %s\n", sidecar.c_str(),
                before.c_str(), now.c_str());
}

// The body here is the new one: an older sidecar beside it would vouch for another body.
void DropStaleSidecar(const std::string &sidecar) {
    if (Exists(sidecar) && RemoveFile(sidecar))
        fprintf(stderr, "korval: %s: the older sidecar is removed\n", sidecar.c_str());
}

// Puts the SHA-256 sidecar beside the file in its place: the library's moves there when it names
// that file; otherwise korval writes one naming the file, with the library's digest.
bool PlaceSha256Sidecar(const std::string &librarySidecar, const std::string &libraryName,
                        const std::string &destination, std::string &signature) {
    const std::string sidecar = Sha256SidecarPathFor(destination);
    std::string content, name, reason;
    SumForm form = SumForm::Standard;
    if (!ReadStart(librarySidecar, 64 * 1024, content) ||
        !ParseSumLine(content.substr(0, content.find('\n')), 64, "SHA256", form, signature, name) ||
        name != NameOf(libraryName)) {
        DropStaleSidecar(sidecar);
        fprintf(stderr, "korval: %s: the library's SHA-256 sidecar cannot be read\n",
                destination.c_str());
        return false;
    }
    const bool moved =
        name == NameOf(destination)
            ? MoveReplacing(librarySidecar, sidecar, reason)
            : WriteReplacing(sidecar, SumLine(signature, NameOf(destination)), reason);
    if (!moved) {
        DropStaleSidecar(sidecar);
        fprintf(stderr, "korval: %s: the sidecar cannot be put in place: %s\n", destination.c_str(),
                reason.c_str());
        return false;
    }
    return true;
}

// The library saves a download in its host folder. korval makes that a working folder of its own
// beside the destination, for this run only: nothing of the user's can be replaced there, runs
// at the same time do not meet, and the finished files move into place within one file system.
class WorkFolder {
  public:
    explicit WorkFolder(const std::string &path) : path_(path) {}
    ~WorkFolder() {
        korval.SetHostDirectory(nullptr);
        RemoveFolder(path_);
    }
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

int RunGet(const Settings &settings, Arguments &arguments) {
    const bool md5 = arguments.Flag({"--md5"});
    const bool sha256 = arguments.Flag({"--sha256"});
    std::string checksum, expected;
    const bool checked = arguments.Value({"--checksum"}, checksum);
    const bool follow = !arguments.Flag({"--no-follow"});
    std::string address, output;
    const bool byAddress = arguments.Value({"--ip"}, address);
    const bool renamed = arguments.Value({"-O", "--output"}, output);
    bool timed = false;
    int32_t timeout = 0;
    ProxyChoice proxy;
    TakeProxy(arguments, proxy);
    if (!TakeTimeout(arguments, timed, timeout) || !ApplyTrustedCertificates(arguments) ||
        !ApplyAddressFamily(arguments) || !arguments.Done())
        return UsageError;
    if (byAddress && proxy.optionGiven && !proxy.option.empty()) {
        arguments.Complain("--ip connects to the address itself, never through --proxy");
        return UsageError;
    }
    const std::vector<std::string> &operands = arguments.Operands();
    if (operands.size() != 1) {
        arguments.Complain(operands.empty() ? "which URL? korval get http://HOST/PATH"
                                            : "one URL at a time");
        return UsageError;
    }
    const std::string &text = operands[0];
    Url url;
    std::string error;
    if (!ParseUrl(text, url, error)) {
        arguments.Complain(text + ": " + error);
        return UsageError;
    }
    if (IsLibraryWorkingName(url.name)) {
        arguments.Complain(text + ": the library keeps " + url.name + " for its own work");
        return UsageError;
    }
    if (checked && !ExpectedDigestText(checksum, expected)) {
        arguments.Complain("--checksum takes sha256=HEX (64 digits) or md5=HEX (32), not \"" +
                           checksum + "\"");
        return UsageError;
    }
    if (byAddress && !IsDottedAddress(address)) {
        arguments.Complain("\"" + address + "\" is not a dotted IPv4 address (a.b.c.d)");
        return UsageError;
    }
    // The library's secure download connects to the host it verifies the certificate against;
    // it has no way to connect to one address and check the certificate for another name.
    if (byAddress && url.scheme == "https") {
        arguments.Complain("--ip works over http only: over https the library connects to the "
                           "host it checks the certificate against (https://" +
                           address + "/... checks the address itself)");
        return UsageError;
    }
    if (renamed && (output.empty() || NameOf(output).empty() || IsDirectory(output))) {
        arguments.Complain("-O takes a file name, not \"" + output + "\"");
        return UsageError;
    }
    const std::string destination = renamed ? output : url.name;
    const std::string destinationSidecar = SidecarPathFor(destination);
    if (md5 && EqualNoCase(NameOf(destinationSidecar), NameOf(destination))) {
        arguments.Complain(destination + ": its sidecar would have its own name; use -O");
        return UsageError;
    }
    const std::string destinationFolder = FolderOf(destination);
    if (!destinationFolder.empty() && !IsDirectory(destinationFolder)) {
        arguments.Complain(destination + ": there is no folder " + destinationFolder);
        return UsageError;
    }
    if (IsDirectory(destination)) {
        fprintf(stderr, "korval: %s: refused: %s is a folder here\n", text.c_str(),
                destination.c_str());
        return Failure;
    }

    if (!Need({"RetrieveErrorText", "RegisterShowProgress", "SetHostDirectory",
               md5 ? "ExtractMD5FromMD5File" : "", md5 ? "MD5SigFromFile" : "",
               sha256 ? "SetSidecarKinds" : "", checked ? "SetExpectedDigest" : ""}))
        return Failure;
    if (!ApplyTimeout(timed, timeout))
        return Failure;

    std::string reason;
    const std::string workPath = MakeWorkFolder(destinationFolder, ".korval-get-", reason);
    if (workPath.empty()) {
        fprintf(stderr, "korval: %s: no working folder can be made beside %s: %s\n", text.c_str(),
                destination.c_str(), reason.c_str());
        return Failure;
    }
    WorkFolder work(workPath);
    // The library's working names, the body and its sidecar: what a signal may leave in it.
    RemoveOnSignal removeOnSignal(work.path(),
                                  {"NETRECV.TXT", "NETRECV.TMP", "NETMD5.TMP", "NETRECV.MD5.TMP",
                                   "NETSHA.TMP", url.name, NameOf(SidecarPathFor(url.name)),
                                   NameOf(Sha256SidecarPathFor(url.name))});
    if (!korval.SetHostDirectory(work.path().c_str())) {
        fprintf(stderr,
                "korval: %s: the library refuses the working folder %s (too long a path?)\n",
                text.c_str(), work.path().c_str());
        return Failure;
    }

    const Display display = ChooseDisplay(settings.quiet);
    if (display != Display::None)
        fprintf(stderr, "korval: GET %s%s\n", FormatUrl(url).c_str(),
                byAddress ? (" from " + address).c_str() : "");
    // Each redirection korval follows is one more request; the file keeps the name of the URL the
    // user typed.
    Url hop = url;
    std::vector<std::string> fetched = {UrlKey(url)};
    for (int redirections = 0;; ++redirections) {
        // --ip stands for the typed URL's host; a redirection to another host looks that one up.
        const bool secure = hop.scheme == "https";
        const bool hopByAddress = byAddress && EqualNoCase(hop.host, url.host);
        if (!Need({secure         ? "DownloadDataHTTPSGet"
                   : hopByAddress ? "DownloadDataHTTPGetIP"
                                  : "DownloadDataHTTPGet"}) ||
            !UsePort(hop.port))
            return Failure;
        // Each hop's scheme and host choose its proxy (a redirection may lead to another).
        bool usage = false;
        if (!hopByAddress && !ApplyProxy(proxy, hop.scheme, usage))
            return usage ? UsageError : Failure;
        const std::string request = ComposeRequest(hop);
        // The library writes the sidecars asked for that it can: the MD5 one only for a name it
        // signs, the SHA-256 one for any.
        const int32_t kinds =
            (md5 && LibrarySigns(hop.name) ? SidecarMD5 : 0) | (sha256 ? SidecarSHA256 : 0);
        const int32_t flag = kinds != 0 ? 1 : 0;
        if (sha256 && !korval.SetSidecarKinds(kinds)) {
            fprintf(stderr, "korval: the library refuses the sidecar kinds %d\n", kinds);
            return Failure;
        }
        // Each download call takes the expected digest, so each request sets it again; a body
        // that differs is never put in place.
        if (checked && !korval.SetExpectedDigest(expected.c_str())) {
            fprintf(stderr, "korval: the library refuses the digest %s\n", expected.c_str());
            return Failure;
        }
        Progress progress(display, Progress::Kind::Download);
        CancelOnInterrupt cancel;
        progress.Attach();
        const int32_t saved = secure ? korval.DownloadDataHTTPSGet(settings.mode, hop.host.c_str(),
                                                                   request.c_str(), flag)
                              : hopByAddress
                                  ? korval.DownloadDataHTTPGetIP(settings.mode, address.c_str(),
                                                                 request.c_str(), flag)
                                  : korval.DownloadDataHTTPGet(settings.mode, hop.host.c_str(),
                                                               request.c_str(), flag);
        if (saved) {
            progress.Finish(true);
            // What the library noted about a call that went on (a proxy setting it cannot
            // follow, say) is shown as korval's own notes.
            const std::string log = ErrorLog();
            for (size_t at = 0; at < log.size();) {
                size_t end = log.find('\n', at);
                if (end == std::string::npos)
                    end = log.size();
                if (log.compare(at, 6, "Note: ") == 0)
                    fprintf(stderr, "korval: note: %s\n", log.substr(at + 6, end - at - 6).c_str());
                at = end + 1;
            }
            break;
        }
        std::string location;
        if (!follow || cancel.Interrupted() || !LastRedirection(location)) {
            progress.Finish(false);
            ReportFailure(text + ": the download failed");
            if (timed && ErrorLog().find("Socket Error") != std::string::npos)
                fprintf(stderr, "korval: (a receive that waits longer than --timeout fails so)\n");
            return cancel.Interrupted() ? Interrupted : Failure;
        }
        progress.Detach();
        progress.Interrupt();
        if (redirections == MostRedirections) {
            fprintf(stderr,
                    "korval: %s: refused: more than %d redirections in a row (the next one leads "
                    "to %s)\n",
                    text.c_str(), MostRedirections, location.c_str());
            return Failure;
        }
        Url next;
        std::string why;
        if (ResolveRedirection(hop, location, next, why) && IsLibraryWorkingName(next.name))
            why = "the library keeps " + next.name + " for its own work";
        // What came over TLS never leads to plain HTTP.
        if (why.empty() && hop.scheme == "https" && next.scheme != "https")
            why = "a redirection from https down to http is never followed";
        // --ip holds for http only (see above), and the host is the one it stands for.
        if (why.empty() && byAddress && next.scheme == "https" && EqualNoCase(next.host, url.host))
            why = "--ip works over http only, and over https the library would look " + next.host +
                  " up instead";
        if (!why.empty()) {
            fprintf(stderr, "korval: %s: redirected to %s, which korval cannot follow: %s\n",
                    text.c_str(), location.c_str(), why.c_str());
            return Failure;
        }
        if (std::find(fetched.begin(), fetched.end(), UrlKey(next)) != fetched.end()) {
            fprintf(stderr, "korval: %s: refused: a redirection loop (%s was fetched before)\n",
                    text.c_str(), FormatUrl(next).c_str());
            return Failure;
        }
        fetched.push_back(UrlKey(next));
        if (display != Display::None)
            fprintf(stderr, "korval: redirected to %s\n", FormatUrl(next).c_str());
        hop = next;
        // The next request's body and sidecar are what a signal may leave now.
        removeOnSignal.Also(
            {hop.name, NameOf(SidecarPathFor(hop.name)), NameOf(Sha256SidecarPathFor(hop.name))});
    }

    // The library saved the body under the last URL's name, with its sidecar when it signs that
    // name; korval signs any other itself, and names the sidecar after the file in its place.
    const std::string libraryBody = work.path() + hop.name;
    const bool librarySigns = md5 && LibrarySigns(hop.name);
    const std::string librarySidecar = SidecarPathFor(libraryBody);

    // The body moves into place; the library's sidecar moves with it when it still names the
    // file, otherwise a sidecar naming the file in its place is written.
    if (!MoveReplacing(libraryBody, destination, reason)) {
        fprintf(stderr, "korval: %s: the download is complete but cannot be put in place: %s\n",
                text.c_str(), reason.c_str());
        return Failure;
    }
    printf("%s: saved, %lld bytes\n", destination.c_str(),
           static_cast<long long>(FileSize(destination)));
    if (sha256) {
        std::string digest;
        if (!PlaceSha256Sidecar(Sha256SidecarPathFor(libraryBody), hop.name, destination, digest))
            return Failure;
        printf("%s: SHA-256 %s\n", Sha256SidecarPathFor(destination).c_str(), digest.c_str());
    }
    if (!md5)
        return Success;
    char signature[33];
    const std::string formerlyNamed = NamedBy(destinationSidecar);
    if (librarySigns && NameOf(hop.name) == NameOf(destination)) {
        if (!MoveReplacing(librarySidecar, destinationSidecar, reason)) {
            DropStaleSidecar(destinationSidecar);
            fprintf(stderr, "korval: %s: the sidecar cannot be put in place: %s\n",
                    destination.c_str(), reason.c_str());
            return Failure;
        }
        if (!korval.ExtractMD5FromMD5File(settings.mode, signature,
                                          LibraryPath(destinationSidecar).c_str())) {
            ReportFailure(destinationSidecar + ": cannot be read");
            return Failure;
        }
    } else {
        const bool read =
            librarySigns
                ? korval.ExtractMD5FromMD5File(settings.mode, signature, librarySidecar.c_str())
                : korval.MD5SigFromFile(settings.mode, signature, LibraryPath(destination).c_str());
        if (!read) {
            DropStaleSidecar(destinationSidecar);
            ReportFailure(destination + ": cannot be signed");
            return Failure;
        }
        if (!WriteReplacing(destinationSidecar, SidecarContent(signature, NameOf(destination)),
                            reason)) {
            DropStaleSidecar(destinationSidecar);
            fprintf(stderr, "korval: %s: the sidecar cannot be written: %s\n", destination.c_str(),
                    reason.c_str());
            return Failure;
        }
    }
    printf("%s: MD5 %s\n", destinationSidecar.c_str(), signature);
    NoteRepointed(destinationSidecar, formerlyNamed, NameOf(destination));
    return Success;
}

} // namespace

const Command GetCommand = {
    "get",
    "get [-4|-6] [--md5] [--sha256] [--checksum TYPE=DIGEST] [--ip ADDRESS] [-O NAME] "
    "[--no-follow] [--timeout SECONDS] [--cacert FILE] [--proxy URL] [--noproxy LIST] URL",
    "Downloads one file with an HTTP/1.0 GET into the current folder.",
    "URL is http://HOST[:PORT]/PATH, https://HOST[:PORT]/PATH or HOST[:PORT]/PATH (PORT 1 to\n"
    "65535, by default 80, 443 for https); HOST may be an IPv6 address in brackets\n"
    "(http://[::1]:8080/PATH). Every address of HOST is tried, IPv4 and IPv6 taking turns, the\n"
    "next after 250 ms without an answer. Over https the server's certificate is always verified\n"
    "(TLS 1.2 or later, the system's roots unless --cacert names others).\n"
    "korval sends \"GET /PATH HTTP/1.0\" with Host (HOST, with :PORT when PORT is not the\n"
    "scheme's own) and User-Agent headers; the library saves the answer's body in a working\n"
    "folder of this run (.korval-get-PID, beside the file's place) and\n"
    "checks its size against Content-Length; korval then moves it into place, replacing a file of\n"
    "that name, as curl -O does. A failed download leaves the folder as it was.\n"
    "Redirections (301, 302, 303, 307, 308) are followed, up to 5 in a row, each one shown; a\n"
    "loop, a sixth one or a Location korval cannot fetch ends the download (exit status 1);\n"
    "http may lead to https, https never down to http.\n"
    "The file is named after the last segment of the URL typed, wherever the redirections lead,\n"
    "as wget and curl -O name theirs; -O names it otherwise.\n"
    "  -4, --ipv4     use the IPv4 addresses of HOST only\n"
    "  -6, --ipv6     use the IPv6 addresses of HOST only\n"
    "  --md5          also write the MD5 sidecar file (file.bin gives file.MD5), which md5sum -c\n"
    "                 and korval md5 --check accept\n"
    "  --sha256       also write the SHA-256 sidecar file (file.bin gives file.bin.sha256, one\n"
    "                 line as sha256sum writes it), which sha256sum -c and korval sha256 --check\n"
    "                 accept; with --md5 both are written\n"
    "  --checksum TYPE=DIGEST\n"
    "                 the digest the file must have, as its publisher prints it: sha256=64 hex\n"
    "                 digits or md5=32, in either case; a file that differs is not saved (exit\n"
    "                 status 1) and any file of that name stays as it was\n"
    "  --ip ADDRESS   connect to this dotted IPv4 address instead of looking HOST up; HOST still\n"
    "                 goes into the Host header (a redirection to another host looks that up);\n"
    "                 http only: refused with an https URL, and a redirection to https on\n"
    "                 HOST is not followed\n"
    "  -O NAME, --output NAME\n"
    "                 save the file as NAME (a path into an existing folder is allowed)\n"
    "  --cacert FILE  trust the certificates of this PEM file only, instead of the system's\n"
    "  --proxy URL    go through this HTTP proxy, http://[USER:PASSWORD@]HOST[:PORT] (port\n"
    "                 1080 when none; USER and PASSWORD percent-encoded where they hold '@',\n"
    "                 ':' or '%'); https through its CONNECT tunnel, the certificate still the\n"
    "                 server's. \"\" connects directly whatever the environment says. Without\n"
    "                 it, as curl: http_proxy (lower case only) for http, https_proxy or\n"
    "                 HTTPS_PROXY for https, else all_proxy or ALL_PROXY; on Windows, when\n"
    "                 none is set, the user's system proxy setting\n"
    "  --noproxy LIST hosts that connect directly, a comma list (else no_proxy or NO_PROXY):\n"
    "                 a name and every name under it, an address itself only, * every host\n"
    "  --no-follow    do not follow redirections: a redirection fails the download, and the\n"
    "                 report names its Location\n"
    "  --timeout SECONDS\n"
    "                 give up connecting, or waiting for the next bytes, after this long;\n"
    "                 0 waits as long as the system does (default: the system's wait to\n"
    "                 connect, 900 s for the next bytes, as wget waits)\n"
    "When the sidecar written replaces one that named another file, korval says so.\n"
    "Ctrl-C cancels the download (exit status 130), while connecting too: the library stops\n"
    "within a tenth of a second and leaves older files as they were. A second Ctrl-C, SIGTERM\n"
    "or SIGHUP ends korval at once (130, 143, 129), its working folder removed.\n"
    "Other schemes, queries and URLs without a file name are refused before anything is sent.\n",
    RunGet,
};

} // namespace cli
