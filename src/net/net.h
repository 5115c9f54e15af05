// The socket steps every network export is built from: starting and releasing the socket layer,
// the two ways of obtaining the server's address, and opening and closing the connection. Each
// step reports its own failures in the caller's mode, so all exports say the same things.
#pragma once

#include "frame/report.h"
#include "platform/platform.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

// The server the address variants fall back to, fixed when the library is built.
extern const char DefaultServerAddress[];

// Holds an address text or DefaultServerAddress: at most 19 characters.
constexpr size_t AddressBufferSize = 20;

constexpr uint16_t ServerPort = 80;
constexpr uint16_t SecureServerPort = 443;

// Starts the socket layer (version 1.1). A failure is reported; the caller goes on either way.
void StartSocketLayer(int32_t mode);

// Releases the socket layer; a failure is reported.
void ReleaseSocketLayer(int32_t mode);

// Closes the socket; a failure is reported.
void CloseServerSocket(int32_t mode, platform::Socket socket);

// The first address of the host, in network byte order, in *address; false when the lookup finds
// none (a null name included). Reports nothing: each caller says it in its own words.
[[nodiscard]] bool AddressFromHostName(const char *hostName, uint32_t *address);

// The address of a text with at least two dots, else (a null text counting as empty) of
// DefaultServerAddress; the parser's result is given unchecked. A text too long for the address
// buffer cannot be an address and gives the parser's no-address value. Cannot fail and reports
// nothing.
uint32_t AddressFromText(const char *addressText);

// A socket connected to port (80 unless given) of address, or InvalidSocket after the failure has
// been reported (and a socket that was created has been closed).
platform::Socket ConnectToServer(int32_t mode, uint32_t address, uint16_t port = ServerPort);

// Where a network export finds its server: by looking a host name up, or from an address text.
enum class AddressSource { HostName, AddressText };

// The steps every network export opens its connection with: the socket layer started, the
// server's address obtained from target, the connection opened. On failure the socket layer has
// been released and InvalidSocket comes back; a failed lookup is reported with lookupError (after
// an unchecked release, its only report), every other failure by its own step.
platform::Socket OpenServerConnection(int32_t mode, const char *target, AddressSource source,
                                      LibraryError lookupError, uint16_t port = ServerPort);

// The time-outs the host set (0: as long as the platform allows).
uint32_t ConnectTimeoutMilliseconds();
uint32_t ReceiveTimeoutMilliseconds();

// The cancellation of a running download: cleared as a download starts, requested by the host
// from its progress callback or from any other thread.
void ClearCancel();
bool CancelRequested();

// How long a TLS session waits for its server, decided slice by slice: a handshake gives up after
// the connect time-out in all, and any wait (handshake or receive) after the receive time-out
// without a byte; a cancel stops it where the call allows one.
struct SecureWait {
    uint32_t slice = 0;
    uint32_t connectLimit = 0;
    uint32_t receiveLimit = 0;
    uint32_t handshakeSlices = 0;
    bool inHandshake = true;
    bool cancellable = false;
};

// The file of roots SetTrustedCertificates named, or null for the system's roots.
const char *TrustedCertificateFile();

// 1 when text is a dotted IPv4 address of four decimal numbers 0 to 255: such a host name is
// matched against a certificate's IP address entries instead of its DNS names.
bool IsDottedAddress(const char *text);

// Starts a verified TLS session over a connected socket to hostName, waiting as *wait says (the
// record must outlive the session). On failure reports "Error! Secure connection failed: " with
// the reason in plain words and the platform's code (ErrSecureConnection), or ErrCancelled for a
// cancel, and gives null; the socket always stays the caller's.
platform::TlsSession *StartSecureSession(int32_t mode, platform::Socket socket,
                                         const char *hostName, SecureWait *wait);

// The spool file every download writes beside the host's executable.
constexpr char SpoolFileName[] = "NETRECV.TXT";

// Names the extraction gives the body and sidecar files while it forms them, in the same folder,
// so that an older body file and sidecar are replaced only by complete new ones.
constexpr char BodyTempName[] = "NETRECV.TMP";
constexpr char SidecarTempName[] = "NETRECV.MD5.TMP";

// Turns the answer in the spool file into the body file named after the request's last path
// segment, in the spool file's folder: a 2xx answer's body is saved whole (its size checked
// against a Content-Length header of the head, as 64-bit values), a 404 or any other status is
// refused, and with sidecarFlag nonzero an MD5 sidecar file is written beside the body. request
// holds the request text followed by "\n\n" and is cut in place. Every failure is reported in
// mode; 1 when the body (and the sidecar asked for) are in place, else 0 with any older body
// file and sidecar left as they were. The spool file is only read.
int32_t ExtractResponse(int32_t mode, char *request, const char *spoolPath, int32_t sidecarFlag);

} // namespace korval
