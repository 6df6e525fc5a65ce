/*
 * Moves one open descriptor between processes by attaching it to ordinary data bytes as an
 * SCM_RIGHTS control message. recvFd first sets the caller's descriptor to -1 and stores a real
 * one only after its last check, so a refusal leaves -1 behind. Refusals that may have descriptors
 * in hand go through closeArrived, because the kernel has already installed them in this process.
 */
#include "net/FdPassing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv {

int sendFd(int sock, int fd, const void* data, size_t len) {
    if (len == 0 || fd < 0) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{const_cast<void*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE in errno; without it SIGPIPE could end
        // the process.
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : 0;
}

namespace {
// Closes every descriptor that the message's SCM_RIGHTS blocks brought in.
void closeArrived(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        // cmsg_len counts the header too, so that is taken off first: with 4-byte ints,
        // CMSG_LEN(8) leaves 8 / 4 = 2 descriptors.
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (fd >= 0) ::close(fd);
        }
    }
}
}  // namespace

ssize_t recvFd(int sock, int* fd, void* data, size_t cap, string* why) {
    *fd = -1;
    auto refuse = [&](const char* reason) -> ssize_t {
        if (why) *why = reason;
        return -1;
    };
    iovec iov{data, cap};
    // Room for several descriptors: extra ones are seen (and closed), not cut off.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (why) *why = string("recvmsg failed: ") + string(std::strerror(errno));
        return -1;
    }
    if (msg.msg_flags & MSG_CTRUNC) {
        closeArrived(msg);
        return refuse("the control data was truncated");
    }
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    // End of stream lands here too: recvmsg gives 0 bytes and no control message, so the caller
    // gets -1, not 0.
    if (!c) return refuse("no descriptor arrived");
    if (CMSG_NXTHDR(&msg, c)) {
        closeArrived(msg);
        return refuse("more than one control message arrived");
    }
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        closeArrived(msg);
        return refuse("the control message is not SOL_SOCKET/SCM_RIGHTS");
    }
    // Compares the exact length, since padding can make CMSG_SPACE the same for one and two
    // descriptors.
    if (c->cmsg_len != CMSG_LEN(sizeof(int))) {
        closeArrived(msg);
        return refuse("the control message does not hold exactly one descriptor");
    }
    std::memcpy(fd, CMSG_DATA(c), sizeof(int));
    return n;
}

}  // namespace zv
