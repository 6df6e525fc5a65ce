// Bulk routing of 32-bit words: the bytes on every kind of stream are those of one
// xdr_int per word, across the record streams' fragment boundaries, and decoding
// gives the words back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "SimpleVector.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/XdrWords.h"
#include "stream/ZvStream.h"

namespace {

typedef std::vector<char> Bytes;

std::vector<int> sample(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int>(0x01020304u * static_cast<unsigned>(i + 1) ^ (i << 7));
    return v;
}

// Bytes of a record stream: what the encoder wrote (record marks included).
Bytes recordBytes(const std::function<int(ZvStream&)>& encode) {
    MemoryRecordStream s;
    EXPECT_EQ(encode(s), 1);
    EXPECT_TRUE(s.endofrecord(TRUE));
    return s.bytes();
}

Bytes plainBytes(const std::function<int(ZvStream&)>& encode) {
    XdrMemStream s(256 * 1024);
    EXPECT_EQ(encode(s), 1);
    return Bytes(s.buffer(), s.buffer() + s.position());
}

int oneByOne(ZvStream& s, std::vector<int> v) {
    for (int& w : v)
        if (!s.route(w)) return 0;
    return 1;
}

// Sizes around the record streams' 3,996-byte fragments (999 words) and the encoder's chunk.
const int kSizes[] = {0, 1, 7, 8, 9, 511, 512, 513, 998, 999, 1000, 1024, 1025, 2000, 4096, 10000};

TEST(StreamWordsTest, SameBytesAsOneIntAtATime) {
    for (int n : kSizes) {
        std::vector<int> v = sample(n);
        auto bulk = [&](ZvStream& s) { return s.routeWords(v.data(), n); };
        auto single = [&](ZvStream& s) { return oneByOne(s, v); };
        EXPECT_EQ(recordBytes(bulk), recordBytes(single)) << "record stream, n=" << n;
        EXPECT_EQ(plainBytes(bulk), plainBytes(single)) << "memory stream, n=" << n;
    }
}

TEST(StreamWordsTest, DecodesOnEveryStream) {
    for (int n : kSizes) {
        std::vector<int> v = sample(n);
        auto single = [&](ZvStream& s) { return oneByOne(s, v); };
        {
            Bytes b = recordBytes(single);
            MemoryRecordStream in(b.data(), b.size());
            ASSERT_TRUE(in.skiprecord());
            std::vector<int> back(static_cast<size_t>(n), -1);
            ASSERT_EQ(in.routeWords(back.data(), n), 1) << n;
            EXPECT_EQ(back, v) << "record stream, n=" << n;
        }
        {
            // Borrowed at an odd address: the memory stream cannot hand out its buffer.
            Bytes b = plainBytes(single);
            Bytes shifted(b.size() + 1);
            if (!b.empty()) std::memcpy(shifted.data() + 1, b.data(), b.size());
            for (const char* at : {static_cast<const char*>(b.data()), static_cast<const char*>(shifted.data() + 1)}) {
                XdrMemStream in(at, b.size(), XdrMemStream::borrowed);
                std::vector<int> back(static_cast<size_t>(n), -1);
                ASSERT_EQ(in.routeWords(back.data(), n), 1) << n;
                EXPECT_EQ(back, v) << "memory stream, n=" << n << (at == b.data() ? "" : " (unaligned)");
            }
        }
    }
}

TEST(StreamWordsTest, ShortInputAndFullBufferFail) {
    std::vector<int> v = sample(1000);
    Bytes b = plainBytes([&](ZvStream& s) { return oneByOne(s, v); });
    XdrMemStream in(b.data(), b.size() - 4);
    in.decode();
    std::vector<int> back(1000);
    EXPECT_EQ(in.routeWords(back.data(), 1000), 0);

    Bytes r = recordBytes([&](ZvStream& s) { return oneByOne(s, v); });
    MemoryRecordStream rin(r.data(), r.size());
    ASSERT_TRUE(rin.skiprecord());
    std::vector<int> more(1001);
    EXPECT_EQ(rin.routeWords(more.data(), 1001), 0) << "past the end of the record";

    XdrMemStream small(3996);
    EXPECT_EQ(small.routeWords(v.data(), 1000), 0);
}

// A vector of ints over a real connection, in one record of about 40 KB.
TEST(StreamWordsTest, VectorOverASocket) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int sz = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    NetRecordStream out(new FileDesc(sv[0], FileDesc::UNIX_STREAM), true);
    NetRecordStream in(new FileDesc(sv[1], FileDesc::UNIX_STREAM), true);
    in.setReadTimeout(5000);
    Vector<unsigned> v(0, 5);
    for (int i = 0; i < 10000; ++i) v.insert(0xfedcba98u - static_cast<unsigned>(i));
    for (int round = 0; round < 2; ++round) {
        out.encode();
        ASSERT_EQ(v.route(out), 1);
        ASSERT_TRUE(out.endofrecord(TRUE));
        in.decode();
        ASSERT_TRUE(in.skiprecord());
        Vector<unsigned> back(0, 5);
        ASSERT_EQ(back.route(in), 1);
        ASSERT_EQ(back.size(), 10000);
        for (int i = 0; i < 10000; ++i) ASSERT_EQ(back[i], v[i]) << i;
    }
}

TEST(StreamWordsTest, SwapPathsAgree) {
    std::vector<unsigned char> src(4 * 300 + 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 37 + 11);
    for (size_t off : {0, 1, 3}) {
        for (size_t n : {0, 1, 7, 8, 31, 32, 33, 64, 100, 300}) {
            std::vector<unsigned char> a(4 * n + 8, 0xee), b(4 * n + 8, 0xee);
            zv::swapWords32(a.data() + off, src.data() + off, n);
            zv::swapWords32Portable(b.data() + off, src.data() + off, n);
            EXPECT_EQ(a, b) << "off " << off << " n " << n;
            if (n) {
                EXPECT_EQ(a[off], src[off + 3]);
            }
            // In place.
            std::vector<unsigned char> c(src.begin(), src.begin() + static_cast<long>(4 * n + off));
            zv::swapWords32(c.data() + off, c.data() + off, n);
            EXPECT_TRUE(std::equal(c.begin() + static_cast<long>(off), c.end(), a.begin() + static_cast<long>(off)));
        }
    }
}

}  // namespace
