// File transfer over a real socket pair: whole files of several sizes, truncation,
// the size limit and malformed chunks; the same passed on by PipedNetFile between two
// streams; opaque bytes of lengths around the read steps.
// ZV_TEST_LABEL_CONCURRENCY
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/zverror.h"
#include "net/NetFile.h"
#include "net/PipedNetFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

struct Pair {
    Pair() {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        a = new NetRecordStream(new FileDesc(sv[0], FileDesc::UNIX_STREAM), true);
        b = new NetRecordStream(new FileDesc(sv[1], FileDesc::UNIX_STREAM), true);
        b->setReadTimeout(5000);
    }
    ~Pair() {
        delete a;
        delete b;
    }
    int sv[2];
    NetRecordStream* a;
    NetRecordStream* b;
};

TEST(NetFile, TransfersWholeFiles) {
    zvtest::TempDir dir;
    for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(200001)}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
        zvtest::writeFile(dir.file("in"), data);
        Pair p;
        FileDesc in(::open(dir.file("in").c_str(), O_RDONLY), FileDesc::PLAIN_FILE);
        FileDesc out(::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                     FileDesc::PLAIN_FILE);
        long long sent = -1;
        std::thread t([&] {
            NetFile f("in", &in, *p.a);
            sent = f.send();
        });
        p.b->decode();
        ASSERT_TRUE(p.b->skiprecord());
        NetFile r("out", &out, *p.b);
        EXPECT_EQ(r.receive(), static_cast<long long>(size));
        t.join();
        EXPECT_EQ(sent, static_cast<long long>(size));
        EXPECT_EQ(zvtest::readFile(dir.file("out")), data);
    }
}

TEST(NetFile, RejectsTruncationLimitAndBadChunks) {
    zvtest::TempDir dir;
    struct Case {
        const char* name;
        long long size;
        std::vector<std::string> chunks;
        long long limit;
        long long expect;
    } cases[] = {
        {"truncated", 1000, {"0123456789"}, NetFile::kDefaultLimit, -EIO},
        {"over limit", 5000, {}, 4096, -EFBIG},
        {"chunk beyond size", 4, {"0123456789"}, NetFile::kDefaultLimit, -EPROTO},
        {"empty chunk", 4, {""}, NetFile::kDefaultLimit, -EPROTO},
        {"negative size", -1, {}, NetFile::kDefaultLimit, -EPROTO},
        {"chunk over the chunk size", 70000, {std::string(65537, 'c')}, NetFile::kDefaultLimit, -EPROTO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.a->encode();
        long long size = c.size;
        ASSERT_TRUE(p.a->route(size));
        for (const auto& ch : c.chunks) {
            std::vector<char> b(ch.begin(), ch.end());
            ASSERT_TRUE(p.a->routeBytes(b));
        }
        ASSERT_TRUE(p.a->endofrecord(TRUE));
        ::shutdown(p.sv[0], SHUT_WR);
        FileDesc out(::open(dir.file("o").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), FileDesc::PLAIN_FILE);
        p.b->decode();
        ASSERT_TRUE(p.b->skiprecord());
        NetFile r("o", &out, *p.b);
        r.setLimit(c.limit);
        EXPECT_EQ(r.receive(), c.expect);
    }
}

// A chunk length beyond the chunk size is refused from the length alone: the receiver
// neither waits for nor allocates bytes that a forged length announces.
TEST(NetFile, RefusesAForgedChunkLengthBeforeReadingIt) {
    zvtest::TempDir dir;
    Pair p;
    // One fragment that is not the record's last: the size (8 MB) and a chunk length
    // of 4 MB, and no byte of the chunk. The connection stays open, so a receiver that
    // read the announced bytes would wait for them.
    const unsigned char wire[] = {0, 0, 0, 12, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0x40, 0, 0};
    ASSERT_EQ(::write(p.sv[0], wire, sizeof wire), static_cast<ssize_t>(sizeof wire));
    FileDesc out(::open(dir.file("o").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), FileDesc::PLAIN_FILE);
    p.b->decode();
    ASSERT_TRUE(p.b->skiprecord());
    NetFile r("o", &out, *p.b);
    EXPECT_EQ(r.receive(), -EPROTO);
}

// Files passed on by PipedNetFile from one stream to another arrive whole; a
// malformed transfer is refused naming the sender's stream and is not passed on.
TEST(PipedNetFile, ForwardsWholeFilesAndStopsMalformedOnes) {
    zvtest::TempDir dir;
    for (size_t size : {size_t(0), size_t(3), size_t(65536), size_t(65539), size_t(300001)}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 + 5);
        zvtest::writeFile(dir.file("in"), data);
        Pair src, dst;
        FileDesc in(::open(dir.file("in").c_str(), O_RDONLY), FileDesc::PLAIN_FILE);
        FileDesc out(::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                     FileDesc::PLAIN_FILE);
        long long sent = -1, got = -1;
        std::thread sender([&] {
            NetFile f("in", &in, *src.a);
            sent = f.send();
        });
        std::thread receiver([&] {
            dst.b->decode();
            if (!dst.b->skiprecord()) return;
            NetFile r("out", &out, *dst.b);
            got = r.receive();
        });
        src.b->decode();
        ASSERT_TRUE(src.b->skiprecord());
        PipedNetFile pf("in", nullptr, dst.a, *src.b, *src.b);
        EXPECT_EQ(pf.forwardFileToSocket(), static_cast<long long>(size));
        sender.join();
        receiver.join();
        EXPECT_EQ(sent, static_cast<long long>(size));
        EXPECT_EQ(got, static_cast<long long>(size));
        EXPECT_EQ(zvtest::readFile(dir.file("out")), data);
    }
    struct Case {
        const char* name;
        long long size;
        unsigned chunk;
    } cases[] = {
        {"chunk beyond size", 4, 10}, {"empty chunk", 4, 0}, {"chunk over the chunk size", 70000, 65537}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair src, dst;
        src.a->encode();
        long long size = c.size;
        std::vector<char> chunk(c.chunk, 'x');
        ASSERT_TRUE(src.a->route(size) && src.a->routeBytes(chunk) && src.a->endofrecord(TRUE));
        src.b->decode();
        ASSERT_TRUE(src.b->skiprecord());
        PipedNetFile pf("f", nullptr, dst.a, *src.b, *src.b);
        bool raised = false;
        try {
            pf.forwardFileToSocket();
        } catch (ZvError& e) {
            raised = true;
            EXPECT_EQ(e.severity(), PipedNetFile::kStreamFailed);
            EXPECT_NE(std::string(e.explain().c_str()).find("a chunk is malformed"), std::string::npos)
                << e.explain().c_str();
        }
        EXPECT_TRUE(raised);
        EXPECT_EQ(pf.failedStream(), src.b);
        // No chunk reached the receiver.
        ::shutdown(dst.sv[0], SHUT_WR);
        long long announced = 0;
        std::vector<char> rest;
        dst.b->decode();
        EXPECT_FALSE(dst.b->skiprecord() && dst.b->route(announced) && dst.b->routeBytes(rest));
    }
}

// Opaque bytes of lengths around the read steps and the XDR padding come back whole.
TEST(ZvStream, OpaqueBytesOfAnyLengthRoundTrip) {
    for (size_t n :
         {size_t(0), size_t(1), size_t(4), size_t(65535), size_t(65536), size_t(65537), size_t(200003)}) {
        SCOPED_TRACE(n);
        std::vector<char> data(n), back = {'z'};
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 31 + 1);
        MemoryRecordStream m;
        int after = 0x5eed;
        ASSERT_TRUE(m.routeBytes(data) && m.route(after) && m.endofrecord(TRUE));
        MemoryRecordStream r(m.bytes().data(), m.bytes().size());
        int tail = 0;
        ASSERT_TRUE(r.skiprecord());
        ASSERT_TRUE(r.routeBytes(back) && r.route(tail));
        EXPECT_EQ(back, data);
        EXPECT_EQ(tail, 0x5eed);
    }
}

}  // namespace
