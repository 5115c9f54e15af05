// The socket steps every network export is built from: starting and releasing the socket layer,
// the two ways of obtaining the server's address, and opening and closing the connection. No step
// writes a report: each adds its failures to the Reports it is handed (frame/failure.h), in the
// order they happen, and the export reports them in the caller's mode, so all exports say the
// same things.
#pragma once

#include "frame/failure.h"
#include "frame/path.h"
#include "frame/report.h"
#include "md5/signature.h"
#include "net/deadline.h"
#include "platform/platform.h"
#include "tls/tls.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

// The server the address variants fall back to, fixed when the library is built.
extern const char DefaultServerAddress[];

// Holds an address text or DefaultServerAddress: at most 19 characters.
constexpr size_t AddressBufferSize = 20;

// The port the network exports connect to unless the host sets another.
constexpr uint16_t DefaultServerPort = 80;

// The port in use: DefaultServerPort, or the one the host set with SetServerPort.
uint16_t ServerPort(const Session &session);

// The port secure connections use: 443, unless the host set one with SetServerPort.
constexpr uint16_t DefaultSecureServerPort = 443;
uint16_t SecureServerPort(const Session &session);

// The setters behind SetServerPort and SetNetworkTimeouts, with their rules: 1 when taken, 0 when
// refused (the setting unchanged).
int32_t ChooseServerPort(Session &session, int32_t port);
int32_t ChooseNetworkTimeouts(Session &session, int32_t connectMilliseconds,
                              int32_t receiveMilliseconds);

// Starts the socket layer (version 1.1). A failure is added to reports; the caller goes on either
// way.
void StartSocketLayer(Reports &reports);

// Releases the socket layer; a failure is added to reports.
void ReleaseSocketLayer(Reports &reports);

// Closes the socket; a failure is added to reports.
void CloseServerSocket(Reports &reports, platform::Socket socket);

// The addresses a connection to a server tries, in the order it tries them.
struct ServerAddresses {
    platform::NetAddress list[platform::MaxHostAddresses];
    int count = 0;
};

// What a lookup gave: addresses to connect to, no address at all (a null name included), or
// addresses of the other family only when the session asks for one.
enum class Lookup { Found, NoAddress, OtherFamilyOnly };

// Every address of the host, IPv4 and IPv6 (or the one family the session asks for), in the
// system's order with the two families taking turns (the first address's family first). An IPv6
// literal gives itself. Reports nothing: each caller says it in its own words.
[[nodiscard]] Lookup AddressesFromHostName(const Session &session, const char *hostName,
                                           ServerAddresses *addresses);

// The failure of a lookup that found nothing to connect to: lookupError (then detail) for a name
// without any address; for a name with addresses of the other family only, ErrNoAddressOfFamily
// naming the host, the family asked for and the one it has, then detail.
Failure LookupFailure(const Session &session, Lookup lookup, const char *hostName,
                      LibraryError lookupError, const char *detail = nullptr);

// The order a lookup's addresses are tried in: found's order, the families taking turns from the
// first address's family on (at most MaxHostAddresses of them).
void OrderForConnecting(const platform::NetAddress *found, int count, ServerAddresses *addresses);

// The address of a text with at least two dots, else (a null text counting as empty) of
// DefaultServerAddress; the parser's result is given unchecked. A text too long for the address
// buffer cannot be an address and gives the parser's no-address value. Cannot fail and reports
// nothing.
uint32_t AddressFromText(const char *addressText);

// A socket connected to port of one of addresses, or InvalidSocket with the failure added to
// reports (and every socket that was created has been closed, a close that fails added before it).
// The next address is tried 250 ms after the one before without an answer, or at once when one
// fails; the first connection wins and the others are closed. When all fail, the failure gives the
// last failure's error, and with several addresses names the address that failed last. The attempts
// give up when deadline's connect limit runs out; where the deadline honours a cancel, a cancel (of
// the deadline's session) ends them, as ErrCancelled. On success the deadline's receive limit
// starts and *reached (when given) is the address connected to. failureText (a text of the
// library's own) is the failure's when all fail, and failureDetail, when given, starts its detail
// (a proxy's connection says so in its own words and names the proxy). Reads and writes nothing
// of any session: a segment's connection on a worker thread opens through it too.
platform::Socket ConnectToServer(Reports &reports, const ServerAddresses &addresses,
                                 Deadline &deadline, uint16_t port, platform::NetAddress *reached,
                                 const char *failureText = "ERROR: connect unsuccessful",
                                 const char *failureDetail = nullptr);

// Where a network export finds its server: by looking a host name up, or from an address text.
enum class AddressSource { HostName, AddressText };

// The steps every network export opens its connection with: the socket layer started, the
// server's address obtained from target, the connection opened. On failure the socket layer has
// been released and InvalidSocket comes back; a failed lookup gives LookupFailure's (after an
// unchecked release, its only failure), every other failure (a cancel included) is its own
// step's.
// The deadline starts (with the time-outs the session set) as the connect begins, after the
// lookup. The session keeps the address reached (GetConnectedAddress), and so does *reached when
// given: the download's own record of its peer.
platform::Socket OpenServerConnection(Session &session, Reports &reports, const char *target,
                                      AddressSource source, LibraryError lookupError,
                                      Cancellation cancellation, Deadline &deadline, uint16_t port,
                                      platform::NetAddress *reached = nullptr);

struct ProxyServer;
struct AnswerHead;

// The proxy a check or download of host goes through (net/tunnel.cpp): false for a direct
// connection. Under the system's setting it is read now; an automatic configuration script, which
// the library does not run, is added to reports as a note for the log and the connection goes
// direct.
bool ChooseProxy(Session &session, Reports &reports, const char *host, bool secure,
                 ProxyServer *proxy);

// OpenServerConnection through proxy: its address looked up and connected to, and for a tunnel
// (the secure calls) CONNECT host:port sent and a 2xx answer received whose head ends by the
// rule of every head and is all the proxy sent before the handshake. Failures are added as the
// proxy's, naming it: it cannot be looked up or reached, it asks for credentials (407,
// ErrProxyAuthentication), refuses the tunnel (ErrProxyTunnel), answers a 2xx that opens none
// (a head past HeadLimit, bytes of its own after it: ErrProxyTunnelBroken), does not answer in
// time, or a cancel.
platform::Socket OpenProxiedConnection(Session &session, Reports &reports, const ProxyServer &proxy,
                                       const char *host, uint16_t port, bool tunnel,
                                       LibraryError lookupError, Cancellation cancellation,
                                       Deadline &deadline);

// When the head of a proxy's answer is a 407, adds "Error! Proxy refused: " with its status line,
// the schemes it offers and the proxy's name, "(the proxy HOST:PORT)" (ErrProxyAuthentication),
// to reports and gives true.
bool ProxyAsksForCredentials(Reports &reports, const AnswerHead &head, const char *proxyName);

// Appends " (the proxy " + proxyName + ")" to a report's detail: how every failure of a
// connection through a proxy names it.
void AppendProxyName(char (&detail)[ReportTextSize], const char *proxyName);

// SetProxy's rule over the session's proxy setting.
int32_t SetProxySetting(Session &session, const char *url, const char *noProxy);

// The time-outs the host set (0: as long as the platform allows).
uint32_t ConnectTimeoutMilliseconds(const Session &session);
uint32_t ReceiveTimeoutMilliseconds(const Session &session);

// The address families a name's addresses are taken from: 0 both, 4 or 6 (SetAddressFamilies).
int AddressFamilies(const Session &session);
int32_t ChooseAddressFamilies(Session &session, int32_t family);

// Keeps the address the connection reached for GetConnectedAddress; null: none.
void SetConnectedAddress(Session &session, const platform::NetAddress *address);
// GetConnectedAddress's rule over the session's address.
int32_t ReadConnectedAddress(const Session &session, char *buffer, int32_t size);

// The cancellation of a running download: cleared as a download starts, requested by the host
// from its progress callback or from any other thread.
void ClearCancel(Session &session);
bool CancelRequested(const Session &session);
void RequestCancel(Session &session);

// The file of roots SetTrustedCertificates named for the session, or null for the system's roots.
const char *TrustedCertificateFile(const Session &session);

// SetTrustedCertificates for a session: 1 when taken, 0 when refused (the setting unchanged).
int32_t ChooseTrustedCertificates(Session &session, const char *pemFile);

// 1 when text is a dotted IPv4 address of four decimal numbers 0 to 255: such a host name is
// matched against a certificate's IP address entries instead of its DNS names.
bool IsDottedAddress(const char *text);

// A dotted IPv4 address or an IPv6 literal: a host text a certificate must name by its IP address
// entries.
bool IsAddressLiteral(const char *text);

// A connected socket as the transport a TLS session, the answer's receive and a proxy's CONNECT
// read and write through. Every wait of a receive lasts one slice of the deadline at most (the
// socket's receive time-out, set once by Attach), and the deadline decides before each wait and
// after each one that passed empty: a time-out or a cancel ends the receive, bytes that arrived,
// however few, start the receive limit again. Sends go whole, as the socket's sends do.
struct SocketLink {
    platform::Socket socket = platform::InvalidSocket;
    Deadline *deadline = nullptr;
    int32_t given = 0; // a verdict the deadline gave as bytes came in, for the next receive

    // Takes the connected socket and the deadline its waits end by (which must outlive the link).
    void Attach(platform::Socket connected, Deadline &owner);
    // The transport over this link; the record stays in place while a session uses it.
    tls::Transport AsTransport();
    // tls::Transport's receive rule: the count, 0 when the peer closed, -1 on failure,
    // tls::ReceiveTimedOut or tls::ReceiveCancelled when the deadline ended the wait.
    int32_t Receive(void *buffer, int32_t capacity, uint32_t *error);
    // 1 when all length bytes went, else 0 with the platform's code in *error.
    int Send(const void *data, size_t length, uint32_t *error);
};

// One connection to a server as a download or a segment holds it: the socket, the link its waits
// go through, the deadline they wait by, and the TLS session over it when it is secure. The socket
// layer stays its caller's. Closed (quietly) when it goes, unless End closed it first.
struct ServerConnection {
    platform::Socket socket = platform::InvalidSocket;
    SocketLink link;
    tls::TlsSession *tls = nullptr;
    Deadline deadline;

    ServerConnection() = default;
    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;
    ~ServerConnection();

    // Attaches the link to the connected socket: once, before the handshake or the receive.
    void Attach() { link.Attach(socket, deadline); }
    // Attaches the link and starts the verified TLS session over it, by StartSecureSession's
    // rule and with its reports.
    bool Secure(Session &session, Reports &reports, const char *hostName,
                const char *proxyName = nullptr);
    // All length bytes sent, over the TLS session when there is one.
    bool Send(const void *data, size_t length);
    // The receive an answer's loop reads through (context: the connection): the count, 0 when
    // the peer closed, -1 on failure, platform::ReceiveTimedOut when the deadline ended a wait
    // (the loop asks the deadline why); tls::EndedWithoutCloseAlert passes through.
    static int32_t Receive(void *connection, void *buffer, int32_t capacity);
    // The TLS session ends (with its close alert when asked), then the socket closes, a failed
    // close added to reports.
    void End(Reports &reports, bool closeAlert);
};

// Starts a verified TLS session to hostName over link, waiting as link's deadline says (the link
// must outlive the session: its receives wait through it too); on success the deadline's connect
// limit no longer applies. On failure adds "Error! Secure connection failed: " with the reason in
// plain words and the platform's code (ErrSecureConnection), then the proxy's name when the link
// is a proxy's tunnel (proxyName, "HOST:PORT"), or ErrCancelled for a cancel, and gives null; the
// socket always stays the caller's.
tls::TlsSession *StartSecureSession(Session &session, Reports &reports, SocketLink &link,
                                    const char *hostName, const char *proxyName = nullptr);

// The head a download sends for the host's request text: the text without its trailing CR and LF
// characters, every bare LF made CR LF, then "\r\n\r\n", so that every server finds a head in
// the form it asks for. Written with its NUL into head; the length without the NUL, or 0 (nothing
// written) when capacity is below RequestHeadSize(length of the text).
constexpr size_t RequestHeadSize(size_t textLength) {
    return 2 * textLength + 5;
}
size_t FormRequestHead(const char *text, char *head, size_t capacity);

// Where the body's name lies in a request's text before its "HTTP/1.0" (length bytes): after the
// last '/' before the query (the first '?'), up to the first blank after that '/' or the query,
// whichever comes first; blank is where that first blank stands. False without a '/' or a blank.
struct BodyNameSpan {
    size_t at = 0, length = 0, blank = 0;
};
bool FindBodyName(const char *request, size_t length, BodyNameSpan *span);

// Whether a head asks for a range of its own (a Range or If-Range line): such a head is sent as
// the host made it, and is neither resumed nor split.
bool AsksForRange(const char *head, size_t length);

// A head (as FormRequestHead forms it: CR LF line ends, ending in an empty line) with
// "Range: bytes=first-last" (last UINT64_MAX: "bytes=first-", to the end) and, with a validator,
// "If-Range: validator" added before its first empty line, which is where every server stops
// reading the head. Written with its NUL into out; the new length, or 0 when there is no empty
// line or no room.
size_t AddRangeLines(const char *head, size_t length, uint64_t first, uint64_t last,
                     const char *validator, char *out, size_t capacity);

// What the last download's answer began with, for GetLastAnswer: forgotten as a download starts,
// remembered by the extraction when the answer has a status line. Both texts are cut to the
// first block of the answer, where the head is read.
void ForgetAnswer(Session &session);
void RememberAnswer(Session &session, const char *statusLine, size_t statusLength,
                    const char *location, size_t locationLength);
// GetLastAnswer's rule over the session's record.
int32_t ReadLastAnswer(const Session &session, char *statusLine, int32_t statusCapacity,
                       char *location, int32_t locationCapacity);

// The spool file every download writes beside the host's executable.
constexpr char SpoolFileName[] = "NETRECV.TXT";

// Names the download and the extraction give the body and sidecar files while they form them, in
// the same folder, so that an older body file and sidecar are replaced only by complete new ones.
// No name the library makes is longer than the spool file's, so any host folder that holds the
// spool file holds them all.
constexpr char BodyTempName[] = "NETRECV.TMP";
constexpr char SidecarTempName[] = "NETMD5.TMP";
constexpr char Sha256SidecarTempName[] = "NETSHA.TMP";
static_assert(sizeof BodyTempName <= sizeof SpoolFileName &&
                  sizeof SidecarTempName <= sizeof SpoolFileName &&
                  sizeof Sha256SidecarTempName <= sizeof SpoolFileName,
              "working names fit wherever the spool file's name does");

// The head of an answer ends with its first empty line inside its first HeadLimit bytes, before
// any NUL byte, whatever ends its lines: CR LF or a bare LF ("\r\n\r\n", "\n\n", "\r\n\n" or
// "\n\r\n"); the body is what follows it. A 2xx whose head does not end so is refused, the
// status line shown with this after it (a proxy's answer to CONNECT too). Heads of 4-8 KB
// (cookies, policies, Link lines) are common; none that a server means is near the limit.
constexpr size_t HeadLimit = 64 * 1024;
constexpr char HeadTooLongText[] = " (head longer than 65536 bytes)";
// A head that could not end for another cause: a NUL byte in it, or an answer that ended first.
constexpr char HeadWithNulText[] = " (a NUL byte in the head)";
constexpr char HeadCutText[] = " (the answer ended before its head did)";

// Where the head of the length bytes at answer ends (the offset of the body's first byte) when
// the head is complete in them; 0 when it is not (yet), or can no longer end by the rule above.
size_t FindHeadEnd(const uint8_t *answer, size_t length);
// The same, for bytes whose first from (an offset where no empty line can have begun yet) were
// searched before without an end.
size_t FindHeadEndFrom(const uint8_t *answer, size_t length, size_t from);

// A header of the head: where its value lies in the head's text (blanks around it left out).
struct HeadField {
    bool present = false;
    size_t at = 0;
    size_t length = 0;
};

// What a head says, as ParseAnswerHead reads it.
struct HeadRecord {
    size_t textLength = 0;
    bool nul = false; // a NUL ended the text before its bytes did
    bool hasStatusLine = false;
    size_t statusLength = 0; // the status line starts the text
    char status[4] = "";     // the three characters after the status line's first blank
    // Where the body starts, when the head ended inside the text.
    bool ended = false;
    size_t bodyOffset = 0;
    // Content-Length: every line of the name, and every value of a list in one, must give the
    // same number of digits alone (blanks around them allowed). lengthValid is false for
    // anything else: a value with other characters ("6badness", "-1"), values that differ, or a
    // number beyond 64 bits; such a head measures no body, and a success with it is refused.
    bool hasLength = false;
    bool lengthValid = false;
    uint64_t contentLength = 0;
    // The first Content-Length line and how many there were, for a report that shows what could
    // not be read.
    HeadField lengthField;
    int lengthLines = 0;
    HeadField location, etag, lastModified, contentRange, contentDisposition, connection;
    // A Transfer-Encoding: the body's framing is that coding's, and a Content-Length beside it
    // counts for nothing (hasLength is then false).
    HeadField transferEncoding;
};

// The head of an answer, read once: from the bytes the receive gathered up to the head's end (or
// every byte of the answer's start when it did not end), as a text that ends at its first NUL
// and holds at most HeadLimit bytes. Only the head's own lines count, never text in the body, and
// the first line of each name; a line the text's end cuts names nothing.
struct AnswerHead : HeadRecord {
    char text[HeadLimit + 1] = "";

    const char *Field(const HeadField &field) const { return text + field.at; }
};

// Calls visit with the value of every whole line of head named name (its colon included: "Proxy-
// Authenticate:"), in order, blanks around the value left out.
void ForEachHeadLine(const AnswerHead &head, const char *name,
                     void (*visit)(void *context, const char *value, size_t length), void *context);

// Whether the head of length bytes is an interim answer: a status line whose status is 1xx, but
// 101 (which switches protocols).
bool IsInterimAnswer(const uint8_t *head, size_t length);

// True for a strong entity tag: a quoted text, not W/"...".
bool IsStrongEtag(const char *text, size_t length);

// Reads bytes (count of them) as an answer's head into *head. bytes may be head->text itself.
void ParseAnswerHead(const void *bytes, size_t count, AnswerHead *head);

// The most interim answers passed over before an answer: the next 1xx is taken as the answer
// (and refused as such), so that a server cannot hold the call with them.
constexpr int MostInterimAnswers = 16;
// How much of an interim answer's status line the log shows.
constexpr size_t InterimLineShown = 200;

// Gathers the head of an answer as its bytes arrive, in head's text, by the one rule for its end
// (FindHeadEnd), and parses it once it is settled: ended, or unable to end (HeadLimit bytes, or a
// NUL, without an end; or the peer closed). Interim answers (100 Continue, 102, 103 Early Hints)
// before it are passed over, up to MostInterimAnswers; the status line of the first and how many
// there were are kept for the log. Every download, segment and proxy tunnel reads its answer's
// head through one of these.
class HeadCollector {
  public:
    enum class State { Open, Ended, Unending };

    explicit HeadCollector(AnswerHead &head) : head_(head) {}
    HeadCollector(const HeadCollector &) = delete;
    HeadCollector &operator=(const HeadCollector &) = delete;

    // Takes bytes of the answer, from its first on: how many of them were the head's (and the
    // interim answers'); the rest, data + taken on, follow the head's end: the body's. Once the
    // head is settled nothing more is taken. A head that cannot end takes every byte it gathered
    // (the text is then read up to its first NUL).
    size_t Take(const uint8_t *data, size_t count);
    // The peer closed before the head ended: it is settled as it stands.
    void Close();

    State state() const { return state_; }
    bool Settled() const { return state_ != State::Open; }
    // Every byte the head took, past a NUL too: what its spool file holds.
    size_t Gathered() const { return gathered_; }
    const uint8_t *Bytes() const { return reinterpret_cast<const uint8_t *>(head_.text); }
    int Interims() const { return interims_; }
    const char *FirstInterimLine() const { return interimLine_; }

  private:
    void Settle(State state);

    AnswerHead &head_;
    State state_ = State::Open;
    size_t gathered_ = 0;
    int interims_ = 0;
    char interimLine_[InterimLineShown + 1] = "";
};

// Adds the note of interim answers passed over to reports (nothing when there were none).
void NoteInterimAnswers(Reports &reports, const HeadCollector &collector);

// The first count bytes (at most capacity - 1) of a spool file, read from its start through the
// caller's hold on it, with a NUL after them: the count read, or -1.
int32_t ReadSpoolStart(platform::FileHandle spool, char *block, size_t capacity);

// The head of an answer from the first HeadLimit bytes of a spool file that holds it, for an
// extraction that no receive went before; false when the file cannot be read.
bool ReadAnswerHead(platform::FileHandle spool, AnswerHead *head);

// The digest a download's body must have, as the host set it: the kind and its digits in lower
// case. DigestKind::Md5 with an empty text never occurs: Checked is false then.
struct ExpectedDigest {
    bool checked = false;
    DigestKind kind = DigestKind::Md5;
    char digits[Sha256TextSize] = "";
};

// Reads "sha256:" and 64 hexadecimal digits or "md5:" and 32, the kind and the digits each in
// any case; false for any other text (nothing written then).
bool ParseExpectedDigest(const char *text, ExpectedDigest *out);

// The sidecar kinds the host set (SidecarMD5 at load).
uint32_t SidecarKinds(const Session &session);
int32_t ChooseSidecarKinds(Session &session, int32_t kinds);

// The expected digest for the next download, taken: the setting is cleared.
ExpectedDigest TakeExpectedDigest(Session &session);
// SetExpectedDigest's rule: null or "" clears it, a malformed text is refused (0).
int32_t ChooseExpectedDigest(Session &session, const char *digest);

enum class Transport { Plain, Secure };

// --- continuing a download that broke off -------------------------------------------------
// With the session's resume setting on, a download's body is received into a partial file under
// a name made from the request (Rxxxxxx.PRT beside the spool file), with a small record beside it
// (Rxxxxxx.REC) of what the body belongs to. Both names stay the same across restarts of the
// host, so a later download of the same request, in this process or another, finds them.

// A validator longer than this is not kept: the download is then not resumable.
constexpr size_t ValidatorLimit = 200;

// What the answer to a download with resume on does to the partial body.
enum class ResumeVerdict {
    None,      // resume is not in play for this download
    Fresh,     // no range was asked for: the body is received from its first byte
    Continued, // the exact 206 asked for: the body goes on after the kept part
    Replaced,  // a 200 to a range request: the body is received anew from byte 0
    Whole,     // a 416 saying the kept part is the whole file
    Refused,   // any other answer to a range request: the partial stays as it was
};

// The record as it is read from and written to the file, one "name value" line each:
//   KORVAL resume 1
//   request sha256:<64 digits: the transport, host, port and head it belongs to>
//   name <the body's name>
//   status <the first answer's status>
//   length <the whole body's size>
//   etag <a strong ETag>          (either or both)
//   last-modified <the date>
//   done <first-last,first-last,...>  (a partial written in several places: the byte ranges
//                                     written, "none" before the first)
//   kept <bytes of the body in the partial file when the record was last written; with done, the
//        bytes from the first on>
// A partial written in order from its first byte (one connection) holds what its size says. One
// written in several places at once was given the file's whole size before its bytes came, so its
// size says nothing: the done line says what it holds, and is written only after those bytes
// were, so a record is true or absent whenever the host is ended.
struct ByteRange {
    uint64_t start = 0, end = 0; // [start, end)
};
// The most ranges a record lists; a download that has written more lists the first of them.
constexpr int32_t MostRecordedRanges = 24;
struct ResumeRecord {
    char request[Sha256TextSize] = "";
    char name[PathBufferSize] = "";
    char status[4] = "";
    uint64_t length = 0;
    char etag[ValidatorLimit + 1] = "";
    char lastModified[ValidatorLimit + 1] = "";
    uint64_t kept = 0;
    // A done line: the ranges, in order, apart from each other and within length.
    bool scattered = false;
    int32_t rangeCount = 0;
    ByteRange ranges[MostRecordedRanges];
};
constexpr size_t ResumeRecordSize = 4096;

// The record's text; 0 when it does not fit (never with the limits above).
size_t FormResumeRecord(const ResumeRecord &record, char *out, size_t capacity);
// Reads a record's text; false for anything that is not one whole record.
bool ParseResumeRecord(const char *text, size_t length, ResumeRecord *record);

// The validator a range request is made with: the strong ETag, else the Last-Modified date;
// null when the record has neither.
const char *ResumeValidator(const ResumeRecord &record);

// The lines a resumed or split download adds to the head: at most this many bytes.
constexpr size_t ResumeLinesSize = 64 + ValidatorLimit;

// What a range request's answer (asked from the record's kept bytes, kept) does to the partial.
ResumeVerdict JudgeResumeAnswer(const ResumeRecord &record, uint64_t kept, const AnswerHead &head);

// Whether a fresh answer can be continued later: a 200 with a Content-Length and a strong ETag
// or a Last-Modified date that fit a record. Fills the record's status, length and validators.
bool RecordableAnswer(const AnswerHead &head, ResumeRecord *record);

// The hold one download has on its record and partial body, made from the request's identity.
struct ResumeHold {
    bool active = false;     // the names are held: the body goes into the partial file
    bool continuing = false; // the record and the partial allow a range request
    platform::FileHandle file = platform::InvalidFile; // the record file, held
    int created = 0;
    bool written = false; // the record file holds a record this download wrote
    char recordPath[PathBufferSize] = "";
    char partialPath[PathBufferSize] = "";
    ResumeRecord record;
    // Bytes of the body in the partial file from its first on as the download starts: where the
    // range asked for begins (with a record of ranges, more may be kept further on).
    uint64_t kept = 0;

    ResumeHold() = default;
    ResumeHold(const ResumeHold &) = delete;
    ResumeHold &operator=(const ResumeHold &) = delete;
    ~ResumeHold();

    // Writes the record (with kept bytes) over the file's content; false when it cannot.
    bool Write(uint64_t keptBytes);
    // Writes the record of a partial written in several places, holding the ranges given.
    bool WriteRanges(const ByteRange *ranges, int32_t count);
    // The download is over and left nothing to continue: the record goes.
    void Forget();

  private:
    bool WriteRecord();
};

// Takes the record names for a request in folder: the first of the names the identity gives whose
// record is free (not held by another download) and is this request's, or no record yet. Reads
// what the record says and whether the partial file holds a prefix of it. Does nothing when resume
// is off or the head asks for a range of its own; a folder whose every name is taken leaves the
// download to run without resume. False (with the failure) when the record's or the partial's name
// holds anything but a regular file: the download is refused, and that file left as it is.
bool HoldResume(const Session &session, Reports &reports, const char *folder, Transport transport,
                const char *target, uint16_t port, const char *head, size_t headLength,
                const char *bodyName, ResumeHold &hold);

// The name a request's body is saved under, as the extraction takes it (after the last '/' before
// "HTTP/1.0" and before the target's first '?', up to the blank or that '?'): for the record,
// where it tells a reader what the partial is.
void BodyNameOfRequest(const char *requestText, char (&name)[PathBufferSize]);

// SetResume's rule: 0 or 1, anything else refused (0).
int32_t ChooseResume(Session &session, int32_t on);

// The body as the receive left it: its working file (BodyTempName beside the spool file), still
// open for writing and holding every body byte received, or InvalidFile when it could not be
// made; and, when a sidecar is asked for, the signature of those bytes, computed as they were
// written (the body is not read again).
struct ReceivedBody {
    char path[PathBufferSize] = "";
    platform::FileHandle file = platform::InvalidFile;
    char signature[SignatureTextSize] = "";
    char sha256[Sha256TextSize] = "";
    // The sidecars written when the sidecar flag is set, and the digest the body must have.
    uint32_t sidecarKinds = SidecarMD5;
    ExpectedDigest expected;
    // The answer's head as the receive read it; without a receive (headRead false) the
    // extraction reads it from the spool file.
    bool headRead = false;
    AnswerHead head;
    // With resume on: what the answer did to the partial file (which path names then), whether a
    // failure keeps that file for a later download, and the size the whole body must have when
    // the answer's own Content-Length measures only a part of it (-1: the head's measure).
    ResumeVerdict verdict = ResumeVerdict::None;
    bool keepOnFailure = false;
    // The working file was not made because its name holds anything but a regular file (a link,
    // a folder, a FIFO): the report names it, and nothing is done to it.
    bool notRegular = false;
    int64_t wholeLength = -1;
    // For the report of a refused answer: the range asked for.
    uint64_t askedFrom = 0;
    // A chunked body, decoded as it came: whether its last chunk came, or its framing was not
    // chunked (the receive stopped there).
    bool chunked = false;
    bool chunksEnded = false;
    bool chunksMalformed = false;
};

// Turns the answer into the body file named after the request's last path segment, in the spool
// file's folder: the spool file holds the answer's head (or the whole answer when its head did
// not end in time) and body holds the body. A 2xx answer's body is put in place by a rename (its
// size checked against a Content-Length header of the head, as 64-bit values), a 404 or any other
// status is refused, a body whose digest is not the one expected is refused, and with sidecarFlag
// nonzero the sidecar files of body.sidecarKinds are written beside the body.
// request holds the request text followed by "\n\n" and is cut in place. Every failure is
// added to reports; 1 when the body (and the sidecar asked for) are in place, else 0 with any
// older body file and sidecar left as they were. The spool file is only read, through spool, the
// download's own hold on it, which stays open; the body's working file is closed on every path and
// is gone afterwards.
int32_t ExtractResponse(Session &session, Reports &reports, char *request, const char *spoolPath,
                        platform::FileHandle spool, int32_t sidecarFlag, ReceivedBody &body);

// The position and range of a code 16 notification for a running total and a range of any size.
// While both fit a signed 32-bit number they go as they are; past that both are divided by the
// smallest power of two that makes the range fit, so that position / range stays the fraction
// received, and a position still too large stays at the largest instead of turning negative.
void ScaleProgress(int64_t total, int64_t range, int32_t *position, int32_t *scaledRange);

// The figures GetTransferProgress gives: a download starts them (received 0, expected -1), the
// receive moves them on, and its end leaves them as they were last.
void StartTransferFigures(Session &session);
void SetExpectedBodyLength(Session &session, int64_t expected);
void SetReceivedBodyBytes(Session &session, int64_t received);
void EndTransferFigures(Session &session);
// GetTransferProgress's rule over the session's figures; from any thread.
int32_t ReadTransferFigures(const Session &session, int64_t *received, int64_t *expected);

// The operations behind the check and download exports, for any session.
int32_t VerifyServer(Session &session, int32_t mode, const char *target, AddressSource source);
int32_t VerifySecureServerOf(Session &session, int32_t mode, const char *hostName);
int32_t Download(Session &session, int32_t mode, const char *target, AddressSource source,
                 const char *requestText, int32_t sidecarFlag, Transport transport);

} // namespace korval
