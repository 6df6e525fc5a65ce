// A file transfer between two record streams of a pipe pair (the scheduler and its
// user proxy): the same form as NetFile (size, chunks, end of record), the contents
// read from or written to an open descriptor, or passed on between a pipe and a
// third stream (the peer scheduler's transaction stream) without touching a file.
// Failures are thrown as ZvError values whose severity() tells
// the kind: kStreamFailed when a stream failed or the transfer was malformed,
// kFileFailed when the file could not be read or written. Errors whose streams are
// still in step (the whole transfer was read; only the file failed) carry the flag
// kStreamsInStep. After a raise, failedStream() names the stream that failed (null
// when none did).
#pragma once

#include <cstdint>

#include "base/zverror.h"
#include "base/zvstring.h"

class FileDesc;
class ZvStream;

class PipedNetFile {
public:
    enum Kind { kStreamFailed = 1, kFileFailed = 2 };
    static constexpr uint64_t kStreamsInStep = 0x40;

    // in: the stream files arrive on; out: the stream files leave on.
    PipedNetFile(const char* name, FileDesc* fd, ZvStream& in, ZvStream& out)
        : name_(name ? name : ""), fd_(fd), in_(in), out_(out) {}
    // With a peer stream: readPipe carries what the proxy sends, writePipe what it
    // receives (the scheduler's ends of the pipes).
    PipedNetFile(const char* name, FileDesc* fd, ZvStream* peer, ZvStream& readPipe, ZvStream& writePipe)
        : name_(name ? name : ""), fd_(fd), in_(readPipe), out_(writePipe), peer_(peer) {}

    // The whole file from the descriptor's current position on the output stream;
    // the byte count.
    long long sendFile();
    // One file from the input stream into the descriptor; the byte count.
    long long receiveFile();
    // One file as it arrives on the read pipe, passed on to the peer stream (ended
    // there with an end of record); the byte count.
    long long forwardFileToSocket();
    // One file as it arrives on the peer stream, passed on to the write pipe; the
    // byte count.
    long long forwardFileToPipe();

    const string& name() const { return name_; }
    ZvStream* failedStream() const { return failed_; }

private:
    [[noreturn]] void raise(long long rc, const char* what);
    [[noreturn]] void raiseStream(ZvStream* s, const char* what, const char* why);
    long long forward(ZvStream& from, ZvStream& to);
    string name_;
    FileDesc* fd_;
    ZvStream& in_;
    ZvStream& out_;
    ZvStream* peer_ = nullptr;
    ZvStream* failed_ = nullptr;
};
