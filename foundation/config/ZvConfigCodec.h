// XDR encoding of configuration buffers: big-endian 32-bit words, texts and byte
// blocks padded to four bytes, plus a record-marked stream for pipes. Decoding never
// reads past the end of its input; a short or malformed input makes it fail.
#pragma once

#include <cstdint>
#include <vector>

#include "base/zvstring.h"

namespace zv {

// Element tags inside a configuration buffer.
enum : int32_t { ELEMENT_INTEGER = 29, ELEMENT_STRING = 55 };

// Route words: sender daemon type 13, receiver 10, the command's low 24 bits.
constexpr uint32_t routeWord(int command) {
    return 0xDA000000u | (static_cast<uint32_t>(command) & 0xFFFFFFu);
}

class XdrEncoder {
public:
    void putInt(int32_t v);
    void putUint(uint32_t v);
    void putString(const char* s);
    void putBytes(const void* p, uint32_t n);
    const std::vector<uint8_t>& bytes() const { return buf_; }
    std::vector<uint8_t>& bytes() { return buf_; }

private:
    std::vector<uint8_t> buf_;
};

class XdrDecoder {
public:
    XdrDecoder(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool getInt(int32_t& v);
    bool getUint(uint32_t& v);
    // Texts longer than max fail (configuration texts: the bounds of ZvConfigFile.h).
    bool getString(string& s, uint32_t max);
    bool getBytes(std::vector<uint8_t>& out, uint32_t max = 1u << 30);
    size_t remaining() const { return n_ - off_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t off_ = 0;
};

// One record on a descriptor: a 4-byte mark (last-fragment bit, length), then the bytes.
// Answers 1 on success, 0 on a write failure.
int writeRecord(int fd, const std::vector<uint8_t>& record);
// Reads one record (all its fragments); 1 on success, 0 at end of input or on failure.
int readRecord(int fd, std::vector<uint8_t>& record, size_t max = 1u << 30);

// CRC-32 (IEEE 802.3 polynomial).
uint32_t crc32(const void* p, size_t n, uint32_t seed = 0);

}  // namespace zv
