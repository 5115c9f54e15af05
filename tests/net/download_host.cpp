/*
 * Carries a test's download through a child process and brings back what happened there.
 * Download::run writes the request to a file, starts the child with five arguments and parses the
 * outcome file it leaves. The child applies the plan step by step, makes the timed call, then does
 * the follow-up steps and writes the outcome in exactly the order run reads it. The plan reaches
 * the progress callback through file-level variables, which must be set before the download
 * starts.
 */
#include "net/download_host.h"

#include "frame/path.h"
#include "frame/report.h"
#include "frame/text.h"
#include "korval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace korval::test {

namespace fs = std::filesystem;

// Builds the log text a test expects for one failure: Report(0, "Socket Error") gives "Socket
// Error", CR LF, "Error number: 0", CR LF.
std::string Report(uint32_t number, const std::string &message) {
    return message + "\r\nError number: " + std::to_string(number) + "\r\n";
}

std::string Ok(const std::string &body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bytes run 5, 18, 31 and so on, and repeat only after 253, since 13 and 253 share no factor.
// 1460 is no multiple of 253, so a lost or swapped block of that size changes the content.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + 5) % 253);
    return bytes;
}

namespace {

int cancelAtNotice = 0; // the code 16 at which the callback cancels; 0: never
int receivedSeen = 0;
std::ofstream *figuresLog = nullptr; // GetTransferProgress at each code 16 goes here

// The figures start at -2 so that values the call left alone differ from the -1 that stands for an
// unknown length.
void WriteFigures(std::ofstream &log) {
    int64_t received = -2, expected = -2;
    const int32_t running = GetTransferProgress(&received, &expected);
    log << running << ' ' << received << ' ' << expected << '\n';
}

void KORVAL_CALL RecordAndMaybeCancel(int32_t code, int32_t position, int32_t range,
                                      const char *text) {
    // Recording and logging come before the cancel, so the notice that triggers it is still in the
    // outcome.
    RecordNotice(code, position, range, text);
    if (code == ProgressReceived && figuresLog != nullptr)
        WriteFigures(*figuresLog);
    // The count goes up before the comparison, so the first notice is 1 and a cancelAtNotice of 0
    // never matches. Equality makes the cancel happen at that one notice, not at later ones.
    if (code == ProgressReceived && ++receivedSeen == cancelAtNotice)
        CancelTransfer();
}

// "C:R" into two numbers.
void SetTimeouts(const std::string &pair, std::ofstream &log) {
    // "0:500" gives connect 0 and receive 500. Without a colon, npos + 1 wraps to 0 and both
    // numbers are read from the whole text.
    const size_t colon = pair.find(':');
    const int32_t connect = std::atoi(pair.substr(0, colon).c_str());
    const int32_t receive = std::atoi(pair.substr(colon + 1).c_str());
    log << "set " << SetNetworkTimeouts(connect, receive) << '\n';
}

} // namespace

// The copy's side: the request comes from request.txt, the outcome goes to outcome.txt as the
// result, the time the call took, the notifications (each with its text's length, then the
// text) and the log. steps.txt records what the plan's own calls gave.
KORVAL_CHILD(Download) {
    if (argc != 5)
        return 98;
    const std::string variant = argv[0], target = argv[1], plan = argv[4];
    const int32_t flag = std::atoi(argv[2]);
    char host[PathBufferSize];
    // Taken before the plan runs, so the request, steps and outcome files stay in the private
    // folder even when a hostdir step moves the library's own files elsewhere.
    HostDirectory(DefaultSession(), host);
    const std::string request = ReadFile(std::string(host) + "request.txt");
    std::ofstream steps(std::string(host) + "steps.txt", std::ios::binary);
    // -1 means no cancelling thread; 0 is a real delay and cancels as soon as the thread runs.
    int cancelAfterMs = -1;
    std::string signAfter;
    bool answerAfter = false;
    bool twice = false;
    bool secure = false;
    std::stringstream planSteps(plan);
    // Settings take effect in the order they are listed, while steps such as sign, answer and
    // twice only set variables used after the download. A value cannot contain a comma, since that
    // ends the step.
    for (std::string step; std::getline(planSteps, step, ',');) {
        if (step.rfind("timeouts=", 0) == 0) {
            SetTimeouts(step.substr(9), steps);
            // A refused pair changes nothing.
            steps << "refused " << SetNetworkTimeouts(-1, 5) << ' ' << SetNetworkTimeouts(5, -1)
                  << '\n';
        } else if (step.rfind("then=", 0) == 0) {
            SetTimeouts(step.substr(5), steps);
        } else if (step == "cancel=before") {
            CancelTransfer();
        } else if (step.rfind("cancel=callback", 0) == 0) {
            cancelAtNotice = std::atoi(step.c_str() + 15);
        } else if (step.rfind("cancel=thread", 0) == 0) {
            cancelAfterMs = std::atoi(step.c_str() + 13);
        } else if (step.rfind("hostdir=", 0) == 0) {
            steps << "hostdir " << SetHostDirectory(step.c_str() + 8) << '\n';
        } else if (step == "figures") {
            figuresLog = &steps;
        } else if (step.rfind("sign=", 0) == 0) {
            signAfter = step.substr(5);
        } else if (step.rfind("port=", 0) == 0) {
            steps << "port " << SetServerPort(std::atoi(step.c_str() + 5)) << '\n';
        } else if (step == "answer") {
            answerAfter = true;
        } else if (step.rfind("kinds=", 0) == 0) {
            steps << "kinds " << SetSidecarKinds(std::atoi(step.c_str() + 6)) << '\n';
        } else if (step.rfind("expect=", 0) == 0) {
            steps << "expect " << SetExpectedDigest(step.c_str() + 7) << '\n';
        } else if (step == "twice") {
            twice = true;
        } else if (step.rfind("families=", 0) == 0) {
            steps << "families " << SetAddressFamilies(std::atoi(step.c_str() + 9)) << '\n';
        } else if (step.rfind("proxy=", 0) == 0) {
            steps << "proxy " << SetProxy(step.c_str() + 6, nullptr) << '\n';
        } else if (step == "secure") {
            secure = true;
        } else if (!step.empty() && step != "-") {
            // An unknown step ends the child with a code other than the 0 run expects, so a
            // misspelt plan fails the test.
            return 97;
        }
    }
    // Without the callback, cancel=callback has no effect and figures logs only its "after" line.
    if (std::strcmp(argv[3], "1") == 0)
        RegisterShowProgress(RecordAndMaybeCancel);

    std::thread canceller;
    if (cancelAfterMs >= 0) {
        canceller = std::thread([cancelAfterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
            CancelTransfer();
        });
    }
    const auto start = std::chrono::steady_clock::now();
    const int32_t result =
        secure ? DownloadDataHTTPSGet(ReportToErrorLog, target.c_str(), request.c_str(), flag)
        : variant == "name"
            ? DownloadDataHTTPGet(ReportToErrorLog, target.c_str(), request.c_str(), flag)
            : DownloadDataHTTPGetIP(ReportToErrorLog, target.c_str(), request.c_str(), flag);
    // Measured before the join, so a canceller that is still asleep does not add to the time.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    // Destroying a joinable std::thread would terminate the process. Joining here also puts the
    // cancel before any second download.
    if (canceller.joinable())
        canceller.join();
    if (twice) {
        // The second call reports into the same errorText, so the first log is saved here and put
        // back for the outcome file.
        const std::string log = DefaultSession().errorText;
        steps << "second "
              << (variant == "name"
                      ? DownloadDataHTTPGet(ReportToErrorLog, target.c_str(), request.c_str(), flag)
                      : DownloadDataHTTPGetIP(ReportToErrorLog, target.c_str(), request.c_str(),
                                              flag))
              << '\n';
        // The outcome is the first call's.
        (void)CopyText(DefaultSession().errorText, log.c_str());
    }
    if (figuresLog != nullptr) {
        steps << "after ";
        WriteFigures(steps);
    }
    if (!signAfter.empty()) {
        // Room for 32 hex digits and the NUL; it starts empty so that it can be printed even if
        // nothing was written.
        char signature[33] = "";
        steps << "sign " << MD5SigFromFile(ReportToErrorLog, signature, signAfter.c_str()) << ' '
              << signature << '\n';
    }
    if (answerAfter) {
        // The marker text shows in steps.txt whether the call left the buffers untouched.
        char status[200] = "unwritten", location[200] = "unwritten";
        const int32_t got = GetLastAnswer(status, sizeof status, location, sizeof location);
        steps << "answer " << got << " [" << status << "] [" << location << "]\n";
    }
    std::ofstream out(std::string(host) + "outcome.txt", std::ios::binary);
    out << result << '\n' << took << '\n' << notices.size() << '\n';
    // The length goes ahead of the text because the text may hold spaces or line ends. A request
    // line notice reads "0 0 100 1 18", then its 18 characters.
    for (const Notice &n : notices)
        out << n.code << ' ' << n.position << ' ' << n.range << ' ' << n.hasText << ' '
            << n.text.size() << '\n'
            << n.text << '\n';
    out << DefaultSession().errorText;
    return 0;
}

Download::Download() {
    host.dir().write("file.bin", "older body");
    host.dir().write("file.MD5", "older sidecar");
    host.dir().write("file.bin.sha256", "older SHA-256 sidecar");
}

Outcome Download::run(Variant variant, const std::string &target, const std::string &request,
                      int32_t flag, bool callback, const std::string &plan) const {
    host.dir().write("request.txt", request);
    // A Download can be run several times; without this, a child that died early would leave the
    // previous outcome to be read as its own.
    fs::remove(host.dir().path() / "outcome.txt");
    Outcome outcome;
    EXPECT_EQ(host.run("Download",
                       {variant == Variant::HostName ? "name" : "ip", target, std::to_string(flag),
                        callback ? "1" : "0", plan.empty() ? "-" : plan}),
              0);
    std::istringstream in(ReadFile(host.dir().path() / "outcome.txt"));
    size_t count = 0;
    in >> outcome.result >> outcome.milliseconds >> count;
    // Stops at the first failed read, so a truncated file cannot keep the loop going for the full
    // count.
    for (size_t i = 0; i < count && in; ++i) {
        Notice n{};
        size_t length = 0;
        in >> n.code >> n.position >> n.range >> n.hasText >> length;
        // Skips the line end after the length, so that the text starts at its first byte.
        in.get();
        n.text.resize(length);
        in.read(n.text.data(), static_cast<std::streamsize>(length));
        outcome.notices.push_back(n);
    }
    // Skips the line end after the last text, or after the count when there were no notices; the
    // rest, unparsed, is the log.
    in.get();
    outcome.log.assign(std::istreambuf_iterator<char>(in), {});
    return outcome;
}

std::string Download::file(const std::string &name) const {
    return ReadFile(host.dir().path() / name);
}

bool Download::exists(const std::string &name) const {
    return fs::exists(host.dir().path() / name);
}

// The strings must match those the constructor writes. NETRECV.TXT is left out because a broken
// receive keeps it on purpose.
void Download::ExpectOlderFilesKept() const {
    EXPECT_EQ(file("file.bin"), "older body");
    EXPECT_EQ(file("file.MD5"), "older sidecar");
    EXPECT_FALSE(exists("NETRECV.TMP"));
    EXPECT_EQ(file("file.bin.sha256"), "older SHA-256 sidecar");
    EXPECT_FALSE(exists("NETMD5.TMP"));
    EXPECT_FALSE(exists("NETSHA.TMP"));
}

} // namespace korval::test
