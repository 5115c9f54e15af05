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

#include <errno.h>
#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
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

// The numbers of the log's reports that begin with text: a report is its line of text, then
// "Error number: N".
std::vector<std::string> ReportedNumbers(const std::string &log, const std::string &text) {
    static const std::string label = "Error number: ";
    std::vector<std::string> numbers;
    std::string previous;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.compare(0, label.size(), label) == 0 &&
            previous.compare(0, text.size(), text) == 0)
            numbers.push_back(line.substr(label.size()));
        previous = line;
        at = end + 1;
    }
    return numbers;
}

// The library's report of an answer that does not continue the partial download it asked the
// rest of (the partial and its record stay as they were): the server's file is no longer the one
// the partial holds the start of, or the server answers ranges as it likes.
bool ContinuationRefused(const std::string &log) {
    for (const std::string &number :
         ReportedNumbers(log, "Error! The answer does not continue the partial download"))
        if (number == "519")
            return true;
    return false;
}

#ifdef _WIN32
constexpr unsigned long TimedOutNumber = WSAETIMEDOUT;
#else
constexpr unsigned long TimedOutNumber = ETIMEDOUT;
#endif

// Whether a download that failed with --timeout set ran out of it while it waited for bytes. The
// library reports that as a failed receive, "Socket Error": with the system's time-out number
// from a connection of a split download, with 0 from the one connection of any other download,
// the number a connection that was closed or reset gives too. A 0 counts where the answer had
// brought nothing for the time-out when the download ended (silentSeconds, -1 when it never
// connected); korval sees the last bytes a little after the library does, so up to a quarter of
// a second less will do.
bool ReceiveTimedOut(const std::string &log, double silentSeconds, int32_t timeoutMs) {
    if (timeoutMs <= 0)
        return false;
    bool failedReceive = false;
    for (const std::string &number : ReportedNumbers(log, "Socket Error")) {
        if (number == std::to_string(TimedOutNumber))
            return true;
        failedReceive = failedReceive || number == "0";
    }
    const double limit = timeoutMs / 1000.0;
    return failedReceive && silentSeconds >= 0 &&
           silentSeconds + std::min(limit / 2, 0.25) >= limit;
}

// What korval reads of a record the library keeps beside a partial body: its first line, then
// "name value" lines, among them the body's name and the whole file's length.
bool ReadKeptRecord(const std::string &content, std::string &name, int64_t &length) {
    if (content.compare(0, 16, "KORVAL resume 1\n") != 0)
        return false;
    name.clear();
    length = -1;
    for (size_t at = 16; at < content.size();) {
        const size_t end = content.find('\n', at);
        if (end == std::string::npos)
            return false; // cut short
        const std::string line = content.substr(at, end - at);
        if (line.compare(0, 5, "name ") == 0)
            name = line.substr(5);
        else if (line.compare(0, 7, "length ") == 0 && line.size() > 7 && line.size() <= 7 + 18 &&
                 line.find_first_not_of("0123456789", 7) == std::string::npos)
            length = std::stoll(line.substr(7));
        at = end + 1;
    }
    return !name.empty() && length > 0;
}

// After the server's answer refused to continue a partial (ContinuationRefused), the partial
// kept for the body name in the working folder of this download -c (korval's own, see
// ContinueFolderName) goes with its record, so that the next attempt asks for the whole file and
// keeps a partial of the new one if it breaks. Only what the library would have continued counts
// (the partial holds part of the recorded length), and only what no download holds. True when a
// partial went.
bool DropRefusedPartial(const std::string &folder, const std::string &name) {
    std::vector<std::string> files;
    if (!ListFiles(folder, files))
        return false;
    bool dropped = false;
    for (const std::string &file : files) {
        // The library's record names: R, six letters or digits, .REC.
        if (file.size() != 11 || (file[0] != 'R' && file[0] != 'r') ||
            !EqualNoCase(file.substr(7), ".REC"))
            continue;
        const std::string record = folder + file;
        const std::string partial = folder + file.substr(0, 8) + (file[8] == 'R' ? "PRT" : "prt");
        std::string content, named;
        int64_t length = -1;
        if (!ReadStart(record, 8192, content) || !ReadKeptRecord(content, named, length) ||
            named != name)
            continue;
        const int64_t kept = FileSize(partial);
        if (kept <= 0 || kept > length || !RemoveUnheldFile(record))
            continue;
        RemoveFile(partial);
        dropped = true;
    }
    return dropped;
}

// The line a download -c shows before it starts a refused partial afresh.
std::string AfreshLine(const std::string &text) {
    return "korval: " + text +
           ": the server's file no longer matches the partial download kept for it; "
           "downloading it afresh\n";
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
// False with what went wrong in complaint (a line of its own).
bool PlaceSha256Sidecar(const std::string &librarySidecar, const std::string &libraryName,
                        const std::string &destination, std::string &signature,
                        std::string &complaint) {
    const std::string sidecar = Sha256SidecarPathFor(destination);
    std::string content, name, reason;
    SumForm form = SumForm::Standard;
    if (!ReadStart(librarySidecar, 64 * 1024, content) ||
        !ParseSumLine(content.substr(0, content.find('\n')), 64, "SHA256", form, signature, name) ||
        name != NameOf(libraryName)) {
        DropStaleSidecar(sidecar);
        complaint = "korval: " + destination + ": the library's SHA-256 sidecar cannot be read\n";
        return false;
    }
    const bool moved =
        name == NameOf(destination)
            ? MoveReplacing(librarySidecar, sidecar, reason)
            : WriteReplacing(sidecar, SumLine(signature, NameOf(destination)), reason);
    if (!moved) {
        DropStaleSidecar(sidecar);
        complaint =
            "korval: " + destination + ": the sidecar cannot be put in place: " + reason + "\n";
        return false;
    }
    return true;
}

// The library saves a download in its host folder. korval makes that a working folder of its own
// beside the destination, for this run only: nothing of the user's can be replaced there, runs
// at the same time do not meet, and the finished files move into place within one file system.
// With -c the folder is the download's own instead (see ContinueFolderName), kept after a
// failure with the partial file the library leaves in it, and removed once the file is in place.
class WorkFolder {
  public:
    WorkFolder(const std::string &path, bool kept) : path_(path), kept_(kept) {}
    ~WorkFolder() {
        korval.SetHostDirectory(nullptr);
        if (!kept_ || done_)
            RemoveFolder(path_);
        else
            RemoveEmptyFolder(path_);
    }
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;
    const std::string &path() const { return path_; }
    void Done() { done_ = true; }

  private:
    std::string path_;
    bool kept_, done_ = false;
};

// The folder a download with -c works in, beside its file: named after the URL and the file it
// saves to, so that the next korval get -c of both finds the partial an earlier one left.
std::string ContinueFolderName(const Url &url, const std::string &destination) {
    uint64_t hash = 14695981039346656037ull;
    for (char c : FormatUrl(url) + "\n" + NameOf(destination))
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(".korval-c-") + hex;
}

// --- several URLs at once -------------------------------------------------------------------
// Each download runs in a session of the library, one session per worker, -j workers, each
// worker with a working folder of its own beside the current folder, as a single download has.

constexpr int DefaultJobs = 4;
constexpr int MostJobs = 64;
// The library takes 1 to 16 connections per file.
constexpr int MostConnections = 16;

struct BatchOptions {
    int32_t mode = 1;
    bool md5 = false, sha256 = false, follow = true, timed = false, resume = false;
    int32_t timeout = 0;
    int32_t connections = 1; // per file (-x)
    int32_t family = 0;      // 0 both, 4 or 6
    std::string cacert;
    ProxyChoice proxy;
    Display display = Display::None;
};

// One URL of the run: what the worker found, and what is shown for it.
struct BatchJob {
    std::string text;
    Url url;
    std::atomic<KorvalSession *> running{nullptr}; // while its download runs, for the display
    bool saved = false;
    std::string out, err; // printed whole when it ends
    std::string notes;    // what korval says of it on the way, printed before err
};

std::string SessionLog(KorvalSession *session) {
    char log[4000] = "";
    korval.SessionRetrieveErrorText(session, log, sizeof log);
    return LogLines(log);
}

// The same steps as a single download's (redirections, the body and its sidecar put in place),
// through one session whose host folder is its worker's working folder, workPath. Fills job.out
// and job.err; true when the file was saved. What the job left in the working folder goes as it
// ends, so that the worker's next job finds the folder as the library leaves it.
bool FetchInSession(const BatchOptions &options, KorvalSession *session,
                    const std::string &workerPath, BatchJob &job,
                    const CancelAllOnInterrupt &interrupt) {
    const std::string &text = job.text;
    const Url &url = job.url;
    const std::string destination = url.name;
    // With -c each URL works in a folder of its own that outlives a failure (see WorkFolder).
    std::string workPath = workerPath;
    struct KeptFolder {
        KorvalSession *session = nullptr;
        std::string path, worker;
        bool done = false;
        ~KeptFolder() {
            if (path.empty())
                return;
            korval.SessionSetHostDirectory(session, worker.c_str());
            if (done)
                RemoveFolder(path);
            else
                RemoveEmptyFolder(path);
        }
    } kept;
    if (options.resume) {
        std::string why;
        kept.path = KeepFolder("", ContinueFolderName(url, destination), why);
        if (kept.path.empty()) {
            job.err = "korval: " + text + ": no working folder can be kept here: " + why + "\n";
            return false;
        }
        kept.session = session;
        kept.worker = workerPath;
        if (korval.SessionSetHostDirectory(session, kept.path.c_str()) != 1) {
            job.err = "korval: " + text + ": the library refuses the working folder " + kept.path +
                      " (too long a path?)\n";
            return false;
        }
        workPath = kept.path;
    }
    const std::string destinationSidecar = SidecarPathFor(destination);
    if (IsDirectory(destination)) {
        job.err = "korval: " + text + ": refused: " + destination + " is a folder here\n";
        return false;
    }
    std::string reason;
    struct Tidy {
        std::vector<std::string> paths;
        ~Tidy() {
            for (const std::string &path : paths)
                if (Exists(path))
                    RemoveFile(path);
        }
    } tidy;
    Url hop = url;
    std::vector<std::string> fetched = {UrlKey(url)};
    bool afresh = false; // as for one download
    for (int redirections = 0;; ++redirections) {
        tidy.paths.push_back(workPath + hop.name);
        tidy.paths.push_back(SidecarPathFor(workPath + hop.name));
        tidy.paths.push_back(Sha256SidecarPathFor(workPath + hop.name));
        const bool secure = hop.scheme == "https";
        // Each hop's scheme and host choose its proxy, as for one download.
        const ProxyTexts proxy = ProxyTextsFor(options.proxy, hop.scheme);
        if ((proxy.named || proxy.system) &&
            korval.SessionSetProxy(session, proxy.system ? "system" : proxy.url.c_str(),
                                   proxy.noProxy.c_str()) != 1 &&
            !(proxy.system &&
              korval.SessionSetProxy(session, nullptr, proxy.noProxy.c_str()) == 1)) {
            job.err = ProxyRefusal(proxy) + "\n";
            return false;
        }
        if (korval.SessionSetServerPort(session, hop.port) != 1) {
            job.err = "korval: " + text + ": the library refuses the port " +
                      std::to_string(hop.port) + "\n";
            return false;
        }
        const std::string request = ComposeRequest(hop);
        // The library writes the sidecars asked for that it can: the MD5 one only for a name it
        // signs, the SHA-256 one for any.
        const int32_t kinds = (options.md5 && LibrarySigns(hop.name) ? SidecarMD5 : 0) |
                              (options.sha256 ? SidecarSHA256 : 0);
        const int32_t flag = kinds != 0 ? 1 : 0;
        if (options.sha256 && korval.SessionSetSidecarKinds(session, kinds) != 1) {
            job.err =
                "korval: the library refuses the sidecar kinds " + std::to_string(kinds) + "\n";
            return false;
        }
        job.running = session;
        const int32_t saved =
            secure ? korval.SessionDownloadDataHTTPSGet(session, options.mode, hop.host.c_str(),
                                                        request.c_str(), flag)
                   : korval.SessionDownloadDataHTTPGet(session, options.mode, hop.host.c_str(),
                                                       request.c_str(), flag);
        job.running = nullptr;
        if (saved == 1)
            break;
        char status[4001] = "", target[4001] = "";
        const bool answered =
            korval.SessionGetLastAnswer(session, status, sizeof status, target, sizeof target) == 1;
        const std::string location = target;
        if (!options.follow || interrupt.Interrupted() || !answered ||
            !IsFollowedRedirection(status) || location.empty()) {
            const std::string log = SessionLog(session);
            if (options.resume && !afresh && !interrupt.Interrupted() && ContinuationRefused(log) &&
                DropRefusedPartial(workPath, hop.name)) {
                job.notes += AfreshLine(text);
                afresh = true;
                --redirections;
                continue;
            }
            job.err = FailureText(text + ": the download failed", log);
            return false;
        }
        if (redirections == MostRedirections) {
            job.err = "korval: " + text + ": refused: more than " +
                      std::to_string(MostRedirections) +
                      " redirections in a row (the next one leads to " + ShownLocation(location) +
                      ")\n";
            return false;
        }
        Url next;
        std::string why;
        if (ResolveRedirection(hop, location, next, why) && IsLibraryWorkingName(next.name))
            why = "the library keeps " + next.name + " for its own work";
        if (why.empty() && hop.scheme == "https" && next.scheme != "https")
            why = "a redirection from https down to http is never followed";
        if (!why.empty()) {
            job.err = "korval: " + text + ": redirected to " + ShownLocation(location) +
                      ", which korval cannot follow: " + why + "\n";
            return false;
        }
        if (std::find(fetched.begin(), fetched.end(), UrlKey(next)) != fetched.end()) {
            job.err = "korval: " + text + ": refused: a redirection loop (" + FormatUrl(next) +
                      " was fetched before)\n";
            return false;
        }
        fetched.push_back(UrlKey(next));
        hop = next;
    }

    const std::string libraryBody = workPath + hop.name;
    const bool librarySigns = options.md5 && LibrarySigns(hop.name);
    const std::string librarySidecar = SidecarPathFor(libraryBody);
    if (!MoveReplacing(libraryBody, destination, reason)) {
        job.err = "korval: " + text +
                  ": the download is complete but cannot be put in place: " + reason + "\n";
        return false;
    }
    // The body is in place: nothing of the folder is worth keeping any more.
    kept.done = true;
    job.out = destination + ": saved, " + std::to_string(FileSize(destination)) + " bytes\n";
    if (options.sha256) {
        std::string digest;
        if (!PlaceSha256Sidecar(Sha256SidecarPathFor(libraryBody), hop.name, destination, digest,
                                job.err))
            return false;
        job.out += Sha256SidecarPathFor(destination) + ": SHA-256 " + digest + "\n";
    }
    if (!options.md5)
        return true;
    char signature[33];
    const std::string formerlyNamed = NamedBy(destinationSidecar);
    if (librarySigns && NameOf(hop.name) == NameOf(destination)) {
        if (!MoveReplacing(librarySidecar, destinationSidecar, reason)) {
            DropStaleSidecar(destinationSidecar);
            job.err =
                "korval: " + destination + ": the sidecar cannot be put in place: " + reason + "\n";
            return false;
        }
        if (!korval.SessionExtractMD5FromMD5File(session, options.mode, signature,
                                                 LibraryPath(destinationSidecar).c_str())) {
            job.err = FailureText(destinationSidecar + ": cannot be read", SessionLog(session));
            return false;
        }
    } else {
        const bool read =
            librarySigns ? korval.SessionExtractMD5FromMD5File(session, options.mode, signature,
                                                               librarySidecar.c_str())
                         : korval.SessionMD5SigFromFile(session, options.mode, signature,
                                                        LibraryPath(destination).c_str());
        if (!read) {
            DropStaleSidecar(destinationSidecar);
            job.err = FailureText(destination + ": cannot be signed", SessionLog(session));
            return false;
        }
        if (!WriteReplacing(destinationSidecar, SidecarContent(signature, NameOf(destination)),
                            reason)) {
            DropStaleSidecar(destinationSidecar);
            job.err =
                "korval: " + destination + ": the sidecar cannot be written: " + reason + "\n";
            return false;
        }
    }
    job.out += destinationSidecar + ": MD5 " + signature + "\n";
    if (!formerlyNamed.empty() && formerlyNamed != NameOf(destination))
        job.err += "korval: note: " + destinationSidecar + " named " + formerlyNamed +
                   "; it now names " + NameOf(destination) + "\n";
    return true;
}

// What a terminal shows while a run goes: one line per running download and a total line,
// redrawn in place; finished downloads' lines are printed above them.
class Board {
  public:
    Board(Display display, std::vector<BatchJob> &jobs) : display_(display), jobs_(jobs) {
#ifdef _WIN32
        // The lines are redrawn with the terminal's escape sequences, which a Windows console
        // takes once asked to.
        if (display_ == Display::Terminal) {
            const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
            DWORD consoleMode = 0;
            if (GetConsoleMode(console, &consoleMode))
                SetConsoleMode(console, consoleMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
#endif
    }

    // A download ended: its lines, whole, above the board.
    void Finished(const BatchJob &job) {
        const std::lock_guard<std::mutex> hold(lock_);
        Erase();
        ++done_;
        failed_ += job.saved ? 0 : 1;
        fputs(job.out.c_str(), stdout);
        fflush(stdout);
        fputs(job.notes.c_str(), stderr);
        fputs(job.err.c_str(), stderr);
        fflush(stderr);
        DrawLocked();
    }

    void Draw() {
        const std::lock_guard<std::mutex> hold(lock_);
        Erase();
        DrawLocked();
    }

    void End() {
        const std::lock_guard<std::mutex> hold(lock_);
        Erase();
    }

  private:
    void Erase() {
        for (size_t i = 0; i < drawn_; ++i)
            fputs("\033[1A\033[2K", stderr);
        drawn_ = 0;
    }

    void DrawLocked() {
        if (display_ != Display::Terminal)
            return;
        int64_t total = 0;
        for (BatchJob &job : jobs_) {
            KorvalSession *session = job.running.load();
            if (session == nullptr)
                continue;
            int64_t received = 0, expected = -1;
            korval.SessionGetTransferProgress(session, &received, &expected);
            total += received;
            std::string line = "  " + job.url.name + "  " + Bytes(static_cast<double>(received));
            if (expected > 0)
                line += " of " + Bytes(static_cast<double>(expected)) + " " +
                        std::to_string(received * 100 / expected) + "%";
            fprintf(stderr, "%s\n", line.c_str());
            ++drawn_;
        }
        fprintf(stderr, "korval: %zu of %zu done, %zu failed, %s running\n", done_, jobs_.size(),
                failed_, Bytes(static_cast<double>(total)).c_str());
        ++drawn_;
        fflush(stderr);
    }

    Display display_;
    std::vector<BatchJob> &jobs_;
    std::mutex lock_;
    size_t drawn_ = 0, done_ = 0, failed_ = 0;
};

int RunBatch(const BatchOptions &options, std::vector<BatchJob> &jobs, int workers) {
    if (!Need({"SessionCreate", "SessionDestroy", "SessionSetHostDirectory", "SessionSetServerPort",
               "SessionSetNetworkTimeouts", "SessionRetrieveErrorText", "SessionGetLastAnswer",
               "SessionGetTransferProgress", "SessionCancelTransfer", "SessionDownloadDataHTTPGet",
               "SessionDownloadDataHTTPSGet",
               options.cacert.empty() ? "" : "SessionSetTrustedCertificates",
               options.md5 ? "SessionMD5SigFromFile" : "",
               options.md5 ? "SessionExtractMD5FromMD5File" : "",
               options.sha256 ? "SessionSetSidecarKinds" : "",
               options.family != 0 ? "SessionSetAddressFamilies" : "", "SessionSetProxy",
               options.resume ? "SessionSetResume" : "",
               options.connections != 1 ? "SessionSetConnectionsPerFile" : ""}))
        return Failure;
    workers = std::min<int>(workers, static_cast<int>(jobs.size()));
    // Every worker's session is made and set up before any download starts, and ends after the
    // last one, so that Ctrl-C can always reach every session that runs.
    std::vector<KorvalSession *> sessions;
    auto endSessions = [&] {
        for (KorvalSession *session : sessions)
            korval.SessionDestroy(session);
    };
    const int32_t connect = options.timed ? options.timeout : 0;
    const int32_t receive = options.timed ? options.timeout : DefaultReceiveTimeout;
    for (int w = 0; w < workers; ++w) {
        KorvalSession *session = korval.SessionCreate();
        if (session == nullptr) {
            fprintf(stderr, "korval: the library cannot make another session\n");
            endSessions();
            return Failure;
        }
        sessions.push_back(session);
        if (options.resume && korval.SessionSetResume(session, 1) != 1) {
            fprintf(stderr, "korval: the library refuses to keep partial downloads\n");
            endSessions();
            return Failure;
        }
        if (options.connections != 1 &&
            korval.SessionSetConnectionsPerFile(session, options.connections) != 1) {
            fprintf(stderr, "korval: the library refuses %d connections per file\n",
                    static_cast<int>(options.connections));
            endSessions();
            return Failure;
        }
        if (korval.SessionSetNetworkTimeouts(session, connect, receive) != 1) {
            fprintf(stderr, "korval: the library refuses the time-out of %d ms\n", options.timeout);
            endSessions();
            return Failure;
        }
        if (options.family != 0 && korval.SessionSetAddressFamilies(session, options.family) != 1) {
            fprintf(stderr, "korval: the library refuses the address family %d\n", options.family);
            endSessions();
            return Failure;
        }
        if (!options.cacert.empty() &&
            korval.SessionSetTrustedCertificates(session, options.cacert.c_str()) != 1) {
            fprintf(stderr, "korval: --cacert %s: %s\n", options.cacert.c_str(),
                    TrustFileProblem(options.cacert).c_str());
            endSessions();
            return Failure;
        }
    }
    // A working folder per worker, beside the files' place (the current folder), for the run.
    HoldSignals hold;
    std::vector<std::string> folders;
    auto endFolders = [&] {
        for (const std::string &folder : folders)
            RemoveFolder(folder);
    };
    for (int w = 0; w < workers; ++w) {
        std::string reason;
        const std::string folder = MakeWorkFolder("", ".korval-get-", reason);
        if (folder.empty()) {
            fprintf(stderr, "korval: no working folder can be made here: %s\n", reason.c_str());
            endSessions();
            endFolders();
            return Failure;
        }
        folders.push_back(folder);
        if (korval.SessionSetHostDirectory(sessions[static_cast<size_t>(w)], folder.c_str()) != 1) {
            fprintf(stderr,
                    "korval: the library refuses the working folder %s (too long a path?)\n",
                    folder.c_str());
            endSessions();
            endFolders();
            return Failure;
        }
    }
    Board board(options.display, jobs);
    std::atomic<size_t> next{0};
    std::atomic<bool> allEnded{false};
    int status = Success;
    {
        CancelAllOnInterrupt interrupt;
        for (int w = 0; w < workers; ++w)
            interrupt.Watch(static_cast<size_t>(w), sessions[static_cast<size_t>(w)]);
        hold.Release();
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w)
            threads.emplace_back([&, w] {
                for (;;) {
                    const size_t index = next++;
                    if (index >= jobs.size() || interrupt.Interrupted())
                        return;
                    BatchJob &job = jobs[index];
                    job.saved = FetchInSession(options, sessions[static_cast<size_t>(w)],
                                               folders[static_cast<size_t>(w)], job, interrupt);
                    board.Finished(job);
                }
            });
        std::thread drawer;
        if (options.display == Display::Terminal)
            drawer = std::thread([&] {
                while (!allEnded) {
                    board.Draw();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        for (std::thread &thread : threads)
            thread.join();
        allEnded = true;
        if (drawer.joinable())
            drawer.join();
        board.End();
        if (interrupt.Interrupted())
            status = Interrupted;
    }
    // The sessions first: a spool file one kept after a failure goes with it.
    endSessions();
    endFolders();
    size_t saved = 0, failed = 0;
    for (const BatchJob &job : jobs) {
        if (job.saved)
            ++saved;
        else if (!job.out.empty() || !job.err.empty())
            ++failed;
    }
    const size_t notStarted = jobs.size() - saved - failed;
    if (options.display != Display::None)
        fprintf(stderr, "korval: %zu file%s saved, %zu failed%s\n", saved, saved == 1 ? "" : "s",
                failed,
                notStarted != 0 ? (", " + std::to_string(notStarted) + " not started").c_str()
                                : "");
    if (status == Success && (failed != 0 || notStarted != 0))
        status = Failure;
    return status;
}

// The URLs of -i FILE: one a line, blank lines and lines starting with # skipped; "-" reads
// standard input.
bool ReadUrlList(const std::string &file, std::vector<std::string> &urls, std::string &reason) {
    std::ifstream in;
    std::istream *from = &std::cin;
    if (file != "-") {
        in.open(file, std::ios::binary);
        if (!in) {
            reason = "cannot be read: " + LastErrorText();
            return false;
        }
        from = &in;
    }
    std::string line;
    while (std::getline(*from, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        urls.push_back(line.substr(start));
    }
    return true;
}

int RunGet(const Settings &settings, Arguments &arguments) {
    const bool md5 = arguments.Flag({"--md5"});
    const bool sha256 = arguments.Flag({"--sha256"});
    std::string checksum, expected;
    const bool checked = arguments.Value({"--checksum"}, checksum);
    const bool follow = !arguments.Flag({"--no-follow"});
    const bool resume = arguments.Flag({"-c", "--continue"});
    std::string address, output;
    const bool byAddress = arguments.Value({"--ip"}, address);
    const bool renamed = arguments.Value({"-O", "--output"}, output);
    bool timed = false;
    int32_t timeout = 0;
    std::string listFile, jobsText, connectionsText;
    const bool connectionsGiven =
        arguments.Value({"-x", "--max-connection-per-file"}, connectionsText);
    const bool listed = arguments.Value({"-i", "--input-file"}, listFile);
    const bool jobsGiven = arguments.Value({"-j", "--jobs"}, jobsText);
    std::string cacert;
    const bool trusted = arguments.Value({"--cacert"}, cacert);
    int32_t family = 0;
    ProxyChoice proxy;
    TakeProxy(arguments, proxy);
    if (!TakeTimeout(arguments, timed, timeout) || !TakeAddressFamily(arguments, family) ||
        !arguments.Done())
        return UsageError;
    if (byAddress && proxy.optionGiven && !proxy.option.empty()) {
        arguments.Complain("--ip connects to the address itself, never through --proxy");
        return UsageError;
    }
    std::vector<std::string> operands = arguments.Operands();
    int jobCount = DefaultJobs;
    if (jobsGiven) {
        char *end = nullptr;
        const long value = strtol(jobsText.c_str(), &end, 10);
        if (jobsText.empty() || *end != '\0' || value < 1 || value > MostJobs) {
            arguments.Complain("-j takes a number of downloads at once, 1 to " +
                               std::to_string(MostJobs) + ", not \"" + jobsText + "\"");
            return UsageError;
        }
        jobCount = static_cast<int>(value);
    }
    int32_t connections = 1;
    if (connectionsGiven) {
        char *end = nullptr;
        const long value = strtol(connectionsText.c_str(), &end, 10);
        if (connectionsText.empty() || *end != '\0' || value < 1 || value > MostConnections) {
            arguments.Complain("-x takes a number of connections per file, 1 to " +
                               std::to_string(MostConnections) + ", not \"" + connectionsText +
                               "\"");
            return UsageError;
        }
        connections = static_cast<int32_t>(value);
    }
    if (listed) {
        std::string why;
        if (!ReadUrlList(listFile, operands, why)) {
            arguments.Complain("-i " + listFile + ": " + why);
            return UsageError;
        }
    }
    if (operands.size() > 1 || listed || jobsGiven) {
        if (operands.empty()) {
            arguments.Complain("-i " + listFile + " names no URL");
            return UsageError;
        }
        if (renamed) {
            arguments.Complain("-O names one file: it takes one URL, not " +
                               std::to_string(operands.size()));
            return UsageError;
        }
        if (byAddress) {
            arguments.Complain("--ip stands for the host of one URL: it takes one URL, not " +
                               std::to_string(operands.size()));
            return UsageError;
        }
        if (checked) {
            arguments.Complain("--checksum names one file's digest: it takes one URL, not " +
                               std::to_string(operands.size()));
            return UsageError;
        }
        // Every URL is checked before any download starts; two that would save to one name are
        // refused, so that no file of the run replaces another.
        std::vector<BatchJob> jobs(operands.size());
        std::set<std::string> names;
        for (size_t i = 0; i < operands.size(); ++i) {
            BatchJob &job = jobs[i];
            job.text = operands[i];
            std::string error;
            if (!ParseUrl(job.text, job.url, error)) {
                arguments.Complain(job.text + ": " + error);
                return UsageError;
            }
            ShowAsciiForm(job.url);
            if (IsLibraryWorkingName(job.url.name)) {
                arguments.Complain(job.text + ": the library keeps " + job.url.name +
                                   " for its own work");
                return UsageError;
            }
            if (md5 && EqualNoCase(NameOf(SidecarPathFor(job.url.name)), job.url.name)) {
                arguments.Complain(job.url.name + ": its sidecar would have its own name");
                return UsageError;
            }
            std::string folded;
            for (char c : md5 ? NameOf(SidecarPathFor(job.url.name)) : job.url.name)
                folded += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            if (!names.insert(folded).second) {
                arguments.Complain(job.text + ": another URL of this run saves to " + job.url.name +
                                   (md5 ? " or its sidecar" : ""));
                return UsageError;
            }
        }
        BatchOptions options;
        options.mode = settings.mode;
        options.md5 = md5;
        options.sha256 = sha256;
        options.family = family;
        options.follow = follow;
        options.resume = resume;
        options.connections = connections;
        options.timed = timed;
        options.timeout = timeout;
        options.cacert = trusted ? cacert : "";
        options.proxy = proxy;
        options.display = ChooseDisplay(settings.quiet);
        return RunBatch(options, jobs, jobCount);
    }
    if (trusted) {
        if (!Need({"SetTrustedCertificates"}))
            return Failure;
        if (!korval.SetTrustedCertificates(cacert.c_str())) {
            arguments.Complain("--cacert " + cacert + ": " + TrustFileProblem(cacert));
            return UsageError;
        }
    }
    if (!ApplyAddressFamily(family))
        return Failure;
    if (operands.empty()) {
        arguments.Complain("which URL? korval get http://HOST/PATH");
        return UsageError;
    }
    const std::string &text = operands[0];
    Url url;
    std::string error;
    if (!ParseUrl(text, url, error)) {
        arguments.Complain(text + ": " + error);
        return UsageError;
    }
    ShowAsciiForm(url);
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
               sha256 ? "SetSidecarKinds" : "", checked ? "SetExpectedDigest" : "",
               resume ? "SetResume" : "", connections != 1 ? "SetConnectionsPerFile" : ""}))
        return Failure;
    if (!ApplyTimeout(timed, timeout))
        return Failure;

    std::string reason;
    HoldSignals hold;
    const std::string workPath =
        resume ? KeepFolder(destinationFolder, ContinueFolderName(url, destination), reason)
               : MakeWorkFolder(destinationFolder, ".korval-get-", reason);
    if (workPath.empty()) {
        fprintf(stderr, "korval: %s: no working folder can be made beside %s: %s\n", text.c_str(),
                destination.c_str(), reason.c_str());
        return Failure;
    }
    WorkFolder work(workPath, resume);
    if (connections != 1 && !korval.SetConnectionsPerFile(connections)) {
        fprintf(stderr, "korval: the library refuses %d connections per file\n",
                static_cast<int>(connections));
        return Failure;
    }
    // The library keeps a broken download's body there for the next korval get -c.
    if (resume && !korval.SetResume(1)) {
        fprintf(stderr, "korval: the library refuses to keep partial downloads\n");
        return Failure;
    }
    // The library's working names, the body and its sidecar: what a signal may leave in it.
    RemoveOnSignal removeOnSignal(work.path(),
                                  {"NETRECV.TXT", "NETRECV.TMP", "NETMD5.TMP", "NETRECV.MD5.TMP",
                                   "NETSHA.TMP", url.name, NameOf(SidecarPathFor(url.name)),
                                   NameOf(Sha256SidecarPathFor(url.name))});
    hold.Release();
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
    // With -c, once a partial the server's answer refused was dropped, the same request is made
    // again, once: whatever that one ends in is reported as it is.
    bool afresh = false;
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
            if (resume && !afresh && !cancel.Interrupted() && ContinuationRefused(ErrorLog()) &&
                DropRefusedPartial(work.path(), hop.name)) {
                progress.Detach();
                progress.Interrupt();
                fputs(AfreshLine(text).c_str(), stderr);
                afresh = true;
                --redirections; // the same request again, no redirection
                continue;
            }
            const double silent = progress.SilentSeconds();
            progress.Finish(false);
            ReportFailure(text + ": the download failed");
            if (timed && ReceiveTimedOut(ErrorLog(), silent, timeout))
                fprintf(stderr, "korval: (a receive that waits longer than --timeout fails so)\n");
            return cancel.Interrupted() ? Interrupted : Failure;
        }
        progress.Detach();
        progress.Interrupt();
        if (redirections == MostRedirections) {
            fprintf(stderr,
                    "korval: %s: refused: more than %d redirections in a row (the next one leads "
                    "to %s)\n",
                    text.c_str(), MostRedirections, ShownLocation(location).c_str());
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
                    text.c_str(), ShownLocation(location).c_str(), why.c_str());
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
    work.Done();
    if (sha256) {
        std::string digest;
        std::string complaint;
        if (!PlaceSha256Sidecar(Sha256SidecarPathFor(libraryBody), hop.name, destination, digest,
                                complaint)) {
            fputs(complaint.c_str(), stderr);
            return Failure;
        }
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
    "get [-4|-6] [-c] [-x N] [--md5] [--sha256] [--checksum TYPE=DIGEST] [--ip ADDRESS] [-O NAME] "
    "[--no-follow] [--timeout SECONDS] [--cacert FILE] [--proxy URL] [--noproxy LIST] URL\n"
    "get [-4|-6] [-c] [-x N] [--md5] [--sha256] [-j N] [-i FILE] [--no-follow] [--timeout SECONDS] "
    "[--cacert FILE] [--proxy URL] [--noproxy LIST] [URL...]",
    "Downloads files with HTTP/1.0 GETs into the current folder, several at once.",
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
    "  -c, --continue keep what a broken download received, and continue what an earlier\n"
    "                 korval get -c of the same URL and file left, as wget -c: the working\n"
    "                 folder is then .korval-c-HASH beside the file (named after the URL and\n"
    "                 the file), kept after a failure, a cancel or a kill, removed once the\n"
    "                 file is in place. The rest is asked for with Range and If-Range: a server\n"
    "                 that sends the exact rest of the same file continues it; one that sends\n"
    "                 the whole file (it changed, or it ignores ranges) starts it afresh; one\n"
    "                 that sends any other part, or another length or ETag (the file changed\n"
    "                 under the same ETag, or the server ignores If-Range), no longer matches\n"
    "                 the partial: korval says so, drops the partial and downloads the file\n"
    "                 afresh, once. Any other answer (a 404, say) fails and keeps the partial\n"
    "                 as it was. The size check and the sidecars cover the whole file. A\n"
    "                 server that names neither a strong ETag nor Last-Modified gives nothing\n"
    "                 to continue: each run starts afresh\n"
    "  -x N, --max-connection-per-file N\n"
    "                 receive each file over up to N connections at once (1 to 16, default\n"
    "                 1), as aria2c -x: where the server answers a range of the whole file\n"
    "                 with a strong ETag or Last-Modified, a file of at least 2 MiB is split\n"
    "                 into ranges of at least 1 MiB, each asked for with Range and If-Range;\n"
    "                 a connection that finishes takes over half of the largest range left.\n"
    "                 Any other server gets one connection. Not through a proxy; with -c a\n"
    "                 broken download keeps the start of the file up to its first gap, and\n"
    "                 the continuing run asks for the rest over one connection\n"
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
    "                 none is set, the user's system proxy setting. A password on the\n"
    "                 command line can be read by other users (ps): give it in one of\n"
    "                 these variables instead\n"
    "  --noproxy LIST hosts that connect directly, a comma list (else no_proxy or NO_PROXY):\n"
    "                 a name and every name under it, an address itself only, an address\n"
    "                 range (127.0.0.0/8, ::1/128) every address in it, * every host\n"
    "  --no-follow    do not follow redirections: a redirection fails the download, and the\n"
    "                 report names its Location\n"
    "  --timeout SECONDS\n"
    "                 give up connecting, or waiting for the next bytes, after this long;\n"
    "                 0 waits as long as the system does (default: the system's wait to\n"
    "                 connect, 900 s for the next bytes, as wget waits)\n"
    "  -i FILE, --input-file FILE\n"
    "                 also download the URLs of FILE, one a line (blank lines and lines\n"
    "                 starting with # skipped); - reads them from standard input\n"
    "  -j N, --jobs N downloads at once with several URLs or -i (1 to 64, default 4): N\n"
    "                 workers, each with a session of the library and a working folder of its\n"
    "                 own, one download at a time\n"
    "When the sidecar written replaces one that named another file, korval says so.\n"
    "With several URLs (or -i, or -j) every URL is checked first: -O, --ip and --checksum are\n"
    "refused, and so are two URLs that would save to one name (or one sidecar). On a terminal\n"
    "a line per running download and a total line are redrawn; otherwise each finished\n"
    "download gives its lines. Each failure is reported under its URL, and a summary ends the\n"
    "run (\"12 files saved, 1 failed\"); the exit status is 1 when any failed. Ctrl-C cancels\n"
    "every download (exit status 130) and removes every working folder; URLs not started yet\n"
    "are left.\n"
    "Ctrl-C cancels the download (exit status 130), while connecting too: the library stops\n"
    "within a tenth of a second and leaves older files as they were. A second Ctrl-C, SIGTERM\n"
    "or SIGHUP ends korval at once (130, 143, 129), its working folder removed.\n"
    "A URL's query is sent as typed, and is no part of the file's name. Other schemes and URLs\n"
    "without a file name are refused before anything is sent; a redirection's blanks and\n"
    "non-ASCII bytes are sent as %XX, its control characters refused.\n",
    RunGet,
};

} // namespace cli
