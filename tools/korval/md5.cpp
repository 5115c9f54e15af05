// korval md5: signatures of files, and checks of sidecar files.
#include "commands.h"
#include "files.h"
#include "library.h"
#include "sums.h"

#include <stdio.h>

namespace cli {

namespace {

// A file that fails doesn't stop the run: the rest are still signed, and a single failure is
// enough to make the returned status Failure.
int SignFiles(const Settings &settings, const std::vector<std::string> &files) {
    int status = Success;
    for (const std::string &file : files) {
        // Room for the 32 hex digits of an MD5 and the terminating null.
        char signature[33];
        if (korval.MD5SigFromFile(settings.mode, signature, LibraryPath(file).c_str())) {
            fputs(SumLine(signature, file).c_str(), stdout);
        } else {
            // stdout may be buffered while the failure goes out separately, so flushing first
            // keeps the message after the lines of the files already signed.
            fflush(stdout);
            ReportFailure(file + ": cannot be signed");
            status = Failure;
        }
    }
    return status;
}

// One sidecar: the library reads the signature, korval the name after it; the file named lies in
// the sidecar's folder.
int CheckSidecar(const Settings &settings, const std::string &sidecar, int &mismatches,
                 int &unreadable) {
    char recorded[33];
    if (!korval.ExtractMD5FromMD5File(settings.mode, recorded, LibraryPath(sidecar).c_str())) {
        fflush(stdout);
        ReportFailure(sidecar + ": cannot be read");
        return Failure;
    }
    // The library hands back only the signature, so korval parses the same bytes itself to learn
    // the name.
    std::string content, signature, name, error;
    // The library reads the first 4000 bytes; so does korval.
    if (!ReadStart(sidecar, 4000, content)) {
        fprintf(stderr, "korval: %s: cannot be read: %s\n", sidecar.c_str(),
                LastErrorText().c_str());
        return Failure;
    }
    if (!ParseSidecar(content, signature, name, error)) {
        fprintf(stderr, "korval: %s: %s\n", sidecar.c_str(), error.c_str());
        return Failure;
    }
    // Both readings must agree, or the name korval found might belong to another signature than
    // the one the library compares. Case is ignored because hex digits may be in either.
    if (!EqualNoCase(signature, recorded)) {
        fprintf(stderr, "korval: %s: the library reads the signature %s, not %s\n", sidecar.c_str(),
                recorded, signature.c_str());
        return Failure;
    }
    bool absolute = !name.empty() && name[0] == Separator;
#ifdef _WIN32
    // A drive letter counts too, so "C:\a.bin" isn't put behind the sidecar's folder. For an empty
    // name, name[0] is the terminating null and matches nothing.
    absolute = absolute || name[0] == '/' || (name.size() > 1 && name[1] == ':');
#endif
    // Nothing is added between the two parts, so FolderOf has to supply the separator: "sub/" and
    // "a.bin" give "sub/a.bin".
    const std::string file = absolute ? name : FolderOf(sidecar) + name;
    char computed[33];
    if (!korval.MD5SigFromFile(settings.mode, computed, LibraryPath(file).c_str())) {
        fflush(stdout);
        ReportFailure(file + ": cannot be signed");
        printf("%s: FAILED open or read\n", file.c_str());
        // Only a named file that can't be signed counts here; a sidecar that fails earlier returns
        // Failure and changes neither counter.
        ++unreadable;
        return Failure;
    }
    if (!EqualNoCase(computed, recorded)) {
        printf("%s: FAILED\n", file.c_str());
        ++mismatches;
        return Failure;
    }
    printf("%s: OK\n", file.c_str());
    return Success;
}

int RunMd5(const Settings &settings, Arguments &arguments) {
    const bool check = arguments.Flag({"-c", "--check"});
    if (!arguments.Done())
        return UsageError;
    const std::vector<std::string> &operands = arguments.Operands();
    if (operands.empty()) {
        arguments.Complain(check ? "which sidecar files? korval md5 --check SIDECAR..."
                                 : "which files? korval md5 FILE...");
        return UsageError;
    }
    // Asked before any file is touched; the sidecar reader is required only with --check.
    if (!Need({"RetrieveErrorText", "MD5SigFromFile", check ? "ExtractMD5FromMD5File" : ""}))
        return Failure;
    if (!check)
        return SignFiles(settings, operands);
    int status = Success, mismatches = 0, unreadable = 0;
    for (const std::string &sidecar : operands)
        if (CheckSidecar(settings, sidecar, mismatches, unreadable) != Success)
            status = Failure;
    // Puts the result lines out before the totals on stderr.
    fflush(stdout);
    if (unreadable > 0)
        fprintf(stderr, "korval: WARNING: %d listed file%s could not be read\n", unreadable,
                unreadable == 1 ? "" : "s");
    if (mismatches > 0)
        fprintf(stderr, "korval: WARNING: %d computed checksum%s did NOT match\n", mismatches,
                mismatches == 1 ? "" : "s");
    // Not derived from the counters: with one unparsable sidecar both stay 0 and no warning
    // appears, yet the status is Failure.
    return status;
}

} // namespace

const Command Md5Command = {
    "md5",
    "md5 FILE...\nmd5 --check SIDECAR...",
    "Prints the MD5 signature of files, or checks files against their sidecar files.",
    "Without --check: one line \"SIGNATURE  FILE\" per file, as md5sum prints it, so md5sum -c\n"
    "accepts the output.\n"
    "-c, --check  read each SIDECAR (the library's \"SIGNATURE<TAB>*NAME\", a line of md5sum's\n"
    "             or the BSD form \"MD5 (NAME) = SIGNATURE\"),\n"
    "             sign the file it names (NAME in the sidecar's folder) and print \"FILE: OK\",\n"
    "             \"FILE: FAILED\" or \"FILE: FAILED open or read\"; exit 1 when any fails.\n",
    RunMd5,
};

} // namespace cli
