// Bulk routing of 32-bit words, and the in-buffer paths of the primitives: the bytes
// on every kind of stream are those of the XDR library's own calls, across the
// record streams' fragment boundaries, and decoding gives the values back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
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
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<int>(0x01020304u * static_cast<unsigned>(i + 1) ^ (i << 7));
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
            for (const char* at :
                 {static_cast<const char*>(b.data()), static_cast<const char*>(shifted.data() + 1)}) {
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

// A memory record stream that counts its writes; a failing one takes none.
class CountingStream : public MemoryRecordStream {
public:
    int writes = 0;
    bool fail = false;

protected:
    int writeBytes(const char* buf, int len) override {
        ++writes;
        return fail ? -1 : MemoryRecordStream::writeBytes(buf, len);
    }
};

// Gathered, the fragments of a record several fragments long go out in one write
// with the same bytes (record marks included) as one write each; what follows the
// gathering goes out as before; a failed write of the gathered bytes is reported.
TEST(StreamWordsTest, GatheredFragmentsGoOutInOneWrite) {
    const std::vector<int> v = sample(5000);
    const Bytes want = recordBytes([&](ZvStream& s) {
        return s.routeWords(const_cast<int*>(v.data()), 4000) &&
               s.routeWords(const_cast<int*>(v.data()), 1000);
    });
    CountingStream s;
    s.encode();
    ASSERT_TRUE(s.gatherWrites(true, 16000));
    ASSERT_EQ(s.routeWords(const_cast<int*>(v.data()), 4000), 1);
    EXPECT_EQ(s.writes, 0);
    ASSERT_TRUE(s.gatherWrites(false));
    EXPECT_EQ(s.writes, 1);
    ASSERT_EQ(s.routeWords(const_cast<int*>(v.data()), 1000), 1);
    ASSERT_TRUE(s.endofrecord(TRUE));
    EXPECT_EQ(s.bytes(), want);
    EXPECT_GT(want.size(), 3 * 4000u);

    CountingStream bad;
    bad.encode();
    bad.fail = true;
    ASSERT_TRUE(bad.gatherWrites(true));
    ASSERT_EQ(bad.routeWords(const_cast<int*>(v.data()), 4000), 1);
    EXPECT_FALSE(bad.gatherWrites(false));
    EXPECT_TRUE(bad.gatherWrites(false)) << "nothing is left to write";
}

// A record followed at once by raw bytes on the same connection (a reply, then what
// a task writes on it): with the read cap of 4 the decoder stops at the record's end
// and the raw bytes stay for the descriptor's next reader; without it they are taken
// into the record buffer and lost to that reader.
TEST(StreamWordsTest, ReadCapLeavesWhatFollowsTheRecord) {
    for (int cap : {0, 4}) {
        SCOPED_TRACE(cap);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // One write: record mark (last fragment, 4 bytes), the int 0, then the output.
        const unsigned char wire[] = {0x80, 0, 0, 4, 0, 0, 0, 0, 'f', 'i', 'r', 's', 't', '\n'};
        ASSERT_EQ(::write(sv[0], wire, sizeof wire), static_cast<ssize_t>(sizeof wire));
        ::close(sv[0]);
        FileDesc* fd = new FileDesc(sv[1], FileDesc::UNIX_STREAM);
        NetRecordStream in(fd, true);
        in.setReadTimeout(5000);
        if (cap) in.setReadCap(cap);
        in.decode();
        int reply = -1;
        ASSERT_TRUE(in.skiprecord());
        ASSERT_EQ(in.route(reply), 1);
        EXPECT_EQ(reply, 0);
        char rest[64] = {};
        ssize_t n = ::read(sv[1], rest, sizeof rest);
        if (cap)
            EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), "first\n");
        else
            EXPECT_EQ(n, 0) << "the record buffer took the output";
    }
}

// Ints, hypers and strings through ZvStream against the library's xdr_* calls, on a
// memory stream and on a record stream whose buffer is nearly full (so that both the
// in-buffer path and the library path run).
TEST(StreamWordsTest, PrimitivesMatchTheLibrary) {
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::vector<std::string> texts = {
        "", "a", "ab", "abc", "abcd", "abcde", "field text value", big.substr(0, 4096), big.substr(0, 4097),
        big};
    auto ours = [&](ZvStream& s) {
        int ok = 1;
        int i = -123456789;
        unsigned u = 0xdeadbeefu;
        long long h = -(1LL << 40) - 5;
        unsigned long long uh = 0xfedcba9876543210ull;
        long l = 1L << 50;
        ok &= s.route(i) & s.route(u) & s.route(h) & s.route(uh) & s.route(l);
        for (const std::string& t : texts) {
            string z(t.c_str(), t.size());
            ok &= s.route(z);
        }
        return ok;
    };
    auto library = [&](ZvStream& s) {
        int ok = 1;
        int i = -123456789;
        u_int u = 0xdeadbeefu;
        quad_t h = -(1LL << 40) - 5;
        u_quad_t uh = 0xfedcba9876543210ull;
        quad_t l = 1L << 50;
        ok &= xdr_int(s.xdr(), &i) & xdr_u_int(s.xdr(), &u) & xdr_longlong_t(s.xdr(), &h) &
              xdr_u_longlong_t(s.xdr(), &uh) & xdr_longlong_t(s.xdr(), &l);
        for (const std::string& t : texts) {
            u_int n = static_cast<u_int>(t.size());
            ok &= xdr_u_int(s.xdr(), &n);
            if (n) ok &= xdr_opaque(s.xdr(), const_cast<char*>(t.data()), n);
        }
        return ok;
    };
    for (int lead : {0, 990, 995, 998}) {
        std::vector<int> pad = sample(lead);
        auto withLead = [&](const std::function<int(ZvStream&)>& f) {
            return [&, f](ZvStream& s) { return oneByOne(s, pad) && f(s); };
        };
        Bytes r = recordBytes(withLead(ours));
        EXPECT_EQ(r, recordBytes(withLead(library))) << "record stream, lead " << lead;
        EXPECT_EQ(plainBytes(withLead(ours)), plainBytes(withLead(library)))
            << "memory stream, lead " << lead;

        MemoryRecordStream in(r.data(), r.size());
        ASSERT_TRUE(in.skiprecord());
        std::vector<int> skip(static_cast<size_t>(lead));
        ASSERT_EQ(in.routeWords(skip.data(), lead), 1);
        int i = 0;
        unsigned u = 0;
        long long h = 0;
        unsigned long long uh = 0;
        long l = 0;
        ASSERT_EQ(in.route(i) & in.route(u) & in.route(h) & in.route(uh) & in.route(l), 1);
        EXPECT_EQ(i, -123456789);
        EXPECT_EQ(u, 0xdeadbeefu);
        EXPECT_EQ(h, -(1LL << 40) - 5);
        EXPECT_EQ(uh, 0xfedcba9876543210ull);
        EXPECT_EQ(l, 1L << 50);
        for (const std::string& t : texts) {
            string z("stale");
            ASSERT_EQ(in.route(z), 1);
            EXPECT_EQ(std::string(z.c_str(), z.size()), t) << "lead " << lead;
        }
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
            EXPECT_TRUE(
                std::equal(c.begin() + static_cast<long>(off), c.end(), a.begin() + static_cast<long>(off)));
        }
    }
}

}  // namespace
