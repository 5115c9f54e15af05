/*
 * Loads the korval shared library at run time and fills the shared table korval with the addresses
 * of its functions, so a command can run with a library that lacks exports it does not use. Need
 * and Has open the library on first use and look names up through SlotFor, which ties each export
 * name to its field. Callers go through one of them before calling through a field. The rest turns
 * the library's error log into an indented message on stderr.
 */
#include "library.h"

#include "files.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace cli {

// A null field means the function has not been asked for yet or the library does not export it.
Exports korval;

namespace {

#ifdef _WIN32
using Handle = HMODULE;
// The system looks in the folder of the executable first, as it does for a download manager.
Handle OpenLibrary(std::string &tried) {
    tried = LibraryFileName;
    return LoadLibraryA(LibraryFileName);
}
void *Lookup(Handle library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(library, name));
}
#else
using Handle = void *;
// Beside korval first (the build folder), then the installed layout's library folder, then
// wherever the dynamic loader looks for the library's SONAME.
Handle OpenLibrary(std::string &tried) {
    const std::string folder = ExecutableFolder();
    // The folder is joined without a separator, so ExecutableFolder has to supply the trailing
    // slash itself.
    std::string candidates[] = {
        folder + LibraryFileName,
#ifdef KORVAL_LIBDIR_FROM_BINDIR
        folder + KORVAL_LIBDIR_FROM_BINDIR "/" + LibraryFileName,
#endif
        LibraryFileName,
    };
    tried.clear();
    for (const std::string &candidate : candidates) {
        // RTLD_NOW makes a library with unresolved symbols fail here, where the next candidate can
        // still be tried, instead of at a later call.
        if (Handle library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))
            return library;
        tried += tried.empty() ? "" : ", ";
        tried += candidate;
    }
    return nullptr;
}
void *Lookup(Handle library, const char *name) {
    return dlsym(library, name);
}
#endif

// Stays null after a failed load, so the next Need or Has tries again. Once set it is kept,
// because the addresses in korval are valid only while the library stays loaded.
Handle library = nullptr;

// Views a typed function pointer as a void pointer by reference, so that storing a looked-up
// address writes the field itself and not a copy.
template <typename Function> void *&Slot(Function *&field) {
    return reinterpret_cast<void *&>(field);
}

// Finds the field for an export by exact, case-sensitive name, or returns null when the table has
// no such entry. The casts remove type checking, so a string paired with the wrong field would
// still compile and send calls to the wrong function.
void **SlotFor(const char *name) {
    struct Entry {
        const char *name;
        void **slot;
    };
    const Entry entries[] = {
        {"RegisterShowProgress", &Slot(korval.RegisterShowProgress)},
        {"RetrieveErrorText", &Slot(korval.RetrieveErrorText)},
        {"VerifyNetworkAndGetHost", &Slot(korval.VerifyNetworkAndGetHost)},
        {"VerifyNetworkAndGetHostIP", &Slot(korval.VerifyNetworkAndGetHostIP)},
        {"DownloadDataHTTPGet", &Slot(korval.DownloadDataHTTPGet)},
        {"DownloadDataHTTPGetIP", &Slot(korval.DownloadDataHTTPGetIP)},
        {"MD5SigFromFile", &Slot(korval.MD5SigFromFile)},
        {"ExtractMD5FromMD5File", &Slot(korval.ExtractMD5FromMD5File)},
        {"ManifestTools", &Slot(korval.ManifestTools)},
        {"SetNetworkTimeouts", &Slot(korval.SetNetworkTimeouts)},
        {"CancelTransfer", &Slot(korval.CancelTransfer)},
        {"SetHostDirectory", &Slot(korval.SetHostDirectory)},
        {"SetServerPort", &Slot(korval.SetServerPort)},
        {"DownloadDataHTTPSGet", &Slot(korval.DownloadDataHTTPSGet)},
        {"VerifySecureServer", &Slot(korval.VerifySecureServer)},
        {"SetTrustedCertificates", &Slot(korval.SetTrustedCertificates)},
        {"GetLastAnswer", &Slot(korval.GetLastAnswer)},
        {"SetSigningThreads", &Slot(korval.SetSigningThreads)},
        {"GetTransferProgress", &Slot(korval.GetTransferProgress)},
        {"SHA256SigFromFile", &Slot(korval.SHA256SigFromFile)},
        {"SetSidecarKinds", &Slot(korval.SetSidecarKinds)},
        {"SetExpectedDigest", &Slot(korval.SetExpectedDigest)},
        {"SetResume", &Slot(korval.SetResume)},
        {"SessionSetResume", &Slot(korval.SessionSetResume)},
        {"SetConnectionsPerFile", &Slot(korval.SetConnectionsPerFile)},
        {"SessionSetConnectionsPerFile", &Slot(korval.SessionSetConnectionsPerFile)},
        {"SetAddressFamilies", &Slot(korval.SetAddressFamilies)},
        {"GetConnectedAddress", &Slot(korval.GetConnectedAddress)},
        {"SetProxy", &Slot(korval.SetProxy)},
        {"SessionSetProxy", &Slot(korval.SessionSetProxy)},
        {"SessionCreate", &Slot(korval.SessionCreate)},
        {"SessionDestroy", &Slot(korval.SessionDestroy)},
        {"SessionSetHostDirectory", &Slot(korval.SessionSetHostDirectory)},
        {"SessionSetServerPort", &Slot(korval.SessionSetServerPort)},
        {"SessionSetNetworkTimeouts", &Slot(korval.SessionSetNetworkTimeouts)},
        {"SessionSetTrustedCertificates", &Slot(korval.SessionSetTrustedCertificates)},
        {"SessionRetrieveErrorText", &Slot(korval.SessionRetrieveErrorText)},
        {"SessionGetLastAnswer", &Slot(korval.SessionGetLastAnswer)},
        {"SessionGetTransferProgress", &Slot(korval.SessionGetTransferProgress)},
        {"SessionCancelTransfer", &Slot(korval.SessionCancelTransfer)},
        {"SessionDownloadDataHTTPGet", &Slot(korval.SessionDownloadDataHTTPGet)},
        {"SessionDownloadDataHTTPGetIP", &Slot(korval.SessionDownloadDataHTTPGetIP)},
        {"SessionDownloadDataHTTPSGet", &Slot(korval.SessionDownloadDataHTTPSGet)},
        {"SessionMD5SigFromFile", &Slot(korval.SessionMD5SigFromFile)},
        {"SessionExtractMD5FromMD5File", &Slot(korval.SessionExtractMD5FromMD5File)},
        {"SessionSetSidecarKinds", &Slot(korval.SessionSetSidecarKinds)},
        {"SessionSetExpectedDigest", &Slot(korval.SessionSetExpectedDigest)},
        {"SessionSetAddressFamilies", &Slot(korval.SessionSetAddressFamilies)},
        {"SessionGetConnectedAddress", &Slot(korval.SessionGetConnectedAddress)},
        {"SessionSHA256SigFromFile", &Slot(korval.SessionSHA256SigFromFile)},
    };
    for (const Entry &entry : entries)
        if (strcmp(entry.name, name) == 0)
            return entry.slot;
    return nullptr;
}

} // namespace

#ifdef _WIN32
const char LibraryFileName[] = "KORVAL.DLL";
#else
const char LibraryFileName[] = "libkorval.so." KORVAL_SOVERSION;
#endif

// Goes on after a missing export, so one run reports every missing name. An empty list just loads
// the library.
bool Need(std::initializer_list<const char *> names) {
    if (library == nullptr) {
        std::string tried;
        library = OpenLibrary(tried);
        if (library == nullptr) {
            fprintf(stderr, "korval: cannot load the library %s (looked for: %s)\n",
                    LibraryFileName, tried.c_str());
            return false;
        }
    }
    bool ok = true;
    for (const char *name : names) {
        void **slot = SlotFor(name);
        // A name without a table entry is passed over and leaves the result unchanged, whereas Has
        // answers false for it.
        if (slot == nullptr)
            continue;
        if (*slot == nullptr)
            *slot = Lookup(library, name);
        if (*slot == nullptr) {
            fprintf(stderr, "korval: %s does not export %s; this command needs a newer library\n",
                    LibraryFileName, name);
            ok = false;
        }
    }
    return ok;
}

// Asks about an optional export: its absence prints nothing, but a library that cannot be loaded
// is still reported through Need.
bool Has(const char *name) {
    if (library == nullptr && !Need({}))
        return false;
    void **slot = SlotFor(name);
    if (slot != nullptr && *slot == nullptr)
        *slot = Lookup(library, name);
    return slot != nullptr && *slot != nullptr;
}

// Splits at any run of CR and LF, dropping empty lines and ending each kept line with one newline:
// "a\r\n\r\nb" becomes "a\nb\n". FailureText relies on that final newline.
std::string LogLines(const char *log) {
    std::string lines;
    for (const char *p = log; *p != '\0';) {
        const char *end = p + strcspn(p, "\r\n");
        if (end > p) {
            lines.append(p, end);
            lines += '\n';
        }
        p = end + strspn(end, "\r\n");
    }
    return lines;
}

// Gives an empty string unless RetrieveErrorText was resolved earlier through Need or Has.
std::string ErrorLog() {
    if (korval.RetrieveErrorText == nullptr)
        return {};
    char log[4000];
    korval.RetrieveErrorText(log, sizeof log);
    return LogLines(log);
}

// With what "x" and lines "a\nb\n" the result is "korval: x; the library reports:", then "a" and
// "b" on lines of their own, indented by two spaces. Nonempty lines must end in a newline: without
// one, find returns npos, end + 1 wraps to 0 and the loop starts over.
std::string FailureText(const std::string &what, const std::string &lines) {
    std::string text = "korval: " + what + (lines.empty() ? "" : "; the library reports:") + "\n";
    for (size_t start = 0; start < lines.size();) {
        const size_t end = lines.find('\n', start);
        text += "  " + lines.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return text;
}

void ReportFailure(const std::string &what) {
    // fputs prints the text as it is, so a percent sign in the log is not taken as a format.
    fputs(FailureText(what, ErrorLog()).c_str(), stderr);
}

} // namespace cli
