/*
 * Copies the running executable into a temporary folder and starts that copy with a flag, a child
 * name and arguments. In the copy, RunChildIfAsked recognises the flag, looks the name up in a
 * table that ChildRegistrar objects filled before main, and hands back the function's result as
 * the status that run returns to the parent.
 */
#include "support/private_host.h"

#include <cstring>
#include <map>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace korval::test {

namespace fs = std::filesystem;

namespace {

constexpr char childFlag[] = "--korval-child";

// Built on first use, since registrars in other source files may run before this file's own
// statics are set up.
std::map<std::string, ChildFunction> &Children() {
    static std::map<std::string, ChildFunction> children;
    return children;
}

} // namespace

ChildRegistrar::ChildRegistrar(const char *name, ChildFunction function) {
    Children()[name] = function;
}

std::string OwnExecutable() {
#ifdef _WIN32
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n);
#else
    return fs::read_symlink("/proc/self/exe").string();
#endif
}

PrivateHost::PrivateHost() {
    fs::path own = OwnExecutable();
    fs::path copy = dir_.path() / own.filename();
    fs::copy_file(own, copy);
    executable_ = copy.string();
}

int PrivateHost::run(const char *child, const std::vector<std::string> &arguments) const {
    std::vector<std::string> words = {executable_, childFlag, child};
    words.insert(words.end(), arguments.begin(), arguments.end());
#ifdef _WIN32
    // _spawnv joins its arguments with blanks; each is quoted the way the runtime splits a
    // command line again: backslashes before a quote (the closing one included) are doubled and
    // a quote in the word is escaped, so that empty words, blanks and a trailing backslash survive.
    std::vector<std::string> quoted;
    for (const std::string &word : words) {
        std::string q = "\"";
        size_t backslashes = 0;
        for (char c : word) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // With one backslash pending, a quote gets 2 * 1 + 1 = 3 backslashes before it, while
            // a letter gets just the one.
            q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
            backslashes = 0;
            q += c;
        }
        q.append(2 * backslashes, '\\');
        quoted.push_back(q + "\"");
    }
    std::vector<const char *> argv;
    // A separate loop, because growing quoted could move its strings and leave earlier pointers
    // dangling.
    for (const std::string &word : quoted)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);
    intptr_t status = _spawnv(_P_WAIT, executable_.c_str(), argv.data());
    return static_cast<int>(status);
#else
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, executable_.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal gives -1, just like a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

bool RunChildIfAsked(int argc, char **argv, int *status) {
    if (argc < 3 || std::strcmp(argv[1], childFlag) != 0)
        return false;
    // With argc 5, the function gets the 2 words after the name; an unregistered name gives 99.
    auto found = Children().find(argv[2]);
    *status = found == Children().end() ? 99 : found->second(argc - 3, argv + 3);
    return true;
}

} // namespace korval::test
