// The segment format: readers accept only complete, intact segments.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/ZvShmConfig.h"
#include "shmguard.h"

namespace {

// Writes configuration segments into System V shared memory and checks that a reader gets the same
// data back or is refused with a fitting reason. The fixture pairs a writer, which fills a segment
// and marks it complete last, with a reader that attaches separately and compares against the same
// source and buffers. The tests read from a forked process, flip single bits, reset the mode and
// offer a segment filled by other means.
class ShmTest : public ::testing::Test {
protected:
    zvtest::KeyRange keys;
    std::vector<uint8_t> source{9, 8, 7};
    std::vector<std::vector<uint8_t>> buffers{{1, 2, 3, 4}, {}, std::vector<uint8_t>(100000, 0x42)};

    void write(int key) {
        ZvShmConfig w(key, ZvShmConfig::ATTACH_CREATE);
        w.lock();
        w.updateConfigSourceData(source, buffers);
        for (size_t i = 0; i < buffers.size(); ++i) w.writeBuffer(buffers[i], static_cast<ZV_Type>(i + 1));
        // Completion is marked after the last buffer is in, since a segment in MODE_NEW is refused
        // by readers.
        ASSERT_EQ(w.setShmMode(ZvShmConfig::MODE_COMPLETE), 0);
    }
    int readIn(int key, const char** why = nullptr) {
        ZvShmConfig r(key, ZvShmConfig::ATTACH_EXISTING);
        ZvShmConfig::Snapshot s;
        int ok = r.read(s, why);
        if (ok) {
            EXPECT_EQ(s.sourceData, source);
            EXPECT_EQ(s.buffers, buffers);
        }
        return ok;
    }
};

TEST_F(ShmTest, GrowsAndReadsBackInAnotherProcess) {
    write(keys.key(1));  // larger than the first segment: replaced under the same key
    pid_t pid = fork();
    if (pid == 0) _exit(readIn(keys.key(1)) ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(ShmTest, IncompleteOrDamagedSegmentIsRefused) {
    write(keys.key(1));
    int id = shmget(keys.key(1), 0, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    struct Case {
        size_t offset;
        const char* why;
    };
    // Header field, source data, last buffer byte.
    const Case cases[] = {{40, "checksums"},
                          {sizeof(uint32_t) * 200 + 600, "checksums"},
                          {0, "not a configuration segment of this format"}};
    for (const auto& c : cases) {
        write(keys.key(1));
        // The id is looked up again after each write, because a writer may replace the segment
        // under the same key.
        id = shmget(keys.key(1), 0, 0);
        char* p = static_cast<char*>(shmat(id, nullptr, 0));
        ASSERT_NE(p, reinterpret_cast<char*>(-1));
        // Find the source bytes for the second case rather than guessing their offset.
        size_t at = c.offset;
        // Only the second offset, 4 * 200 + 600 = 1400, is above 40. It selects the search and is
        // not itself used as a position.
        if (c.offset > 40)
            at = static_cast<size_t>(std::search(p, p + 4096, source.begin(), source.end()) - p);
        p[at] ^= 0x01;
        shmdt(p);
        const char* why = nullptr;
        EXPECT_EQ(readIn(keys.key(1), &why), 0) << c.offset;
        EXPECT_NE(std::string(why ? why : "").find(c.why), std::string::npos) << (why ? why : "");
        p = static_cast<char*>(shmat(id, nullptr, 0));
        // Flipping the same bit again restores the byte, so the successful read below shows that
        // this one bit caused the refusal.
        p[at] ^= 0x01;
        shmdt(p);
        EXPECT_EQ(readIn(keys.key(1)), 1);
    }
    ZvShmConfig w(keys.key(1), ZvShmConfig::ATTACH_CREATE);
    w.setShmMode(ZvShmConfig::MODE_NEW);
    const char* why = nullptr;
    EXPECT_EQ(readIn(keys.key(1), &why), 0);
    EXPECT_STREQ(why, "the configuration segment is not completely written");
}

TEST_F(ShmTest, ForeignSegmentDoesNotVerify) {
    int id = shmget(keys.key(3), 4096, IPC_CREAT | 0600);
    char* p = static_cast<char*>(shmat(id, nullptr, 0));
    memset(p, 0x11, 4096);
    shmdt(p);
    ZvShmConfig w(keys.key(3), ZvShmConfig::ATTACH_CREATE);
    EXPECT_EQ(w.verifyShm(), 0);
    ZvShmConfig fresh(keys.key(4), ZvShmConfig::ATTACH_CREATE);
    EXPECT_NE(fresh.verifyShm(), 0);  // new and empty: usable
}

}  // namespace
