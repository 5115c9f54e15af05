// korval: a command-line host for the library. Like a download manager it loads KORVAL.DLL /
// libkorval.so by name from its own folder, looks up the exports a command needs, shows the
// progress notifications on standard error and prints the library's error log when a call fails.
#include "commands.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace cli {

// Sorts the command's words into operands_ and options_ without knowing which options the command
// accepts. The command then claims its options through Flag and Value, and Done reports whatever
// nobody claimed, so Done has to come after them. valueOptions decides whether an option takes the
// word behind it; an option not listed there is kept as a plain flag.
Arguments::Arguments(const std::vector<std::string> &words, const char *command,
                     std::initializer_list<const char *> valueOptions)
    : command_(command) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        if (word == "--") {
            // The words after "--" are operands even when they begin with a dash, so a file named
            // -x can be given. The "--" itself is dropped.
            operands_.insert(operands_.end(), words.begin() + static_cast<long>(i) + 1,
                             words.end());
            break;
        }
        // A lone "-" and an empty word are operands; an option needs a dash and at least one more
        // character.
        if (word.size() < 2 || word[0] != '-') {
            operands_.push_back(word);
            continue;
        }
        Option option;
        option.name = word;
        for (const char *spelling : valueOptions) {
            const std::string name = spelling;
            const bool isLong = name.compare(0, 2, "--") == 0;
            // Three spellings give a value: "-j 4", "--jobs=4" and "-j4". The last two store the
            // bare name, "--jobs" or "-j", so that Value finds the option however it was written.
            if (word == name) {
                option.hasValue = true;
                if (i + 1 < words.size()) {
                    // The next word is consumed whatever it looks like, even with a leading dash,
                    // and ++i keeps it from being sorted again as an option or operand.
                    option.value = words[++i];
                } else {
                    Complain(name + " needs a value");
                }
            } else if (isLong && word.compare(0, name.size() + 1, name + "=") == 0) {
                option.name = name;
                option.value = word.substr(name.size() + 1);
                option.hasValue = true;
            } else if (!isLong && word.compare(0, name.size(), name) == 0) {
                option.name = name;
                option.value = word.substr(name.size());
                option.hasValue = true;
            } else {
                continue;
            }
            break;
        }
        options_.push_back(option);
    }
}

bool Arguments::Flag(std::initializer_list<const char *> spellings) {
    bool found = false;
    // The loop runs on after a match, so a repeated flag is claimed each time it occurs; otherwise
    // Done would call the second one unknown.
    for (Option &option : options_)
        for (const char *spelling : spellings)
            if (!option.taken && !option.hasValue && option.name == spelling)
                option.taken = found = true;
    return found;
}

bool Arguments::Value(std::initializer_list<const char *> spellings, std::string &value) {
    bool found = false;
    // When an option is repeated, the last value wins: "-j 2 -j 4" gives "4". When none is found,
    // value is left as it was, so the caller's default stands.
    for (Option &option : options_) {
        for (const char *spelling : spellings) {
            if (!option.taken && option.hasValue && option.name == spelling) {
                option.taken = found = true;
                value = option.value;
            }
        }
    }
    return found;
}

bool Arguments::Done() {
    // An option that takes a value but belongs to another command also ends here: "--port 80"
    // given to manifest is parsed as a pair and then reported as unknown.
    for (const Option &option : options_) {
        if (!option.taken) {
            Complain("unknown option " + option.name);
            break;
        }
    }
    // False also after an earlier complaint, so a caller needs only this one test before it goes
    // on to the operands.
    return !failed_;
}

void Arguments::Complain(const std::string &message) {
    // Only the first complaint is printed. Nothing exits here: the caller still has to return
    // UsageError.
    if (failed_)
        return;
    failed_ = true;
    fprintf(stderr, "korval %s: %s\n(korval %s --help tells how to use it)\n", command_,
            message.c_str(), command_);
}

} // namespace cli

namespace {

using namespace cli;

// A command is found by main and listed by Usage only through this table; its order is the order
// of the listing.
const Command *const commands[] = {&CheckCommand, &GetCommand, &Md5Command, &Sha256Command,
                                   &ManifestCommand};

const char globalOptions[] = "options, before or after the command:\n"
                             "  --box        show each failure the library reports in a message "
                             "box instead of printing it\n"
                             "  -q, --quiet  no progress display\n"
                             "  -h, --help   this text; korval COMMAND --help tells more\n";

void Usage(FILE *to) {
    fputs(
        "usage: korval [options] COMMAND [arguments]\n"
        "korval drives the KORVAL library: it checks servers, downloads files over HTTP/1.0 and\n"
        "HTTPS, signs and checks files with MD5 and SHA-256, and builds and verifies MANIFEST.TXT\n"
        "of folders.\n\n"
        "commands:\n",
        to);
    for (const Command *command : commands) {
        const char *line = command->synopsis;
        // A synopsis can hold several forms separated by line feeds, and each gets its own
        // "korval" line. The last form ends at the terminating null, where nothing more is
        // skipped.
        while (*line != '\0') {
            const char *end = strchr(line, '\n');
            size_t length = end == nullptr ? strlen(line) : static_cast<size_t>(end - line);
            fprintf(to, "  korval %.*s\n", static_cast<int>(length), line);
            line += length + (end != nullptr ? 1 : 0);
        }
    }
    fputs("\n", to);
    fputs(globalOptions, to);
    fputs("  --version    the version of korval\n\n"
          "Exit status: 0 success, 1 failure, 2 a usage error; ended by Ctrl-C, SIGTERM or\n"
          "SIGHUP: 130, 143, 129.\n"
          "The manual: man korval (in the source tree: man tools/korval/korval.1).\n",
          to);
}

void CommandHelp(const Command &command) {
    const char *line = command.synopsis;
    const char *prefix = "usage: ";
    while (*line != '\0') {
        const char *end = strchr(line, '\n');
        size_t length = end == nullptr ? strlen(line) : static_cast<size_t>(end - line);
        printf("%skorval %.*s\n", prefix, static_cast<int>(length), line);
        // Seven blanks, as wide as "usage: ", so that further forms line up under the first.
        prefix = "       ";
        line += length + (end != nullptr ? 1 : 0);
    }
    printf("%s\n\n%s\n%s", command.summary, command.help, globalOptions);
}

} // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    // Lines end in a line feed alone, as md5sum writes them, wherever the output goes.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    Settings settings;
    std::vector<std::string> words;
    const Command *command = nullptr;
    bool help = false, endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // The settings count anywhere before "--"; everything else goes to the command.
        if (!endOfOptions && word == "--box") {
            settings.mode = 0;
        } else if (!endOfOptions && (word == "--quiet" || word == "-q")) {
            settings.quiet = true;
        } else if (!endOfOptions && (word == "--help" || word == "-h")) {
            // Only noted here, because the command may still follow: "korval --help get" and
            // "korval get --help" print the same text.
            help = true;
        } else if (!endOfOptions && command == nullptr && word == "--version") {
            // Recognized only before the command; after it, the word goes to the command like any
            // other option.
            printf("korval %s\n", KORVAL_VERSION);
            return Success;
        } else if (command == nullptr && !endOfOptions && word[0] == '-') {
            fprintf(stderr, "korval: unknown option %s\n(korval --help lists the commands)\n",
                    word.c_str());
            return UsageError;
        } else if (command == nullptr) {
            for (const Command *candidate : commands)
                if (word == candidate->name)
                    command = candidate;
            if (command == nullptr) {
                fprintf(stderr, "korval: unknown command %s\n(korval --help lists them)\n",
                        word.c_str());
                return UsageError;
            }
        } else {
            // "--" is passed on as well, since Arguments needs it to tell operands from options.
            // In "korval md5 -- -q" the command gets both words and the display is not made quiet.
            endOfOptions = endOfOptions || word == "--";
            words.push_back(word);
        }
    }
    if (command == nullptr) {
        // Help that was asked for goes to standard output with success; the same text for a
        // missing command goes to standard error as a usage error.
        Usage(help ? stdout : stderr);
        return help ? Success : UsageError;
    }
    if (help) {
        CommandHelp(*command);
        return Success;
    }
    // One list serves all commands. A new option with a value must be added here, or its separate
    // value would be sorted as an operand and Value would not find the option.
    Arguments arguments(words, command->name,
                        {"-O", "--output", "--ip", "--port", "--timeout", "--threads", "--cacert",
                         "--checksum", "--folders", "-i", "--input-file", "-j", "--jobs", "-x",
                         "--max-connection-per-file", "--proxy", "--noproxy"});
    // A value missing at the end of the line has already been reported by the constructor, so the
    // command must not run.
    if (arguments.Failed())
        return UsageError;
    return command->run(settings, arguments);
}
