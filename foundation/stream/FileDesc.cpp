/*
 * Wraps one descriptor's system calls, repeating reads and writes that a signal interrupts so that
 * callers don't see EINTR. A negative fd_ means nothing is held, as after close or release, and
 * I/O then answers -1 without setting errno.
 */
#include "stream/FileDesc.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

FileDesc::~FileDesc() { close(); }

ssize_t FileDesc::read(void* buf, size_t len, int timeout_ms) {
    if (fd_ < 0) return -1;
    if (timeout_ms > 0) {
        pollfd p{fd_, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, timeout_ms);
        while (r < 0 && errno == EINTR);
        // poll leaves errno alone on a time-out, so it is set here to tell one from an error.
        if (r == 0) errno = ETIMEDOUT;
        if (r <= 0) return -1;
    }
    ssize_t n;
    do n = ::read(fd_, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t FileDesc::write(const void* buf, size_t len) {
    if (fd_ < 0) return -1;
    const char* p = static_cast<const char*>(buf);
    size_t off = 0;
    while (off < len) {
        ssize_t n = (conn_type_ == TCP || conn_type_ == UNIX_STREAM)
                        ? ::send(fd_, p + off, len - off, MSG_NOSIGNAL)
                        : ::write(fd_, p + off, len - off);
        // TCP is the constructor's default type, so a pipe or file may arrive here; send refuses
        // it and write takes over.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, p + off, len - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}

ssize_t FileDesc::recvfrom(void* buf, size_t len, sockaddr* from, socklen_t* fromlen) {
    if (fd_ < 0) return -1;
    ssize_t n;
    do n = ::recvfrom(fd_, buf, len, 0, from, fromlen);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t FileDesc::sendto(const void* buf, size_t len, const sockaddr* to, socklen_t tolen) {
    if (fd_ < 0) return -1;
    ssize_t n;
    do n = ::sendto(fd_, buf, len, MSG_NOSIGNAL, to, tolen);
    while (n < 0 && errno == EINTR);
    return n;
}

void FileDesc::close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the number again after the system has reused it.
    fd_ = -1;
}

int FileDesc::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}
