// libzvckpt.so: the task's side of the stand-in checkpoint library. Requests are
// taken only at the task's safe points (no thread of its own): zv_ckpt_point
// accepts a waiting connection from the task's own uid, writes the checkpoint and
// answers.
#include "zvckpt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CkptProtocol.h"
#include "SnapshotFile.h"

namespace {

// Lets a task save and restore one memory region together with its descriptors 0 to 2.
// zv_ckpt_init records the region in g, restores a checkpoint when the environment asks for one,
// and then opens the socket; zv_ckpt_point later serves at most one waiting request per call. The
// region must stay valid between these calls, as g keeps only its address. g has no lock, so the
// calls must not overlap.
struct State {
    void* region = nullptr;
    size_t size = 0;
    int listenFd = -1;
    std::string base;
    uint64_t sequence = 0;
};
State g;

// An unset variable matches nothing.
bool envIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// Said on standard error and appended to "<base>/ckpt_err".
void report(const std::string& text) {
    std::string line = "zvckpt: " + text;
    // The notes from newestWhole already end in a newline; this avoids a blank line after them.
    if (line.empty() || line.back() != '\n') line += '\n';
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    if (g.base.empty()) return;
    int fd =
        ::open((g.base + "/ckpt_err").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ignored = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// The base directory, made with mode 0700 (its parents too) when missing; it must
// be a directory of this user, not a link.
bool makeBase(const std::string& dir) {
    // Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the leading
    // slash, and a directory that exists already is no error.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

void listenOn(const std::string& dir) {
    if (!makeBase(dir)) {
        report("cannot use the checkpoint directory " + dir + ": " + std::strerror(errno));
        return;
    }
    std::string path = zvckpt::socketPath(dir);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        report("the checkpoint socket name is too long: " + path);
        return;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    // A socket left by an earlier run would make bind fail with EADDRINUSE. Anything else under
    // that name is left alone, and bind then reports it.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    // Non-blocking, so that accept4 in zv_ckpt_point returns at once when nobody is asking and the
    // task carries on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        report("cannot listen on " + path + ": " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
    }
    g.listenFd = fd;
}

// Puts one saved descriptor back under its old number. Failures are reported but do not stop the
// restart; if the open fails, the inherited descriptor stays.
void restoreFd(const zvckpt::SavedFd& f, int target) {
    if (f.path.empty() || f.path[0] != '/') return;  // a pipe or socket stays as inherited
    int acc = f.flags & O_ACCMODE;
    bool writes = acc == O_WRONLY || acc == O_RDWR;
    // O_TRUNC would empty the output that is to be continued, and O_EXCL would fail on a file that
    // exists. O_CREAT comes back only for writing, so a missing input file is an error and not a
    // new empty file.
    int flags = (f.flags & ~(O_TRUNC | O_EXCL | O_CREAT | O_CLOEXEC)) | (writes ? O_CREAT : 0);
    int fd = ::open(f.path.c_str(), flags, 0666);
    if (fd < 0) {
        report("cannot reopen " + f.path + " as descriptor " + std::to_string(target) + ": " +
               std::strerror(errno));
        return;
    }
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Only regular files have a position to return to; a device is reopened without one.
    if (regular && f.offset >= 0) {
        // Output written after the checkpoint is cut off: the task writes it again.
        if (writes && st.st_size > f.offset && ::ftruncate(fd, f.offset) != 0)
            report("cannot cut " + f.path + " back: " + std::strerror(errno));
        ::lseek(fd, f.offset, SEEK_SET);
    }
    // open returns the lowest free number, which is target itself if that descriptor was closed;
    // closing it then would undo the work.
    if (fd != target) {
        ::dup2(fd, target);
        ::close(fd);
    }
}

// A closed descriptor yields flags -1 and an empty path, which restoreFd passes over. A pipe's
// link text does not start with a slash, so it is passed over as well, and its offset is -1
// because lseek fails.
zvckpt::SavedFd captureFd(int fd) {
    zvckpt::SavedFd f;
    f.fd = fd;
    f.flags = ::fcntl(fd, F_GETFL);
    if (f.flags < 0) return f;
    char link[4096];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n > 0) f.path.assign(link, static_cast<size_t>(n));
    f.offset = ::lseek(fd, 0, SEEK_CUR);
    return f;
}

// A failed send is ignored: by then the checkpoint has been written or refused, and a lost answer
// does not change that.
void answer(int fd, const zvckpt::Result& r) {
    std::string bytes = zvckpt::encodeResult(r);
    ssize_t ignored = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)ignored;
}

zvckpt::Result failure(int primary, int err, const std::string& text) {
    zvckpt::Result r;
    r.rc = -1;
    r.primary = primary;
    r.secondary1 = err;
    r.message = text;
    return r;
}

// Reads the three request lines (within two seconds).
bool readRequest(int fd, std::string lines[3]) {
    std::string got;
    while (std::count(got.begin(), got.end(), '\n') < 3) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, 2000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[8192];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // The size test bounds what a sender that never ends its lines can make the task hold.
        if (r <= 0 || got.size() > 65536) return false;
        got.append(buf, static_cast<size_t>(r));
    }
    size_t at = 0;
    // The newlines are cut off, so a request without an old file gives an empty third line.
    for (int i = 0; i < 3; ++i) {
        size_t nl = got.find('\n', at);
        lines[i] = got.substr(at, nl - at);
        at = nl + 1;
    }
    return true;
}

// The requester is still there (it may have been interrupted meanwhile).
bool stillAsking(int fd) {
    // With no wait, poll returns 0 when nothing has happened on the connection. Unread extra bytes
    // raise POLLIN alone and still count as asking.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0 || !(p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

}  // namespace

// Returns 1 after a restart, 0 for a fresh start and -1 when a restart was asked for but no file
// was usable; in that last case no socket is opened.
extern "C" int zv_ckpt_init(void* region, size_t size) {
    g.region = region;
    g.size = size;
    const char* base = std::getenv("ZORV_CKPT_FILE");
    g.base = base ? base : "";
    int result = 0;
    if (envIs("CHECKPOINT", "yes") && !g.base.empty()) {
        zvckpt::Snapshot s;
        std::string notes;
        int pick = zvckpt::newestWhole(g.base, size, s, notes);
        if (pick >= 0) {
            for (int i = 0; i < 3; ++i) restoreFd(s.fds[i], i);
            // newestWhole accepted only a region of exactly size bytes, so the copy fits both
            // sides.
            if (size) std::memcpy(region, s.region.data(), size);
            g.sequence = s.sequence;
            result = 1;
        }
        if (!notes.empty()) report(notes);
        if (pick < 0) {
            report("no usable checkpoint under " + g.base + " to restart from");
            return -1;
        }
        report("restarted from " + zvckpt::fileName(g.base, pick) + " (sequence " +
               std::to_string(g.sequence) + ")");
    }
    // Comes after the restore, so new checkpoints are numbered on from the restored sequence. A
    // failure to listen is only reported and leaves the result as it is.
    if (envIs("MP_CHECKPOINT", "yes") && !g.base.empty()) listenOn(g.base);
    return result;
}

// Returns 0 when no checkpoint was made, 1 after a good one and -1 when writing failed. With
// "terminate" a good checkpoint ends the process here and the call does not return.
extern "C" int zv_ckpt_point(void) {
    if (g.listenFd < 0) return 0;
    int fd = ::accept4(g.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 0;
    // Blocking from here: the answer is small and the requester waits for it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        answer(fd, failure(zvckpt::ERR_REFUSED, EPERM,
                           "checkpoint requests are taken from the task's own user only"));
        ::close(fd);
        return 0;
    }
    std::string req[3];
    if (!readRequest(fd, req) || (req[0] != "continue" && req[0] != "terminate") || req[1].empty()) {
        answer(fd, failure(zvckpt::ERR_REFUSED, EINVAL, "malformed checkpoint request"));
        ::close(fd);
        return 0;
    }
    // Checked before anything is written, so a request given up meanwhile leaves both checkpoint
    // files and the sequence unchanged.
    if (!stillAsking(fd)) {
        ::close(fd);
        return 0;
    }
    // Output still held in stdio buffers must reach the files before captureFd reads their
    // offsets; otherwise a restart would cut the files back to a point that lacks it.
    std::fflush(nullptr);
    zvckpt::SavedFd fds[3];
    for (int i = 0; i < 3; ++i) fds[i] = captureFd(i);
    // g.sequence moves on only after a successful write: after checkpoint 4, a failed attempt at 5
    // leaves 4, and the next attempt is 5 again.
    uint64_t seq = g.sequence + 1;
    int e = zvckpt::writeRegion(req[1], seq, fds, g.region, g.size);
    if (e) {
        answer(fd, failure(zvckpt::ERR_WRITE, e,
                           "cannot write checkpoint file " + req[1] + ": " + std::strerror(e)));
        ::close(fd);
        return -1;
    }
    g.sequence = seq;
    // The old file goes only now that the new one is complete, so one whole checkpoint remains
    // throughout. The comparison keeps a request naming the same file twice from deleting what was
    // just written.
    if (!req[2].empty() && req[2] != req[1]) ::unlink(req[2].c_str());
    zvckpt::Result ok;
    ok.rc = 0;
    ok.message = "Checkpoint " + std::to_string(seq) + " written to " + req[1] + ".\n";
    answer(fd, ok);
    ::close(fd);
    // The answer has already been sent, so the requester learns the result before the task ends.
    // Removing the socket keeps the name from outliving the task.
    if (req[0] == "terminate") {
        ::close(g.listenFd);
        ::unlink(zvckpt::socketPath(g.base).c_str());
        std::exit(0);
    }
    return 1;
}
