// The TLS set of a cluster's schedulers over OpenSSL 3: two contexts (server and
// client) that present the cluster's certificate and trust exactly the certificates
// of authorized_keys/, and the descriptor that carries records over a session.
#include "net/SslSecurity.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/HostAddress.h"
#include "base/dprintf.h"
#include "stream/ZvStream.h"

namespace {

// Names of the key directory's files (as zvr_cluster_auth makes them).
constexpr const char* kCertificate = "cluster_cert.pem";
constexpr const char* kPrivateKey = "cluster_key.pem";
constexpr const char* kAuthorized = "authorized_keys";

// Steady time, so that a change of the wall clock neither cuts short nor stretches a hand-shake's
// deadline.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The SHA-256 of the certificate's DER form, as bytes.
std::string fingerprint(X509* x) {
    // The result is the raw digest, 32 bytes for SHA-256, built with its length because a digest
    // may contain zero bytes. It serves as the key of Keys::authorized.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(x, EVP_sha256(), md, &n)) return std::string();
    return std::string(reinterpret_cast<char*>(md), n);
}

// The common name is what this code takes as the cluster's name. It is empty when the subject has
// none, and cut to 255 characters by the buffer.
std::string commonName(X509* x) {
    char cn[256] = {0};
    X509_NAME* name = X509_get_subject_name(x);
    if (!name || X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) <= 0) return std::string();
    return cn;
}

// The comparison is negative when notAfter lies in the past.
bool expired(X509* x) { return X509_cmp_current_time(X509_get0_notAfter(x)) < 0; }

// Every certificate of a PEM file; empty when it holds none.
std::vector<X509Ptr> readCertificates(const std::string& path) {
    std::vector<X509Ptr> out;
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return out;
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.emplace_back(x);
    std::fclose(f);
    // The loop above ends on a PEM read error at the end of the file. It is removed here so that a
    // later errors() does not report it as the cause of something else.
    ERR_clear_error();
    return out;
}

void setNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Waits for what the session wants; 1 ready, 0 timed out (errno ETIMEDOUT), -1 error.
int waitSocket(int fd, int sslError, int timeoutMs) {
    // The session, not the caller's operation, decides the direction: a TLS read can need to write
    // first, and a write can need to read.
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int r;
    // A timeout of 0 or less waits without limit, so callers with a deadline must not pass down a
    // remainder that has reached 0.
    do r = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : -1);
    while (r < 0 && errno == EINTR);
    if (r == 0) errno = ETIMEDOUT;
    return r > 0 ? 1 : r;
}

}  // namespace

// One loaded set of keys, replaced as a whole and not changed after load() returns it. Holders
// share it by shared_ptr, so a reload frees the old contexts only when the last user lets go. The
// destructor also serves a half-built set, since SSL_CTX_free accepts null.
struct SslSecurity::Keys {
    SSL_CTX* server = nullptr;
    SSL_CTX* client = nullptr;
    std::map<std::string, std::string> authorized;           // fingerprint -> cluster
    // One entry per certificate taken, so a cluster with two certificates appears twice. The map
    // above holds one entry per distinct certificate.
    std::vector<std::pair<std::string, std::string>> files;  // file -> cluster, in name order
    std::string local;
    ~Keys() {
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
};

SslSecurity::SslSecurity() = default;
SslSecurity::~SslSecurity() = default;

// Empties the calling thread's OpenSSL error queue while joining its texts, so a second call in a
// row answers "no detail".
string SslSecurity::errors() {
    std::string text;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? string("no detail") : string(text.c_str());
}

// The lock covers only the copying of the pointer. The caller's copy keeps its contexts alive even
// if readKeys() installs another set meanwhile.
std::shared_ptr<SslSecurity::Keys> SslSecurity::current() {
    std::lock_guard<std::mutex> g(m_);
    return keys_;
}

// Builds a complete new set and leaves keys_ alone. It answers null with the reason in why, so the
// caller can keep the current set when anything fails.
std::shared_ptr<SslSecurity::Keys> SslSecurity::load(string& why) {
    std::string dir = dir_.c_str();
    auto keys = std::make_shared<Keys>();
    auto fail = [&](const std::string& text) {
        why = text.c_str();
        return std::shared_ptr<Keys>();
    };
    // Clears what earlier calls left in the queue, so the reasons below belong to this load.
    ERR_clear_error();
    std::vector<X509Ptr> own = readCertificates(dir + "/" + kCertificate);
    if (own.empty()) return fail("cannot read the certificate " + dir + "/" + kCertificate);
    // The first certificate of the file is the cluster's own; further ones are not used.
    X509* cert = own.front().get();
    if (expired(cert)) return fail("the certificate " + dir + "/" + kCertificate + " has expired");
    keys->local = commonName(cert);
    FILE* kf = std::fopen((dir + "/" + kPrivateKey).c_str(), "re");
    EVP_PKEY* key = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
    if (kf) std::fclose(kf);
    if (!key) return fail("cannot read the private key " + dir + "/" + kPrivateKey + ": " + errors().c_str());
    // The contexts take their own references to the key, so this one is dropped on each way out of
    // the function.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> keyHold(key, EVP_PKEY_free);
    // Finds a mismatched pair here, with both files known, instead of at the first hand-shake.
    if (!X509_check_private_key(cert, key))
        return fail("the private key " + dir + "/" + kPrivateKey + " does not belong to the certificate");

    // Authorized peers: every certificate of every regular file, by file name order.
    std::string adir = dir + "/" + kAuthorized;
    DIR* d = ::opendir(adir.c_str());
    if (!d) return fail("cannot read the directory " + adir + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir gives no fixed order; sorting keeps the result of authorizedClusters() the same from
    // one load to the next.
    std::sort(names.begin(), names.end());
    std::vector<X509Ptr> trusted;
    for (const std::string& n : names) {
        std::string path = adir + "/" + n;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is taken as well.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::vector<X509Ptr> certs = readCertificates(path);
        if (certs.empty()) {
            dprintfx(D_ALWAYS, "SSL: %s holds no certificate; it is not taken.\n", path.c_str());
            continue;
        }
        for (X509Ptr& x : certs) {
            std::string cn = commonName(x.get());
            if (cn.empty()) {
                dprintfx(D_ALWAYS, "SSL: a certificate of %s names no cluster; it is not taken.\n",
                         path.c_str());
                continue;
            }
            // Only logged: the certificate still enters the set, and the verification during a
            // hand-shake checks its dates.
            if (expired(x.get()))
                dprintfx(D_ALWAYS,
                         "SSL: the certificate of cluster %s in %s has expired; the cluster is refused.\n",
                         cn.c_str(), path.c_str());
            // The same certificate in two files gives one entry here and two in files.
            keys->authorized[fingerprint(x.get())] = cn;
            keys->files.emplace_back(n, cn);
            trusted.push_back(std::move(x));
        }
    }

    // Protocol versions and ciphers from the setting.
    std::string tls13, tls12;
    {
        std::string c = ciphers_.c_str(), w;
        // Runs one step past the end, where a blank stands in for the missing character and closes
        // the last word.
        for (size_t i = 0; i <= c.size(); ++i) {
            char ch = i < c.size() ? c[i] : ' ';
            if (ch == ' ' || ch == ',' || ch == ':' || ch == '\t') {
                if (!w.empty()) {
                    // TLS 1.3 suites are told by their "TLS_" prefix, because OpenSSL sets them
                    // through a separate call. "TLS_AES_128_GCM_SHA256,
                    // ECDHE-RSA-AES128-GCM-SHA256" puts the first name in tls13 and the second in
                    // tls12; several names of one kind are joined by colons.
                    std::string& to = w.rfind("TLS_", 0) == 0 ? tls13 : tls12;
                    to += (to.empty() ? "" : ":") + w;
                }
                w.clear();
            } else {
                w += ch;
            }
        }
    }
    for (int side = 0; side < 2; ++side) {
        SSL_CTX* ctx = SSL_CTX_new(side == 0 ? TLS_server_method() : TLS_client_method());
        if (!ctx) return fail("cannot make a TLS context: " + std::string(errors().c_str()));
        (side == 0 ? keys->server : keys->client) = ctx;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // When only one kind is named, the other protocol version is shut out. Otherwise it could
        // still be negotiated with OpenSSL's default ciphers, which the setting did not name. With
        // no names at all, both versions stay open with the defaults.
        if (!tls13.empty() && tls12.empty()) SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        if (tls13.empty() && !tls12.empty()) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        if (!tls13.empty() && !SSL_CTX_set_ciphersuites(ctx, tls13.c_str()))
            return fail("the TLS 1.3 cipher suites \"" + tls13 + "\" are not known: " + errors().c_str());
        if (!tls12.empty() && !SSL_CTX_set_cipher_list(ctx, tls12.c_str()))
            return fail("the TLS 1.2 ciphers \"" + tls12 + "\" are not known: " + errors().c_str());
        if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
            return fail("cannot use the cluster's certificate and key: " + std::string(errors().c_str()));
        // Sessions are not resumed: each connection proves its certificate again.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
        // SSL_OP_NO_TICKET alone does not stop TLS 1.3 from sending stateful tickets; a count of 0
        // does.
        SSL_CTX_set_num_tickets(ctx, 0);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        // The store takes its own reference, so the certificates outlive the local vector.
        for (X509Ptr& x : trusted) X509_STORE_add_cert(store, x.get());
        // An authorized certificate is trusted by itself, not as the root of others.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
        // Depth 0 leaves no room for intermediate certificates. The fingerprint lookup in
        // authorizedPeer() then requires the listed certificate itself.
        SSL_CTX_set_verify_depth(ctx, 0);
        // Makes the server ask for a certificate and end the hand-shake when none comes, so both
        // sides have to identify themselves.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    }
    return keys;
}

int SslSecurity::initializeSsl(const string& keyDirectory, const string& ciphers) {
    {
        std::lock_guard<std::mutex> g(m_);
        // The settings are stored before loading and stay after a failure, so readKeys() can try
        // the same directory again.
        dir_ = keyDirectory;
        ciphers_ = ciphers;
    }
    if (dir_.empty()) {
        dprintfx(D_ALWAYS, "SSL: no key directory is configured.\n");
        return -1;
    }
    string why;
    // Loaded without holding m_, so sessions can start with the current keys while the files are
    // read.
    std::shared_ptr<Keys> k = load(why);
    if (!k) {
        dprintfx(D_ALWAYS, "SSL: %s.\n", why.c_str());
        return -1;
    }
    std::lock_guard<std::mutex> g(m_);
    keys_ = k;
    dprintfx(D_ALWAYS, "SSL: cluster %s, keys of %s, %d authorized certificates.\n", k->local.c_str(),
             dir_.c_str(), static_cast<int>(k->authorized.size()));
    return 0;
}

int SslSecurity::readKeys() {
    string why;
    // Sessions already set up keep the context they were made from; new ones use the set installed
    // below.
    std::shared_ptr<Keys> k = dir_.empty() ? nullptr : load(why);
    if (!k) {
        dprintfx(D_ALWAYS, "SSL: the keys were not read again (%s); the current keys stay.\n",
                 dir_.empty() ? "not initialized" : why.c_str());
        return -1;
    }
    std::lock_guard<std::mutex> g(m_);
    keys_ = k;
    dprintfx(D_ALWAYS, "SSL: keys read again from %s: %d authorized certificates.\n", dir_.c_str(),
             static_cast<int>(k->authorized.size()));
    return 0;
}

string SslSecurity::localCluster() {
    std::shared_ptr<Keys> k = current();
    return k ? string(k->local.c_str()) : string();
}

std::vector<string> SslSecurity::authorizedClusters() {
    std::vector<string> out;
    if (std::shared_ptr<Keys> k = current())
        for (auto& f : k->files) out.emplace_back(f.second.c_str());
    return out;
}

// The descriptor stays the caller's: SSL_set_fd does not make the session close it, and a null
// answer leaves it open.
ssl_st* SslSecurity::newServerSession(int fd) {
    std::shared_ptr<Keys> k = current();
    if (!k) return nullptr;
    // The session holds its own reference to the context, so it may outlive k and a reload of the
    // keys.
    SSL* s = SSL_new(k->server);
    if (!s) return nullptr;
    // serverStep() relies on this: on a blocking socket one slow peer would hold up its caller.
    setNonBlocking(fd);
    if (SSL_set_fd(s, fd) != 1) {
        SSL_free(s);
        return nullptr;
    }
    // Tells SSL_do_handshake() which side to play; serverStep() calls it without naming a role.
    SSL_set_accept_state(s);
    return s;
}

// Moves the hand-shake on as far as it goes without waiting. 1: finished and the peer is
// authorized. 0: call again once the socket is writable (wantWrite) or readable. -1: over, with
// the reason in why. wantWrite is set only with 0.
int SslSecurity::serverStep(ssl_st* s, bool& wantWrite, string& cluster, string& why) {
    // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a plain
    // "want read" into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(s);
    if (r == 1) return authorizedPeer(s, cluster, why) ? 1 : -1;
    int e = SSL_get_error(s, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        wantWrite = e == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    // Asked first because it names what was wrong with the certificate, where the queue would tell
    // only of a failed hand-shake.
    long v = SSL_get_verify_result(s);
    if (v != X509_V_OK)
        why = string::format("the peer's certificate is refused: %s", X509_verify_cert_error_string(v));
    else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN)
        why = "the connection closed during the TLS hand-shake";
    else
        why = string("the TLS hand-shake failed: ") + errors();
    ERR_clear_error();
    return -1;
}

bool SslSecurity::begun(ssl_st* s) { return s && !SSL_in_before(s); }

void SslSecurity::freeSession(ssl_st* s) {
    if (s) SSL_free(s);
}

// Decides whether a finished hand-shake is with a permitted cluster: a certificate must be
// present, verified and listed, and belong to expectCluster when that is given. cluster is set
// only on success.
int SslSecurity::authorizedPeer(ssl_st* s, string& cluster, string& why, const string& expectCluster) {
    // A borrowed pointer: the session keeps ownership, so it is not freed here.
    X509* peer = SSL_get0_peer_certificate(s);
    if (!peer) {
        why = "the peer presented no certificate";
        return 0;
    }
    long v = SSL_get_verify_result(s);
    if (v != X509_V_OK) {
        why = string::format("the peer's certificate is refused: %s", X509_verify_cert_error_string(v));
        return 0;
    }
    // The newest set is asked, not the one the session started with, so a certificate removed by a
    // reload during the hand-shake is refused.
    std::shared_ptr<Keys> k = current();
    // The default iterator only fills the other branch; the test of k below comes first, so it is
    // not compared.
    auto it = k ? k->authorized.find(fingerprint(peer)) : std::map<std::string, std::string>::iterator();
    if (!k || it == k->authorized.end()) {
        why = string::format("the certificate of \"%s\" is not in %s/%s", commonName(peer).c_str(),
                             dir_.c_str(), kAuthorized);
        return 0;
    }
    if (!expectCluster.empty() && it->second != expectCluster.c_str()) {
        why = string::format("the peer is cluster %s, not %s", it->second.c_str(), expectCluster.c_str());
        return 0;
    }
    cluster = it->second.c_str();
    return 1;
}

// Takes over fd in every case: it is closed on failure and belongs to the returned SslFileDesc on
// success, so the caller must not close it.
FileDesc* SslSecurity::clientSession(int fd, const string& expectCluster, int timeoutMs, string& why) {
    std::shared_ptr<Keys> k = current();
    SSL* s = k ? SSL_new(k->client) : nullptr;
    if (!s || SSL_set_fd(s, fd) != 1) {
        why = k ? string("cannot make a TLS session: ") + errors() : string("SSL is not initialized");
        if (s) SSL_free(s);
        ::close(fd);
        return nullptr;
    }
    setNonBlocking(fd);
    // One deadline for all rounds of the hand-shake, 10 seconds when no timeout is given.
    long long deadline = nowMs() + (timeoutMs > 0 ? timeoutMs : 10000);
    ERR_clear_error();
    for (;;) {
        int r = SSL_connect(s);
        if (r == 1) break;
        int e = SSL_get_error(s, r);
        long long left = deadline - nowMs();
        // left must be above 0 before the wait, since waitSocket() takes 0 as no limit at all.
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left > 0 &&
            waitSocket(fd, e, static_cast<int>(left)) > 0)
            continue;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            why = "the TLS hand-shake did not finish before the timeout";
        else if (SSL_get_verify_result(s) != X509_V_OK)
            why = string::format("the peer's certificate is refused: %s",
                                 X509_verify_cert_error_string(SSL_get_verify_result(s)));
        else
            why = string("the TLS hand-shake failed: ") + errors();
        ERR_clear_error();
        SSL_free(s);
        ::close(fd);
        return nullptr;
    }
    string cluster;
    // The hand-shake only shows that the certificate verifies; this also checks that it is listed
    // and is the cluster the caller wanted.
    if (!authorizedPeer(s, cluster, why, expectCluster)) {
        SSL_free(s);
        ::close(fd);
        return nullptr;
    }
    return new SslFileDesc(fd, s, cluster);
}

NetRecordStream* SslSecurity::connect(const char* host, int port, const string& expectCluster, int timeoutMs,
                                      int readTimeoutMs, string* whyOut) {
    string why;
    // Every failure goes through here, so it is logged even when the caller passes no whyOut.
    auto fail = [&](const string& text) -> NetRecordStream* {
        dprintfx(D_ALWAYS, "SSL: no TLS connection to %s port %d: %s.\n", host ? host : "", port,
                 text.c_str());
        if (whyOut) *whyOut = text;
        return nullptr;
    };
    if (!host || port <= 0) return fail("no address");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string p = std::to_string(port);
    string addr = zv::connectAddress(host);
    if (getaddrinfo(addr.c_str(), p.c_str(), &hints, &res) != 0) return fail("the name cannot be resolved");
    int fd = -1;
    int err = 0;
    // Tries each resolved address until one connects; err keeps the latest connect error for the
    // message.
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) return fail(string("cannot connect: ") + std::strerror(err));
    // Without Nagle's algorithm, small records leave at once instead of waiting for earlier data
    // to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FileDesc* d = clientSession(fd, expectCluster, timeoutMs, why);
    if (!d) return fail(why);
    auto* s = new NetRecordStream(d, true);
    s->setReadTimeout(readTimeoutMs);
    s->peer_tls = true;
    // The cast holds because clientSession() returns only SslFileDesc objects or null.
    s->peer_cluster = static_cast<SslFileDesc*>(d)->peerCluster();
    return s;
}

// ---- SslFileDesc

SslFileDesc::SslFileDesc(int fd, ssl_st* session, const string& peerCluster)
    : FileDesc(fd, SSL), ssl_(session), peer_cluster_(peerCluster) {
    // With a blocking socket SSL_read_ex would wait by itself and the timeout of read() would have
    // no effect.
    setNonBlocking(fd);
}

SslFileDesc::~SslFileDesc() { close(); }

int SslFileDesc::waitFor(int sslError, int timeout_ms) { return waitSocket(fd_, sslError, timeout_ms); }

// Answers the bytes read, which may be fewer than len, 0 when the peer ended the session with a
// closure alert, and -1 on an error or time-out.
ssize_t SslFileDesc::read(void* buf, size_t len, int timeout_ms) {
    if (!ssl_ || fd_ < 0) return -1;
    for (;;) {
        size_t n = 0;
        // Tried before any poll: the session may already hold decrypted bytes, for which the
        // socket would not show as readable.
        int r = SSL_read_ex(ssl_, buf, len, &n);
        if (r == 1) return static_cast<ssize_t>(n);
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (waitFor(e, timeout_ms) <= 0) return -1;  // errno ETIMEDOUT on the time-out
            continue;
        }
        // A connection cut without the closure alert is an error, not an end.
        ERR_clear_error();
        // A connection cut short can leave errno at 0; the caller still gets a reason this way.
        if (errno == 0) errno = ECONNRESET;
        return -1;
    }
}

// Writes the whole buffer or answers -1; a partial count is not reported. After sslShutdown() it
// refuses, since no data may follow the closure alert.
ssize_t SslFileDesc::write(const void* buf, size_t len) {
    if (!ssl_ || fd_ < 0 || shut_) return -1;
    const char* p = static_cast<const char*>(buf);
    size_t off = 0;
    while (off < len) {
        size_t n = 0;
        int r = SSL_write_ex(ssl_, p + off, len - off, &n);
        if (r == 1) {
            off += n;
            continue;
        }
        int e = SSL_get_error(ssl_, r);
        // The next round repeats the call with the same pointer and length, as OpenSSL requires
        // after a "want" result. The 0 means waiting without a time limit.
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && waitFor(e, 0) > 0) continue;
        ERR_clear_error();
        return -1;
    }
    return static_cast<ssize_t>(len);
}

int SslFileDesc::sslShutdown() {
    if (!ssl_ || shut_) return 0;
    // Set before the attempt, so a second call returns 0 without sending another alert, even if
    // the first one failed.
    shut_ = true;
    for (int tries = 0; tries < 2; ++tries) {
        int r = SSL_shutdown(ssl_);
        // 0 means that the alert was sent and the peer's has not come yet. That is enough here;
        // the answer is not waited for.
        if (r >= 0) return 0;
        int e = SSL_get_error(ssl_, r);
        // Only a full send buffer is worth another try, after waiting up to a second for room.
        if (e != SSL_ERROR_WANT_WRITE || waitFor(e, 1000) <= 0) break;
    }
    ERR_clear_error();
    return -1;
}

void SslFileDesc::close() {
    if (ssl_) {
        // SSL_free sends no closure alert, so a caller that wants the peer to see an orderly end
        // must call sslShutdown() first. Clearing the pointer lets the destructor call close()
        // again and makes later reads and writes answer -1.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    // Comes after the session is freed, because the session refers to this descriptor but does not
    // close it.
    FileDesc::close();
}
