// Working files are opened where they stand and never through what someone put at their names:
// anyone who may write the host folder can plant a link (to a file elsewhere, or to nothing), a
// hard link, a folder or a FIFO at the record, the partial, the spool, the body's working file, a
// sidecar's working file or the lock. Each is refused by name, or passed over where the names are
// a session's own; nothing outside the folder changes, and what is put in place is a regular file.
#include "support/http_server.h"
#include "support/temp_dir.h"

#include "korval.h"
#include "session/session.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace korval {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::ReadFile;
using test::ServerScript;
using test::TempDir;

const char serverAddress[] = "127.0.33.1";
const char request[] = "GET /files/file.bin HTTP/1.0\r\nHost: example";

std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 11 + seed) % 251);
    return bytes;
}

const std::string body = Pattern(300000, 3);
const size_t half = 120000;
// As long as the kept part, so that a partial read through a link to it would be continued.
const std::string outsideContent = Pattern(half, 7);
const char olderBody[] = "older body";

std::string Head(const std::string &status, const std::string &lines) {
    return "HTTP/1.1 " + status + "\r\n" + lines + "\r\n";
}

std::string WholeHead() {
    return Head("200 OK",
                "Content-Length: " + std::to_string(body.size()) + "\r\nETag: \"e-1\"\r\n");
}

std::string Whole() {
    return WholeHead() + body;
}

std::string Rest() {
    return Head("206 Partial Content",
                "Content-Range: bytes " + std::to_string(half) + "-" +
                    std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                    "\r\nContent-Length: " + std::to_string(body.size() - half) +
                    "\r\nETag: \"e-1\"\r\n") +
           body.substr(half);
}

std::string Report(uint32_t number, const std::string &message) {
    return message + "\r\nError number: " + std::to_string(number) + "\r\n";
}

// The working file a row plants something at.
enum class Name {
    Record,       // Rxxxxxx.REC of a cut download, its partial beside it
    Partial,      // Rxxxxxx.PRT of a cut download, its record beside it
    PartialAlone, // Rxxxxxx.PRT with no record
    Spool,        // NETRECV.TXT
    SessionSpool, // Kxxxxxx.TXT, a session's
    Body,         // NETRECV.TMP
    SessionBody,  // Kxxxxxx.TMP, a session's
    Md5Temp,      // NETMD5.TMP
    Sha256Temp,   // NETSHA.TMP
    Lock,         // Lxxxxxx.LCK of file.bin
};

// What is planted there.
enum class Kind { Link, DanglingLink, HardLink, Folder, Fifo };

struct Outcome {
    int32_t result = -1;
    std::string log;
};

// The default session's download (the legacy exports), into folder.
Outcome LegacyFetch(const TempDir &folder, uint32_t kinds, const std::string &answer) {
    ServerScript script;
    script.pieces = {answer};
    script.answerAfter = "\r\n\r\n";
    HttpServer server(serverAddress, script);
    EXPECT_TRUE(server.listening()) << server.error();
    EXPECT_EQ(SetHostDirectory(folder.withSeparator().c_str()), 1);
    EXPECT_EQ(SetSidecarKinds(kinds), 1);
    Outcome outcome;
    outcome.result = DownloadDataHTTPGetIP(ReportToErrorLog, serverAddress, request, 1);
    char log[4000];
    outcome.log = RetrieveErrorText(log, sizeof log);
    EXPECT_EQ(SetSidecarKinds(SidecarMD5), 1);
    EXPECT_EQ(SetHostDirectory(nullptr), 1);
    return outcome;
}

struct Host {
    KorvalSession *handle = SessionCreate();
    ~Host() { SessionDestroy(handle); }
};

// A session's download, into folder.
Outcome SessionFetch(const Host &session, const TempDir &folder, int32_t resume,
                     const std::string &answer) {
    ServerScript script;
    script.pieces = {answer};
    script.answerAfter = "\r\n\r\n";
    HttpServer server(serverAddress, script);
    EXPECT_TRUE(server.listening()) << server.error();
    EXPECT_EQ(SessionSetHostDirectory(session.handle, folder.withSeparator().c_str()), 1);
    EXPECT_EQ(SessionSetResume(session.handle, resume), 1);
    Outcome outcome;
    outcome.result =
        SessionDownloadDataHTTPGetIP(session.handle, ReportToErrorLog, serverAddress, request, 1);
    char log[4000];
    SessionRetrieveErrorText(session.handle, log, sizeof log);
    outcome.log = log;
    return outcome;
}

// The resume names a download cut at half the body left: R??????.PRT and .REC.
fs::path Leftover(const TempDir &folder, const std::string &extension) {
    for (const auto &entry : fs::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 11 && name[0] == 'R' && name.substr(8) == extension)
            return entry.path();
    }
    ADD_FAILURE() << "no " << extension << " in " << folder.path();
    return {};
}

std::vector<std::string> Entries(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// How many names the file at path has (libstdc++ gives 1 for every file on Windows).
uint64_t Links(const fs::path &path) {
#ifdef _WIN32
    const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool read = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return read ? info.nNumberOfLinks : 0;
#else
    std::error_code error;
    const uintmax_t count = fs::hard_link_count(path, error);
    return error ? 0 : count;
#endif
}

// Plants kind at path; false where this system cannot make it.
bool Plant(Kind kind, const fs::path &path, const fs::path &outside, const fs::path &missing) {
    std::error_code error;
    switch (kind) {
    case Kind::Link:
    case Kind::DanglingLink:
#ifdef _WIN32
        // Wine makes no symbolic link from the Windows side, and follows those made on the Linux
        // side like the files they point at.
        (void)missing;
        return false;
#else
        fs::create_symlink(kind == Kind::Link ? outside : missing, path, error);
        break;
#endif
    case Kind::HardLink:
        fs::create_hard_link(outside, path, error);
        break;
    case Kind::Folder:
        fs::create_directory(path, error);
        break;
    case Kind::Fifo:
#ifdef _WIN32
        return false;
#else
        if (mkfifo(path.c_str(), 0600) != 0)
            error.assign(errno, std::generic_category());
        break;
#endif
    }
    EXPECT_FALSE(error) << path << ": " << error.message();
    return !error;
}

// The planted thing is still there, as it was planted.
void ExpectStillPlanted(Kind kind, const fs::path &path, const fs::path &outside,
                        const fs::path &missing) {
    switch (kind) {
    case Kind::Link:
    case Kind::DanglingLink:
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path))) << path;
        EXPECT_EQ(fs::read_symlink(path), kind == Kind::Link ? outside : missing);
        break;
    case Kind::HardLink:
        EXPECT_EQ(Links(path), 2u) << path;
        EXPECT_TRUE(ReadFile(path) == outsideContent) << path;
        break;
    case Kind::Folder:
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))) << path;
        break;
    case Kind::Fifo:
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path))) << path;
        break;
    }
}

struct Row {
    const char *what;
    Name name;
    uint32_t refusedWith; // the report's number, 0: the name is passed over
};

// One download with kind planted at the row's name, in a folder that holds an older file.bin.
void PlantAndFetch(const Row &row, Kind kind) {
    TempDir folder, elsewhere;
    const fs::path outside = elsewhere.write("outside.bin", outsideContent);
    const fs::path missing = elsewhere.path() / "missing.bin";
    folder.write("file.bin", olderBody);
    Host session;
    const bool resumed =
        row.name == Name::Record || row.name == Name::Partial || row.name == Name::PartialAlone;
    fs::path planted;
    if (resumed) {
        // A first download cut at half the body leaves its partial and record.
        const Outcome cut = SessionFetch(session, folder, 1, WholeHead() + body.substr(0, half));
        ASSERT_EQ(cut.result, 0) << cut.log;
        const fs::path partial = Leftover(folder, "PRT");
        const fs::path record = Leftover(folder, "REC");
        planted = row.name == Name::Record ? record : partial;
        fs::remove(planted);
        if (row.name == Name::PartialAlone)
            fs::remove(record);
    } else if (row.name == Name::SessionSpool || row.name == Name::SessionBody) {
        WorkingNames names;
        SessionWorkingNames(*FromHandle(session.handle), 0, names);
        planted = folder.path() / (row.name == Name::SessionSpool ? names.spool : names.body);
    } else if (row.name == Name::Lock) {
        char lock[16];
        BodyLockName("file.bin", lock);
        planted = folder.path() / lock;
    } else {
        planted = folder.path() / (row.name == Name::Spool     ? "NETRECV.TXT"
                                   : row.name == Name::Body    ? "NETRECV.TMP"
                                   : row.name == Name::Md5Temp ? "NETMD5.TMP"
                                                               : "NETSHA.TMP");
    }
    if (!Plant(kind, planted, outside, missing))
        return;
    const std::vector<std::string> before = Entries(folder.path());

    const bool legacy = row.name == Name::Spool || row.name == Name::Body ||
                        row.name == Name::Md5Temp || row.name == Name::Sha256Temp;
    const bool continues = row.name == Name::Partial || row.name == Name::Record;
    const Outcome o =
        legacy ? LegacyFetch(folder, row.name == Name::Sha256Temp ? SidecarSHA256 : SidecarMD5,
                             Whole())
               : SessionFetch(session, folder, resumed ? 1 : 0, continues ? Rest() : Whole());

    // Nothing outside the folder changed, and nothing came to be there.
    EXPECT_TRUE(ReadFile(outside) == outsideContent);
    EXPECT_EQ(Links(outside), kind == Kind::HardLink ? 2u : 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    EXPECT_EQ(Entries(elsewhere.path()), std::vector<std::string>{"outside.bin"});
    ExpectStillPlanted(kind, planted, outside, missing);
    // The body in place is a regular file of its own: the older one, or the new one.
    const fs::path placed = folder.path() / "file.bin";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(placed)));
    EXPECT_EQ(Links(placed), 1u);
    if (row.refusedWith != 0) {
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, Report(row.refusedWith, "Error opening output file: " + planted.string()));
        EXPECT_TRUE(ReadFile(placed) == olderBody);
        // Refused, the download leaves the folder as it found it.
        EXPECT_EQ(Entries(folder.path()), before);
    } else {
        EXPECT_EQ(o.result, 1) << o.log;
        EXPECT_EQ(o.log, "");
        EXPECT_TRUE(ReadFile(placed) == body);
    }
}

TEST(WorkingFilesTest, WhatIsPlantedAtAWorkingNameIsNeverGoneThrough) {
    const Row rows[] = {
        {"the record", Name::Record, 503},
        {"the partial of a record", Name::Partial, 503},
        {"a partial without a record", Name::PartialAlone, 503},
        {"the default session's spool", Name::Spool, 503},
        {"a session's spool", Name::SessionSpool, 0},
        {"the default session's body working file", Name::Body, 503},
        {"a session's body working file", Name::SessionBody, 0},
        {"the MD5 sidecar's working file", Name::Md5Temp, 508},
        {"the SHA-256 sidecar's working file", Name::Sha256Temp, 508},
        {"the lock of the body's name", Name::Lock, 503},
    };
    const struct {
        const char *what;
        Kind kind;
    } kinds[] = {
        {"a link to a file elsewhere", Kind::Link},
        {"a dangling link", Kind::DanglingLink},
        {"a hard link to a file elsewhere", Kind::HardLink},
        {"a folder", Kind::Folder},
        {"a FIFO", Kind::Fifo},
    };
    for (const Row &row : rows) {
        for (const auto &k : kinds) {
            SCOPED_TRACE(std::string(row.what) + ", " + k.what);
            PlantAndFetch(row, k.kind);
        }
    }
}

} // namespace
} // namespace korval
