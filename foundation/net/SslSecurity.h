// TLS between clusters' schedulers (docs/ssl.md). SslSecurity holds the cluster's own
// certificate and key from the key directory that zvr_cluster_auth makes and the set of
// authorized peers (the certificates in its authorized_keys/, one per joined cluster);
// both ends present their certificate and accept a peer only when its certificate is
// one of that set, byte for byte, within its validity. Thread-safe: readKeys swaps the
// whole set, sessions begun before keep the set they began with until they verify.
// SslFileDesc is one TLS connection (connection type 4), used by one thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/zvstring.h"
#include "stream/FileDesc.h"

struct ssl_st;
struct ssl_ctx_st;
class NetRecordStream;

class SslSecurity {
public:
    SslSecurity();
    ~SslSecurity();
    SslSecurity(const SslSecurity&) = delete;
    SslSecurity& operator=(const SslSecurity&) = delete;

    // Takes the key directory and the cipher setting (words at blanks, commas or
    // colons: TLS_* names are TLS 1.3 suites, the others TLS 1.2 ciphers; a setting
    // with only one kind allows only that protocol version; "" OpenSSL's defaults) and
    // reads the keys. 0 on success; -1 with the reason logged.
    int initializeSsl(const string& keyDirectory, const string& ciphers);
    // Reads the key directory again: new sessions take the new set. On failure the
    // current set stays and -1 is answered (logged).
    int readKeys();

    // A server session on the accepted socket fd (made non-blocking), or null.
    // The caller drives SSL_do_handshake and frees it unless an SslFileDesc takes it.
    ssl_st* newServerSession(int fd);
    // One step of a server session's hand-shake on its non-blocking socket: 1 when it
    // is complete and the peer authorized (cluster named), 0 when it waits for the
    // socket (wantWrite: to write, else to read), -1 when it failed (why).
    int serverStep(ssl_st* s, bool& wantWrite, string& cluster, string& why);
    static void freeSession(ssl_st* s);
    // The peer has sent the first message of the hand-shake.
    static bool begun(ssl_st* s);
    // After a complete handshake: 1 with the peer's cluster name when its certificate
    // is authorized (and, for a client, names expectCluster unless that is empty);
    // 0 with why.
    int authorizedPeer(ssl_st* s, string& cluster, string& why, const string& expectCluster = string());
    // Connects to host:port and runs the client hand-shake within timeoutMs; the peer
    // must present the certificate of expectCluster ("" any authorized cluster). A
    // stream owning its TLS descriptor with the read timeout, or null with why (logged).
    NetRecordStream* connect(const char* host, int port, const string& expectCluster, int timeoutMs,
                             int readTimeoutMs, string* why = nullptr);
    // Runs the client hand-shake on the connected socket fd (owned from here on).
    // An SslFileDesc, or null with why.
    FileDesc* clientSession(int fd, const string& expectCluster, int timeoutMs, string& why);

    // This cluster's name (the common name of its certificate).
    string localCluster();
    // Clusters authorized now, in file name order.
    std::vector<string> authorizedClusters();
    const string& keyDirectory() const { return dir_; }

    // The OpenSSL error queue as one text (emptied).
    static string errors();

    struct Keys;

private:
    std::shared_ptr<Keys> current();
    std::shared_ptr<Keys> load(string& why);

    std::mutex m_;
    std::shared_ptr<Keys> keys_;
    string dir_;
    string ciphers_;
};

class SslFileDesc : public FileDesc {
public:
    // Takes the session and the socket; peerCluster: the cluster its certificate names.
    SslFileDesc(int fd, ssl_st* session, const string& peerCluster);
    ~SslFileDesc() override;

    ssize_t read(void* buf, size_t len, int timeout_ms = 0) override;
    ssize_t write(const void* buf, size_t len) override;
    void close() override;
    // Sends the TLS closure alert and ends the sending side; later writes fail.
    int sslShutdown() override;
    const string& peerCluster() const { return peer_cluster_; }

private:
    // Waits for what the session asks (read or write) up to timeout_ms (0: forever).
    int waitFor(int sslError, int timeout_ms);

    ssl_st* ssl_;
    string peer_cluster_;
    bool shut_ = false;
};
