/*
 * Turns integers and texts into big-endian words and back, and moves finished buffers over a
 * descriptor as marked records. The encoder appends to one growing vector, while the decoder walks
 * borrowed memory with an offset that moves forward as fields are accepted. Records may span
 * several fragments, which readRecord() joins again. The crc32() function stands apart from both
 * and can be run over data in pieces.
 */
#include "config/ZvConfigCodec.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv {

void XdrEncoder::putUint(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    buf_.insert(buf_.end(), b, b + 4);
}

void XdrEncoder::putInt(int32_t v) { putUint(static_cast<uint32_t>(v)); }

void XdrEncoder::putBytes(const void* p, uint32_t n) {
    putUint(n);
    const uint8_t* s = static_cast<const uint8_t*>(p);
    if (n) buf_.insert(buf_.end(), s, s + n);
    // The outer % 4 turns a padding of 4 into 0: 5 bytes get 3 zeros, 8 bytes get none.
    buf_.insert(buf_.end(), (4 - n % 4) % 4, 0);
}

void XdrEncoder::putString(const char* s) {
    putBytes(s ? s : "", s ? static_cast<uint32_t>(std::strlen(s)) : 0);
}

bool XdrDecoder::getUint(uint32_t& v) {
    // off_ never passes n_, so this subtraction cannot wrap, whereas a sum with a large length
    // might.
    if (n_ - off_ < 4) return false;
    const uint8_t* b = p_ + off_;
    v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    off_ += 4;
    return true;
}

bool XdrDecoder::getInt(int32_t& v) {
    uint32_t u;
    if (!getUint(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
}

bool XdrDecoder::getString(string& s, uint32_t max) {
    uint32_t n;
    if (!getUint(n) || n > max) return false;
    size_t padded = size_t(n) + (4 - n % 4) % 4;
    if (n_ - off_ < padded) return false;
    const char* b = reinterpret_cast<const char*>(p_ + off_);
    // putString() measures with strlen() and so never writes a zero byte inside a text; one found
    // here means malformed input. s stays unchanged on failure.
    if (std::memchr(b, '\0', n)) return false;
    s = string(b, n);
    off_ += padded;
    return true;
}

bool XdrDecoder::getBytes(std::vector<uint8_t>& out, uint32_t max) {
    uint32_t n;
    if (!getUint(n) || n > max) return false;
    size_t padded = size_t(n) + (4 - n % 4) % 4;
    if (n_ - off_ < padded) return false;
    out.assign(p_ + off_, p_ + off_ + n);
    off_ += padded;
    return true;
}

namespace {
bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// 1 full read, 0 clean end before any byte, -1 failure or short read.
int readAll(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return got == 0 ? 0 : -1;
        got += static_cast<size_t>(r);
    }
    return 1;
}
}  // namespace

int writeRecord(int fd, const std::vector<uint8_t>& record) {
    constexpr size_t FRAG = 0x7FFFFFFF;
    size_t off = 0;
    // The body runs at least once, so an empty record still sends its mark, 0x80000000. A record
    // of 5 bytes gets the mark 0x80000005.
    do {
        size_t n = record.size() - off;
        bool last = n <= FRAG;
        if (!last) n = FRAG;
        uint32_t mark = static_cast<uint32_t>(n) | (last ? 0x80000000u : 0);
        uint8_t m[4] = {uint8_t(mark >> 24), uint8_t(mark >> 16), uint8_t(mark >> 8), uint8_t(mark)};
        if (!writeAll(fd, m, 4)) return 0;
        if (n && !writeAll(fd, record.data() + off, n)) return 0;
        off += n;
        if (last) break;
    } while (true);
    return 1;
}

int readRecord(int fd, std::vector<uint8_t>& record, size_t max) {
    record.clear();
    for (;;) {
        uint8_t m[4];
        if (readAll(fd, m, 4) != 1) return 0;
        uint32_t mark = (uint32_t(m[0]) << 24) | (uint32_t(m[1]) << 16) | (uint32_t(m[2]) << 8) | m[3];
        size_t n = mark & 0x7FFFFFFFu;
        // The limit applies to the sum of all fragments and is tested before the resize, so a mark
        // with a huge length allocates nothing.
        if (record.size() + n > max) return 0;
        size_t at = record.size();
        record.resize(at + n);
        if (n && readAll(fd, record.data() + at, n) != 1) return 0;
        if (mark & 0x80000000u) return 1;
    }
}

uint32_t crc32(const void* p, size_t n, uint32_t seed) {
    static uint32_t table[256];
    // Initialising a local static runs once even with several threads, so the table is complete
    // before its first use.
    static bool ready = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    // Inverting the seed undoes the final inversion of an earlier call, so passing that result as
    // seed continues the checksum over the next piece.
    uint32_t c = ~seed;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) c = table[(c ^ b[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

}  // namespace zv
