// korval manifest: builds MANIFEST.TXT of a folder, and verifies a folder against it.
#include "commands.h"
#include "files.h"
#include "library.h"
#include "progress.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

namespace cli {

namespace {

// The library reads and writes the manifest; korval reads it only to count its entries, for the
// progress display and to tell an empty failure list apart from a manifest without entries.
struct ManifestText {
    // Section name to key to value, filled by Read and queried through Value. Sections of the same
    // name are merged, and keys that stand before the first header go under the empty name.
    std::map<std::string, std::map<std::string, std::string>> sections; // names in lower case

    // Returns false only when the file cannot be read; lines that are neither a header nor a key
    // are passed over. After a failed read the map is empty, so each lookup gives an empty string.
    bool Read(const std::string &path) {
        std::string content;
        if (!ReadStart(path, static_cast<size_t>(1) << 30, content))
            return false;
        std::string section;
        for (size_t start = 0; start < content.size();) {
            size_t end = content.find('\n', start);
            // A last line without a line feed still counts: its end becomes the end of the text,
            // and the next start lies beyond it, which ends the loop.
            if (end == std::string::npos)
                end = content.size();
            std::string line = content.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos)
                continue;
            if (line[first] == '[') {
                const size_t close = line.find(']', first);
                // When the "]" is missing, close is npos and the length comes out huge, so substr
                // takes the rest of the line as the name.
                section = Lower(line.substr(first + 1, close - first - 1));
                continue;
            }
            const size_t equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            std::string key = line.substr(first, equals - first);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
                key.pop_back();
            auto &keys = sections[section];
            // The first of several equal keys wins, and WriteFoldersKey relies on the same order
            // when it replaces the first Folders line. The value is kept as written, blanks and
            // quotes included.
            if (keys.find(Lower(key)) == keys.end())
                keys[Lower(key)] = line.substr(equals + 1);
        }
        return true;
    }

    std::string Value(const char *section, const std::string &key) const {
        // A missing section, a missing key and an empty value all give an empty string; callers
        // cannot tell them apart.
        auto s = sections.find(Lower(section));
        if (s == sections.end())
            return {};
        auto k = s->second.find(Lower(key));
        return k == s->second.end() ? std::string() : k->second;
    }

    long Number(const char *section, const char *key) const {
        // strtol gives 0 for text without leading digits, so a manifest that lacks NextFile has a
        // count of 0 and Entries returns nothing.
        return strtol(Value(section, key).c_str(), nullptr, 10);
    }

    long NextExcluded() const {
        // Numbering of excluded files starts at 1, so a missing key has to count as 1 and not as
        // the 0 that Number would give; Build subtracts two of these.
        return Value("PRODUCT", "NextFileExc").empty() ? 1 : Number("PRODUCT", "NextFileExc");
    }

    // The relative paths of the well-formed entries (value with three commas) below count.
    std::vector<std::string> Entries(const char *section, long count) const {
        std::vector<std::string> paths;
        // count comes from the file and may be any number, so the fixed limit keeps a damaged
        // value from making the loop run almost without end. Gaps in the numbering do no harm: a
        // missing FileN has an empty value and is skipped.
        for (long index = 0; index < count && index < 10000000; ++index) {
            const std::string value = Value(section, "File" + std::to_string(index));
            // The path is the text before the first comma: "docs\a.txt,x,y,z" has its three commas
            // and gives "docs\a.txt", while "a.txt,x,y" has only two and is skipped. Without a
            // first comma, b takes over npos from a and the test fails.
            const size_t a = value.find(',');
            const size_t b = a == std::string::npos ? a : value.find(',', a + 1);
            if (b != std::string::npos && value.find(',', b + 1) != std::string::npos)
                paths.push_back(value.substr(0, a));
        }
        return paths;
    }

    static std::string Lower(std::string text) {
        // Changes only the ASCII letters, independent of the locale, so the bytes of other
        // characters in a name stay intact.
        for (char &c : text)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return text;
    }
};

// The failure list: full paths, each followed by ",". Backslashes of relative paths shown with the
// platform's separator.
std::vector<std::string> SplitList(const char *list) {
    std::vector<std::string> paths;
    std::string path;
    // "/d/a,/d/b," gives two paths and the empty list gives none. The converted separators matter
    // to MayBeCut, which compares these paths with ones it builds in the same form.
    for (const char *p = list; *p != '\0'; ++p) {
        if (*p == ',') {
            paths.push_back(path);
            path.clear();
        } else {
            path += *p == '\\' ? Separator : *p;
        }
    }
    // Keeps a last path that no comma follows.
    if (!path.empty())
        paths.push_back(path);
    return paths;
}

// The Folders key as the library reads it: comma-separated relative paths with backslashes, the
// whole value at most 259 characters (a longer one is cut, and its cut item dropped).
constexpr size_t FoldersRoom = 259;

std::string InFileForm(std::string path) {
    // "docs/api/" becomes "docs\api". A leading backslash stays, so that CheckFolderItem can
    // refuse the path as not relative; a lone "/" becomes empty.
    for (char &c : path)
        if (c == '/' || c == '\\')
            c = '\\';
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

std::string ShownForm(std::string path) {
    for (char &c : path)
        if (c == '\\')
            c = Separator;
    return path;
}

bool SamePath(const std::string &a, const std::string &b) {
#ifdef _WIN32
    // Paths that differ only in case name the same folder on Windows; elsewhere they are two
    // folders.
    return EqualNoCase(a, b);
#else
    return a == b;
#endif
}

// Every subfolder of dir, recursively, as relative paths in the file's form, each folder before
// those inside it.
void AllSubfolders(const std::string &folder, const std::string &relative,
                   std::vector<std::string> &found) {
    std::vector<std::string> names;
    // A folder that cannot be listed ends its branch without a message; the folder itself is
    // already in found. The path is formed by plain joining, so folder has to end with a
    // separator.
    if (!ListSubfolders(folder + ShownForm(relative), names))
        return;
    for (const std::string &name : names) {
        // The top level gets no leading backslash, which would make the path fail CheckFolderItem.
        const std::string path = relative.empty() ? name : relative + "\\" + name;
        found.push_back(path);
        AllSubfolders(folder, path, found);
    }
}

// Checks one item of a Folders list in the file's form: a relative path to a subfolder of the
// folder, without "." or ".." steps and without what the list or the file cannot hold.
bool CheckFolderItem(const std::string &folder, const std::string &item, std::string &error) {
    // Must come first: the tests below read the first and last character of item.
    if (item.empty()) {
        error = "an empty item";
        return false;
    }
    // The colon rules out a drive such as "C:docs", which does not begin with a backslash.
    if (item[0] == '\\' || item.find(':') != std::string::npos) {
        error = item + " is not a path relative to the folder";
        return false;
    }
    for (size_t start = 0;;) {
        const size_t end = item.find('\\', start);
        const std::string step = item.substr(start, end - start);
        // The steps of "docs\..\api" are "docs", ".." and "api", and the second is refused. An
        // empty step comes from a doubled backslash.
        if (step == "." || step == ".." || step.empty()) {
            error = ShownForm(item) + ": name subfolders without \".\" or \"..\" steps";
            return false;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Read as unsigned char, since bytes from 0x80 up would be negative where char is signed and
    // would wrongly count as control characters.
    for (unsigned char c : item) {
        if (c == ',' || c < 0x20) {
            error = ShownForm(item) + ": a comma or a control character cannot stand in the "
                                      "Folders key";
            return false;
        }
    }
    if (item.front() == ' ' || item.back() == ' ') {
        error = ShownForm(item) + ": blanks at either end cannot stand in the Folders key";
        return false;
    }
    // Asked of the disk last, once the text is known to be a plain relative path; the backslashes
    // first become the platform's separator.
    if (!IsDirectory(folder + ShownForm(item))) {
        error = ShownForm(item) + " is not a subfolder there";
        return false;
    }
    return true;
}

// Writes Folders=value into the PRODUCT section of the manifest, creating the file or the section
// when needed and keeping every other line as it stands; the file is replaced whole.
bool WriteFoldersKey(const std::string &manifest, const std::string &value, std::string &reason) {
    std::string content;
    // A new manifest starts with the PRODUCT section alone; ManifestTools fills in the rest when
    // Build runs.
    if (!IsFile(manifest)) {
        content = "[PRODUCT]\r\nFolders=" + value + "\r\nExclude=\r\n";
        return WriteReplacing(manifest, content, reason);
    }
    if (!ReadStart(manifest, static_cast<size_t>(1) << 30, content)) {
        reason = manifest + ": cannot be read";
        return false;
    }
    // The search below goes byte by byte for ASCII text, which does not work on two-byte
    // characters, and a line inserted as single bytes would spoil the file.
    if (content.size() >= 2 && ((content[0] == '\xff' && content[1] == '\xfe') ||
                                (content[0] == '\xfe' && content[1] == '\xff'))) {
        reason = manifest + " is UTF-16 text, which korval does not edit; set its Folders key "
                            "by hand";
        return false;
    }
    // New lines follow the file's own style; a single CR LF anywhere is enough to choose CR LF.
    const std::string end = content.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    // The scan starts behind a UTF-8 byte order mark, as a header on the first line would
    // otherwise not begin with "[". The mark itself stays in content.
    const size_t bom = content.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    const std::string line = "Folders=" + value;
    bool inProduct = false;
    size_t productEnd = std::string::npos; // where a key of the section goes in
    for (size_t start = bom; start < content.size();) {
        size_t stop = content.find('\n', start);
        const size_t next = stop == std::string::npos ? content.size() : stop + 1;
        if (stop == std::string::npos)
            stop = content.size();
        // text leaves out the line end, CR included, so replacing the range from start to textEnd
        // keeps the line end that was there.
        size_t textEnd = stop;
        if (textEnd > start && content[textEnd - 1] == '\r')
            --textEnd;
        const std::string text = content.substr(start, textEnd - start);
        const size_t first = text.find_first_not_of(" \t");
        if (first != std::string::npos && text[first] == '[') {
            if (inProduct)
                break; // the next section: the key was not in ours
            const size_t close = text.find(']', first);
            // The name must match as a whole, without regard to case, and a header without "]"
            // does not open the section here.
            inProduct = productEnd == std::string::npos && close != std::string::npos &&
                        EqualNoCase(text.substr(first + 1, close - first - 1), "PRODUCT");
            // Just behind the header line, so an added key becomes the first of the section and
            // cannot end up in the next one.
            if (inProduct)
                productEnd = next;
        } else if (inProduct && first != std::string::npos && text[first] != ';') {
            const size_t equals = text.find('=');
            // For "Folders = docs" the text before "=" is "Folders " and the loop below removes
            // the blank. A line without "=" gives an empty key, which does not match.
            std::string key = equals == std::string::npos ? "" : text.substr(first, equals - first);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
                key.pop_back();
            if (EqualNoCase(key, "Folders")) {
                // Returns at once, because the replacement may change the length and leave next
                // and productEnd pointing at the wrong place.
                content.replace(start, textEnd - start, line);
                return WriteReplacing(manifest, content, reason);
            }
        }
        start = next;
    }
    if (productEnd != std::string::npos) {
        // After the header; a header on the file's last line gets its line end first.
        std::string insert = line + end;
        // Take a file that is just "[PRODUCT]", without a line end: productEnd is 9, equal to the
        // size, so "\nFolders=docs\n" goes in. Without the leading line end the key would be glued
        // to the header.
        if (productEnd == content.size() && !content.empty() && content.back() != '\n')
            insert = end + insert;
        content.insert(productEnd, insert);
    } else {
        // No PRODUCT section was found, so one is added at the end. An unfinished last line is
        // closed first, or the header would become part of it.
        if (!content.empty() && content.back() != '\n')
            content += end;
        content += "[PRODUCT]" + end + line + end;
    }
    return WriteReplacing(manifest, content, reason);
}

// The subfolders that the Folders key leaves out, in one line on standard error.
void NoteLeftOut(const std::string &dir, const std::string &folder, const ManifestText &text) {
    std::string value = text.Value("PRODUCT", "Folders");
    // Blanks around the value and then one pair of matching quotes are removed, so that the first
    // and last items compare equal to folder names. The size test keeps a lone quote from counting
    // as both ends.
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    std::vector<std::string> named;
    // An empty value passes through once, yields an empty item that is not kept, and leaves at the
    // missing comma.
    for (size_t start = 0; start <= value.size();) {
        const size_t comma = value.find(',', start);
        const std::string item = InFileForm(value.substr(start, comma - start));
        if (!item.empty())
            named.push_back(item);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    std::vector<std::string> all, left;
    // What is on the disk now is compared with what the key names, each path for itself: with
    // "Folders=docs", the subfolder docs\api counts as left out, because naming a folder does not
    // include those inside it.
    AllSubfolders(folder, "", all);
    for (const std::string &path : all) {
        bool found = false;
        for (const std::string &item : named)
            found = found || SamePath(item, path);
        if (!found)
            left.push_back(path);
    }
    if (left.empty())
        return;
    std::string shown;
    // Keeps the note to one readable line: of 13 folders left out, ten are named and ", and 3
    // more" follows.
    const size_t most = 10;
    for (size_t i = 0; i < left.size() && i < most; ++i)
        shown += (i == 0 ? "" : ", ") + ShownForm(left[i]);
    if (left.size() > most)
        shown += ", and " + std::to_string(left.size() - most) + " more";
    // The count that Build printed is still buffered when standard output is not a terminal;
    // flushing it keeps the note behind it.
    fflush(stdout);
    fprintf(stderr,
            "korval: note: %s: %zu subfolder%s left out (the Folders key does not name %s): "
            "%s (--folders LIST or --all-folders records them)\n",
            dir.c_str(), left.size(), left.size() == 1 ? "" : "s", left.size() == 1 ? "it" : "them",
            shown.c_str());
}

int Build(const Settings &settings, const std::string &dir, const std::string &folder,
          const std::string &manifest) {
    // Has to be read before ManifestTools rewrites the file, since the old NextFileExc is needed
    // to count the files excluded by this run.
    ManifestText before;
    const bool existed = before.Read(manifest);
    Progress progress(ChooseDisplay(settings.quiet), Progress::Kind::Files);
    // The display must be attached before the library call, which returns only when the whole
    // folder is done, and finished before anything else is printed.
    progress.Attach();
    // The export takes a buffer in both directions of work; a build reads nothing back from it.
    char unused[260] = "";
    const int32_t result = korval.ManifestTools(ManifestBuild, folder.c_str(), unused);
    progress.Finish();
    ManifestText after;
    // Success is judged by whether a manifest can be read afterwards, not by result, which only
    // supplies the count.
    if (!after.Read(manifest)) {
        fprintf(stderr, "korval: %s: MANIFEST.TXT could not be written there\n", dir.c_str());
        return Failure;
    }
    // The result is one more than the number of files: 6 means 5 files recorded. 1 and anything
    // below it are shown as 0.
    const long files = result > 1 ? result - 1 : 0;
    // Excluded files get the indexes from NextFileExc on (1 when the key is missing), and keep
    // them across builds.
    const long excluded = after.NextExcluded() - (existed ? before.NextExcluded() : 1);
    printf("%s: %ld file%s recorded in %sMANIFEST.TXT", dir.c_str(), files, files == 1 ? "" : "s",
           folder.c_str());
    // With NextFileExc at 4 before and 6 after, two files were excluded by this run; a first build
    // that ends at 3 also gives two. Nothing is added when the number did not grow.
    if (excluded > 0)
        printf(", and %ld excluded file%s", excluded, excluded == 1 ? "" : "s");
    printf("\n");
    NoteLeftOut(dir, folder, after);
    return Success;
}

// Whether the library's list may lack a differing file: an entry of the section that is not
// listed and whose full path would not have fitted the list as it ended (the library lists a
// path only while the list stays below 260 characters with 10 to spare). Such a file may have
// matched, or may have been left out.
bool MayBeCut(const std::vector<std::string> &entries, const std::vector<std::string> &listed,
              const char *list, const std::string &folder) {
    // Entries hold relative paths with backslashes while the list holds full paths, so each entry
    // is brought to the list's form before comparing.
    for (const std::string &entry : entries) {
        std::string path = folder;
        for (char c : entry)
            path += c == '\\' ? Separator : c;
        bool found = false;
        for (const std::string &one : listed)
            found = found || one == path;
        // With 200 characters in the list, a path of 50 makes 260 and may have been dropped; one
        // of 49 makes 259 and would have been listed, so its absence means that it matched.
        if (!found && strlen(list) + path.size() + 10 >= 260)
            return true;
    }
    return false;
}

int Verify(const Settings &settings, const std::string &dir, const std::string &folder,
           const std::string &manifest, bool filesOnly) {
    ManifestText text;
    if (!text.Read(manifest)) {
        fprintf(stderr, "korval: %s: MANIFEST.TXT cannot be read\n", dir.c_str());
        return Failure;
    }
    // The entries are read here as well because the library's answer does not tell how many files
    // there were. They give the progress total, the count printed for --files-only, and the
    // candidates for MayBeCut.
    const std::vector<std::string> files =
        text.Entries("FILES", text.Number("PRODUCT", "NextFile"));
    const std::vector<std::string> excluded =
        filesOnly ? std::vector<std::string>()
                  : text.Entries("EXCLUDEDFILES", text.Number("PRODUCT", "NextFileExc"));
    Progress progress(ChooseDisplay(settings.quiet), Progress::Kind::Files,
                      static_cast<int64_t>(files.size() + excluded.size()));
    progress.Attach();
    // Starts as an empty string, so that SplitList finds no paths if the library writes nothing.
    char list[260] = "";
    const int32_t result = korval.ManifestTools(filesOnly ? ManifestVerifyFiles : ManifestVerify,
                                                folder.c_str(), list);
    progress.Finish();
    const std::vector<std::string> failed = SplitList(list);

    // Verifying every file gives a count unless a recorded file differs; verifying FILES alone
    // gives 0 always, and the failure list is its only answer.
    const bool matched = filesOnly ? failed.empty() : result > 0;
    // Must be tested before matched: with --files-only, a manifest without entries gives an empty
    // failure list, which would otherwise pass as a match.
    if (files.empty()) {
        fprintf(stderr, "korval: %s: MANIFEST.TXT records no files\n", dir.c_str());
        return Failure;
    }
    if (matched && filesOnly) {
        // A failing file whose full path does not fit the library's list is not listed.
        for (const std::string &path : files) {
            // The failure list is empty here, so only the path's own length counts: a folder of
            // 200 characters and a path of 50 make 260 with the 10 to spare. Silence about such a
            // file proves nothing, so the check fails rather than report a match.
            if (folder.size() + path.size() + 10 >= 260) {
                fprintf(stderr,
                        "korval: %s: cannot tell: %s%s is too long a path for the library's list "
                        "of differing files\n",
                        dir.c_str(), folder.c_str(), path.c_str());
                return Failure;
            }
        }
    }
    if (matched) {
        // With --files-only the result carries no count, so the number of entries read from the
        // manifest stands in for it.
        const size_t count = filesOnly ? files.size() : static_cast<size_t>(result);
        printf("%s: %zu %s MANIFEST.TXT\n", dir.c_str(), count,
               count == 1 ? "file matches" : "files match");
        // Reached only when all files were verified, as --files-only matches only with an empty
        // list. A recorded file that differed would have prevented the match, so the paths here
        // belong to excluded files.
        if (!failed.empty()) {
            printf("%s: excluded files that differ (they do not fail the check):\n", dir.c_str());
            for (const std::string &path : failed)
                printf("%s\n", path.c_str());
        }
        if (!filesOnly && MayBeCut(excluded, failed, list, folder)) {
            fflush(stdout);
            fprintf(stderr,
                    "korval: %s: (the library lists at most 250 characters of paths; more "
                    "excluded files may differ)\n",
                    dir.c_str());
        }
        return Success;
    }
    // The two streams are flushed in turn so that heading, paths and closing note keep their order
    // when both go to the same place. The paths alone go to standard output, so they can be piped
    // on without the messages.
    fflush(stdout);
    fprintf(stderr, "korval: %s: verification failed; files that differ from MANIFEST.TXT:\n",
            dir.c_str());
    fflush(stderr);
    for (const std::string &path : failed)
        printf("%s\n", path.c_str());
    fflush(stdout);
    // The list holds at most 250 characters: whenever an unlisted file's path would not have
    // fitted, that file may differ too.
    if (failed.empty())
        fprintf(stderr, "korval: %s: (their paths are too long for the library's list)\n",
                dir.c_str());
    else if (MayBeCut(files, failed, list, folder))
        fprintf(stderr,
                "korval: %s: (the library lists at most 250 characters of paths; more files "
                "may differ)\n",
                dir.c_str());
    return Failure;
}

// --threads N: how many files the library signs at once (0: one per processor, at most 16).
bool TakeThreads(Arguments &arguments, bool &given, int32_t &threads) {
    std::string text;
    given = arguments.Value({"--threads"}, text);
    // Without the option, threads stays untouched and the library's setting is not changed; given
    // tells this apart from an explicit 0.
    if (!given)
        return true;
    char *end = nullptr;
    const long count = strtol(text.c_str(), &end, 10);
    // "4x" fails because end stops at the "x". Empty text needs its own test, since end then
    // points at the terminating null and the count is 0. A number too large for long comes back as
    // the largest long and fails the upper limit.
    if (text.empty() || *end != '\0' || count < 0 || count > 64) {
        arguments.Complain("--threads takes a number from 0 to 64, not \"" + text + "\"");
        return false;
    }
    threads = static_cast<int32_t>(count);
    return true;
}

int RunManifest(const Settings &settings, Arguments &arguments) {
    // All options are claimed before Done is called, even those that do not fit the operation; the
    // checks further down can then say which operation they belong to instead of calling them
    // unknown.
    const bool filesOnly = arguments.Flag({"--files-only"});
    const bool allFolders = arguments.Flag({"--all-folders"});
    std::string folderList;
    const bool foldersGiven = arguments.Value({"--folders"}, folderList);
    bool threadsGiven = false;
    int32_t threads = 0;
    // TakeThreads has already printed its complaint when it fails, so both cases only return the
    // status.
    if (!TakeThreads(arguments, threadsGiven, threads) || !arguments.Done())
        return UsageError;
    const std::vector<std::string> &operands = arguments.Operands();
    if (operands.empty() || (operands[0] != "build" && operands[0] != "verify")) {
        arguments.Complain(operands.empty()
                               ? "build or verify? korval manifest build DIR"
                               : "unknown operation " + operands[0] + " (build or verify)");
        return UsageError;
    }
    const bool build = operands[0] == "build";
    if (operands.size() != 2 || operands[1].empty()) {
        arguments.Complain(operands.size() < 2
                               ? "which folder? korval manifest " + operands[0] + " DIR"
                               : "one folder at a time");
        return UsageError;
    }
    if (build && filesOnly) {
        arguments.Complain("--files-only goes with verify");
        return UsageError;
    }
    if (!build && (foldersGiven || allFolders)) {
        arguments.Complain(std::string(foldersGiven ? "--folders" : "--all-folders") +
                           " goes with build");
        return UsageError;
    }
    if (foldersGiven && allFolders) {
        arguments.Complain("give either --folders LIST or --all-folders");
        return UsageError;
    }
    const std::string &dir = operands[1];
    // From here on the command line is well formed, so problems found on the disk give Failure and
    // not UsageError. Messages show dir as it was typed, while paths are built from folder.
    if (!IsDirectory(dir)) {
        fprintf(stderr, "korval: %s: no such folder\n", dir.c_str());
        return Failure;
    }
    const std::string folder = LibraryFolder(dir);
    const std::string manifest = folder + "MANIFEST.TXT";
    if (!build && !IsFile(manifest)) {
        fprintf(stderr, "korval: %s: no MANIFEST.TXT there (korval manifest build %s makes one)\n",
                dir.c_str(), dir.c_str());
        return Failure;
    }
    if (foldersGiven || allFolders) {
        // The Folders key as the library takes it: backslashes, comma-separated.
        std::vector<std::string> items;
        if (allFolders) {
            AllSubfolders(folder, "", items);
        } else {
            // An empty LIST gives no items and so writes "Folders=", which records only the
            // folder's own files. "docs," gives "docs" and an empty item, which CheckFolderItem
            // refuses.
            for (size_t start = 0; !folderList.empty();) {
                const size_t comma = folderList.find(',', start);
                items.push_back(InFileForm(folderList.substr(start, comma - start)));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
        std::string value;
        for (const std::string &item : items) {
            std::string error;
            if (!CheckFolderItem(folder, item, error)) {
                // A bad item in LIST was typed by the user and is a usage error. With
                // --all-folders the names come from the disk, for example a folder with a comma in
                // its name, so the same finding is a failure of the operation.
                if (!allFolders) {
                    arguments.Complain("--folders " + folderList + ": " + error);
                    return UsageError;
                }
                fprintf(stderr, "korval: %s: --all-folders: %s\n", dir.c_str(), error.c_str());
                return Failure;
            }
            value += (value.empty() ? "" : ",") + item;
        }
        // Counts the commas too; 259 characters still pass and 260 are refused. Writing a longer
        // value would make the library drop folders from the end of the list.
        if (value.size() > FoldersRoom) {
            fprintf(stderr,
                    "korval: %s: the subfolders' list takes %zu characters; the Folders key "
                    "holds at most %zu\n",
                    dir.c_str(), value.size(), FoldersRoom);
            return Failure;
        }
        std::string reason;
        if (!WriteFoldersKey(manifest, value, reason)) {
            fprintf(stderr, "korval: %s: the Folders key cannot be written: %s\n", dir.c_str(),
                    reason.c_str());
            return Failure;
        }
    }
    // The pointers in korval are null until Need binds them, so this must come before Build or
    // Verify, which call ManifestTools directly.
    if (!Need({"RegisterShowProgress", "ManifestTools"}))
        return Failure;
    if (threadsGiven) {
        // Asked for only when --threads was given, so that a library without this export still
        // builds and verifies.
        if (!Need({"SetSigningThreads"}))
            return Failure;
        // Zero means that the library did not accept the number; stopping here avoids running with
        // a setting other than the one asked for.
        if (!korval.SetSigningThreads(threads)) {
            fprintf(stderr, "korval: the library refuses %d signing threads\n", threads);
            return Failure;
        }
    }
    return build ? Build(settings, dir, folder, manifest)
                 : Verify(settings, dir, folder, manifest, filesOnly);
}

} // namespace

// The values are given by position: name, synopsis, summary, help and the function to run. The
// line feed inside the synopsis separates the two forms, which Usage and CommandHelp print on
// lines of their own; "korval" is put in front there and must not stand here.
const Command ManifestCommand = {
    "manifest",
    "manifest build [--folders LIST | --all-folders] [--threads N] DIR\nmanifest verify "
    "[--files-only] [--threads N] DIR",
    "Builds DIR/MANIFEST.TXT, or checks DIR against it.",
    "build   records every file of DIR, and of the subfolders that the manifest's Folders key\n"
    "        lists, with its MD5 signature, size and date; prints the count. Subfolders that\n"
    "        no Folders item names are left out, and korval names them in one line.\n"
    "  --folders LIST\n"
    "        writes LIST as the Folders key first: subfolders of DIR, comma-separated, each a\n"
    "        relative path (docs,docs/api); \"\" records DIR's own files only\n"
    "  --all-folders\n"
    "        writes every subfolder of DIR, at any depth, as the Folders key first\n"
    "verify  signs every recorded file again and compares signature and size; prints the count\n"
    "        of files that match (exit 0), or the files that differ, one per line (exit 1).\n"
    "        --files-only leaves out the excluded files (section EXCLUDEDFILES).\n"
    "  --threads N\n"
    "        signs up to N files at once (1 to 64; 1 signs one file after another); 0, the\n"
    "        default, takes one thread per processor, at most 16. What is recorded, printed and\n"
    "        shown is the same for every N.\n",
    RunManifest,
};

} // namespace cli
