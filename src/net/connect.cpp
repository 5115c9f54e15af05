#include "net/net.h"

#include "frame/report.h"
#include "frame/text.h"

#include <string.h>

namespace korval {

const char DefaultServerAddress[] = KORVAL_DEFAULT_SERVER_ADDRESS;

static_assert(sizeof KORVAL_DEFAULT_SERVER_ADDRESS <= AddressBufferSize,
              "the default server address must fit the address buffer");

void StartSocketLayer(Reports &reports) {
    uint32_t error = 0;
    if (!platform::StartSockets(&error))
        reports.Add(PlatformFailure("ERROR: WSAStartup unsuccessful", error));
}

void ReleaseSocketLayer(Reports &reports) {
    uint32_t error = 0;
    if (!platform::ReleaseSockets(&error))
        reports.Add(PlatformFailure("ERROR: WSACleanup unsuccessful", error));
}

void CloseServerSocket(Reports &reports, platform::Socket socket) {
    uint32_t error = 0;
    if (!platform::CloseSocket(socket, &error))
        reports.Add(PlatformFailure("ERROR: closesocket unsuccessful", error));
}

void OrderForConnecting(const platform::NetAddress *found, int count, ServerAddresses *addresses) {
    if (count > platform::MaxHostAddresses)
        count = platform::MaxHostAddresses;
    addresses->count = 0;
    if (count <= 0)
        return;
    // The system's order, with the families taking turns from the first one's family on, so that
    // a family that does not answer costs one step, not a row of them.
    const int first = found[0].family;
    int next[2] = {0, 0}; // the next candidate of the first family, and of the other
    for (int turn = 0; addresses->count < count; turn ^= 1) {
        int &at = next[turn];
        while (at < count && (found[at].family == first) != (turn == 0))
            ++at;
        if (at < count)
            addresses->list[addresses->count++] = found[at++];
    }
}

Lookup AddressesFromHostName(const Session &session, const char *hostName,
                             ServerAddresses *addresses) {
    platform::NetAddress found[platform::MaxHostAddresses];
    const int count = platform::LookUpHostAddresses(hostName, found, platform::MaxHostAddresses);
    const int only = AddressFamilies(session);
    int kept = count;
    if (only != 0) {
        kept = 0;
        for (int i = 0; i < count; ++i)
            if (found[i].family == only)
                found[kept++] = found[i];
    }
    OrderForConnecting(found, kept, addresses);
    if (addresses->count > 0)
        return Lookup::Found;
    return count > 0 ? Lookup::OtherFamilyOnly : Lookup::NoAddress;
}

Failure LookupFailure(const Session &session, Lookup lookup, const char *hostName,
                      LibraryError lookupError, const char *detail) {
    if (lookup != Lookup::OtherFamilyOnly)
        return LibraryFailure(lookupError, detail);
    // One family was asked for and the name has addresses of the other one only.
    const bool six = AddressFamilies(session) == 6;
    char text[ReportTextSize] = "";
    (void)AppendText(text, hostName);
    (void)AppendText(text, six ? " (IPv6 asked for; it has IPv4 only)"
                               : " (IPv4 asked for; it has IPv6 only)");
    if (detail != nullptr) {
        (void)AppendText(text, " ");
        (void)AppendText(text, detail);
    }
    return LibraryFailure(ErrNoAddressOfFamily, text);
}

uint32_t AddressFromText(const char *addressText) {
    const char *firstDot = FindChar(addressText != nullptr ? addressText : "", '.');
    const char *secondDot = firstDot != nullptr ? FindChar(firstDot + 1, '.') : nullptr;

    char address[AddressBufferSize];
    if (secondDot == nullptr) {
        (void)CopyText(address, DefaultServerAddress);
    } else if (!CopyText(address, addressText)) {
        // A cut text could parse as some other server; use none at all, as for any text that
        // is not an address, so that the connection attempt fails and is reported.
        return platform::NoAddress;
    }
    return platform::ParseDottedAddress(address);
}

namespace {

// The attempts of one connection: each address's socket while its attempt goes on.
struct Attempts {
    platform::Socket sockets[platform::MaxHostAddresses];
    int addressOf[platform::MaxHostAddresses];
    int count = 0;

    void CloseAll(Reports &reports) {
        for (int i = 0; i < count; ++i)
            CloseServerSocket(reports, sockets[i]);
        count = 0;
    }
    void Drop(int i) {
        --count;
        sockets[i] = sockets[count];
        addressOf[i] = addressOf[count];
    }
};

} // namespace

platform::Socket ConnectToServer(Reports &reports, const ServerAddresses &addresses,
                                 Deadline &deadline, uint16_t port, platform::NetAddress *reached,
                                 const char *failureText, const char *failureDetail) {
    // The next address is tried when the one before has had this long without an answer, or at
    // once when it fails; the first to connect wins and the others are closed. One connect limit
    // bounds them all.
    constexpr uint64_t NextAttemptMilliseconds = 250;
    Attempts going;
    int next = 0;
    uint32_t error = 0;
    int lastFailed = -1;
    uint64_t nextStart = 0;
    for (;;) {
        const uint64_t now = platform::MonotonicMilliseconds();
        if (next < addresses.count && (going.count == 0 || now >= nextStart)) {
            const int index = next++;
            nextStart = now + NextAttemptMilliseconds;
            const platform::NetAddress &address = addresses.list[index];
            const platform::Socket socket = platform::OpenStreamSocket(address.family, &error);
            if (socket == platform::InvalidSocket) {
                if (addresses.count == 1) {
                    reports.Add(PlatformFailure("ERROR: socket unsuccessful", error));
                    return platform::InvalidSocket;
                }
                lastFailed = index; // a family the system cannot open counts as a failed attempt
                nextStart = 0;
                continue;
            }
            const int state = platform::StartConnect(socket, address, port, &error);
            if (state == 1) {
                going.CloseAll(reports);
                deadline.Connected();
                if (reached != nullptr)
                    *reached = address;
                return socket;
            }
            if (state == 0) {
                CloseServerSocket(reports, socket);
                lastFailed = index;
                nextStart = 0;
                continue;
            }
            going.sockets[going.count] = socket;
            going.addressOf[going.count] = index;
            ++going.count;
        }
        if (going.count == 0)
            break; // every address has failed
        // The attempts are waited for in slices, so that a time-out or a cancel from another
        // thread is seen while nobody answers; without a time-out they last until the platform
        // gives up.
        const WaitVerdict verdict = deadline.Check();
        if (verdict == WaitVerdict::Cancelled) {
            going.CloseAll(reports);
            reports.Add(LibraryFailure(ErrCancelled));
            return platform::InvalidSocket;
        }
        if (verdict == WaitVerdict::TimedOut) {
            error = platform::TimedOutError;
            for (int i = 0; i < going.count; ++i) // the one started last
                if (going.addressOf[i] > lastFailed)
                    lastFailed = going.addressOf[i];
            going.CloseAll(reports);
            break;
        }
        uint32_t wait = deadline.NextWait();
        if (next < addresses.count) {
            const uint64_t at = platform::MonotonicMilliseconds();
            const uint32_t untilNext = nextStart > at ? static_cast<uint32_t>(nextStart - at) : 0u;
            if (untilNext < wait)
                wait = untilNext;
        }
        int which = 0;
        const int state =
            platform::WaitForAnyConnect(going.sockets, going.count, wait, &which, &error);
        if (state == 1) {
            const platform::Socket socket = going.sockets[which];
            if (reached != nullptr)
                *reached = addresses.list[going.addressOf[which]];
            going.Drop(which);
            going.CloseAll(reports);
            deadline.Connected();
            return socket;
        }
        if (state == 0) {
            lastFailed = going.addressOf[which];
            CloseServerSocket(reports, going.sockets[which]);
            going.Drop(which);
            nextStart = 0; // a failure starts the next attempt at once
        }
    }
    // With one address the report is the one it has always been; with several it names the
    // address that failed last.
    char detail[ReportTextSize] = "";
    (void)CopyText(detail, failureDetail != nullptr ? failureDetail : "");
    if (addresses.count > 1 && lastFailed >= 0) {
        char text[platform::AddressTextSize];
        platform::FormatAddress(addresses.list[lastFailed], text);
        (void)AppendText(detail, " (last tried ");
        (void)AppendText(detail, text);
        (void)AppendText(detail, ")");
    }
    reports.Add(PlatformFailure(failureText, error, detail));
    return platform::InvalidSocket;
}

platform::Socket OpenServerConnection(Session &session, Reports &reports, const char *target,
                                      AddressSource source, LibraryError lookupError,
                                      Cancellation cancellation, Deadline &deadline, uint16_t port,
                                      platform::NetAddress *reached) {
    SetConnectedAddress(session, nullptr);
    StartSocketLayer(reports);
    ServerAddresses addresses;
    if (source == AddressSource::HostName) {
        const Lookup lookup = AddressesFromHostName(session, target, &addresses);
        if (lookup != Lookup::Found) {
            // The lookup message is the only one on this path: a failed release stays unsaid.
            (void)platform::ReleaseSockets(nullptr);
            reports.Add(LookupFailure(session, lookup, target, lookupError));
            return platform::InvalidSocket;
        }
    } else {
        const uint32_t address = AddressFromText(target);
        addresses.count = 1;
        memcpy(addresses.list[0].bytes, &address, 4);
    }
    deadline.Start(session, ConnectTimeoutMilliseconds(session),
                   ReceiveTimeoutMilliseconds(session), cancellation);
    platform::NetAddress address;
    const platform::Socket socket = ConnectToServer(reports, addresses, deadline, port, &address);
    if (socket == platform::InvalidSocket) {
        ReleaseSocketLayer(reports);
        return socket;
    }
    SetConnectedAddress(session, &address);
    if (reached != nullptr)
        *reached = address;
    return socket;
}

} // namespace korval
