// korval sha256: SHA-256 signatures of files, and checks of lists of sums as sha256sum -c reads
// them.
#include "commands.h"
#include "files.h"
#include "library.h"
#include "sums.h"

#include <stdio.h>

#include <sstream>

namespace cli {

namespace {

// The largest list korval reads; a SHA256SUMS of thousands of files is far smaller.
constexpr size_t LongestList = 64 * 1024 * 1024;

// Signs the files in the order given and carries on past one that fails, so a single unreadable
// file costs only its own line. The status turns to Failure at the first failure and stays there.
int SignFiles(const Settings &settings, const std::vector<std::string> &files) {
    int status = Success;
    for (const std::string &file : files) {
        // 64 hexadecimal digits and the terminating NUL.
        char signature[65];
        if (korval.SHA256SigFromFile(settings.mode, signature, LibraryPath(file).c_str())) {
            fputs(SumLine(signature, file).c_str(), stdout);
        } else {
            // Signatures already printed leave the buffer first, so they keep their place ahead of
            // the failure report when both streams end up in one terminal or log.
            fflush(stdout);
            ReportFailure(file + ": cannot be signed");
            status = Failure;
        }
    }
    return status;
}

// Counts summed over all lists of one run: CheckList adds to them and RunSha256 prints one warning
// per kind after the last list. Malformed lines are only counted; they do not make the status
// Failure by themselves.
struct Tally {
    int mismatches = 0, unreadable = 0, malformed = 0;
};

// One list: each line in one of sha256sum's forms names a file (in the list's folder unless its
// path is absolute) and the signature it must have.
int CheckList(const Settings &settings, const std::string &list, Tally &tally) {
    std::string content;
    if (!ReadStart(list, LongestList, content)) {
        fprintf(stderr, "korval: %s: cannot be read: %s\n", list.c_str(), LastErrorText().c_str());
        return Failure;
    }
    int status = Success, entries = 0;
    // Starts afresh for each list, so the form one list settles on does not bind the next.
    SumForm form = SumForm::Unknown;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        // getline removes the line feed but not a CR, so an empty line of a CRLF list arrives as
        // "\r".
        if (line.empty() || line == "\r" || line[0] == '#')
            continue;
        std::string recorded, name;
        if (!ParseSumLine(line, 64, "SHA256", form, recorded, name)) {
            ++tally.malformed;
            continue;
        }
        // Counted before the file is signed: a list whose files are all missing still holds
        // entries, and fails for the files, not for its format.
        ++entries;
        // name[0] exists, because ParseSumLine returns true only with a name that is not empty.
        bool absolute = name[0] == Separator;
#ifdef _WIN32
        // On Windows a leading "/" and a drive such as "C:" count as absolute too; putting the
        // list's folder before "C:\x" would give no usable path.
        absolute = absolute || name[0] == '/' || (name.size() > 1 && name[1] == ':');
#endif
        const std::string file = absolute ? name : FolderOf(list) + name;
        char computed[65];
        if (!korval.SHA256SigFromFile(settings.mode, computed, LibraryPath(file).c_str())) {
            fflush(stdout);
            ReportFailure(file + ": cannot be signed");
            printf("%s: FAILED open or read\n", ShownName(file).c_str());
            ++tally.unreadable;
            status = Failure;
        } else if (!EqualNoCase(computed, recorded)) {
            // The comparison ignores case because ParseSumLine accepts digits in either case,
            // while the computed ones come in the library's.
            printf("%s: FAILED\n", ShownName(file).c_str());
            ++tally.mismatches;
            status = Failure;
        } else {
            printf("%s: OK\n", ShownName(file).c_str());
        }
    }
    // Without this an empty list, or one of malformed lines alone, would pass as a successful
    // check although nothing was compared.
    if (entries == 0) {
        fflush(stdout);
        fprintf(stderr, "korval: %s: no properly formatted SHA256 checksum lines found\n",
                list.c_str());
        return Failure;
    }
    return status;
}

// Usage is settled before the library is asked for anything, so a wrong command line gives
// UsageError even where the library lacks a function.
int RunSha256(const Settings &settings, Arguments &arguments) {
    const bool check = arguments.Flag({"-c", "--check"});
    if (!arguments.Done())
        return UsageError;
    const std::vector<std::string> &operands = arguments.Operands();
    if (operands.empty()) {
        arguments.Complain(check ? "which lists? korval sha256 --check SUMS..."
                                 : "which files? korval sha256 FILE...");
        return UsageError;
    }
    // Must come before both branches: SignFiles and CheckList call SHA256SigFromFile without
    // testing the pointer.
    if (!Need({"RetrieveErrorText", "SHA256SigFromFile"}))
        return Failure;
    if (!check)
        return SignFiles(settings, operands);
    int status = Success;
    Tally tally;
    // Every list is checked even after one has failed.
    for (const std::string &list : operands)
        if (CheckList(settings, list, tally) != Success)
            status = Failure;
    // The results go out before the warnings that sum them up.
    fflush(stdout);
    if (tally.malformed > 0)
        fprintf(stderr, "korval: WARNING: %d line%s improperly formatted\n", tally.malformed,
                tally.malformed == 1 ? " is" : "s are");
    if (tally.unreadable > 0)
        fprintf(stderr, "korval: WARNING: %d listed file%s could not be read\n", tally.unreadable,
                tally.unreadable == 1 ? "" : "s");
    if (tally.mismatches > 0)
        fprintf(stderr, "korval: WARNING: %d computed checksum%s did NOT match\n", tally.mismatches,
                tally.mismatches == 1 ? "" : "s");
    return status;
}

} // namespace

// The one way into this code from outside, since all the functions above have internal linkage.
const Command Sha256Command = {
    "sha256",
    "sha256 FILE...\nsha256 --check SUMS...",
    "Prints the SHA-256 signature of files, or checks files against lists of sums.",
    "Without --check: one line \"SIGNATURE  FILE\" per file, as sha256sum prints it, so\n"
    "sha256sum -c accepts the output.\n"
    "-c, --check  read each SUMS file (lines as sha256sum -c reads them: \"SIGNATURE  NAME\",\n"
    "             \"SIGNATURE *NAME\", escaped names, or \"SHA256 (NAME) = SIGNATURE\"), sign "
    "each\n"
    "             file named (NAME in the SUMS file's folder unless absolute) and print\n"
    "             \"FILE: OK\", \"FILE: FAILED\" or \"FILE: FAILED open or read\"; exit 1 when "
    "any\n"
    "             fails or a SUMS file holds no such line.\n",
    RunSha256,
};

} // namespace cli
