// File transfer on a record stream; wire form in docs/wire.md.
#include "net/NetFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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
    std::vector<char> buf;
    long long left = size;
    while (left > 0) {
        size_t want = static_cast<size_t>(left < kChunk ? left : kChunk);
        buf.resize(want);
        ssize_t n = fd_->read(buf.data(), want);
        if (n < 0) return -errno;
        if (n == 0) {
            // The file shrank while being sent: the receiver would wait for the rest.
            dprintfx(D_ALWAYS, "%s: file %s ended %lld bytes early.\n", "long long NetFile::send()",
                     name_.c_str(), left);
            return -EIO;
        }
        buf.resize(static_cast<size_t>(n));
        if (!stream_.routeBytes(buf)) return -EIO;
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
    std::vector<char> buf;
    long long got = 0;
    while (got < size) {
        buf.clear();
        if (!stream_.routeBytes(buf)) return -EIO;
        if (buf.empty() || buf.size() > static_cast<size_t>(kChunk) ||
            static_cast<long long>(buf.size()) > size - got)
            return -EPROTO;
        if (fd_->write(buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()))
            return errno ? -errno : -EIO;
        got += static_cast<long long>(buf.size());
    }
    return got;
}
