// The checkpoint file of the stand-in checkpoint library (docs/ckpt.md): the task's
// saved region, its descriptors 0 to 2 (path, open flags, offset) and a sequence
// number, closed by a CRC-32C of every byte before it. All numbers in host order.
// Plain C++ with no foundation code: the task links it through libzvckpt.so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvckpt {

constexpr char kMagic[8] = {'Z', 'V', 'C', 'K', 'P', 'T', '1', '\0'};

struct SavedFd {
    int32_t fd = -1;
    int32_t flags = 0;
    int64_t offset = -1;  // -1: not a seekable file
    std::string path;     // empty or not absolute: left as inherited at restart
};

struct Snapshot {
    uint64_t sequence = 0;
    std::vector<unsigned char> region;
    SavedFd fds[3];
};

// CRC-32C (Castagnoli; the processor's instruction where it has one), chained by crc.
uint32_t crc32(const unsigned char* data, size_t n, uint32_t crc = 0);

// The file's bytes, and the part before the region.
std::string encode(const Snapshot& s);
std::string encodeHead(uint64_t sequence, const SavedFd (&fds)[3], uint64_t regionSize);
// Decodes bytes; false with why ("short header", "bad CRC", ...) when they do not fit.
bool decode(const std::string& bytes, Snapshot& s, std::string& why);

// Writes s to path through "<path>.tmp" (O_EXCL, no link followed, mode 0600),
// fsync, rename and a directory fsync. 0, or an errno.
int writeFile(const std::string& path, const Snapshot& s);
// The same straight from the task's region (no copy of it is made).
int writeRegion(const std::string& path, uint64_t sequence, const SavedFd (&fds)[3], const void* region,
                size_t size);
// Reads and decodes path: false with why when it is missing or does not fit.
bool readFile(const std::string& path, Snapshot& s, std::string& why);

// The two checkpoint files under base ("ckpt_0", "ckpt_1").
std::string fileName(const std::string& base, int index);

// The newest whole checkpoint under base whose region has want bytes: its index
// (0 or 1) and snapshot, or -1. Each file that was there and did not fit adds a
// line naming it to notes.
int newestWhole(const std::string& base, size_t want, Snapshot& out, std::string& notes);

}  // namespace zvckpt
