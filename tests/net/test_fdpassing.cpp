// Descriptor passing: one well-formed SCM_RIGHTS descriptor is taken; anything else
// is refused without leaking what arrived.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "net/FdPassing.h"

namespace {

// Sends descriptors over a socket pair and checks what recvFd takes, what it refuses and that a
// refusal leaves nothing open. Good messages go through sendFd, while sendMany builds by hand the
// ones sendFd would not send. Leaks are found by comparing two counts of the entries in
// /proc/self/fd; a count also includes the dot entries and the directory's own descriptor, so only
// the difference between two counts means something.
int openFds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d && ::readdir(d)) ++n;
    if (d) ::closedir(d);
    return n;
}

// Sends count descriptors (copies of stdin) with data in one message.
void sendMany(int sock, int count, const char* data, size_t len) {
    std::vector<int> fds(static_cast<size_t>(count), 0);
    std::vector<char> control(CMSG_SPACE(sizeof(int) * static_cast<size_t>(count)));
    iovec iov{const_cast<char*>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN is the exact length without the padding at the end, while the buffer is sized with
    // CMSG_SPACE, which includes it: for one int on 64-bit Linux, 20 against 24.
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(count));
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    ASSERT_GT(::sendmsg(sock, &msg, 0), 0);
}

struct Pair {
    int s[2] = {-1, -1};
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0); }
    ~Pair() {
        ::close(s[0]);
        ::close(s[1]);
    }
};

TEST(FdPassing, OneDescriptorArrivesWithItsData) {
    Pair p;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // The length is given apart since the data is zero bytes. Closing pipefd[1] next leaves the
    // passed copy as the write end, so the write below proves that copy works.
    ASSERT_EQ(zv::sendFd(p.s[0], pipefd[1], "\0\0", 2), 0);
    ::close(pipefd[1]);
    char data[32];
    // Filled with 'a' so that the two zeros checked below must have come from the message.
    std::memset(data, 'a', sizeof data);
    int fd = -1;
    ASSERT_EQ(zv::recvFd(p.s[1], &fd, data, sizeof data), 2);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[1], 0);
    ASSERT_GE(fd, 0);
    // The received descriptor is the pipe's write end.
    ASSERT_EQ(::write(fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(pipefd[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(fd);
    ::close(pipefd[0]);
}

TEST(FdPassing, MalformedMessagesAreRefusedWithoutLeaks) {
    struct Case {
        const char* name;
        int count;  // descriptors sent; 0: data only
        const char* why;
    } cases[] = {
        {"no descriptor", 0, "no descriptor arrived"},
        {"two descriptors", 2, "exactly one descriptor"},
        {"more than the control buffer holds", 12, "truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        // Taken with the pair already open, so its two ends are in both counts.
        int before = openFds();
        if (c.count == 0)
            ASSERT_EQ(::send(p.s[0], "\0\0", 2, 0), 2);
        else
            sendMany(p.s[0], c.count, "\0\0", 2);
        char data[32];
        // Starts at a value other than -1, so the check below shows that recvFd sets it on
        // refusal.
        int fd = 7;
        string why;
        // When descriptors were sent, the kernel has already installed those that fit in this
        // process, so recvFd has to close them before it refuses.
        EXPECT_EQ(zv::recvFd(p.s[1], &fd, data, sizeof data, &why), -1);
        EXPECT_EQ(fd, -1);
        EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << why.c_str();
        EXPECT_EQ(openFds(), before) << "a refused message leaves no descriptor open";
    }
}

TEST(FdPassing, SendNeedsDataAndADescriptor) {
    Pair p;
    // A stream socket carries control data only along with at least one byte of ordinary data, so
    // an empty message is refused even with a valid descriptor.
    EXPECT_EQ(zv::sendFd(p.s[0], 0, "", 0), -1);
    EXPECT_EQ(zv::sendFd(p.s[0], -1, "\0\0", 2), -1);
}

}  // namespace
