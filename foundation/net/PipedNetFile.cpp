#include "net/PipedNetFile.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "net/NetFile.h"
#include "stream/ZvStream.h"

void PipedNetFile::raise(long long rc, const char* what) {
    int err = static_cast<int>(-rc);
    // A descriptor or file-system error is the file's; anything else the pipe's.
    bool file = err != EIO && err != EPROTO && err != EFBIG;
    if (!file) failed_ = std::strcmp(what, "send") == 0 ? &out_ : &in_;
    throw ZvError(file ? 0x83 | kStreamsInStep : 0x83, file ? kFileFailed : kStreamFailed, nullptr,
                  "Cannot %s file %s: %s.", what, name_.c_str(), std::strerror(err));
}

void PipedNetFile::raiseStream(ZvStream* s, const char* what, const char* why) {
    failed_ = s;
    throw ZvError(0x83, kStreamFailed, nullptr, "Cannot %s file %s: %s.", what, name_.c_str(), why);
}

long long PipedNetFile::sendFile() {
    NetFile nf(name_.c_str(), fd_, out_);
    long long n = nf.send();
    if (n < 0) raise(n, "send");
    return n;
}

long long PipedNetFile::receiveFile() {
    NetFile nf(name_.c_str(), fd_, in_);
    long long n = nf.receive();
    if (n < 0) raise(n, "receive");
    return n;
}

// Size, chunks and the end of record, each passed on as it is read; a chunk is
// checked as NetFile::receive checks it, so a malformed transfer goes no further.
// Each chunk is copied once from the sender's stream buffer into the chunk buffer
// and once from there into the receiver's.
long long PipedNetFile::forward(ZvStream& from, ZvStream& to) {
    const char* what = "forward";
    from.decode();
    to.encode();
    long long size = 0;
    if (!from.route(size)) raiseStream(&from, what, "the sender's stream failed");
    if (size < 0 || size > NetFile::kDefaultLimit)
        raiseStream(&from, what, "the announced size is not valid");
    if (!to.route(size)) raiseStream(&to, what, "the receiver's stream failed");
    std::unique_ptr<char[]> buf(new char[NetFile::kChunk]);
    long long got = 0;
    while (got < size) {
        unsigned n = 0;
        int rc = NetFile::getChunk(from, buf.get(), n, size - got);
        if (rc == -EPROTO) raiseStream(&from, what, "a chunk is malformed");
        if (rc != 0) raiseStream(&from, what, "the sender's stream failed");
        if (!NetFile::putChunk(to, buf.get(), n)) raiseStream(&to, what, "the receiver's stream failed");
        got += n;
    }
    if (!to.endofrecord(TRUE)) raiseStream(&to, what, "the receiver's stream failed");
    return got;
}

long long PipedNetFile::forwardFileToSocket() {
    if (!peer_) raiseStream(nullptr, "forward", "no transaction stream");
    return forward(in_, *peer_);
}

long long PipedNetFile::forwardFileToPipe() {
    if (!peer_) raiseStream(nullptr, "forward", "no transaction stream");
    return forward(*peer_, out_);
}
