// File transfer on a record stream; wire form in docs/wire.md.
#include "net/NetFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/dprintf.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

long long NetFile::send() {
    if (!fd_ || fd_->get_fd() < 0) return -EBADF;
    struct stat st {};
    if (::fstat(fd_->get_fd(), &st) != 0) return -errno;
    off_t pos = ::lseek(fd_->get_fd(), 0, SEEK_CUR);
    long long size = static_cast<long long>(st.st_size) - (pos > 0 ? pos : 0);
    if (size < 0) size = 0;
    stream_.encode();
    if (!stream_.route(size)) return -EIO;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    long long left = size;
    while (left > 0) {
        size_t want = static_cast<size_t>(left < kChunk ? left : kChunk);
        ssize_t n = fd_->read(buf.get(), want);
        if (n < 0) return -errno;
        if (n == 0) {
            // The file shrank while being sent: the receiver would wait for the rest.
            dprintfx(D_ALWAYS, "%s: file %s ended %lld bytes early.\n", "long long NetFile::send()",
                     name_.c_str(), left);
            return -EIO;
        }
        if (!putChunk(stream_, buf.get(), static_cast<u_int>(n))) return -EIO;
        left -= n;
    }
    if (!stream_.endofrecord(TRUE)) return -EIO;
    return size;
}

long long NetFile::receive() {
    if (!fd_ || fd_->get_fd() < 0) return -EBADF;
    stream_.decode();
    long long size = 0;
    if (!stream_.route(size)) return -EIO;
    if (size < 0) return -EPROTO;
    if (size > limit_) return -EFBIG;
    announced_ = size;
    if (sizeCheck_ && sizeCheck_(size) != 0) return -ENOSPC;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    long long got = 0;
    while (got < size) {
        u_int n = 0;
        int rc = getChunk(stream_, buf.get(), n, size - got);
        if (rc < 0) return rc;
        if (fd_->write(buf.get(), n) != static_cast<ssize_t>(n)) return errno ? -errno : -EIO;
        got += n;
    }
    return got;
}

int NetFile::putChunk(ZvStream& s, const char* data, u_int n) {
    if (!s.route(n)) return 0;
    return xdr_opaque(s.xdr(), const_cast<char*>(data), n) ? 1 : 0;
}

// The length is checked before any byte is read: a chunk never exceeds kChunk, so
// the caller's buffer of kChunk bytes takes it straight from the stream's buffer,
// with its XDR padding (kChunk is a multiple of 4): left to xdr_opaque, the padding
// goes into one static buffer of the library that every decoding thread writes.
int NetFile::getChunk(ZvStream& s, char* data, u_int& n, long long left) {
    static_assert(kChunk % 4 == 0);
    if (!s.route(n)) return -EIO;
    if (n == 0 || n > static_cast<u_int>(kChunk) || static_cast<long long>(n) > left) return -EPROTO;
    return xdr_opaque(s.xdr(), data, (n + 3) & ~3u) ? 0 : -EIO;
}
