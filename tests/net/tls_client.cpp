// A minimal host for the TLS tests and the HTTPS benchmark: trusts the roots of a PEM file (or
// the system's, for "-"), then checks a server with VerifySecureServer, downloads one path with
// DownloadDataHTTPSGet into its own folder (or the one KORVAL_TEST_HOST_DIR names), or runs many
// mixed downloads and counts the handles left open. Prints the result, the protocol agreed on
// and the error log.
// usage: tls_client <PEM file or -> verify <host> [connect ms] [receive ms]
//        tls_client <PEM file or -> get <host> <path> [sidecar flag] [connect ms] [receive ms]
//        tls_client <PEM file or -> mixed <count> <host/path>...
//        tls_client <PEM file or -> sessions <threads> <host/path>...
// sessions: each path alone through the legacy export, then every path on each of that many
// threads at once, a session per thread (a folder of its own below the host folder); every
// result, log, body and protocol must be the one the legacy download gave.
// KORVAL_TEST_CANCEL_AT=N cancels from the progress callback once N bytes have come;
// KORVAL_TEST_CANCEL_MS=N cancels from another thread N ms after the call started.
#include "korval.h"

#include "support/handles.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace {

char protocol[32] = "none";
long cancelAt = -1;

void KORVAL_CALL Progress(int32_t code, int32_t position, int32_t, const char *text) {
    if ((code == ProgressVerifyConnected || code == ProgressDownloadConnected) && text != nullptr)
        snprintf(protocol, sizeof protocol, "%s", text);
    if (code == ProgressReceived && cancelAt >= 0 && position >= cancelAt)
        CancelTransfer();
}

int32_t Get(const char *host, const char *path, int32_t sidecar) {
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: " + host +
                                "\r\nUser-Agent: korval-tls-test";
    return DownloadDataHTTPSGet(ReportToErrorLog, host, request.c_str(), sidecar);
}

// One download of an item HOST/PATH.
int32_t Get(const char *item, int32_t sidecar) {
    const char *slash = strchr(item, '/');
    if (slash == nullptr)
        return 0;
    return Get(std::string(item, slash).c_str(), slash, sidecar);
}

std::string Contents(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a download gave, as its host sees it.
struct Outcome {
    int32_t result = -1;
    std::string log, body, protocol;
    bool operator==(const Outcome &) const = default;
};

// A session's callback: the protocol of the connection, and whether the pointer and the thread
// were the session's own.
struct SessionHost {
    std::thread::id caller;
    std::string protocol = "none";
    int elsewhere = 0;
};

void KORVAL_CALL SessionProgress(void *pointer, int32_t code, int32_t, int32_t, const char *text) {
    SessionHost *host = static_cast<SessionHost *>(pointer);
    if (std::this_thread::get_id() != host->caller)
        ++host->elsewhere;
    if (code == ProgressDownloadConnected && text != nullptr)
        host->protocol = text;
}

std::string NameIn(const char *item) {
    const char *slash = strrchr(item, '/');
    return slash != nullptr ? slash + 1 : item;
}

int Sessions(const char *roots, int threads, int paths, char **items) {
    namespace fs = std::filesystem;
    const char *folder = getenv("KORVAL_TEST_HOST_DIR");
    const fs::path top = folder != nullptr ? fs::path(folder) : fs::current_path();
    (void)SetNetworkTimeouts(5000, 5000);
    std::vector<Outcome> alone;
    for (int i = 0; i < paths; ++i) {
        snprintf(protocol, sizeof protocol, "none");
        Outcome outcome;
        outcome.result = Get(items[i], i % 2);
        char log[4000];
        outcome.log = RetrieveErrorText(log, sizeof log);
        outcome.body = Contents(top / NameIn(items[i]));
        outcome.protocol = protocol;
        fs::remove(top / NameIn(items[i]));
        alone.push_back(outcome);
    }
    std::vector<std::vector<Outcome>> together(static_cast<size_t>(threads));
    std::vector<int> elsewhere(static_cast<size_t>(threads), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const fs::path own = top / ("s" + std::to_string(t));
            fs::create_directory(own);
            KorvalSession *session = SessionCreate();
            SessionHost host;
            host.caller = std::this_thread::get_id();
            if (session == nullptr || SessionSetTrustedCertificates(session, roots) != 1 ||
                SessionSetHostDirectory(session, own.string().c_str()) != 1 ||
                SessionSetProgressCallback(session, SessionProgress, &host) != 1 ||
                SessionSetNetworkTimeouts(session, 5000, 5000) != 1)
                return;
            for (int i = 0; i < paths; ++i) {
                host.protocol = "none";
                const char *slash = strchr(items[i], '/');
                const std::string name(static_cast<const char *>(items[i]), slash);
                const std::string request = std::string("GET ") + slash +
                                            " HTTP/1.0\r\nHost: " + name +
                                            "\r\nUser-Agent: korval-tls-test";
                Outcome outcome;
                outcome.result = SessionDownloadDataHTTPSGet(session, ReportToErrorLog,
                                                             name.c_str(), request.c_str(), i % 2);
                char log[4000];
                SessionRetrieveErrorText(session, log, sizeof log);
                outcome.log = log;
                outcome.body = Contents(own / NameIn(items[i]));
                outcome.protocol = host.protocol;
                together[static_cast<size_t>(t)].push_back(outcome);
            }
            elsewhere[static_cast<size_t>(t)] = host.elsewhere;
            SessionDestroy(session);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    int same = 0, differ = 0;
    for (int t = 0; t < threads; ++t) {
        const std::vector<Outcome> &got = together[static_cast<size_t>(t)];
        if (got.size() != alone.size() || elsewhere[static_cast<size_t>(t)] != 0) {
            printf("session %d: %zu downloads, %d notices elsewhere\n", t, got.size(),
                   elsewhere[static_cast<size_t>(t)]);
            ++differ;
            continue;
        }
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] == alone[i]) {
                ++same;
                continue;
            }
            ++differ;
            printf("session %d, %s: result %d (alone %d), %zu bytes (alone %zu), protocol %s "
                   "(alone %s), log:\n%s\nalone:\n%s\n",
                   t, items[i], got[i].result, alone[i].result, got[i].body.size(),
                   alone[i].body.size(), got[i].protocol.c_str(), alone[i].protocol.c_str(),
                   got[i].log.c_str(), alone[i].log.c_str());
        }
    }
    int succeeded = 0;
    for (const Outcome &outcome : alone)
        succeeded += outcome.result;
    printf("sessions: %d downloads as alone, %d not; %d of %d paths succeed\n", same, differ,
           succeeded, paths);
    return differ == 0 && same == threads * paths ? 0 : 1;
}

int Usage() {
    fprintf(stderr, "usage: tls_client <PEM file or -> verify <host> [connect ms] [receive ms]\n"
                    "       tls_client <PEM file or -> get <host> <path> [sidecar] [connect ms] "
                    "[receive ms]\n"
                    "       tls_client <PEM file or -> mixed <count> <host/path>...\n"
                    "       tls_client <PEM file or -> sessions <threads> <host/path>...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4)
        return Usage();
    const char *roots = strcmp(argv[1], "-") == 0 ? nullptr : argv[1];
    if (SetTrustedCertificates(roots) != 1) {
        printf("trust refused\n");
        return 3;
    }
    if (const char *folder = getenv("KORVAL_TEST_HOST_DIR")) {
        if (SetHostDirectory(folder) != 1) {
            fprintf(stderr, "tls_client: the host folder %s was refused\n", folder);
            return 2;
        }
    }
    if (const char *at = getenv("KORVAL_TEST_CANCEL_AT"))
        cancelAt = atol(at);
    std::thread canceller;
    if (const char *ms = getenv("KORVAL_TEST_CANCEL_MS")) {
        const long wait = atol(ms);
        canceller = std::thread([wait] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            CancelTransfer();
        });
    }
    RegisterShowProgress(Progress);
    const std::string command = argv[2];
    int32_t result = 0;
    int timeoutsAt = 0;
    if (command == "verify") {
        timeoutsAt = 4;
    } else if (command == "get" && argc >= 5) {
        timeoutsAt = 6;
    } else if (command == "sessions" && argc >= 5) {
        return Sessions(roots, atoi(argv[3]), argc - 4, argv + 4);
    } else if (command == "mixed" && argc >= 5) {
        // Each item is HOST/PATH.
        // Each path in turn; one of each first, so that whatever the platform keeps once (the
        // socket layer's, the TLS stack's) is there before counting.
        const int count = atoi(argv[3]);
        const int paths = argc - 4;
        if (paths < 1)
            return Usage();
        for (int i = 0; i < paths; ++i)
            (void)Get(argv[4 + i], i % 2);
        const size_t before = korval::test::OpenHandles();
        int succeeded = 0;
        for (int i = 0; i < count; ++i)
            succeeded += Get(argv[4 + i % paths], i % 2);
        const size_t after = korval::test::HandlesSettledAt(before);
        printf("succeeded %d of %d, handles before %zu after %zu\n", succeeded, count, before,
               after);
        if (canceller.joinable())
            canceller.join();
        return after <= before + korval::test::SystemHandleMargin ? 0 : 1;
    } else {
        return Usage();
    }
    const int32_t connectMs = argc > timeoutsAt ? atoi(argv[timeoutsAt]) : 5000;
    const int32_t receiveMs = argc > timeoutsAt + 1 ? atoi(argv[timeoutsAt + 1]) : 5000;
    (void)SetNetworkTimeouts(connectMs, receiveMs);
    // The call is timed here too: a bound on the whole process would also count the start of
    // the program, which under Wine in a new prefix can take seconds.
    const auto callStart = std::chrono::steady_clock::now();
    if (command == "verify")
        result = VerifySecureServer(ReportToErrorLog, argv[3]);
    else
        result = Get(argv[3], argv[4], argc > 5 ? atoi(argv[5]) : 0);
    const long long callMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - callStart)
                                 .count();
    if (canceller.joinable())
        canceller.join();
    char log[4000];
    printf("call %lld ms\n", callMs);
    printf("result %d protocol %s\n%s", result, protocol, RetrieveErrorText(log, sizeof log));
    return result == 1 ? 0 : 1;
}
