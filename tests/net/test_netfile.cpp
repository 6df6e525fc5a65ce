// File transfer over a real socket pair: whole files of several sizes, truncation,
// the size limit and malformed chunks.
// ZV_TEST_LABEL_CONCURRENCY
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "net/NetFile.h"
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

}  // namespace
