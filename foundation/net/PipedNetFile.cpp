#include "net/PipedNetFile.h"

#include <cerrno>
#include <cstring>

#include "net/NetFile.h"

void PipedNetFile::raise(long long rc, const char* what) {
    int err = static_cast<int>(-rc);
    // A descriptor or file-system error is the file's; anything else the pipe's.
    bool file = err != EIO && err != EPROTO && err != EFBIG;
    throw new ZvError(0x83, file ? kFileFailed : kStreamFailed, nullptr, "Cannot %s file %s: %s.", what,
                      name_.c_str(), std::strerror(err));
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
