// Byte helpers for list tests: a builder of XDR items as the layout tables
// describe them, golden files, and encoding a list into bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "stream/ZvStream.h"

namespace lt {

typedef std::vector<char> Bytes;

// XDR items in order: ints, strings, and elements in their element form.
struct W {
    Bytes b;
    W& i(int v) {
        unsigned u = static_cast<unsigned>(v);
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((u >> s) & 0xff));
        return *this;
    }
    W& s(const std::string& t) {
        i(static_cast<int>(t.size()));
        b.insert(b.end(), t.begin(), t.end());
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    W& ie(int v) { return i(29).i(v); }                 // int element
    W& se(const std::string& t) { return i(55).s(t); }  // string element
    W& add(const Bytes& o) {
        b.insert(b.end(), o.begin(), o.end());
        return *this;
    }
};

inline std::string goldenPath(const std::string& name) {
    return std::string(ZV_SOURCE_DIR) + "/tests/lib/golden/" + name + ".bin";
}

// The checked-in bytes.
inline Bytes readGolden(const std::string& name) {
    std::ifstream in(goldenPath(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The checked-in bytes; with ZV_REGEN_GOLDEN set, writes `now` there first
// (only after the test compared `now` with the layout built by hand).
inline Bytes golden(const std::string& name, const Bytes& now) {
    if (std::getenv("ZV_REGEN_GOLDEN") && !now.empty()) {
        std::ofstream out(goldenPath(name), std::ios::binary);
        out.write(now.data(), static_cast<std::streamsize>(now.size()));
    }
    return readGolden(name);
}

// Encodes with f(stream) into plain XDR bytes; empty on failure.
template <class F>
Bytes encodeWith(F f, int updateMode = 1) {
    XdrMemStream s(1 << 16);
    s.encode();
    s.updateMode = updateMode;
    if (!f(s)) return Bytes();
    return Bytes(s.buffer(), s.buffer() + s.position());
}

}  // namespace lt
