// The starter's hand-over socket ".<pid>_pos_sun": one 4-byte command and one passed
// descriptor per connection. Only a well-formed SCM_RIGHTS message of exactly one
// descriptor with two zero data bytes is taken; every refused or untaken descriptor
// is closed, and the socket keeps serving after each connection.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "starter_harness.h"

namespace zvtest {
namespace {

using StarterHandOver = StarterHarness;

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends data with count descriptors (copies of a pipe end) in one message.
bool sendWithFds(int sock, const char* data, size_t len, int count) {
    int p[2];
    if (::pipe(p) != 0) return false;
    std::vector<int> fds(static_cast<size_t>(count), p[0]);
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    iovec iov{const_cast<char*>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (count > 0) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    bool ok = ::sendmsg(sock, &msg, 0) == static_cast<ssize_t>(len);
    ::close(p[0]);
    ::close(p[1]);
    return ok;
}

struct HandOverCase {
    const char* name;
    int command;       // -1: connect and close without writing
    std::string data;  // data block sent with the descriptors (none when empty and count 0)
    int count;         // descriptors passed
    const char* says;  // the starter's log line for this connection
};

TEST_F(StarterHandOver, OnlyOneWellFormedDescriptorIsTaken) {
    // A prestarted starter: its hand-over socket is served before it has a step.
    writeConfig();
    startFake();
    Child& s = startStarter(stepArgs(""));
    ASSERT_TRUE(eventsHave("available " + std::to_string(s.pid()))) << events();
    std::string path = comm() + "/." + std::to_string(s.pid()) + "_pos_sun";
    const std::string zeros("\0\0", 2);
    const HandOverCase cases[] = {
        {"silent peer", -1, "", 0, "Unable to read command from unix domain socket for path, "},
        {"unknown command", 75, "", 0, "Invalid command (75) read from unix domain socket"},
        {"check data of character zeros", 76, "00", 1, "Check data is invalid."},
        {"no data at all", 76, "", 0, "Can't receive open fd: no descriptor arrived."},
        {"two descriptors", 76, zeros, 2, "exactly one descriptor"},
        {"more descriptors than fit", 130, zeros, 12, "truncated"},
        {"well formed, PassOpenSocket", 76, zeros, 1,
         "no job manager for command 76; the descriptor is closed."},
        {"well formed, MPICH", 167, zeros, 1, "no job manager for command 167; the descriptor is closed."},
    };
    int fds = openFds(s.pid());
    ASSERT_GT(fds, 0);
    for (const HandOverCase& c : cases) {
        SCOPED_TRACE(c.name);
        int before = countIn(starterLog(s.pid()), c.says);
        int sock = connectTo(path);
        ASSERT_GE(sock, 0) << "the hand-over socket listens";
        if (c.command >= 0) {
            ASSERT_EQ(::write(sock, &c.command, sizeof c.command), 4);
            if (c.count > 0) {
                ASSERT_TRUE(sendWithFds(sock, c.data.data(), c.data.size(), c.count));
            } else if (!c.data.empty()) {
                ASSERT_EQ(::write(sock, c.data.data(), c.data.size()), static_cast<ssize_t>(c.data.size()));
            }
        }
        ::shutdown(sock, SHUT_WR);
        // The starter closes its end once it has served the connection.
        char b;
        EXPECT_EQ(::read(sock, &b, 1), 0) << "no reply is written on a hand-over connection";
        ::close(sock);
        EXPECT_TRUE(waitFor([&] { return countIn(starterLog(s.pid()), c.says) > before; }))
            << starterLog(s.pid());
        EXPECT_TRUE(waitFor([&] { return openFds(s.pid()) == fds; }))
            << "descriptors left open in the starter";
    }
    EXPECT_EQ(countIn(starterLog(s.pid()), "Received PassOpenSocket command."), 5);
    EXPECT_EQ(countIn(starterLog(s.pid()), "Received SpawnParallelTaskManagerCmd command."), 1);
    s.signal(SIGINT);
    EXPECT_EQ(s.exitCode(), 0);
}

}  // namespace
}  // namespace zvtest
