// File transfer on a record stream: the size (XDR hyper), then the contents in chunks
// (XDR opaque, 1..kChunk bytes each, summing to the size), then the end of the record
// (send only). The descriptor is not owned. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "base/zvstring.h"

class FileDesc;
class ZvStream;

class NetFile {
public:
    static constexpr int kChunk = 65536;
    // Largest file receive accepts unless told otherwise (setLimit).
    static constexpr long long kDefaultLimit = 64LL << 30;

    NetFile(const char* name, FileDesc* fd, ZvStream& s) : name_(name ? name : ""), fd_(fd), stream_(s) {}

    // Writes the whole file from the descriptor's current position to its end.
    // Answers the byte count, or a negative value (-errno, or -EIO for the stream).
    long long send();
    // Reads one file from the stream into the descriptor. Answers the byte count, or
    // a negative value: -EIO stream failure or truncation, -EFBIG over the limit,
    // -EPROTO malformed chunk, -errno of a failed write.
    long long receive();
    void setLimit(long long bytes) { limit_ = bytes; }
    // Called by receive with the announced size before the first write; a non-zero
    // answer ends the receive with -ENOSPC (the rest of the file is left unread).
    void setSizeCheck(std::function<int(long long)> check) { sizeCheck_ = std::move(check); }
    // The size the last receive announced (-1 before one was read).
    long long announced() const { return announced_; }
    const string& name() const { return name_; }

    // One chunk in the wire form (length, bytes, padding) from or into a buffer of
    // kChunk bytes (getChunk writes the padding there too), copied once between it
    // and the stream's buffer. putChunk: 1 or 0
    // on a stream failure. getChunk: 0 with n set, -EIO on a stream failure, -EPROTO
    // for a chunk that is empty, longer than kChunk or than left (nothing of it read).
    static int putChunk(ZvStream& s, const char* data, unsigned n);
    static int getChunk(ZvStream& s, char* data, unsigned& n, long long left);

private:
    string name_;
    FileDesc* fd_;
    ZvStream& stream_;
    long long limit_ = kDefaultLimit;
    long long announced_ = -1;
    std::function<int(long long)> sizeCheck_;
};
