// Spool files of a submitted job: each executable is received under "<final>.tmp"
// and renamed into place once it is complete, so a final name is never partly
// written; the job command file is received in place. The files of one arrival are
// written first and reach the disk together with the job's record at the end: small
// ones in the same commit, their bytes kept in the job queue until the files
// themselves are synced in the background (a start-up writes back what is still
// kept); large ones synced each, with their directory, before the job is stored.
// A failed receive, store or sync removes every file of the arrival.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "GroupCommit.h"
#include "JobArrival.h"
#include "Spool.h"
#include "base/dprintf.h"
#include "model/Job.h"
#include "net/NetFile.h"
#include "store/JobQueue.h"
#include "store/KeptFileSync.h"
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
    // A large file goes to the disk while the next one arrives; small ones wait for
    // the background sync (their bytes go with the job queue's).
    if (got > SubmitSpool::ArrivalFiles::kKeepLimit) (void)::sync_file_range(fd->get_fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return got;
}

// The whole file as written, read back from the page cache.
bool readBack(int fd, std::vector<char>& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out.resize(static_cast<size_t>(st.st_size));
    for (size_t off = 0; off < out.size();) {
        ssize_t n = ::pread(fd, out.data() + off, out.size() - off, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The renames of the received files reach the disk with the directory: one fsync
// for every arrival waiting at the same time. False when it failed.
bool syncDirectory(const string& file) {
    static GroupCommit<string> commits([](const std::vector<string>& files) {
        return KeptFileSync::syncDirectories(files) ? 0 : -1;
    });
    return commits.commit(file) >= 0;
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

bool ArrivalFiles::renameAll() {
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
    return true;
}

bool ArrivalFiles::commit(JobQueue* queue, Job* job) {
    if (!queue) return false;
    long long total = 0;
    for (Entry& e : files_) {
        struct stat st {};
        if (::fstat(e.fd->get_fd(), &st) != 0) return false;
        total += st.st_size;
    }
    std::vector<JobQueue::KeptFile> kept;
    if (total <= kKeepLimit) {
        // The bytes go with the job's record; the files themselves are synced later,
        // many at a time.
        for (Entry& e : files_) {
            JobQueue::KeptFile k{e.final, {}};
            if (!readBack(e.fd->get_fd(), k.data)) {
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error reading back file %s. errno = %d\n",
                         e.written.c_str(), errno);
                return false;
            }
            kept.push_back(std::move(k));
            delete e.fd;
            e.fd = nullptr;
        }
        if (!renameAll()) return false;
    } else {
        for (Entry& e : files_) {
            if (::fdatasync(e.fd->get_fd()) != 0) {
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", e.written.c_str(),
                         errno);
                return false;
            }
            delete e.fd;
            e.fd = nullptr;
        }
        if (!renameAll()) return false;
        if (!files_.empty() && !syncDirectory(files_[0].final)) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot sync the directory of %s. errno = %d\n", files_[0].final.c_str(),
                     errno);
            return false;
        }
    }
    if (!storeArrival(queue, job, kept)) return false;
    committed_ = true;
    return true;
}

bool storeArrival(JobQueue* queue, Job* job, const std::vector<JobQueue::KeptFile>& kept) {
    if (queue && queue->storeArrival(*job, kept) == 0) return true;
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
             job->id().c_str());
    return false;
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
