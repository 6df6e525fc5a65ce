// Spool files of a submitted job. An arrival's files are received into memory
// while they stay small: their bytes go with the job's record in one commit, and
// the files are written into the spool directory later, from the store, by one
// background thread once the arrivals pause (each through "<final>.tmp", renamed
// into place), then synced many at a time and their kept bytes dropped. So a burst
// of arrivals does not contend for the spool directory, nor share the disk with its
// files. The readers of the files (the executable's sender, the job command file's)
// have them written at once if they are not yet (JobQueue::settleFiles); a job that
// ends first never has them written. An arrival that grows larger
// spills to the spool: each executable is received under "<final>.tmp" and renamed
// into place once it is complete, the job command file in place; those files are
// synced each, with their directory, before the job is stored.
// A failed receive, store or sync removes every file of the arrival.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "GroupCommit.h"
#include "JobArrival.h"
#include "Spool.h"
#include "ZmModel.h"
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

// A received file held in memory while the arrival's bytes stay within the keep
// limit; past it, the file goes to `path` in the spool (what was held first) and
// takes what follows there. The descriptor while in memory is an anonymous one
// that nothing is written to.
class ArrivalBuffer : public FileDesc {
public:
    ArrivalBuffer(int placeholder, const string& path, long long& total)
        : FileDesc(placeholder, FileDesc::PLAIN_FILE), path_(path), total_(total) {}
    ssize_t write(const void* buf, size_t len) override {
        if (!spilled_ && total_ + static_cast<long long>(len) > SubmitSpool::ArrivalFiles::kKeepLimit &&
            !spill())
            return -1;
        if (spilled_) return FileDesc::write(buf, len);
        const char* p = static_cast<const char*>(buf);
        bytes_.insert(bytes_.end(), p, p + len);
        total_ += static_cast<long long>(len);
        return static_cast<ssize_t>(len);
    }
    bool spilled() const { return spilled_; }
    const std::vector<char>& bytes() const { return bytes_; }

private:
    bool spill() {
        std::unique_ptr<FileDesc> f(openSpoolFile(path_));
        if (!f) return false;
        if (!bytes_.empty() && f->write(bytes_.data(), bytes_.size()) != static_cast<ssize_t>(bytes_.size()))
            return false;
        ::close(fd_);
        fd_ = f->release();
        total_ -= static_cast<long long>(bytes_.size());
        std::vector<char>().swap(bytes_);
        spilled_ = true;
        return true;
    }
    string path_;
    long long& total_;
    std::vector<char> bytes_;
    bool spilled_ = false;
};

// The file of an arrival under `path`: held in memory first (null on failure).
FileDesc* arrivalFile(const string& path, long long& total) {
    int fd = ::memfd_create("zvarrival", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return new ArrivalBuffer(fd, path, total);
}

// Receives one file into fd; the bytes read, or negative.
long long receiveInto(ZvStream& s, const string& path, FileDesc* fd) {
    NetFile file(path.c_str(), fd, s);
    long long got = file.receive();
    // A file in the spool goes to the disk while the next one arrives.
    auto* b = dynamic_cast<ArrivalBuffer*>(fd);
    if (got > 0 && (!b || b->spilled())) (void)::sync_file_range(fd->get_fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return got;
}

// The renames of the received files reach the disk with the directory: one fsync
// for every arrival waiting at the same time. False when it failed.
bool syncDirectory(const string& file) {
    static GroupCommit<string> commits(
        [](const std::vector<string>& files) { return KeptFileSync::syncDirectories(files) ? 0 : -1; });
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
        auto* b = dynamic_cast<ArrivalBuffer*>(e.fd);
        // A file held in memory was never written, unless a commit wrote it back.
        if (!b || b->spilled() || e.placed) ::remove(e.written.c_str());
        delete e.fd;
        e.fd = nullptr;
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
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n",
                     e.written.c_str(), e.final.c_str(), errno);
            for (const string& f : moved) ::remove(f.c_str());
            return false;
        }
        moved.push_back(e.final);
        e.written = e.final;
    }
    return true;
}

bool ArrivalFiles::commit(JobQueue* queue, Job* job, ScheddJob* entry) {
    if (!queue) return false;
    bool inMemory = true;
    for (Entry& e : files_) {
        auto* b = dynamic_cast<ArrivalBuffer*>(e.fd);
        if (!b || b->spilled()) inMemory = false;
    }
    std::vector<JobQueue::KeptFile> kept;
    if (inMemory) {
        // The bytes go with the job's record; the files are written and synced later,
        // many at a time.
        for (Entry& e : files_) kept.push_back({e.final, static_cast<ArrivalBuffer*>(e.fd)->bytes()});
        if (!storeArrival(queue, job, kept, false, entry)) return false;
        committed_ = true;
        return true;
    }
    for (Entry& e : files_) {
        auto* b = dynamic_cast<ArrivalBuffer*>(e.fd);
        if (b && !b->spilled()) {
            // Held in memory before the arrival grew: written now, synced, in place.
            e.placed = true;
            e.written = e.final;
            if (!KeptFileSync::writeBack(e.final, b->bytes().data(), b->bytes().size())) {
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                         e.final.c_str(), errno);
                return false;
            }
        } else if (::fdatasync(e.fd->get_fd()) != 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                     e.written.c_str(), errno);
            return false;
        }
        delete e.fd;
        e.fd = nullptr;
    }
    if (!renameAll()) return false;
    if (!files_.empty() && !syncDirectory(files_[0].final)) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot sync the directory of %s. errno = %d\n",
                 files_[0].final.c_str(), errno);
        return false;
    }
    if (!storeArrival(queue, job, kept, true, entry)) return false;
    committed_ = true;
    return true;
}

bool storeArrival(JobQueue* queue, Job* job, const std::vector<JobQueue::KeptFile>& kept, bool written,
                  ScheddJob* entry) {
    static const char* const kTag = "SubmitSpool::storeArrival";
    if (queue) {
        // Encoded under the job's lock, written and synced without it.
        JobQueue::EncodedJob e;
        if (entry) entry->Lock(kTag);
        int rc = queue->encodeArrival(*job, e);
        if (entry) entry->UnLock(kTag);
        if (rc == 0 && queue->storeArrival(e, kept, written) == 0) return true;
    }
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
             job->id().c_str());
    return false;
}

namespace {
void executableNames(const string& spool, int key, int n, string& tmp, string& final) {
    final = ScheddSpool::executableName(spool, key, n);
    dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", final.c_str(), key);
    tmp = final + ".tmp";
}

void jcfNames(const string& spool, int key, string& name) {
    name = ScheddSpool::jcfName(spool, key);
    dprintfx(D_MUSTER, "(VIDURU) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", name.c_str(), key);
}
}  // namespace

FileDesc* initReceiveSubmitExecutable(const string& spool, int key, int n, string& tmp, string& final) {
    executableNames(spool, key, n, tmp, final);
    return openSpoolFile(tmp);
}

FileDesc* initReceiveSubmitUsersJCF(const string& spool, int key, string& name) {
    jcfNames(spool, key, name);
    return openSpoolFile(name);
}

int receiveSubmitExecutables(ZvStream& s, Job* job, const string& spool, ArrivalFiles& files) {
    int count = job->num_executables_;
    if (count < 1) return 0;
    for (int n = 0; n < count; ++n) {
        string tmp, final;
        executableNames(spool, job->queue_key_, n, tmp, final);
        FileDesc* fd = arrivalFile(tmp, files.heldBytes());
        if (!fd) {
            int err = errno;
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n",
                     tmp.c_str(), err, std::strerror(err));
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
    jcfNames(spool, job->queue_key_, name);
    FileDesc* fd = arrivalFile(name, files.heldBytes());
    if (!fd) return 0;
    files.add(fd, name, name);
    long long got = receiveInto(s, name, fd);
    if (got < 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                 "int ZmDaemon::receiveSubmitUsersJCF(ZvStream&, Job*)", name.c_str(),
                 static_cast<int>(-got));
        return 0;
    }
    return 1;
}

}  // namespace SubmitSpool
