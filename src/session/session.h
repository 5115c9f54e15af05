// A session: every setting a host makes and every result the library keeps for it, in one record
// that the host owns through a handle. Every internal function that needs a setting or leaves a
// result takes the session it serves, so sessions on different threads never meet. The legacy
// exports serve the default session, one call at a time.
#pragma once

#include "korval.h"
#include "session/proxy_setting.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

// Paths are formed in buffers of this size (frame/path.h says the same).
constexpr size_t SessionPathSize = 260;
constexpr size_t SessionLogSize = 4000;
// The status line and the Location of the last answer are kept to their first 4000 bytes.
constexpr size_t AnswerTextSize = 4001;

// What the last download's answer began with, for GetLastAnswer.
struct Answer {
    bool received;
    char statusLine[AnswerTextSize];
    char location[AnswerTextSize];
};

// The names a session's working files take in its host folder. The default session keeps the
// names it has always had; every other session gets names of its own (see session/names.cpp).
struct WorkingNames {
    char spool[16];
    char body[16];
    char sidecar[16];
    char sha256Sidecar[16];
};

struct Session {
    bool isDefault;

    // Settings, each as its setter left it.
    char folder[SessionPathSize]; // ends in a separator; empty: the executable's folder
    uint32_t port;                // 80 unless set
    uint32_t portSet;             // secure connections use 443 until the host sets a port
    uint32_t connectTimeout;      // milliseconds; 0: as long as the platform allows
    uint32_t receiveTimeout;
    char trustFile[SessionPathSize]; // empty: the system's roots
    int32_t signingThreads;          // read by manifest operations; written by atomics
    int32_t addressFamilies;         // a name's addresses: 0 both families, 4 or 6
    uint32_t sidecarKinds;           // SidecarMD5 unless set
    int32_t resume;                  // 1: a broken download's body is kept to be continued
    int32_t connectionsPerFile;      // 1 (one connection) unless set; up to 16
    int32_t smallestSegment;         // bytes; 1 MiB unless set
    ProxySetting proxy;              // direct unless set (SetProxy)
    // The digest the next download's body must have, as "sha256:" or "md5:" and lowercase digits;
    // empty: none. The next download takes it.
    char expectedDigest[72];
    ProgressCallback legacyCallback; // the default session's
    SessionProgressCallback callback;
    void *hostPointer;

    // Results.
    char errorText[SessionLogSize];
    Answer answer;
    // The body's bytes so far and the head's Content-Length (-1: none), read from any thread.
    int64_t receivedBytes;
    int64_t expectedBytes;
    int32_t transferRunning;
    // The address the last check or download connected to: its family (0: none) and its bytes.
    int32_t connectedFamily;
    uint8_t connectedBytes[16];
    // Set by a cancel from any thread, cleared as each download starts.
    int32_t cancelRequested;

    // The working names of the download under way, and the spool file its last failure kept.
    WorkingNames names;
    char keptSpool[SessionPathSize];

    // 1 while a call runs on the session; a second call meanwhile is refused.
    int32_t busy;
};

// The default session's working names: NETRECV.TXT, NETRECV.TMP, NETMD5.TMP, NETSHA.TMP.
void DefaultWorkingNames(WorkingNames &names);

// Another session's working names for one attempt: K, six characters of 0-9 and A-V made from the
// process, the session and the attempt, then .TXT, .TMP, .SIG and .SHA. A later attempt gives other
// names, for when a name is taken.
void SessionWorkingNames(const Session &session, uint32_t attempt, WorkingNames &names);

// The names of a resumable download's partial body and its record for one attempt: R, six
// characters of 0-9 and A-V made from the request's identity (a digest of it) and the attempt,
// then .PRT and .REC. The same request gives the same names in every process and session.
void ResumeNames(const uint8_t (&identity)[32], uint32_t attempt, char (&partial)[16],
                 char (&record)[16]);

// The name of the lock two downloads of one body name take while they put body and sidecar in
// place: L, six characters made from the name up to its last dot (case folded, so that every
// body whose sidecar would be the same takes the same lock), .LCK.
void BodyLockName(const char *bodyName, char (&out)[16]);

// True for every name a session's working file or body lock can have (any case).
bool IsWorkingName(const char *name);

// Gives a session its settings at load: everything zero, port 80, MD5 sidecars, no expected
// length.
void ResetSession(Session &session, bool isDefault);

// The session the legacy exports serve.
Session &DefaultSession();

// A legacy export's hold on the default session: calls from several threads wait for each other,
// so each is done whole; a call made from inside another on the same thread (from the progress
// callback) goes on at once, as it always could.
class LegacyCall {
  public:
    LegacyCall();
    ~LegacyCall();
    LegacyCall(const LegacyCall &) = delete;
    LegacyCall &operator=(const LegacyCall &) = delete;
    Session &session() const { return DefaultSession(); }
};

// A session export's hold on its session: taken when the session is free; refused (and nothing
// done) when the session is null or a call runs on it already, on another thread or from its
// own callback.
class SessionCall {
  public:
    explicit SessionCall(KorvalSession *handle);
    ~SessionCall();
    SessionCall(const SessionCall &) = delete;
    SessionCall &operator=(const SessionCall &) = delete;
    bool taken() const { return session_ != nullptr; }
    Session &session() const { return *session_; }

  private:
    Session *session_ = nullptr;
};

// The session behind a handle; null for a null handle.
Session *FromHandle(KorvalSession *handle);

} // namespace korval
