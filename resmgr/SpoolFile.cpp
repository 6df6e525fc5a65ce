/*
 * Keeps one record in a file that stays locked while it is open, and vouches for that record with
 * a checksum stored behind it. open() takes the descriptor and the lock and puts a record stream
 * on them. A save then runs beginSave, the routing of the data and endSave; a load starts with
 * beginLoad, which tests the raw bytes before anything is decoded. The stream moves the
 * descriptor's offset while the checks read and write by position, so both can share one
 * descriptor.
 */
#include "SpoolFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/dprintf.h"
#include "net/Machine.h"
#include "store/SpoolDb.h"

namespace zv {
// Calls may nest: an inner call saves and restores null, and the outer one then puts the real
// machine back.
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
    // End of file and a read error both come back as -1, so the stream never gets a zero-length
    // read. A read interrupted by a signal is repeated.
    int readBytes(char* buf, int len) override {
        for (;;) {
            ssize_t n = ::read(fd_, buf, static_cast<size_t>(len));
            if (n < 0 && errno == EINTR) continue;
            return n <= 0 ? -1 : static_cast<int>(n);
        }
    }
    int writeBytes(const char* buf, int len) override {
        int done = 0;
        // write() may take less than it was given: if 1000 of 4096 bytes go first, done is 1000
        // and the next call gets the other 3096. The caller sees the full length or -1, never a
        // part.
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
    // The first try leaves out O_CREAT, since a single create-or-open call would not tell whether
    // the file was there before. O_NOFOLLOW makes both tries fail when the last part of the path
    // is a symbolic link.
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
    // Length 0 means up to the end of the file however far it grows, so the lock also covers bytes
    // added by later saves.
    fl.l_len = 0;
    fl.l_pid = ::getpid();
    bool locked = false;
    // F_SETLK fails at once instead of waiting, hence the loop. The pause also follows the last
    // try, so with the defaults a file held by another process costs about 5 seconds before open()
    // fails.
    for (int attempt = 1; attempt <= lockAttempts; ++attempt) {
        dprintfx(0x20000, "%s::openFile() LOCK: Attempting to lock %s\n", prefix_, p.c_str());
        if (::fcntl(fd, F_SETLK, &fl) == 0) {
            dprintfx(0x20000, "%s::openFile() LOCK: Acquired lock on %s\n", prefix_, p.c_str());
            locked = true;
            break;
        }
        dprintfx(0x20000, "%s::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n", prefix_,
                 attempt, lockAttempts, p.c_str());
        ::usleep(static_cast<useconds_t>(lockSleepMs) * 1000);
    }
    if (!locked) {
        dprintfx(0x20000, "%s::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n", prefix_,
                 p.c_str(), lockAttempts);
        dprintfx(0x20000, "%s::openFile() LOCK: Make sure %s is not already locked by some other process\n",
                 prefix_, p.c_str());
        ::close(fd);
        if (new_) ::unlink(p.c_str());
        new_ = false;
        return false;
    }
    fd_ = fd;
    stream_ = new FileStream(fd_);
    return true;
}

// The stream uses the same descriptor, so it is deleted before that is closed. Both members are
// reset, which makes a second call, such as the destructor's after an explicit close(), do
// nothing.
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

namespace {

// The record's check behind it: "ZVCK", the record's length and the CRC-32C of its
// bytes (both 32-bit, big-endian).
constexpr char kCheckMagic[4] = {'Z', 'V', 'C', 'K'};
constexpr size_t kCheckSize = 12;

void putBe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t getBe32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// pread leaves the offset alone, which endSave and the stream depend on. A file that yields fewer
// bytes than fstat reported is no failure here: out is cut to what was read, and the callers judge
// its length.
bool readWhole(int fd, std::vector<unsigned char>& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return true;
}

// The length of the record at the start of bytes (its fragments' headers), or 0.
size_t recordLength(const std::vector<unsigned char>& bytes) {
    // A fragment is a 4-byte header and its data; the header's top bit marks the last fragment,
    // the other 31 bits give the length. A single fragment of 10 bytes has the header 0x8000000a,
    // and the result is 14. at never passes the size, so the subtractions cannot wrap.
    size_t at = 0;
    for (;;) {
        if (bytes.size() - at < 4) return 0;
        uint32_t h = getBe32(bytes.data() + at);
        size_t len = h & 0x7fffffffu;
        if (bytes.size() - at - 4 < len) return 0;
        at += 4 + len;
        if (h & 0x80000000u) return at;
    }
}

}  // namespace

bool SpoolListFile::endSave() {
    // Ending the record has to come first: it pushes the buffered bytes out, and only then is the
    // offset the record's end. The checksum is taken over the bytes read back from the file, up to
    // that end.
    bool ok = stream_->endofrecord(TRUE) != 0;
    dprintfx(0x40, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", fd_);
    off_t end = ok ? ::lseek(fd_, 0, SEEK_CUR) : -1;
    std::vector<unsigned char> bytes;
    if (end <= 0 || !readWhole(fd_, bytes) || bytes.size() < static_cast<size_t>(end)) {
        ok = false;
    } else {
        unsigned char check[kCheckSize];
        std::memcpy(check, kCheckMagic, 4);
        putBe32(check + 4, static_cast<uint32_t>(end));
        putBe32(check + 8, zv::SpoolDb::checksum(bytes.data(), static_cast<size_t>(end)));
        if (::pwrite(fd_, check, kCheckSize, end) != static_cast<ssize_t>(kCheckSize)) ok = false;
    }
    if (::fsync(fd_) != 0) ok = false;
    return ok;
}

bool SpoolListFile::checkRecord() {
    std::vector<unsigned char> bytes;
    if (!readWhole(fd_, bytes)) return false;
    size_t end = recordLength(bytes);
    if (end == 0) {
        dprintfx(D_ALWAYS, "%s: the spool file %s is damaged: its record is cut short.\n", prefix_,
                 path().c_str());
        return false;
    }
    // A file of the format before the check holds the record alone.
    if (bytes.size() == end) return true;
    // Bytes beyond the check are allowed, because a shorter record leaves older ones there. For a
    // record of 14 bytes the file needs at least 26, and the stored length must be 14.
    if (bytes.size() - end < kCheckSize || std::memcmp(bytes.data() + end, kCheckMagic, 4) != 0 ||
        getBe32(bytes.data() + end + 4) != end) {
        dprintfx(D_ALWAYS, "%s: the spool file %s is damaged: the check behind its record is missing.\n",
                 prefix_, path().c_str());
        return false;
    }
    uint32_t stored = getBe32(bytes.data() + end + 8), found = zv::SpoolDb::checksum(bytes.data(), end);
    if (stored != found) {
        dprintfx(D_ALWAYS,
                 "%s: the spool file %s is damaged: its record has checksum %08x, stored with %08x.\n",
                 prefix_, path().c_str(), found, stored);
        return false;
    }
    return true;
}

bool SpoolListFile::beginLoad(int& version) {
    if (!stream_) return false;
    // A fresh stream: nothing buffered from an earlier read or write.
    delete stream_;
    stream_ = new FileStream(fd_);
    if (!checkRecord()) return false;
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    stream_->decode();
    // A record stream has to be moved to the start of a record before its first decode; the
    // version is the first value in it.
    if (!stream_->skiprecord()) return false;
    return stream_->route(version) != 0;
}
