// Building and verifying with many workers: what a host sees is what it sees with the caller's
// thread alone, in the same order, on the caller's thread; nothing outlives the call.
#include "manifest_fixture.h"

#include "md5/signing_pool.h"
#include "support/handles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace korval {
namespace {

namespace fs = std::filesystem;

// What the host saw, in order: "notice" for each notification, "box <text>" for each message box,
// "other thread" for a notification that came from another thread than the caller's.
std::vector<std::string> seen;
std::thread::id callerThread;

void KORVAL_CALL RecordInOrder(int32_t code, int32_t position, int32_t range, const char *text) {
    if (std::this_thread::get_id() != callerThread)
        seen.push_back("other thread");
    seen.push_back("notice " + std::to_string(code) + " " + std::to_string(position) + " " +
                   std::to_string(range) + (text == nullptr ? "" : " with text"));
}

#ifdef _WIN32
// The library's message boxes are the suite's own import of MessageBoxA: the entry of the import
// table is pointed at a recorder for as long as one lives.
int WINAPI RecordMessageBox(HWND, LPCSTR text, LPCSTR caption, UINT) {
    if (std::this_thread::get_id() != callerThread)
        seen.push_back("other thread");
    seen.push_back(std::string("box ") + caption + " " + text);
    return IDOK;
}

class MessageBoxRecorder {
  public:
    MessageBoxRecorder() { slot_ = FindImport("MessageBoxA"); }
    ~MessageBoxRecorder() {
        if (slot_ != nullptr)
            Patch(original_);
    }
    bool start() {
        if (slot_ == nullptr)
            return false;
        original_ = *slot_;
        Patch(reinterpret_cast<void *>(&RecordMessageBox));
        return true;
    }
    void stop() {}

  private:
    static void **FindImport(const char *name) {
        auto *base = reinterpret_cast<BYTE *>(GetModuleHandleA(nullptr));
        auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
        auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY &dir =
            nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (dir.VirtualAddress == 0)
            return nullptr;
        for (auto *imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
             imp->Name != 0; ++imp) {
            if (lstrcmpiA(reinterpret_cast<char *>(base + imp->Name), "USER32.dll") != 0 ||
                imp->OriginalFirstThunk == 0)
                continue;
            auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->OriginalFirstThunk);
            auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->FirstThunk);
            for (; names->u1.AddressOfData != 0; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                    continue;
                auto *byName =
                    reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
                if (strcmp(reinterpret_cast<char *>(byName->Name), name) == 0)
                    return reinterpret_cast<void **>(&slots->u1.Function);
            }
        }
        return nullptr;
    }
    void Patch(void *to) {
        DWORD old;
        VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
        *slot_ = to;
        VirtualProtect(slot_, sizeof *slot_, old, &old);
    }
    void **slot_ = nullptr;
    void *original_ = nullptr;
};

// A file that exists but cannot be opened for reading: held open by the test with no sharing.
class Unreadable {
  public:
    explicit Unreadable(const std::string &path) {
        handle_ = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
    }
    ~Unreadable() { CloseHandle(handle_); }

  private:
    HANDLE handle_;
};
#else
// On Linux the boxes are written to standard error; the notifications are written there too, so
// that the captured text holds both in their order.
void KORVAL_CALL WriteInOrder(int32_t code, int32_t position, int32_t range, const char *text) {
    seen.clear();
    RecordInOrder(code, position, range, text);
    for (const std::string &event : seen) {
        const std::string line = "\n<" + event + ">\n";
        if (write(STDERR_FILENO, line.data(), line.size()) < 0)
            ADD_FAILURE() << "standard error cannot be written";
    }
}

class MessageBoxRecorder {
  public:
    bool start() {
        testing::internal::CaptureStderr();
        return true;
    }
    void stop() {
        const std::string text = testing::internal::GetCapturedStderr();
        std::vector<std::string> events;
        for (size_t at = 0; at < text.size();) {
            if (text.compare(at, 2, "\n<") == 0) {
                const size_t end = text.find(">\n", at);
                events.push_back(text.substr(at + 2, end - at - 2));
                at = end + 2;
            } else {
                size_t end = text.find("\n<", at);
                if (end == std::string::npos)
                    end = text.size();
                events.push_back("box " + text.substr(at, end - at));
                at = end;
            }
        }
        seen = events;
    }
};

// A file that exists but cannot be opened for reading: no read permission. Root reads it all the
// same, so the test thread gives up the capabilities that let it (workers it starts inherit
// that) for as long as the file is held.
class Unreadable {
  public:
    explicit Unreadable(const std::string &path) : path_(path) {
        EXPECT_EQ(chmod(path.c_str(), 0), 0);
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~Unreadable() {
        if (lowered_) {
            EXPECT_EQ(syscall(SYS_capset, &header_, saved_), 0);
        }
        chmod(path_.c_str(), 0644);
    }

  private:
    std::string path_;
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};
#endif

// Everything a host sees of one build and one verification of the tree.
struct Seen {
    int32_t built, verified;
    std::string manifest, failures;
    std::vector<std::string> buildEvents, verifyEvents;
};

Seen BuildAndVerify(const test::ManifestFolder &folder, const std::string &settings,
                    int32_t threads, const std::vector<std::string> &unreadable,
                    const std::vector<std::string> &foldersInPlace) {
    EXPECT_EQ(SetSigningThreads(threads), 1);
    callerThread = std::this_thread::get_id();
    Seen out;
    folder.write("MANIFEST.TXT", settings);
    {
        std::vector<std::unique_ptr<Unreadable>> held;
        for (const std::string &name : unreadable)
            held.push_back(std::make_unique<Unreadable>(folder.full(name)));
        MessageBoxRecorder boxes;
        seen.clear();
        EXPECT_TRUE(boxes.start());
#ifdef _WIN32
        RegisterShowProgress(RecordInOrder);
#else
        RegisterShowProgress(WriteInOrder);
#endif
        out.built = folder.build();
        RegisterShowProgress(nullptr);
        boxes.stop();
        out.buildEvents = seen;
    }
    out.manifest = test::ReadFile(folder.path() / "MANIFEST.TXT");
    // Now some recorded files cannot be read, and folders stand where files were.
    for (const std::string &name : foldersInPlace) {
        fs::rename(folder.full(name), folder.full(name + ".away"));
        fs::create_directory(folder.full(name));
    }
    {
        std::vector<std::unique_ptr<Unreadable>> held;
        for (const std::string &name : unreadable)
            held.push_back(std::make_unique<Unreadable>(folder.full(name)));
        MessageBoxRecorder boxes;
        seen.clear();
        EXPECT_TRUE(boxes.start());
#ifdef _WIN32
        RegisterShowProgress(RecordInOrder);
#else
        RegisterShowProgress(WriteInOrder);
#endif
        out.verified = folder.verify(&out.failures);
        RegisterShowProgress(nullptr);
        boxes.stop();
        out.verifyEvents = seen;
    }
    for (const std::string &name : foldersInPlace) {
        fs::remove(folder.full(name));
        fs::rename(folder.full(name + ".away"), folder.full(name));
    }
    EXPECT_EQ(SetSigningThreads(0), 1);
    return out;
}

size_t Count(const std::vector<std::string> &events, const std::string &start) {
    size_t count = 0;
    for (const std::string &event : events)
        count += event.rfind(start, 0) == 0 ? 1 : 0;
    return count;
}

// A tree of files of very different sizes, so that with many workers they finish out of order,
// with unreadable files among them: the notifications and message boxes come in the same order
// with one thread and with many, from the caller's thread, and so do the manifest and the lists.
TEST(SigningThreadsTest, ManyWorkersShowWhatTheCallerAloneShows) {
    test::ManifestFolder folder;
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        const std::string name =
            (i % 3 == 0 ? "" : "docs/") + std::string("f") + std::to_string(i) + ".bin";
        // Every seventh file is large: it is still being signed when the files after it are done.
        folder.write(name, std::string(i % 7 == 0 ? 1 << 20 : 100 + i, static_cast<char>('a' + i)));
        names.push_back(name);
    }
    folder.write("skip.me", "excluded");
    const std::string settings = "[PRODUCT]\r\nFolders=docs\r\nExclude=skip.me\r\n";
    const std::vector<std::string> unreadable = {"f9.bin", "docs/f25.bin", "docs/f50.bin"};
    const std::vector<std::string> foldersInPlace = {"f30.bin", "docs/f44.bin"};

    const Seen one = BuildAndVerify(folder, settings, 1, unreadable, foldersInPlace);
    EXPECT_EQ(one.built, 61);
    EXPECT_EQ(one.verified, 0);
    EXPECT_EQ(Count(one.buildEvents, "notice 512 100 100"), 61u - unreadable.size());
    EXPECT_EQ(Count(one.buildEvents, "box "), unreadable.size());
    EXPECT_EQ(Count(one.verifyEvents, "box "), unreadable.size() + foldersInPlace.size());
    for (int32_t threads : {8, 0, 64}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const Seen many = BuildAndVerify(folder, settings, threads, unreadable, foldersInPlace);
        EXPECT_EQ(many.built, one.built);
        EXPECT_EQ(many.verified, one.verified);
        EXPECT_EQ(many.manifest, one.manifest);
        EXPECT_EQ(many.failures, one.failures);
        EXPECT_EQ(many.buildEvents, one.buildEvents);
        EXPECT_EQ(many.verifyEvents, one.verifyEvents);
        EXPECT_EQ(
            Count(many.buildEvents, "other thread") + Count(many.verifyEvents, "other thread"), 0u);
    }
}

TEST(SigningThreadsTest, TheSettingTakesZeroToSixtyFourAndRefusesTheRest) {
    for (int32_t count : {-1, 65, 1000, INT32_MIN, INT32_MAX})
        EXPECT_EQ(SetSigningThreads(count), 0) << count;
    for (int32_t count : {0, 1, 2, 16, 64})
        EXPECT_EQ(SetSigningThreads(count), 1) << count;
    // A refused count leaves the setting as it was: 64 workers still sign this folder.
    EXPECT_EQ(SetSigningThreads(-5), 0);
    EXPECT_EQ(SigningThreadsSetting(DefaultSession()), 64);
    EXPECT_EQ(SetSigningThreads(0), 1);
}

} // namespace
} // namespace korval
