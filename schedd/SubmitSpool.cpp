// Spool files of a submitted job: each executable is received under "<final>.tmp"
// and renamed into place once it is on disk, so a final name is never partly
// written; the job command file is received in place. The files of one arrival are
// written first and synced together at the end (the writeback of each starts as
// soon as it is received), so that one arrival waits for the disk about once rather
// than once per file. A failed receive or sync removes every file of the arrival.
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

// Receives one file into fd; the bytes read, or negative.
long long receiveInto(ZvStream& s, const string& path, FileDesc* fd) {
    NetFile file(path.c_str(), fd, s);
    long long got = file.receive();
    // The disk starts on it while the next file arrives.
    if (got >= 0) (void)::sync_file_range(fd->get_fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return got;
}

}  // namespace

namespace SubmitSpool {

ArrivalFiles::~ArrivalFiles() {
    if (!committed_) discard();
    for (Entry& e : files_) delete e.fd;
}

void ArrivalFiles::discard() {
    for (Entry& e : files_) {
        delete e.fd;
        e.fd = nullptr;
        ::remove(e.written.c_str());
    }
    files_.clear();
}

void ArrivalFiles::add(FileDesc* fd, const string& written, const string& final) {
    files_.push_back(Entry{fd, written, final});
}

bool ArrivalFiles::commit() {
    for (Entry& e : files_) {
        // An acknowledged job's files must survive a crash.
        if (::fdatasync(e.fd->get_fd()) != 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", e.written.c_str(), errno);
            return false;
        }
        delete e.fd;
        e.fd = nullptr;
    }
    std::vector<string> moved;
    for (Entry& e : files_) {
        if (e.written == e.final) continue;
        if (::rename(e.written.c_str(), e.final.c_str()) != 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n", e.written.c_str(),
                     e.final.c_str(), errno);
            for (const string& f : moved) ::remove(f.c_str());
            return false;
        }
        moved.push_back(e.final);
        e.written = e.final;
    }
    committed_ = true;
    return true;
}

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

int receiveSubmitExecutables(ZvStream& s, Job* job, const string& spool, ArrivalFiles& files) {
    int count = job->num_executables_;
    if (count < 1) return 0;
    for (int n = 0; n < count; ++n) {
        string tmp, final;
        FileDesc* fd = initReceiveSubmitExecutable(spool, job->queue_key_, n, tmp, final);
        if (!fd) {
            int err = errno;
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n", tmp.c_str(),
                     err, std::strerror(err));
            return 0;
        }
        files.add(fd, tmp, final);
        if (n >= 1) {
            s.decode();
            s.skiprecord();
        }
        long long got = receiveInto(s, tmp, fd);
        if (got < 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmp.c_str(),
                     static_cast<int>(-got));
            return 0;
        }
        dprintfx(D_JOB, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n", final.c_str(),
                 std::to_string(got).c_str());
    }
    return 1;
}

int receiveSubmitUsersJCF(ZvStream& s, Job* job, const string& spool, ArrivalFiles& files) {
    string name;
    FileDesc* fd = initReceiveSubmitUsersJCF(spool, job->queue_key_, name);
    if (!fd) return 0;
    files.add(fd, name, name);
    long long got = receiveInto(s, name, fd);
    if (got < 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                 "int ZmDaemon::receiveSubmitUsersJCF(ZvStream&, Job*)", name.c_str(), static_cast<int>(-got));
        return 0;
    }
    return 1;
}

}  // namespace SubmitSpool
