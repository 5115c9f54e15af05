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
    for (const char *own : {"NETRECV.TXT", "NETRECV.TMP", "NETMD5.TMP", "NETRECV.MD5.TMP"})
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
    const bool follow = !arguments.Flag({"--no-follow"});
    std::string address, output;
    const bool byAddress = arguments.Value({"--ip"}, address);
    const bool renamed = arguments.Value({"-O", "--output"}, output);
    bool timed = false;
    int32_t timeout = 0;
    if (!TakeTimeout(arguments, timed, timeout) || !ApplyTrustedCertificates(arguments) ||
        !arguments.Done())
        return UsageError;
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
    if (byAddress && !IsDottedAddress(address)) {
        arguments.Complain("\"" + address + "\" is not a dotted IPv4 address (a.b.c.d)");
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
               md5 ? "ExtractMD5FromMD5File" : "", md5 ? "MD5SigFromFile" : ""}))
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
                                   url.name, NameOf(SidecarPathFor(url.name))});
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
        // Over https the host name is what the certificate must name, so it is always looked up.
        const bool secure = hop.scheme == "https";
        const bool hopByAddress = byAddress && !secure && EqualNoCase(hop.host, url.host);
        if (!Need({secure         ? "DownloadDataHTTPSGet"
                   : hopByAddress ? "DownloadDataHTTPGetIP"
                                  : "DownloadDataHTTPGet"}) ||
            !UsePort(hop.port))
            return Failure;
        const std::string request = ComposeRequest(hop);
        const int32_t flag = md5 && LibrarySigns(hop.name) ? 1 : 0;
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
        removeOnSignal.Also({hop.name, NameOf(SidecarPathFor(hop.name))});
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
    "get [--md5] [--ip ADDRESS] [-O NAME] [--no-follow] [--timeout SECONDS] [--cacert FILE] URL",
    "Downloads one file with an HTTP/1.0 GET into the current folder.",
    "URL is http://HOST[:PORT]/PATH, https://HOST[:PORT]/PATH or HOST[:PORT]/PATH (PORT 1 to\n"
    "65535, by default 80, 443 for https). Over https the server's certificate is always verified\n"
    "(TLS 1.2 or later, the system's roots unless --cacert names others).\n"
    "korval sends \"GET /PATH HTTP/1.0\" with Host and User-Agent headers; the library saves the\n"
    "answer's body in a working folder of this run (.korval-get-PID, beside the file's place) and\n"
    "checks its size against Content-Length; korval then moves it into place, replacing a file of\n"
    "that name, as curl -O does. A failed download leaves the folder as it was.\n"
    "Redirections (301, 302, 303, 307, 308) are followed, up to 5 in a row, each one shown; a\n"
    "loop, a sixth one or a Location korval cannot fetch ends the download (exit status 1);\n"
    "http may lead to https, https never down to http.\n"
    "The file is named after the last segment of the URL typed, wherever the redirections lead,\n"
    "as wget and curl -O name theirs; -O names it otherwise.\n"
    "  --md5          also write the MD5 sidecar file (file.bin gives file.MD5), which md5sum -c\n"
    "                 and korval md5 --check accept\n"
    "  --ip ADDRESS   connect to this dotted IPv4 address instead of looking HOST up; HOST still\n"
    "                 goes into the Host header (a redirection to another host looks that up)\n"
    "  -O NAME        save the file as NAME\n"
    "  --cacert FILE  trust the certificates of this PEM file only, instead of the system's\n"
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
