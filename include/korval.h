/* KORVAL: network support for a download manager.
 *
 * The one public header: plain C, usable from C and C++. Hosts load the exports by
 * name, so names and argument types are fixed; every integer is 32 bits wide. */
#ifndef KORVAL_H
#define KORVAL_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KORVAL_CALL __stdcall
#else
#define KORVAL_CALL
#endif

/* On Windows the .def file names the exports, so they carry no decoration. */
#if defined(_WIN32)
#define KORVAL_API
#else
#define KORVAL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How a failure reaches the user; every other value reports nothing. */
enum ReportMode { ReportToMessageBox = 0, ReportToErrorLog = 1 };

/* Progress codes handed to the registered callback. */
enum ProgressCode {
    ProgressRequestText = 0,
    ProgressReceived = 16,
    ProgressVerifyStart = 256,
    ProgressDownloadStart = 257,
    ProgressVerifyConnected = 258,
    ProgressDownloadConnected = 259,
    ProgressSignatureComputed = 512,
    ProgressSignatureRead = 513
};

/* The sidecar files a download writes when its sidecar flag is set (SetSidecarKinds). */
enum SidecarKind { SidecarMD5 = 1, SidecarSHA256 = 2 };

/* Operations of ManifestTools. */
enum ManifestOperation { ManifestBuild = 1, ManifestVerify = 2, ManifestVerifyFiles = 4 };

typedef void(KORVAL_CALL *ProgressCallback)(int32_t code, int32_t position, int32_t range,
                                            const char *text);

/* A session (the library's own addition): an opaque handle that owns every setting and result the
 * legacy exports keep library-wide (host folder, port, time-outs, trusted certificates, signing
 * threads, progress callback, error log, last answer, transfer figures, cancel). Its callback gets
 * the host's pointer back first, on the thread that called the operation. */
typedef struct KorvalSession KorvalSession;
typedef void(KORVAL_CALL *SessionProgressCallback)(void *hostPointer, int32_t code,
                                                   int32_t position, int32_t range,
                                                   const char *text);

/* What a session export gives, instead of doing anything, when a call runs on that session
 * already (on another thread, or from the session's own progress callback). */
enum SessionResult { SessionBusy = -1 };

/* Caller-owned MD5 state; its layout is part of the interface (88 bytes). */
typedef struct md5_context {
    uint32_t bit_count[2]; /* message length in bits, low word first */
    uint32_t chain[4];     /* A, B, C, D */
    uint8_t pending[64];   /* bytes of the incomplete block */
} md5_context;

KORVAL_API ProgressCallback KORVAL_CALL RegisterShowProgress(ProgressCallback callback);
KORVAL_API char *KORVAL_CALL RetrieveErrorText(char *out, int32_t capacity);

/* 1 when a TCP connection to port 80 (or the port SetServerPort set) of the host opens, else 0.
 * Every export that takes a host name tries all its addresses, IPv4 and IPv6 (an IPv6 literal
 * such as "::1" included), in the system's order with the families taking turns: the next one
 * 250 ms after the one before without an answer, or at once when one fails; the first to connect
 * is used and the connect time-out bounds them all. When all fail and the name had several, the
 * report names the address tried last: "ERROR: connect unsuccessful (last tried ADDRESS)". The IP
 * variant takes a dotted IPv4 address text; a text with fewer than two dots selects the built-in
 * server. */
KORVAL_API int32_t KORVAL_CALL VerifyNetworkAndGetHost(int32_t mode, const char *hostName);
KORVAL_API int32_t KORVAL_CALL VerifyNetworkAndGetHostIP(int32_t mode, const char *addressText);

/* The library's own additions for TLS. VerifySecureServer: 1 when a TCP connection to port 443
 * (or the port SetServerPort set) of the host's first address opens and a TLS handshake (TLS 1.2
 * or later) with a verified certificate completes; the session is then closed with the close
 * alert. The certificate must chain up to a trusted root, be within its dates and name the host
 * (a DNS name, or an IP address entry when hostName is a dotted address); a failure is reported
 * as "Error! Secure connection failed: " with the reason and the platform's code (shown as 514).
 * Verification cannot be turned off.
 * SetTrustedCertificates: from the next call on, the certificates of the PEM file are the only
 * trusted roots (as a download tool's --cacert); null or "" restores the system's roots, the
 * setting at load. A file that is not a regular file (a FIFO, a device, a folder), cannot be read
 * or holds no certificate is refused at once: result 0, the setting unchanged. The file is read
 * again by every secure connection. */
KORVAL_API int32_t KORVAL_CALL VerifySecureServer(int32_t mode, const char *hostName);
KORVAL_API int32_t KORVAL_CALL SetTrustedCertificates(const char *pemFile);

/* Downloads one file with the host's HTTP/1.0 GET request text, sent to port 80 (or the port
 * SetServerPort set) as a head with CR LF line ends and an empty line at its end: the text's own
 * trailing line ends are dropped and bare LFs made CR LF (the IP variant sends one NUL byte
 * after the head). The answer is spooled to NETRECV.TXT in the host's folder, its body saved
 * there under the request's last path segment, its size checked, and with sidecarFlag nonzero an
 * MD5 sidecar file written beside it. 1 when the body was saved, else 0 after the failure was
 * reported. The IP variant takes a dotted IPv4 address text; a text with fewer than two dots
 * selects the built-in server. A body sent chunked (Transfer-Encoding: chunked) is saved, and
 * signed, decoded; one cut before its last chunk fails with 506, framing that is not chunked or
 * another coding with "Error! The answer's transfer coding cannot be read: " (523). */
KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPGet(int32_t mode, const char *hostName,
                                                   const char *requestText, int32_t sidecarFlag);
KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPGetIP(int32_t mode, const char *addressText,
                                                     const char *requestText, int32_t sidecarFlag);
/* DownloadDataHTTPSGet (the library's own addition): the same download over TLS to port 443 (or
 * the port SetServerPort set), the certificate verified as VerifySecureServer does it (a failed
 * handshake or check is reported before any file is touched). An answer that ends without the
 * server's close alert is complete only when its head named a Content-Length and the body reached
 * it; otherwise it is a failed receive ("Socket Error", the spool file kept). */
KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPSGet(int32_t mode, const char *hostName,
                                                    const char *requestText, int32_t sidecarFlag);

/* The library's own additions; hosts that never call them see nothing change.
 * SetNetworkTimeouts: from the next call on, a connection attempt gives up after
 * connectMilliseconds (reported as a failed connect with the platform's time-out code); over TLS
 * the same budget, counted from the connection's start, bounds the handshake as well. A wait for
 * bytes (of a download's answer, or of a handshake) that gets none for receiveMilliseconds fails
 * like any failed receive; every byte that arrives, a TLS record's too, starts that wait again,
 * so a server that is slow but still sends is not cut off. 0 waits as long as the platform
 * allows, the setting at load. Negative values are refused (result 0, nothing changed);
 * otherwise 1.
 * CancelTransfer: from the progress callback or any other thread, stops the running download
 * within a tenth of a second, while it connects, shakes hands or receives; it then returns 0
 * after reporting "Download cancelled" (513), with the spool file deleted and any older body file
 * and sidecar as they were. No effect on later downloads. */
/* SetHostDirectory (the library's own addition): from the next call on, the spool file, the body
 * and sidecar files and bare names given to MD5SigFromFile live in folder instead of the folder
 * of the host's executable (a separator is added when folder has none at its end). A null or
 * empty folder restores the executable's folder, the setting at load. A folder that does not
 * exist, or leaves no room in a 260-byte path for "NETRECV.TXT", is refused: result 0, the
 * setting unchanged, nothing reported; otherwise 1. */
KORVAL_API int32_t KORVAL_CALL SetHostDirectory(const char *folder);

KORVAL_API int32_t KORVAL_CALL SetNetworkTimeouts(int32_t connectMilliseconds,
                                                  int32_t receiveMilliseconds);
KORVAL_API void KORVAL_CALL CancelTransfer(void);

/* SetAddressFamilies (the library's own addition): from the next call on, the exports that look a
 * host name up take its addresses of both families (0, the setting at load), IPv4 only (4) or
 * IPv6 only (6). A name with addresses of the other family only is reported as "Error! No
 * address of the family asked for: " with the name, the family asked for and the one it has
 * (shown as 521); a name with no address at all is the lookup failure (510 for the checks, 511
 * for the downloads), whatever the setting. The address exports take dotted IPv4 addresses
 * whatever it says. Any other value is refused: result 0, the setting unchanged; otherwise 1.
 * GetConnectedAddress: the address (dotted IPv4, or IPv6 text) the last check or download of the
 * legacy exports connected to, in buffer with its terminating NUL; "" when that call connected to
 * none. 0 when buffer is null or too small for it (size counts the NUL; 46 bytes always suffice),
 * else 1. Meant to be read after the call, on the thread that made it. */
KORVAL_API int32_t KORVAL_CALL SetAddressFamilies(int32_t family);
KORVAL_API int32_t KORVAL_CALL GetConnectedAddress(char *buffer, int32_t size);

/* SetProxy (the library's own addition): from the next call on, the downloads by host name and
 * VerifySecureServer go through an HTTP proxy. url is "http://[USER:PASSWORD@]HOST[:PORT]" (port
 * 1080 when none; USER and PASSWORD percent-encoded where they hold '@', ':' or '%'; HOST a name,
 * a dotted address or [IPV6]); NULL or "" goes direct, the setting at load; "system" (Windows
 * only) follows the current user's Internet settings, read again for each call (a fixed proxy
 * and its bypass list; an automatic configuration script is not run: the call goes direct and
 * says so in the log). noProxy lists the hosts that go direct whatever url says (NULL: none):
 * items split by commas, "*" for every host, a name for itself and every name under it, an
 * address for itself, an address range ADDRESS/PREFIX (127.0.0.0/8, ::1/128) for the addresses
 * in it (a host given as a name is compared as a name only).
 * A plain download sends its request with the target made absolute
 * ("GET http://HOST[:PORT]/PATH HTTP/1.0") and, when a user is named, "Proxy-Authorization:
 * Basic ..."; a secure call sends "CONNECT HOST:PORT HTTP/1.1" (the credentials only there),
 * waits for a 2xx within the time-outs, then verifies the server's certificate as it does
 * without a proxy. A proxy that asks for credentials is reported as "Error! Proxy refused: "
 * with its status line and the schemes it offers (517); one that refuses the tunnel otherwise
 * as "Error! Proxy refused the tunnel: " (518); a 2xx whose head does not end within 4000
 * bytes, or with bytes of the proxy's own after it, as "Error! Proxy's answer to CONNECT opens
 * no tunnel: " (522); each of them, and a handshake that fails through the tunnel, with "(the
 * proxy HOST:PORT)" after it; one that cannot be reached as "Error! Proxy cannot be reached:
 * HOST:PORT" with the platform's code. Credentials never appear in a report, the log or a
 * notification. The plain checks and DownloadDataHTTPGetIP always go direct.
 * Another scheme, a bad form, a port out of range, or "system" where there is no such setting,
 * is refused: result 0, the setting unchanged; otherwise 1. */
KORVAL_API int32_t KORVAL_CALL SetProxy(const char *url, const char *noProxy);

/* SetServerPort (the library's own addition): the port the network calls connect to, from the
 * next call on. The rule:
 *   0, the setting at load: each call uses its scheme's own port, 80 for the plain checks and
 *     downloads, 443 for VerifySecureServer and DownloadDataHTTPSGet;
 *   1 to 65535: every call, plain and secure alike, uses that port (a host that mixes plain and
 *     secure calls sets the port, or 0, before each).
 * Other values are refused: result 0, the setting unchanged; otherwise 1. */
KORVAL_API int32_t KORVAL_CALL SetServerPort(int32_t port);

/* GetLastAnswer (the library's own addition): after a download whose answer began with a status
 * line, that line (without its line end) into statusLine and the value of its Location header
 * ("" when it has none) into location, each cut to its capacity with a NUL; result 1. 0 when the
 * last download received no status line (no connection, an empty answer, no download yet): the
 * buffers are then not written. Null buffers or capacities below 1 are refused with 0. Only the
 * answer's first 4000 bytes are read, so neither text is longer. */
KORVAL_API int32_t KORVAL_CALL GetLastAnswer(char *statusLine, int32_t statusCapacity,
                                             char *location, int32_t locationCapacity);

/* GetTransferProgress (the library's own addition): the body's bytes received so far (0 until the
 * answer's head has ended) and the Content-Length its head names (-1 when it names none), 64-bit
 * however large the file. During a download (from the progress callback or from any other
 * thread) it returns 1; with no download running it gives the figures of the last one and
 * returns 0. A null pointer is refused: 0, nothing written. */
KORVAL_API int32_t KORVAL_CALL GetTransferProgress(int64_t *received, int64_t *expected);

KORVAL_API void KORVAL_CALL md5_init(md5_context *context);
KORVAL_API void KORVAL_CALL md5_append(md5_context *context, const void *data, int32_t length);
KORVAL_API void KORVAL_CALL md5_finish(md5_context *context, uint8_t digest[16]);

/* The signature of a file: 32 lowercase hexadecimal digits and a NUL into out (33 bytes). 1 when
 * the file was signed, 0 when it cannot be opened (out is then not written). */
KORVAL_API int32_t KORVAL_CALL MD5SigFromFile(int32_t mode, char *out, const char *path);
/* The first run of 32 hexadecimal digits in the first 4000 bytes of a file, else the run those
 * bytes end with, into out (33 bytes). 1 when the file could be opened, else 0. */
KORVAL_API int32_t KORVAL_CALL ExtractMD5FromMD5File(int32_t mode, char *out, const char *path);

/* The library's own addition: the SHA-256 signature of a file, 64 lowercase hexadecimal digits and
 * a NUL into out (65 bytes), with the path rule and reports of MD5SigFromFile (the report of a
 * failed open names the SHA-256 check). 1 when the file was signed, 0 when it cannot be opened
 * (out is then not written). */
KORVAL_API int32_t KORVAL_CALL SHA256SigFromFile(int32_t mode, char *out, const char *path);

/* SetSidecarKinds (the library's own addition): from the next download on, which sidecar files a
 * download writes when its sidecarFlag is nonzero: SidecarMD5 (the setting at load: file.MD5 as
 * always), SidecarSHA256 (file.bin.sha256, the body's whole name and ".sha256", one line as
 * sha256sum writes it: digest, two blanks, the name, a line feed), or both (SidecarMD5 |
 * SidecarSHA256). Any other value is refused: result 0, the setting unchanged; otherwise 1.
 * SetExpectedDigest (the library's own addition): the digest the next download's body must have,
 * "sha256:" and 64 hexadecimal digits or "md5:" and 32, the kind and the digits each in either
 * case ("SHA256:", "MD5:"). The next download call takes it, whatever its outcome, and the one
 * after it checks nothing unless it is set again. The body is hashed as it arrives; a body whose
 * digest differs is not put in place (any older body and sidecars stay as they were, no working
 * file is left) and is reported as "Error! Downloaded file does not match its expected
 * signature: " with the expected and the computed digest (shown as 515). Null or "" clears it
 * (1); any other text is refused: result 0, the setting unchanged. */
KORVAL_API int32_t KORVAL_CALL SetSidecarKinds(int32_t kinds);
KORVAL_API int32_t KORVAL_CALL SetExpectedDigest(const char *digest);

/* SetResume (the library's own addition): 1 turns resume on for the next downloads, 0 (the
 * setting at load) off; any other value is refused (0). With it on, a download's body is received
 * into a partial file named after the request, Rxxxxxx.PRT in the host folder, with a small
 * record of what it belongs to beside it, Rxxxxxx.REC (the same names for the same request in
 * every process, none longer than NETRECV.TXT). A download that fails after a 200 answer with a
 * Content-Length and a strong ETag or a Last-Modified date keeps both; a later download of the same
 * request (the same text, server, port and transport) then asks for the rest with Range and
 * If-Range: the exact 206 continues the partial, a 200 replaces it from its first byte, a 416
 * saying the partial is the whole file completes it, and any other answer fails (519, or the
 * status's own report) leaving the partial as it was. The size check and the sidecars cover the
 * whole body; the transfer figures count it whole, the notifications this call's bytes. A
 * cancelled download keeps its partial too. Once the body is in place both files go. */
KORVAL_API int32_t KORVAL_CALL SetResume(int32_t on);

/* SetConnectionsPerFile (the library's own addition): how many connections a download may
 * receive one file over, 1 (the setting at load: one connection, as always) to 16; any other value
 * is refused (0, the setting unchanged). Above 1 the download asks for the file as a range from
 * byte 0 ("Range: bytes=0-"); a 206 of the whole file ("bytes 0-(L-1)/L") with a strong ETag, or
 * with no ETag a Last-Modified date, of at least twice the smallest segment is split into equal
 * ranges, each further connection asking for its own with Range and If-Range, all of them
 * writing at their offsets into the one working file. A connection that finishes takes over half
 * of the largest range still open. A range whose answer is not exactly the 206 asked for (status,
 * Content-Range, validator) writes nothing and is asked for again, up to four times in a row
 * without a byte, else the download fails (520) and no body is kept. Any other first answer is
 * received over its one connection as today; a 206 that is not the whole file fails (519). Not
 * used through a proxy, nor while SetResume is on. The progress notifications and the transfer
 * figures count every connection's bytes and come from the calling thread; the sidecars are
 * signed as the contiguous start of the file grows.
 * SetSmallestSegment: the smallest range a file is split into, in bytes, 65536 to 1073741824
 * (1048576 at load); any other value is refused (0). */
KORVAL_API int32_t KORVAL_CALL SetConnectionsPerFile(int32_t connections);
KORVAL_API int32_t KORVAL_CALL SetSmallestSegment(int32_t bytes);

/* Builds (ManifestBuild) or verifies (ManifestVerify, ManifestVerifyFiles) MANIFEST.TXT of a
 * folder. out, used by verification only, receives the failing files' full paths, each followed
 * by ","; it must hold at least 251 bytes. */
KORVAL_API int32_t KORVAL_CALL ManifestTools(int32_t operation, const char *folder, char *out);

/* SetSigningThreads (the library's own addition): from the next ManifestTools call on, building
 * and verifying sign up to count files at once on worker threads that the call starts and joins
 * before it returns. What the host sees stays the same and in the same order: the entries, the
 * result, the failure list, one ProgressSignatureComputed per file signed and each message box,
 * all from the caller's thread. 0, the setting at load, means one worker per processor, at most
 * 16; 1 signs on the caller's thread alone; 2 to 64 that many workers. Any other count is
 * refused: result 0, the setting unchanged; otherwise 1. */
KORVAL_API int32_t KORVAL_CALL SetSigningThreads(int32_t count);

/* Sessions: many downloads at once in one process.
 * Thread rules: a session is used by one thread at a time; different sessions run fully in
 * parallel on any threads. SessionCancelTransfer and SessionGetTransferProgress work from any
 * thread at any time until SessionDestroy. Any other call on a session that is running a call (on
 * another thread, or from inside its own progress callback) is refused at once with SessionBusy
 * (-1) and changes nothing. SessionDestroy of a busy session is refused the same way. The legacy
 * exports above are the default session: calls of them from several threads at once are done one
 * after another, each whole, and CancelTransfer stops the legacy download that runs. Working files:
 * the default session's are NETRECV.TXT, NETRECV.TMP and NETMD5.TMP as always; every other
 * session's spool, body and sidecar working files are named Kxxxxxx.TXT, Kxxxxxx.TMP,
 * Kxxxxxx.SIG and Kxxxxxx.SHA (six letters or digits of its own), created new, never replacing a
 * file. A download whose working files another process holds fails at once (516, "Working files
 * in use"). Two downloads with sidecars of one body name into one folder put body and sidecars in
 * place one after the other: the second waits until the first has them in place (at most 30 s,
 * else it fails with 516 and the lock file's path). A receive failure keeps the session's spool
 * file, named by SessionGetSpoolPath until the session's next download or its end. Every setter and
 * operation below takes the session first and otherwise behaves as the legacy export of the same
 * name; setters give 1 (taken), 0 (refused) or SessionBusy. */
KORVAL_API KorvalSession *KORVAL_CALL SessionCreate(void);             /* null when out of memory */
KORVAL_API int32_t KORVAL_CALL SessionDestroy(KorvalSession *session); /* 1, 0 (null), busy */

KORVAL_API int32_t KORVAL_CALL SessionSetHostDirectory(KorvalSession *session, const char *folder);
KORVAL_API int32_t KORVAL_CALL SessionSetServerPort(KorvalSession *session, int32_t port);
KORVAL_API int32_t KORVAL_CALL SessionSetNetworkTimeouts(KorvalSession *session,
                                                         int32_t connectMilliseconds,
                                                         int32_t receiveMilliseconds);
KORVAL_API int32_t KORVAL_CALL SessionSetTrustedCertificates(KorvalSession *session,
                                                             const char *pemFile);
KORVAL_API int32_t KORVAL_CALL SessionSetSigningThreads(KorvalSession *session, int32_t count);
/* The callback (null: none) and the pointer it is handed at every notification. */
KORVAL_API int32_t KORVAL_CALL SessionSetProgressCallback(KorvalSession *session,
                                                          SessionProgressCallback callback,
                                                          void *hostPointer);

/* The session's log into out, cut to capacity as RetrieveErrorText cuts it: 1, 0 for a null
 * session or buffer or a capacity below 1, or SessionBusy. */
KORVAL_API int32_t KORVAL_CALL SessionRetrieveErrorText(KorvalSession *session, char *out,
                                                        int32_t capacity);
KORVAL_API int32_t KORVAL_CALL SessionGetLastAnswer(KorvalSession *session, char *statusLine,
                                                    int32_t statusCapacity, char *location,
                                                    int32_t locationCapacity);
/* The full path of the spool file the session's last download kept after a failure (its head,
 * or everything received), "" when it kept none: 1, 0 when out is null or too small, or busy.
 * The session deletes that file when its next download starts, or when it is destroyed. */
KORVAL_API int32_t KORVAL_CALL SessionGetSpoolPath(KorvalSession *session, char *out,
                                                   int32_t capacity);
/* From any thread: */
KORVAL_API int32_t KORVAL_CALL SessionGetTransferProgress(KorvalSession *session, int64_t *received,
                                                          int64_t *expected);
KORVAL_API int32_t KORVAL_CALL SessionCancelTransfer(KorvalSession *session); /* 1; 0 for null */

KORVAL_API int32_t KORVAL_CALL SessionVerifyNetworkAndGetHost(KorvalSession *session, int32_t mode,
                                                              const char *hostName);
KORVAL_API int32_t KORVAL_CALL SessionVerifyNetworkAndGetHostIP(KorvalSession *session,
                                                                int32_t mode,
                                                                const char *addressText);
KORVAL_API int32_t KORVAL_CALL SessionVerifySecureServer(KorvalSession *session, int32_t mode,
                                                         const char *hostName);
KORVAL_API int32_t KORVAL_CALL SessionDownloadDataHTTPGet(KorvalSession *session, int32_t mode,
                                                          const char *hostName,
                                                          const char *requestText,
                                                          int32_t sidecarFlag);
KORVAL_API int32_t KORVAL_CALL SessionDownloadDataHTTPGetIP(KorvalSession *session, int32_t mode,
                                                            const char *addressText,
                                                            const char *requestText,
                                                            int32_t sidecarFlag);
KORVAL_API int32_t KORVAL_CALL SessionDownloadDataHTTPSGet(KorvalSession *session, int32_t mode,
                                                           const char *hostName,
                                                           const char *requestText,
                                                           int32_t sidecarFlag);
KORVAL_API int32_t KORVAL_CALL SessionMD5SigFromFile(KorvalSession *session, int32_t mode,
                                                     char *out, const char *path);
KORVAL_API int32_t KORVAL_CALL SessionExtractMD5FromMD5File(KorvalSession *session, int32_t mode,
                                                            char *out, const char *path);
KORVAL_API int32_t KORVAL_CALL SessionManifestTools(KorvalSession *session, int32_t operation,
                                                    const char *folder, char *out);
KORVAL_API int32_t KORVAL_CALL SessionSHA256SigFromFile(KorvalSession *session, int32_t mode,
                                                        char *out, const char *path);
KORVAL_API int32_t KORVAL_CALL SessionSetAddressFamilies(KorvalSession *session, int32_t family);
/* The address the session's last check or download connected to: as GetConnectedAddress, or
 * SessionBusy. */
KORVAL_API int32_t KORVAL_CALL SessionGetConnectedAddress(KorvalSession *session, char *buffer,
                                                          int32_t size);
/* The session's proxy: as SetProxy, or SessionBusy. */
KORVAL_API int32_t KORVAL_CALL SessionSetProxy(KorvalSession *session, const char *url,
                                               const char *noProxy);
KORVAL_API int32_t KORVAL_CALL SessionSetSidecarKinds(KorvalSession *session, int32_t kinds);
/* The session's next download takes the digest, as SetExpectedDigest's next download does. */
KORVAL_API int32_t KORVAL_CALL SessionSetExpectedDigest(KorvalSession *session, const char *digest);
/* The session's resume setting, as SetResume. */
KORVAL_API int32_t KORVAL_CALL SessionSetResume(KorvalSession *session, int32_t on);
/* The session's connections per file and smallest segment, as SetConnectionsPerFile and
 * SetSmallestSegment. */
KORVAL_API int32_t KORVAL_CALL SessionSetConnectionsPerFile(KorvalSession *session,
                                                            int32_t connections);
KORVAL_API int32_t KORVAL_CALL SessionSetSmallestSegment(KorvalSession *session, int32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
