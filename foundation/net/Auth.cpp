// MUNGE credentials and SO_PEERCRED behind the connection handshake and datagram header.
// Reads are bounded in size and by one deadline per handshake, so a silent or hostile
// peer costs the server at most timeout_ms and kMaxCredential bytes.
#include "net/Auth.h"

#include <arpa/inet.h>
#include <munge.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/dprintf.h"

namespace zv {

// Establishes who is at the other end of a connection or behind a datagram. On a Unix socket the
// kernel names the peer and no bytes are exchanged; elsewhere the client sends one framed MUNGE
// credential and the server answers with a single byte. A datagram carries its body as the payload
// inside the credential, so there is no separate answer. Both ways end in decodeCredential, which
// fills the PeerIdentity and marks it authenticated only when munged accepts. Shared between
// threads are the munge socket setting and the set of datagram credentials already seen, each
// under its own mutex.
string PeerIdentity::addrText() const {
    char buf[INET6_ADDRSTRLEN] = "";
    switch (addr.ss_family) {
        case AF_INET: {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
            return string::format("%s:%d", buf, ntohs(a->sin_port));
        }
        case AF_INET6: {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
            return string::format("[%s]:%d", buf, ntohs(a->sin6_port));
        }
        case AF_UNIX: {
            const auto* a = reinterpret_cast<const sockaddr_un*>(&addr);
            // sun_path need not end in NUL, so the scan is bounded by the array. An unnamed
            // socket, usual for a client, gives just "unix:".
            size_t n = strnlen(a->sun_path, sizeof a->sun_path);
            return string("unix:") + string(a->sun_path, n);
        }
        default:
            return string("unknown");
    }
}

void PeerIdentity::setAddr(const sockaddr* sa, socklen_t len) {
    // Clearing first leaves the family at 0 when sa is null, which addrText shows as "unknown"; it
    // also clears the bytes a shorter address does not cover.
    addr = sockaddr_storage{};
    if (sa == nullptr) return;
    if (len > sizeof addr) len = sizeof addr;
    std::memcpy(&addr, sa, len);
}

namespace auth {

namespace {

// Guards g_socket; readers get a copy, so the setting may change while a credential is being made.
std::mutex g_socketLock;
string g_socket;  // explicit setting; empty means environment/default

// One MUNGE context per call, pointed at the configured socket.
class MungeContext {
public:
    MungeContext() : ctx_(munge_ctx_create()) {
        string path = mungeSocket();
        // With an empty path the option is left alone and libmunge uses its default socket. The
        // context may be null when memory is short, so callers test get() before use.
        if (ctx_ != nullptr && !path.empty()) munge_ctx_set(ctx_, MUNGE_OPT_SOCKET, path.c_str());
    }
    ~MungeContext() {
        if (ctx_ != nullptr) munge_ctx_destroy(ctx_);
    }
    MungeContext(const MungeContext&) = delete;
    MungeContext& operator=(const MungeContext&) = delete;
    munge_ctx_t get() const { return ctx_; }

    // munge_strerror(e), with the context's detail when it says more.
    string reason(munge_err_t e) const {
        string r(munge_strerror(e));
        const char* detail = ctx_ != nullptr ? munge_ctx_strerror(ctx_) : nullptr;
        // The detail is added only when it differs from the general text, so the log does not say
        // the same thing twice.
        if (detail != nullptr && strcmpx(detail, r.c_str()) != 0) {
            r += " (";
            r += detail;
            r += ")";
        }
        return r;
    }

private:
    munge_ctx_t ctx_;
};

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and caps at the largest int, which is what poll takes. A
// passed deadline gives 0 and not a negative number, which poll would take as "wait for ever".
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Waits for events on fd until the deadline: 1 ready, 0 timed out, -1 error.
int waitFd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // Worked out again on each turn, so signals that interrupt poll do not lengthen the wait.
        // With 0 left, poll still looks once, so data that is already there counts as ready.
        int ms = remainingMs(deadline);
        int r = ::poll(&p, 1, ms);
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Reads exactly n bytes (never more, so records that follow stay in the socket).
int readExact(int fd, void* buf, size_t n, Clock::time_point deadline) {
    auto* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        // Reads first and waits only when nothing is there; MSG_DONTWAIT keeps a blocking socket
        // from holding the call past the deadline.
        ssize_t r = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        // The peer closed before all n bytes came, for example after 5 of the 8 header bytes; a
        // partial read is an error.
        if (r == 0) return AUTH_ERR_IO;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return AUTH_ERR_IO;
        int w = waitFd(fd, POLLIN, deadline);
        if (w == 0) return AUTH_ERR_TIMEOUT;
        if (w < 0) return AUTH_ERR_IO;
    }
    return AUTH_OK;
}

int writeAll(int fd, const void* buf, size_t n, Clock::time_point deadline) {
    const auto* p = static_cast<const char*>(buf);
    size_t put = 0;
    while (put < n) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the process.
        ssize_t r = ::send(fd, p + put, n - put, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            put += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return AUTH_ERR_IO;
        int w = waitFd(fd, POLLOUT, deadline);
        if (w == 0) return AUTH_ERR_TIMEOUT;
        if (w < 0) return AUTH_ERR_IO;
    }
    return AUTH_OK;
}

// Most significant byte first, whatever the host's order: 300 is written as 00 00 01 2C.
void putBE32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

uint32_t getBE32(const char* p) {
    // Read as unsigned bytes, because a plain char of 0x80 or more may be negative and would spoil
    // the upper bits when widened.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// magic + big-endian length + credential.
string frame(const char magic[4], const string& cred) {
    string out;
    out.reserve(8 + cred.size());
    char head[8];
    std::memcpy(head, magic, 4);
    // The length counts the credential only, not the 8 bytes of head: a credential of 200 bytes
    // makes a frame of 208.
    putBE32(head + 4, static_cast<uint32_t>(cred.size()));
    out.append(head, sizeof head);
    out.append(cred.data(), cred.size());
    return out;
}

const char* ioReason(int rc) {
    switch (rc) {
        case AUTH_ERR_TIMEOUT:
            return "no complete credential before the timeout";
        case AUTH_ERR_IO:
            return "connection closed or failed during the handshake";
        default:
            return "handshake failed";
    }
}

string peerText(int fd) {
    PeerIdentity p;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        p.setAddr(reinterpret_cast<sockaddr*>(&ss), len);
    return p.addrText();
}

// Logs once, answers 0x00 when the socket takes it at once, shuts the connection down.
int refuse(int fd, PeerIdentity& who, int rc, const char* reason) {
    // A null reason means the cause has been logged already.
    if (reason != nullptr)
        dprintfx(D_ALWAYS | D_ERROR, "Connection from %s refused: %s\n", who.addrText().c_str(), reason);
    // The ids are wiped even if they were filled in before, as when the credential was accepted
    // but the answer could not be sent, so a refused peer leaves no usable identity behind.
    who.uid = static_cast<uid_t>(-1);
    who.gid = static_cast<gid_t>(-1);
    who.authenticated = false;
    // One attempt that does not wait: a peer that does not read cannot hold up the refusal. The
    // connection is shut down but fd stays open; closing it is left to the caller.
    unsigned char no = kRefuse;
    (void)::send(fd, &no, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    return rc;
}

// Datagram credentials munged has already decoded for this process (accepted, or
// refused as replays): munged refuses every later copy as replayed, so a copy is
// refused here without the round trip, with munged's own reason. Keyed by the munge
// socket and the whole credential text; the oldest fall out past the bound and then
// go to munged again.
class SeenCredentials {
public:
    static constexpr size_t kBound = 4096;
    bool contains(const std::string& key) {
        std::lock_guard<std::mutex> g(m_);
        return set_.count(key) != 0;
    }
    void add(std::string key) {
        std::lock_guard<std::mutex> g(m_);
        auto in = set_.insert(std::move(key));
        // Two threads can both miss the same credential in contains() and both come here; the
        // second stops, so order_ holds each key once and eviction stays in step with set_.
        if (!in.second) return;
        order_.push_back(&*in.first);
        // The 4097th key pushes out the oldest. The key is erased from set_ before its pointer is
        // popped, since the pointer is what finds it.
        if (order_.size() > kBound) {
            set_.erase(*order_.front());
            order_.pop_front();
        }
    }

private:
    std::mutex m_;
    std::unordered_set<std::string> set_;
    std::deque<const std::string*> order_;  // oldest first; elements of set_ keep their place
};

SeenCredentials& seenDatagramCredentials() {
    // Created at first use and not destroyed at exit, so a thread still handling datagrams while
    // the process ends does not meet a dead object.
    static SeenCredentials* seen = new SeenCredentials();
    return *seen;
}

// munge_decode with its refusal logged; e is munged's answer (EMUNGE_SUCCESS when
// accepted).
int decodeCredential(const char* cred, PeerIdentity& who, string* payload, munge_err_t& e);

}  // namespace

// An explicit setting wins over the environment variable; an empty answer means the library's
// default.
string mungeSocket() {
    {
        std::lock_guard<std::mutex> g(g_socketLock);
        if (!g_socket.empty()) return g_socket;
    }
    const char* env = std::getenv("ZORV_MUNGE_SOCKET");
    return string(env != nullptr ? env : "");
}

void setMungeSocket(const char* path) {
    std::lock_guard<std::mutex> g(g_socketLock);
    // Null or empty text withdraws the explicit setting, and mungeSocket falls back to the
    // environment.
    g_socket = path != nullptr ? path : "";
}

// A length of 0 is valid and makes a credential that carries only the identity; payload may then
// be null. On failure out is empty.
int makeCredential(string& out, const void* payload, int len) {
    out.clear();
    if (len < 0 || (len > 0 && payload == nullptr)) return AUTH_ERR_ARG;
    MungeContext ctx;
    if (ctx.get() == nullptr) {
        dprintfx(D_ALWAYS | D_ERROR, "Cannot make an authentication credential: out of memory\n");
        return AUTH_ERR_MUNGE;
    }
    char* cred = nullptr;
    munge_err_t e = munge_encode(&cred, ctx.get(), len > 0 ? payload : nullptr, len);
    if (e != EMUNGE_SUCCESS) {
        string where = mungeSocket();
        dprintfx(D_ALWAYS | D_ERROR, "Cannot make an authentication credential (munge socket %s): %s\n",
                 where.empty() ? "default" : where.c_str(), ctx.reason(e).c_str());
        std::free(cred);
        return AUTH_ERR_MUNGE;
    }
    out = cred;
    // munge_encode allocates the text with malloc, so it is released with free here and on the
    // error path, where it may still be null.
    std::free(cred);
    return AUTH_OK;
}

int verifyCredential(const char* cred, PeerIdentity& who, string* payload) {
    // munged's own answer matters only to unwrapDatagram, so it is dropped here.
    munge_err_t e = EMUNGE_SUCCESS;
    return decodeCredential(cred, who, payload, e);
}

namespace {
int decodeCredential(const char* cred, PeerIdentity& who, string* payload, munge_err_t& e) {
    // The early returns below keep this value, which tells unwrapDatagram that munged gave no
    // verdict and the credential must not be remembered.
    e = EMUNGE_SNAFU;  // until munged answers
    // Reset before anything can fail, so an identity left from an earlier call does not survive a
    // refusal. The address is kept, because the log lines name the peer by it.
    who.uid = static_cast<uid_t>(-1);
    who.gid = static_cast<gid_t>(-1);
    who.authenticated = false;
    if (payload != nullptr) payload->clear();
    if (cred == nullptr || *cred == '\0') {
        dprintfx(D_ALWAYS | D_ERROR, "Authentication refused for %s: empty credential\n",
                 who.addrText().c_str());
        return AUTH_ERR_REFUSED;
    }
    MungeContext ctx;
    if (ctx.get() == nullptr) {
        dprintfx(D_ALWAYS | D_ERROR, "Authentication refused for %s: out of memory\n",
                 who.addrText().c_str());
        return AUTH_ERR_REFUSED;
    }
    void* buf = nullptr;
    int blen = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    e = munge_decode(cred, ctx.get(), payload != nullptr ? &buf : nullptr,
                     payload != nullptr ? &blen : nullptr, &uid, &gid);
    if (e != EMUNGE_SUCCESS) {
        // munge_decode can return a payload together with an error, for example for a replayed or
        // expired credential; it is freed and not passed on.
        std::free(buf);
        dprintfx(D_ALWAYS | D_ERROR, "Authentication refused for %s: %s\n", who.addrText().c_str(),
                 ctx.reason(e).c_str());
        return AUTH_ERR_REFUSED;
    }
    // An accepted credential without a payload may leave buf null; payload then stays empty.
    if (payload != nullptr && buf != nullptr)
        payload->append(static_cast<const char*>(buf), static_cast<size_t>(blen));
    std::free(buf);
    who.uid = uid;
    who.gid = gid;
    who.authenticated = true;
    return AUTH_OK;
}
}  // namespace

// Looks at the local end, whose family is the same as the peer's. If the family cannot be read the
// answer is false, and the caller goes on with the MUNGE exchange.
bool isUnixSocket(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    return ss.ss_family == AF_UNIX;
}

// Meant to be called again as bytes gather: 1 with cred filled, 0 with the number of bytes still
// needed, -1 with the reason in why. It neither reads nor logs.
int parseCredentialFrame(const char* bytes, size_t len, string& cred, size_t& need, const char*& why) {
    need = 0;
    why = nullptr;
    // As much of the magic as has arrived is compared, so a wrong peer is found at its first wrong
    // byte. With no bytes yet nothing is compared.
    size_t head = len < 4 ? len : 4;
    if (head && std::memcmp(bytes, kStreamMagic, head) != 0) {
        why = "not an authentication frame";
        return -1;
    }
    if (len < 8) {
        // The need is given in two stages, as the length is unknown until the head is complete: 5
        // bytes ask for 3 more, then a head announcing 200 asks for 200.
        need = 8 - len;
        return 0;
    }
    uint32_t n = getBE32(bytes + 4);
    if (n == 0 || n > static_cast<uint32_t>(kMaxCredential)) {
        why = "credential length outside 1..4096";
        return -1;
    }
    if (len < 8 + size_t(n)) {
        need = 8 + size_t(n) - len;
        return 0;
    }
    // The client must wait for the answer before it sends more, so extra bytes are an error. A
    // caller that reads only what need asks for does not get here.
    if (len > 8 + size_t(n)) {
        why = "bytes past the credential frame";
        return -1;
    }
    // The credential is handed on as a C string, which a NUL would cut short, so that less would
    // be checked than was received.
    if (std::memchr(bytes + 8, '\0', n) != nullptr) {
        why = "credential holds a NUL byte";
        return -1;
    }
    cred = string(bytes + 8, n);
    return 1;
}

int clientFrame(string& out) {
    string cred;
    int rc = makeCredential(cred, nullptr, 0);
    if (rc != AUTH_OK) return rc;
    // The server refuses anything longer than this, so the client fails early with a clear
    // message.
    if (cred.length() > kMaxCredential) {
        dprintfx(D_ALWAYS | D_ERROR, "Authentication credential too long (%d bytes)\n", cred.length());
        return AUTH_ERR_MUNGE;
    }
    out = frame(kStreamMagic, cred);
    return AUTH_OK;
}

int clientHandshake(int fd, int timeout_ms) {
    if (fd < 0 || timeout_ms < 0) return AUTH_ERR_ARG;
    // Both ends must agree on this shortcut: serverHandshake reads no frame from a Unix socket, so
    // bytes sent here would be taken for the first data of the connection.
    if (isUnixSocket(fd)) return AUTH_OK;  // the server reads SO_PEERCRED
    string out;
    int rc = clientFrame(out);
    if (rc != AUTH_OK) return rc;
    return clientHandshake(fd, out, timeout_ms);
}

// Takes a frame made beforehand by clientFrame. Each connection needs a new one, since munged
// accepts a credential once and refuses a repeat as replayed.
int clientHandshake(int fd, const string& out, int timeout_ms) {
    if (fd < 0 || timeout_ms < 0) return AUTH_ERR_ARG;
    if (isUnixSocket(fd)) return AUTH_OK;
    // One deadline covers both sending the frame and waiting for the answer; making the credential
    // is not part of it.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int rc = writeAll(fd, out.data(), out.size(), deadline);
    unsigned char answer = kRefuse;
    if (rc == AUTH_OK) rc = readExact(fd, &answer, 1, deadline);
    if (rc != AUTH_OK) {
        dprintfx(D_ALWAYS | D_ERROR, "Authentication with %s failed: %s\n", peerText(fd).c_str(),
                 ioReason(rc));
        return rc;
    }
    // Any byte other than kAccept counts as a refusal.
    if (answer != kAccept) {
        dprintfx(D_ALWAYS | D_ERROR, "Authentication with %s failed: the peer refused the credential\n",
                 peerText(fd).c_str());
        return AUTH_ERR_REFUSED;
    }
    return AUTH_OK;
}

int serverHandshake(int fd, PeerIdentity& who, int timeout_ms) {
    who = PeerIdentity{};
    if (fd < 0 || timeout_ms < 0) return AUTH_ERR_ARG;
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    // The address is read before the first check that can refuse, so that the log can name the
    // peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &slen) == 0)
        who.setAddr(reinterpret_cast<sockaddr*>(&ss), slen);

    if (isUnixSocket(fd)) {
        ucred uc{};
        socklen_t ulen = sizeof uc;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &ulen) != 0 || ulen != sizeof uc) {
            string why = string::format("cannot read the peer credentials: %s", std::strerror(errno));
            return refuse(fd, who, AUTH_ERR_IO, why.c_str());
        }
        who.uid = uc.uid;
        who.gid = uc.gid;
        who.authenticated = true;
        return AUTH_OK;
    }

    // Set once for the whole exchange: a peer that sends one byte at a time does not gain time
    // with each byte.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char head[8];
    int rc = readExact(fd, head, sizeof head, deadline);
    if (rc != AUTH_OK) return refuse(fd, who, rc, ioReason(rc));
    if (std::memcmp(head, kStreamMagic, 4) != 0)
        return refuse(fd, who, AUTH_ERR_PROTOCOL, "not an authentication frame");
    uint32_t n = getBE32(head + 4);
    // Checked before the buffer is reserved, so the peer's number cannot ask for more than
    // kMaxCredential bytes.
    if (n == 0 || n > static_cast<uint32_t>(kMaxCredential)) {
        string why = string::format("credential length %u outside 1..%d", n, kMaxCredential);
        return refuse(fd, who, AUTH_ERR_PROTOCOL, why.c_str());
    }
    string cred;
    cred.reserve(n);
    rc = readExact(fd, cred.mutable_data(), n, deadline);
    if (rc != AUTH_OK) return refuse(fd, who, rc, ioReason(rc));
    // The bytes were read straight into the reserved buffer; the string takes its length only
    // after all of them have arrived.
    cred.set_length(n);
    if (std::memchr(cred.data(), '\0', n) != nullptr)
        return refuse(fd, who, AUTH_ERR_PROTOCOL, "credential holds a NUL byte");
    if (verifyCredential(cred.c_str(), who, nullptr) != AUTH_OK)
        return refuse(fd, who, AUTH_ERR_REFUSED, nullptr);  // verifyCredential logged why

    unsigned char yes = kAccept;
    rc = writeAll(fd, &yes, 1, deadline);
    if (rc != AUTH_OK) return refuse(fd, who, rc, "cannot send the answer");
    return AUTH_OK;
}

int wrapDatagram(string& out, const void* body, int len) {
    out.clear();
    if (len < 0 || (len > 0 && body == nullptr)) return AUTH_ERR_ARG;
    string cred;
    int rc = makeCredential(cred, body, len);
    if (rc != AUTH_OK) return rc;
    // The size is known only after encoding, because the credential text is longer than the body
    // it carries; the 8 is the frame head.
    if (8 + cred.length() > kMaxDatagram) {
        dprintfx(D_ALWAYS | D_ERROR,
                 "Datagram of %d bytes too large to authenticate (wrapped %d, limit %d)\n", len,
                 8 + cred.length(), kMaxDatagram);
        return AUTH_ERR_ARG;
    }
    out = frame(kDatagramMagic, cred);
    return AUTH_OK;
}

// The caller sets the address in who beforehand, for the log. The body is empty and the identity
// unset unless AUTH_OK is returned.
int unwrapDatagram(const void* buf, int len, PeerIdentity& who, string& body) {
    body.clear();
    who.uid = static_cast<uid_t>(-1);
    who.gid = static_cast<gid_t>(-1);
    who.authenticated = false;
    const char* why = nullptr;
    const auto* p = static_cast<const char*>(buf);
    // The order matters: the length test comes first because the later ones read the head and the
    // bytes behind it. A datagram of 208 bytes must announce exactly 200.
    if (p == nullptr || len < 8 || len > kMaxDatagram) {
        why = "length outside the datagram bounds";
    } else if (std::memcmp(p, kDatagramMagic, 4) != 0) {
        why = "not an authenticated datagram";
    } else if (getBE32(p + 4) != static_cast<uint32_t>(len - 8) || len == 8) {
        why = "credential length does not match the datagram";
    } else if (std::memchr(p + 8, '\0', static_cast<size_t>(len - 8)) != nullptr) {
        why = "credential holds a NUL byte";
    }
    if (why != nullptr) {
        dprintfx(D_ALWAYS | D_ERROR, "Datagram from %s refused: %s\n", who.addrText().c_str(), why);
        return AUTH_ERR_PROTOCOL;
    }
    const size_t credLen = static_cast<size_t>(len - 8);
    // The socket path is part of the key, so a credential seen by one munged is not taken as seen
    // by another after the setting changes.
    std::string key = std::string(mungeSocket().c_str()) + '\n';
    const size_t credAt = key.size();
    key.append(p + 8, credLen);
    if (seenDatagramCredentials().contains(key)) {
        dprintfx(D_ALWAYS | D_ERROR, "Authentication refused for %s: %s\n", who.addrText().c_str(),
                 munge_strerror(EMUNGE_CRED_REPLAYED));
        return AUTH_ERR_REFUSED;
    }
    munge_err_t e = EMUNGE_SUCCESS;
    // Decodes from the key and not from buf, because the string ends in a NUL, which the received
    // datagram lacks.
    int rc = decodeCredential(key.c_str() + credAt, who, &body, e);
    // Only a final verdict is remembered. After another failure, such as munged being unreachable,
    // the same datagram may still be accepted when it comes again. The key is moved only now, as
    // the decoding above reads from it.
    if (e == EMUNGE_SUCCESS || e == EMUNGE_CRED_REPLAYED) seenDatagramCredentials().add(std::move(key));
    return rc;
}

}  // namespace auth
}  // namespace zv
