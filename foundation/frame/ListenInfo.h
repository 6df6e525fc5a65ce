// Listener descriptions of the process frame: a TCP or UDP port (InetListenInfo) or a
// Unix-domain path (UnixListenInfo). The frame opens the socket into fd and serves it
// on a listener thread (multi-threaded) or from the dispatcher (single-threaded).
// state: 0 running, 1 not started, 2 stopped; changed by compare-and-swap only.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "base/zvstring.h"

class FileDesc;

class ListenInfo {
public:
    // Socket kinds of a listener.
    enum Kind { STREAM = 1, DGRAM = 2 };
    // Listener types: a TLS listener takes TLS hand-shakes in place of credentials.
    enum Type { PLAIN_LISTENER = 0, SSL_LISTENER = 4 };

    explicit ListenInfo(int kind = STREAM, int type = 0) : socketKind(kind), listenType(type) {}
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Closes the listening socket when there is one.
    virtual void close();
    // Text naming the listener in log lines.
    virtual const string& identity() { return identityText; }
    // The listening descriptor, -1 when closed.
    int get_fd() const;
    // 1 when this call moved state from `from` to `to`.
    int changeState(int from, int to) { return state.compare_exchange_strong(from, to) ? 1 : 0; }

    int socketKind;
    int listenType;
    std::atomic<int> state{1};
    FileDesc* fd = nullptr;  // owned
    string identityText;
};

class InetListenInfo : public ListenInfo {
public:
    // port 0 (or -1): any free port; the bound port is stored back into port.
    explicit InetListenInfo(int port_ = 0, const char* service_ = nullptr, int kind = STREAM, int type = 0)
        : ListenInfo(kind, type), port(port_), service(service_ ? service_ : "") {}
    // "port <n>" unless set otherwise.
    const string& identity() override;

    int port;
    string service;
};

class UnixListenInfo : public ListenInfo {
public:
    explicit UnixListenInfo(const char* path_ = nullptr, int kind = STREAM)
        : ListenInfo(kind), path(path_ ? path_ : "") {}
    void setPath(const char* p);
    // "path <path>" unless set otherwise.
    const string& identity() override;

    string path;
    // Owner given to the socket file; -1 leaves it as created.
    uid_t owner_uid = static_cast<uid_t>(-1);
    gid_t owner_gid = static_cast<gid_t>(-1);
};
