// Runs part of a test in a copy of the test executable placed in a fresh folder, so that every
// test that writes beside the host executable has a host directory of its own.
#pragma once

#include "support/temp_dir.h"

#include <string>
#include <vector>

namespace korval::test {

using ChildFunction = int (*)(int argc, char **argv);

struct ChildRegistrar {
    ChildRegistrar(const char *name, ChildFunction function);
};

// Declares a child: a function that runs only inside a private host copy, given its arguments;
// its result is the copy's exit status.
#define KORVAL_CHILD(name)                                                                         \
    static int name##Child(int argc, char **argv);                                                 \
    static ::korval::test::ChildRegistrar name##Registrar(#name, name##Child);                     \
    static int name##Child([[maybe_unused]] int argc, [[maybe_unused]] char **argv)

class PrivateHost {
  public:
    PrivateHost();
    // The copy's folder, which HostDirectory gives inside the child.
    const TempDir &dir() const { return dir_; }
    const std::string &executable() const { return executable_; }
    // Runs the named child in the copy and gives its exit status (-1 if it could not start).
    int run(const char *child, const std::vector<std::string> &arguments = {}) const;

  private:
    TempDir dir_;
    std::string executable_;
};

// The full path of the running executable.
std::string OwnExecutable();

// Called by the suites' main: runs the child named on the command line, if there is one.
bool RunChildIfAsked(int argc, char **argv, int *status);

} // namespace korval::test
