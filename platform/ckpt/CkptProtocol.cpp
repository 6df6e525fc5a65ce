// The checkpoint program's side of the exchange with the task's library.
#include "CkptProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zvckpt {

// Carries one checkpoint request over one connection. askTask finds the socket in the checkpoint
// file's directory, sends its three lines and gathers bytes until the other side closes, since the
// close is what marks the end of the message. encodeResult lays the four numbers out in the order
// in which askTask copies them back. A failure on the asking side takes the same Result form
// through failed, so callers handle one kind of outcome.
std::string encodeResult(const Result& r) {
    std::string out;
    for (int32_t v : {r.rc, r.primary, r.secondary1, r.secondary2})
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    out += r.message;
    return out;
}

namespace {
Result failed(int primary, int err, const std::string& text) {
    Result r;
    r.rc = -1;
    r.primary = primary;
    r.secondary1 = err;
    r.message = text;
    return r;
}
}  // namespace

Result askTask(const std::string& ckptFile, const std::string& oldFile, const std::string& flag,
               volatile int* interrupted) {
    std::string path = socketPath(dirOf(ckptFile));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating null, which the copy below includes through size()
    // + 1.
    if (path.size() >= sizeof a.sun_path)
        return failed(ERR_NO_LIBRARY, ENAMETOOLONG, "socket name too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(ERR_NO_LIBRARY, errno, std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        return failed(
            ERR_NO_LIBRARY, e,
            "the task does not run the checkpoint library (" + path + ": " + std::strerror(e) + ")");
    }
    std::string req = flag + "\n" + ckptFile + "\n" + oldFile + "\n";
    // MSG_NOSIGNAL makes a vanished task show up as an error return here instead of a SIGPIPE that
    // would end the program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        int e = errno;
        ::close(fd);
        return failed(ERR_REFUSED, e, std::string("the request did not reach the task: ") + std::strerror(e));
    }
    std::string got;
    for (;;) {
        // A signal ends poll with EINTR, and the continue below leads back to this test.
        if (interrupted && *interrupted) break;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        char buf[4096];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    if (interrupted && *interrupted) return failed(ERR_INTERRUPTED, EINTR, "the checkpoint was interrupted");
    // Four int32 make 16 bytes; exactly 16 is a whole answer with an empty message.
    if (got.size() < 16) return failed(ERR_REFUSED, 0, "the task ended the exchange without an answer");
    Result r;
    std::memcpy(&r.rc, got.data(), 4);
    std::memcpy(&r.primary, got.data() + 4, 4);
    std::memcpy(&r.secondary1, got.data() + 8, 4);
    std::memcpy(&r.secondary2, got.data() + 12, 4);
    r.message = got.substr(16);
    return r;
}

}  // namespace zvckpt
