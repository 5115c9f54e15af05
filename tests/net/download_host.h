// Downloads run in a private copy of the test executable, so that NETRECV.TXT and the body file
// land in a host folder of the test's own; the copy writes what it saw into outcome.txt there.
#pragma once

#include "support/notice_recorder.h"
#include "support/private_host.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korval::test {

inline const Notice downloadStart{ProgressDownloadStart, 50, 100, false, ""};
inline const Notice downloadConnected{ProgressDownloadConnected, 100, 100, false, ""};

std::string Report(uint32_t number, const std::string &message);
std::string Ok(const std::string &body);
std::string Pattern(size_t size);

struct Outcome {
    int32_t result = -1;
    std::vector<Notice> notices;
    std::string log;
    long long milliseconds = -1; // how long the download call took
};

enum class Variant { HostName, AddressText };

// A private host folder holding an older file.bin, file.MD5 and file.bin.sha256. A plan, given to
// run, tells the copy what to do around the download, as comma-separated steps:
//   timeouts=C:R     SetNetworkTimeouts(C, R) before the download (and a refused negative pair)
//   then=C:R         SetNetworkTimeouts(C, R) once more, after the first
//   cancel=before    CancelTransfer() before the download starts
//   cancel=callbackN CancelTransfer() from the progress callback at the N-th code 16
//   cancel=threadMS  CancelTransfer() from another thread MS milliseconds after the start
//   hostdir=PATH     SetHostDirectory(PATH) before the download
//   sign=NAME        MD5SigFromFile(NAME) after the download
//   port=N           SetServerPort(N) before the download
//   answer           GetLastAnswer after the download, as "answer R [STATUS] [LOCATION]"
//   kinds=N          SetSidecarKinds(N) before the download, as "kinds R"
//   expect=TEXT      SetExpectedDigest(TEXT) before the download, as "expect R"
//   proxy=URL        SetProxy(URL, NULL) before the download, as "proxy R"
//   families=N       SetAddressFamilies(N) before the download, as "families R"
//   secure           DownloadDataHTTPSGet instead of the plain download (by name)
//   twice            the same download once more after the first, as "second R"; the outcome
//                    and the log are the first one's
//   figures          GetTransferProgress at each code 16 and after the download, into steps.txt
//                    as "running received expected" lines (the last one after "after ")
struct Download {
    PrivateHost host;

    Download();
    Outcome run(Variant variant, const std::string &target, const std::string &request,
                int32_t flag = 0, bool callback = true, const std::string &plan = "") const;
    std::string file(const std::string &name) const;
    bool exists(const std::string &name) const;
    // The older files as they were and no working file left.
    void ExpectOlderFilesKept() const;
};

} // namespace korval::test
