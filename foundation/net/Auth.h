// Peer identity for the foundation's connections: MUNGE credentials on TCP streams
// and datagrams, SO_PEERCRED on Unix-domain streams. Wire forms are in docs/auth.md.
// Thread-safe: every call opens its own MUNGE context; the socket setting is guarded.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "base/zvstring.h"

struct ssl_st;

namespace zv {

// Who is at the other end of a connection or sent a datagram.
struct PeerIdentity {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    sockaddr_storage addr{};  // ss_family AF_UNSPEC when unknown
    bool authenticated = false;
    // A TLS peer (another cluster's scheduler): no uid; cluster is the one its
    // authorized certificate names. session: the TLS session while it is handed on
    // (owned by whoever holds the identity last; the connection's descriptor takes it).
    bool tls = false;
    string cluster;
    ::ssl_st* session = nullptr;

    // "127.0.0.1:4321", "[::1]:4321", "unix:<path>" or "unknown".
    string addrText() const;
    // Copies a socket address into addr (len bytes, bounded by sizeof addr).
    void setAddr(const sockaddr* sa, socklen_t len);
};

namespace auth {

// Stream handshake frame: magic, 4-byte big-endian length, credential text.
inline constexpr char kStreamMagic[4] = {'Z', 'V', 'A', '1'};
// Datagram header: magic, 4-byte big-endian length, credential text (body inside).
inline constexpr char kDatagramMagic[4] = {'Z', 'V', 'D', '1'};
inline constexpr int kMaxCredential = 4096;  // stream credential bound
inline constexpr int kMaxDatagram = 65536;   // whole wrapped datagram bound
inline constexpr unsigned char kAccept = 0x01;
inline constexpr unsigned char kRefuse = 0x00;
inline constexpr int kHandshakeTimeoutMs = 10000;

// Failure codes (all negative); 0 is success.
enum : int {
    AUTH_OK = 0,
    AUTH_ERR_MUNGE = -1,     // credential could not be made (munged unreachable...)
    AUTH_ERR_IO = -2,        // socket error or peer closed early
    AUTH_ERR_TIMEOUT = -3,   // peer silent past the deadline
    AUTH_ERR_PROTOCOL = -4,  // bad magic, bad length, truncated frame
    AUTH_ERR_REFUSED = -5,   // credential invalid/expired/replayed, or server said no
    AUTH_ERR_ARG = -6,       // bad argument from the caller
};

// The munged socket used by this process: the path given to setMungeSocket, else
// the environment variable ZORV_MUNGE_SOCKET, else "" (the system default socket).
string mungeSocket();
// Sets the munged socket for the process; nullptr or "" returns to the environment/default.
void setMungeSocket(const char* path);

// Encodes a credential for this process's uid/gid, binding payload (may be nullptr
// when len is 0). 0 on success; negative with a log line on failure.
int makeCredential(string& out, const void* payload, int len);

// Decodes cred. On success fills who.uid/gid, sets who.authenticated, stores the
// bound payload in *payload (when not nullptr) and returns 0. On failure returns
// AUTH_ERR_REFUSED and logs the MUNGE reason and who.addr, which the caller sets
// beforehand (it is only read).
int verifyCredential(const char* cred, PeerIdentity& who, string* payload);

// 1 when fd is an AF_UNIX socket.
bool isUnixSocket(int fd);

// Reads the stream credential frame incrementally: len bytes received so far. 1 when
// the frame is complete (cred holds the credential), 0 when more is needed (need:
// how many more bytes may be read without passing the frame's end), -1 when the bytes
// cannot be a frame (why says how). Never reads past len.
int parseCredentialFrame(const char* bytes, size_t len, string& cred, size_t& need, const char*& why);

// Run right after connect() / accept(), before any record. On TCP the client sends
// its credential frame and waits for the answer byte; on AF_UNIX neither side sends
// anything and the server reads SO_PEERCRED. Work on blocking and non-blocking fds.
// The fd stays owned by the caller; on refusal the server answers 0x00 when it can,
// shuts the connection down and the caller closes the fd.
int clientHandshake(int fd, int timeout_ms = kHandshakeTimeoutMs);
// The same in two parts, so that a TCP client makes its credential before it connects
// and sends it right after: clientFrame makes the frame (0, or negative), and
// clientHandshake(fd, frame, ...) sends it and waits for the answer byte (on AF_UNIX it
// sends nothing, as above).
int clientFrame(string& frame);
int clientHandshake(int fd, const string& frame, int timeout_ms = kHandshakeTimeoutMs);
// Fills who (address from getpeername). 0 when accepted; negative when refused.
int serverHandshake(int fd, PeerIdentity& who, int timeout_ms = kHandshakeTimeoutMs);

// Datagram: out = header whose credential carries body as its MUNGE payload, so the
// body is both protected and recovered by unwrapDatagram.
int wrapDatagram(string& out, const void* body, int len);
// Checks and opens a wrapped datagram; who.addr is read for log lines (set it from
// recvfrom first). 0 with who and body filled; negative when refused.
int unwrapDatagram(const void* buf, int len, PeerIdentity& who, string& body);

}  // namespace auth
}  // namespace zv
