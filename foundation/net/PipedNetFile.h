// A file transfer between two record streams of a pipe pair (the scheduler and its
// user proxy): the same form as NetFile (size, chunks, end of record), the contents
// read from or written to an open descriptor. Failures are raised as ZvError*
// (the receiver deletes it) whose severity() tells the kind: kStreamFailed when the
// pipe failed or the transfer was malformed, kFileFailed when the file could not be
// read or written.
#pragma once

#include "base/zverror.h"
#include "base/zvstring.h"

class FileDesc;
class ZvStream;

class PipedNetFile {
public:
    enum Kind { kStreamFailed = 1, kFileFailed = 2 };

    PipedNetFile(const char* name, FileDesc* fd, ZvStream& in, ZvStream& out)
        : name_(name ? name : ""), fd_(fd), in_(in), out_(out) {}

    // The whole file from the descriptor's current position on the output stream;
    // the byte count.
    long long sendFile();
    // One file from the input stream into the descriptor; the byte count.
    long long receiveFile();
    const string& name() const { return name_; }

private:
    [[noreturn]] void raise(long long rc, const char* what);
    string name_;
    FileDesc* fd_;
    ZvStream& in_;
    ZvStream& out_;
};
