// Spool files of a submitted job: each executable is received under "<final>.tmp",
// written to disk and renamed into place, so a final name is never partly written;
// the job command file is received in place and removed when the receive fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "JobArrival.h"
#include "Spool.h"
#include "base/dprintf.h"
#include "model/Job.h"
#include "net/NetFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

FileDesc* openSpoolFile(const string& path) {
    // No following a link someone left in the spool; the file is the scheduler's.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return nullptr;
    ::fchmod(fd, 0700);
    return new FileDesc(fd, FileDesc::PLAIN_FILE);
}

}  // namespace

namespace SubmitSpool {

FileDesc* initReceiveSubmitExecutable(const string& spool, int key, int n, string& tmp, string& final) {
    final = ScheddSpool::executableName(spool, key, n);
    dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", final.c_str(), key);
    tmp = final + ".tmp";
    return openSpoolFile(tmp);
}

FileDesc* initReceiveSubmitUsersJCF(const string& spool, int key, string& name) {
    name = ScheddSpool::jcfName(spool, key);
    dprintfx(D_MUSTER, "(VIDURU) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", name.c_str(), key);
    return openSpoolFile(name);
}

int receiveSubmitExecutables(ZvStream& s, Job* job, const string& spool) {
    int count = job->num_executables_;
    if (count < 1) return 0;
    std::vector<string> moved;
    bool ok = true;
    for (int n = 0; n < count && ok; ++n) {
        string tmp, final;
        FileDesc* fd = initReceiveSubmitExecutable(spool, job->queue_key_, n, tmp, final);
        if (!fd) {
            int err = errno;
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n", tmp.c_str(),
                     err, std::strerror(err));
            ok = false;
            break;
        }
        if (n >= 1) {
            s.decode();
            s.skiprecord();
        }
        NetFile file(tmp.c_str(), fd, s);
        long long got = file.receive();
        if (got < 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmp.c_str(),
                     static_cast<int>(-got));
            ok = false;
        } else if (::fdatasync(fd->get_fd()) != 0) {
            // An acknowledged job's executable must survive a crash.
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmp.c_str(), errno);
            ok = false;
        }
        delete fd;
        if (!ok) {
            ::remove(tmp.c_str());
            break;
        }
        if (::rename(tmp.c_str(), final.c_str()) != 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n", tmp.c_str(),
                     final.c_str(), errno);
            ::remove(tmp.c_str());
            ok = false;
            break;
        }
        dprintfx(D_JOB, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n", final.c_str(),
                 std::to_string(got).c_str());
        moved.push_back(final);
    }
    if (!ok)
        for (const string& f : moved) ::remove(f.c_str());
    return ok ? 1 : 0;
}

int receiveSubmitUsersJCF(ZvStream& s, Job* job, const string& spool) {
    string name;
    FileDesc* fd = initReceiveSubmitUsersJCF(spool, job->queue_key_, name);
    if (!fd) return 0;
    NetFile file(name.c_str(), fd, s);
    long long got = file.receive();
    int ok = got >= 0 && ::fdatasync(fd->get_fd()) == 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                 "int ZmDaemon::receiveSubmitUsersJCF(ZvStream&, Job*)", name.c_str(),
                 got < 0 ? static_cast<int>(-got) : errno);
        ::remove(name.c_str());
    }
    delete fd;
    return ok ? 1 : 0;
}

}  // namespace SubmitSpool
