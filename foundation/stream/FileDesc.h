// FileDesc: one open descriptor (socket, pipe or file) with whole-buffer I/O.
// Owns the descriptor: the destructor closes it. Used by one thread at a time.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

class FileDesc {
public:
    // Connection types.
    enum ConnType { PLAIN_FILE = 0, TCP = 1, UDP = 2, UNIX_STREAM = 3, SSL = 4 };

    explicit FileDesc(int fd, int conn_type = TCP) : fd_(fd), conn_type_(conn_type) {}
    virtual ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    int get_fd() const { return fd_; }
    int connType() const { return conn_type_; }
    // Reads up to len bytes, waiting at most timeout_ms (0 = forever) for the first;
    // answers the count, 0 at end of file, -1 on error or time-out (errno ETIMEDOUT).
    virtual ssize_t read(void* buf, size_t len, int timeout_ms = 0);
    // Writes all len bytes; answers len or -1.
    virtual ssize_t write(const void* buf, size_t len);
    ssize_t recvfrom(void* buf, size_t len, sockaddr* from, socklen_t* fromlen);
    ssize_t sendto(const void* buf, size_t len, const sockaddr* to, socklen_t tolen);
    virtual void close();
    // Ends a TLS connection's session (SslFileDesc); nothing on other descriptors. 0 or -1.
    virtual int sslShutdown() { return 0; }
    // Gives the descriptor up without closing it.
    int release();

protected:
    int fd_;
    int conn_type_;
};
