#include "SpoolFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/dprintf.h"
#include "net/Machine.h"

namespace zv {
void withoutPeer(const std::function<void()>& fn) {
    Machine* saved = zv_current_peer();
    zv_set_current_peer(nullptr);
    fn();
    zv_set_current_peer(saved);
}
}  // namespace zv

// Record stream over the open file, 4096-byte send and receive buffers.
class SpoolListFile::FileStream : public NetStream {
public:
    explicit FileStream(int fd) : fd_(fd) { create(4096, 4096); }

protected:
    int readBytes(char* buf, int len) override {
        for (;;) {
            ssize_t n = ::read(fd_, buf, static_cast<size_t>(len));
            if (n < 0 && errno == EINTR) continue;
            return n <= 0 ? -1 : static_cast<int>(n);
        }
    }
    int writeBytes(const char* buf, int len) override {
        int done = 0;
        while (done < len) {
            ssize_t n = ::write(fd_, buf + done, static_cast<size_t>(len - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            done += static_cast<int>(n);
        }
        return len;
    }

private:
    int fd_;
};

SpoolListFile::SpoolListFile(const char* prefix, const char* fileName) : prefix_(prefix), name_(fileName) {}

SpoolListFile::~SpoolListFile() { close(); }

bool SpoolListFile::open() {
    if (fd_ >= 0) return true;
    string p = path();
    new_ = false;
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
        if (fd >= 0) new_ = true;
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Error opening file %s\n", p.c_str());
        return false;
    }
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = ::getpid();
    bool locked = false;
    for (int attempt = 1; attempt <= lockAttempts; ++attempt) {
        dprintfx(0x20000, "%s::openFile() LOCK: Attempting to lock %s\n", prefix_, p.c_str());
        if (::fcntl(fd, F_SETLK, &fl) == 0) {
            dprintfx(0x20000, "%s::openFile() LOCK: Acquired lock on %s\n", prefix_, p.c_str());
            locked = true;
            break;
        }
        dprintfx(0x20000, "%s::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n", prefix_, attempt,
                 lockAttempts, p.c_str());
        ::usleep(static_cast<useconds_t>(lockSleepMs) * 1000);
    }
    if (!locked) {
        dprintfx(0x20000, "%s::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n", prefix_,
                 p.c_str(), lockAttempts);
        dprintfx(0x20000, "%s::openFile() LOCK: Make sure %s is not already locked by some other process\n", prefix_,
                 p.c_str());
        ::close(fd);
        if (new_) ::unlink(p.c_str());
        new_ = false;
        return false;
    }
    fd_ = fd;
    stream_ = new FileStream(fd_);
    return true;
}

void SpoolListFile::close() {
    if (fd_ >= 0) {
        string p = path();
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd_, F_SETLK, &fl) != 0)
            dprintfx(D_ALWAYS, "%s::closeFile() LOCK: ERROR unlocking %s, reason: %s\n", prefix_, p.c_str(),
                     std::strerror(errno));
        else
            dprintfx(0x20000, "%s::closeFile() LOCK: Released lock on %s\n", prefix_, p.c_str());
    }
    delete stream_;
    stream_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ZvStream* SpoolListFile::stream() { return stream_; }

bool SpoolListFile::beginSave() {
    if (!stream_) return false;
    stream_->encode();
    return ::lseek(fd_, 0, SEEK_SET) == 0;
}

bool SpoolListFile::endSave() {
    bool ok = stream_->endofrecord(TRUE) != 0;
    dprintfx(0x40, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", fd_);
    if (::fsync(fd_) != 0) ok = false;
    return ok;
}

bool SpoolListFile::beginLoad(int& version) {
    if (!stream_) return false;
    // A fresh stream: nothing buffered from an earlier read or write.
    delete stream_;
    stream_ = new FileStream(fd_);
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    stream_->decode();
    if (!stream_->skiprecord()) return false;
    return stream_->route(version) != 0;
}
