// What the network commands share: the --timeout option, the server's port, and Ctrl-C during a
// download.
#pragma once

#include "commands.h"

namespace cli {

// Takes "--timeout SECONDS" (a positive number). False after a usage complaint.
bool TakeTimeout(Arguments &arguments, bool &given, int32_t &milliseconds);

// Sets the library's connect and receive time-outs; false (after saying so) when the library
// has no time-outs or refuses the value.
bool ApplyTimeout(int32_t milliseconds);

// Points the library at port for the calls that follow; false (after saying so) when the library
// cannot connect to another port than 80.
bool UsePort(uint16_t port);

// While it lives, the first Ctrl-C cancels the running download through the library (which then
// deletes its spool file and keeps older files as they were) and a second one ends korval at once.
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
