// The checkpoint file list ("<spool>/ckpt_file_list", one checkpoint path per line,
// the administrator's) and its clean-up: each completed checkpointable step adds its
// line; each pass of the clean-up timer moves the list to a fresh temporary name,
// runs CKPT_CLEANUP_PROGRAM as the administrator with {program, temporary list,
// interval} (no shell), and appends what the program left in the temporary list
// back to the list. Every rename of and append to the list holds ckpt_cleanup_lock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "CheckpointUpdates.h"
#include "ChildProcesses.h"
#include "EntryQuestions.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "frame/NetProcess.h"
#include "model/StepVars.h"
#include "sync/Semaphore.h"

namespace {

const int kListFlags = O_WRONLY | O_CREAT | O_APPEND;

// The administrator's effective uid for the calling thread while in scope.
class AsAdministrator {
public:
    explicit AsAdministrator(ZmDaemon& d) {
        uid_t uid;
        gid_t gid;
        on_ = d.daemonUser(uid, gid) && NetProcess::setEuid(uid) == 0;
    }
    ~AsAdministrator() {
        if (on_) NetProcess::unsetEuid();
    }
    AsAdministrator(const AsAdministrator&) = delete;
    AsAdministrator& operator=(const AsAdministrator&) = delete;

private:
    bool on_ = false;
};

// A checkpoint path the administrator's program can take line by line: no control
// character (a newline would make two lines of one name).
bool plainLine(const string& path) {
    for (const char* p = path.c_str(); *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
    return path.length() > 0;
}

}  // namespace

string ScheddCheckpoint::listPath() { return d_.spoolDirectory() + "/ckpt_file_list"; }

void ScheddCheckpoint::recordCkptFileName(ScheddStep* e) {
    static const char* const fn = "void ZmDaemon::recordCkptFileName(Step*)";
    ZmStep* s = e->step;
    StepVars* sv = s ? s->stepVars() : nullptr;
    if (!sv || sv->checkpoint == 2 || d_.ckptCleanupInterval() < 1) return;
    string file = sv->rare().ckpt_file.starts_with("/") ? sv->rare().ckpt_file
                                                        : sv->rare().ckpt_dir + "/" + sv->rare().ckpt_file;
    if (!plainLine(file)) {
        dprintfx(D_ALWAYS, "%s: The checkpoint file name holds a control character; it is not recorded.\n",
                 e->stepId.c_str());
        return;
    }
    string list = listPath();
    AsAdministrator admin(d_);
    dprintfx(D_LOCK, "%s: Attempting to get ckpt_cleanup_lock, value = %d\n", fn,
             cleanup_lock_.internal()->value());
    ZV_WRITE_LOCK(cleanup_lock_, "ckpt_cleanup_lock");
    dprintfx(D_LOCK, "%s: Got ckpt_cleanup_lock, value = %d\n", fn, cleanup_lock_.internal()->value());
    int fd = ::open(list.c_str(), kListFlags | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int e2 = errno;
        dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", e->stepId.c_str(),
                 list.c_str(), kListFlags, e2, std::strerror(e2));
    } else {
        string line = file + "\n";
        ssize_t n = ::write(fd, line.c_str(), static_cast<size_t>(line.length()));
        if (n == static_cast<ssize_t>(line.length())) {
            dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", e->stepId.c_str(),
                     line.c_str(), list.c_str());
        } else {
            int e2 = errno;
            dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n",
                     e->stepId.c_str(), line.c_str(), list.c_str(), e2, std::strerror(e2));
        }
        ::close(fd);
    }
    dprintfx(D_LOCK, "%s: Releasing ckpt_cleanup_lock, value = %d\n", fn, cleanup_lock_.internal()->value());
    ZV_UNLOCK(cleanup_lock_, "ckpt_cleanup_lock");
}

bool ScheddCheckpoint::copyList(const string& list, const string& tmp) {
    ZV_WRITE_LOCK(cleanup_lock_, "ckpt_cleanup_lock");
    bool whole = false;
    int in = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int out = in < 0 ? -1 : ::open(list.c_str(), kListFlags | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (in < 0 || out < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 in < 0 ? tmp.c_str() : list.c_str(), in < 0 ? 0 : kListFlags, e, std::strerror(e));
    } else {
        // A list of many names goes back in large pieces.
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                whole = true;
                break;
            }
            if (n < 0) {
                int e = errno;
                dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", tmp.c_str(), e,
                         std::strerror(e));
                break;
            }
            if (::write(out, buf.data(), static_cast<size_t>(n)) != n) {
                int e = errno;
                dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(), e,
                         std::strerror(e));
                break;
            }
        }
    }
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    ZV_UNLOCK(cleanup_lock_, "ckpt_cleanup_lock");
    return whole;
}

void ScheddCheckpoint::cleanupPass() {
    string program = d_.configString("CKPT_CLEANUP_PROGRAM");
    if (program.find('/') < 0) return;
    uid_t adminUid;
    gid_t adminGid;
    string adminName;
    ZvPasswd pw;
    if (d_.daemonUser(adminUid, adminGid) && getpwuid_zv(adminUid, pw) == 0) adminName = pw.name;
    ZorvProcess p(adminName);
    string list = listPath();
    string pattern = list + "_XXXXXX";
    std::vector<char> name(pattern.c_str(), pattern.c_str() + pattern.length() + 1);
    string tmp;
    {
        AsAdministrator admin(d_);
        int fd = ::mkstemp(name.data());
        if (fd < 0) {
            int e = errno;
            dprintfx(D_ALWAYS, "CkptFileCleanup: cannot make a temporary name from %s, errno = %d [%s].\n",
                     pattern.c_str(), e, std::strerror(e));
            return;
        }
        ::close(fd);
        tmp = string(name.data());
        ZV_WRITE_LOCK(cleanup_lock_, "ckpt_cleanup_lock");
        int moved = ::rename(list.c_str(), tmp.c_str());
        int renameErrno = errno;
        ZV_UNLOCK(cleanup_lock_, "ckpt_cleanup_lock");
        if (moved != 0) {
            dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(),
                     tmp.c_str(), renameErrno, std::strerror(renameErrno));
            ::unlink(tmp.c_str());
            return;
        }
    }
    // The program is started with the daemon's own identity (the child takes the
    // administrator's); the list work around it is the administrator's.
    string interval(d_.ckptCleanupInterval());
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(tmp.c_str()),
                    const_cast<char*>(interval.c_str()), nullptr};
    int fds[3] = {-1, -1, -1};
    if (!p.known()) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                 program.c_str(), EPERM, std::strerror(EPERM));
    } else if (p.open(nullptr, fds, program.c_str(), argv) < 0) {
        int e = p.lastError();
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                 program.c_str(), e, std::strerror(e));
    } else {
        dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.c_str());
        ::close(fds[0]);
        ::close(fds[1]);
        char buf[133];
        bool first = true;
        for (;;) {
            ssize_t n = ::read(fds[2], buf, 132);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf[n] = '\0';
            if (first) dprintfx(D_CKPT, "Output from checkpoint cleanup program:\n");
            first = false;
            dprintfx(D_CKPT | D_ALWAYS, "\t%s", buf);
        }
        ::close(fds[2]);
        int st = p.wait();
        dprintfx(D_CKPT,
                 "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, "
                 "retcode = "
                 "%d\n",
                 program.c_str(), st & 0x7f, st & 0x80, (st >> 8) & 0xff);
    }
    // What is left goes back; a list that could not be appended keeps its
    // temporary file, so that no name is lost.
    AsAdministrator admin(d_);
    if (copyList(list, tmp))
        ::unlink(tmp.c_str());
    else
        dprintfx(D_ALWAYS, "CkptFileCleanup: %s is kept: it could not be appended to %s.\n", tmp.c_str(),
                 list.c_str());
}
