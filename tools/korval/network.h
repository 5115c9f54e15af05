// What the network commands share: the --timeout option, and Ctrl-C during a download.
#pragma once

#include "commands.h"

#include <initializer_list>
#include <string>

namespace cli {

// Takes "--timeout SECONDS" (a positive number). False after a usage complaint.
bool TakeTimeout(Arguments &arguments, bool &given, int32_t &milliseconds);

// Sets the library's connect and receive time-outs; false (after saying so) when the library
// has no time-outs or refuses the value.
bool ApplyTimeout(int32_t milliseconds);

// While it lives, korval's working folder is removed, with the files of the given names in it,
// when korval is ended by a signal it can catch: SIGTERM, SIGHUP, or SIGINT (Ctrl-C) outside a
// download or a second time; korval then ends by that signal, which a shell reports as exit
// status 143, 129 or 130. On Windows the second Ctrl-C and the console's close do the same.
class RemoveOnSignal {
  public:
    RemoveOnSignal(const std::string &folder, std::initializer_list<std::string> names);
    ~RemoveOnSignal();
    RemoveOnSignal(const RemoveOnSignal &) = delete;
    RemoveOnSignal &operator=(const RemoveOnSignal &) = delete;
};

// While it lives, the first Ctrl-C cancels the running download through the library (which then
// deletes its spool file and keeps older files as they were); the download's call returns with
// the cancel reported, and korval exits with status 130.
class CancelOnInterrupt {
  public:
    CancelOnInterrupt();
    ~CancelOnInterrupt();
    CancelOnInterrupt(const CancelOnInterrupt &) = delete;
    CancelOnInterrupt &operator=(const CancelOnInterrupt &) = delete;
    // True once Ctrl-C has asked for the cancel.
    bool Interrupted() const;
};

} // namespace cli
