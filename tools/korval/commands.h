// korval's commands. Each takes the words after its name and gives the exit status: 0 success,
// 1 failure, 2 a usage error.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace cli {

constexpr int Success = 0;
constexpr int Failure = 1;
constexpr int UsageError = 2;
// A download cancelled by Ctrl-C, as shells count a command ended by SIGINT.
constexpr int Interrupted = 130;

struct Settings {
    int32_t mode = 1; // ReportToErrorLog; --box: ReportToMessageBox
    bool quiet = false;
};

// The words of a command line, options (anywhere before "--") apart from operands.
class Arguments {
  public:
    // valueOptions: the spellings that take a value ("-O", "--ip").
    Arguments(const std::vector<std::string> &words, const char *command,
              std::initializer_list<const char *> valueOptions);

    // Takes a flag given by any of its spellings ("-c", "--check").
    bool Flag(std::initializer_list<const char *> spellings);
    // Takes an option with a value ("-O NAME", "-ONAME", "--ip ADDRESS", "--ip=ADDRESS"). False
    // when absent; the last one given counts.
    bool Value(std::initializer_list<const char *> spellings, std::string &value);
    // After every option was taken: false (with a usage message) when an unknown one is left or
    // a value was missing.
    bool Done();
    const std::vector<std::string> &Operands() const { return operands_; }
    bool Failed() const { return failed_; }

    // Prints "korval COMMAND: message" and the hint to --help, to standard error.
    void Complain(const std::string &message);

  private:
    struct Option {
        std::string name, value;
        bool hasValue = false, taken = false;
    };
    std::vector<Option> options_;
    std::vector<std::string> operands_;
    const char *command_;
    bool failed_ = false;
};

struct Command {
    const char *name;
    const char *synopsis; // one line per form
    const char *summary;
    const char *help; // the rest of `korval COMMAND --help`
    int (*run)(const Settings &, Arguments &);
};

extern const Command CheckCommand, GetCommand, Md5Command, Sha256Command, ManifestCommand;

} // namespace cli
