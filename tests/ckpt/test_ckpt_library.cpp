// The stand-in checkpoint library and its programs without the daemons: the file's
// damaged forms and the fallback to the older whole file, a counter checkpointed by
// zvckptstarter and restarted from it (its output goes on from the saved count),
// and the programs' failures (no library, interrupted, write failure) and results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "CkptProtocol.h"
#include "SnapshotFile.h"
#include "child.h"
#include "testsupport.h"

namespace zvtest {
namespace {

const std::string kBin = std::string(ZV_BUILD_DIR);
const std::string kCounter = kBin + "/tests/ckpt/zvckpt_counter";
const std::string kWriter = kBin + "/tests/ckpt/zvckpt_writer";
const std::string kNoSafe = kBin + "/tests/ckpt/zvckpt_nosafe";
const std::string kCkptStarter = kBin + "/platform/ckpt/zvckptstarter";
const std::string kPelkCkpt = kBin + "/platform/ckpt/zv_pelk-checkpoint";

zvckpt::Snapshot sample(uint64_t seq, const std::string& bytes) {
    zvckpt::Snapshot s;
    s.sequence = seq;
    s.region.assign(bytes.begin(), bytes.end());
    s.fds[1].fd = 1;
    s.fds[1].flags = O_WRONLY;
    s.fds[1].offset = 42;
    s.fds[1].path = "/tmp/out";
    return s;
}

// Each damaged form is refused with its reason.
TEST(CkptFile, DamagedFormsAreRefused) {
    std::string good = zvckpt::encode(sample(3, "state!"));
    zvckpt::Snapshot back;
    std::string why;
    ASSERT_TRUE(zvckpt::decode(good, back, why)) << why;
    EXPECT_EQ(back.sequence, 3u);
    EXPECT_EQ(std::string(back.region.begin(), back.region.end()), "state!");
    EXPECT_EQ(back.fds[1].path, "/tmp/out");
    EXPECT_EQ(back.fds[1].offset, 42);

    std::string flipped = good;
    flipped[flipped.size() - 6] ^= 1;  // inside the region
    std::string zeroSeq = zvckpt::encode(sample(0, "state!"));
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"6-byte header", good.substr(0, 6), "short header"},
        {"wrong magic", "XXXXXXXX" + good.substr(8), "short header"},
        {"a region byte flipped", flipped, "bad CRC"},
        {"cut before its CRC", good.substr(0, good.size() - 2), "bad CRC"},
        {"sequence 0", zeroSeq, "wrong sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvckpt::Snapshot s;
        std::string w;
        EXPECT_FALSE(zvckpt::decode(c.bytes, s, w));
        EXPECT_NE(w.find(c.why), std::string::npos) << w;
    }
}

// A damaged newer file gives way to the older whole one, and the note names it;
// two damaged files give nothing.
TEST(CkptFile, TheOlderWholeFileServesWhenTheNewerIsDamaged) {
    TempDir dir;
    std::string base = dir.path();
    ASSERT_EQ(zvckpt::writeFile(zvckpt::fileName(base, 0), sample(4, "old--!")), 0);
    ASSERT_EQ(zvckpt::writeFile(zvckpt::fileName(base, 1), sample(5, "new--!")), 0);
    zvckpt::Snapshot s;
    std::string notes;
    EXPECT_EQ(zvckpt::newestWhole(base, 6, s, notes), 1);
    EXPECT_EQ(notes, "");

    std::string bytes = readFile(zvckpt::fileName(base, 1));
    bytes[bytes.size() - 1] ^= 0x40;
    writeFile(zvckpt::fileName(base, 1), bytes);
    EXPECT_EQ(zvckpt::newestWhole(base, 6, s, notes), 0);
    EXPECT_EQ(std::string(s.region.begin(), s.region.end()), "old--!");
    EXPECT_NE(notes.find(zvckpt::fileName(base, 1) + " is not usable: bad CRC"), std::string::npos) << notes;

    notes.clear();
    EXPECT_EQ(zvckpt::newestWhole(base, 8, s, notes), -1) << "a region of another size does not fit";
    EXPECT_NE(notes.find("region of 6 bytes, 8 expected"), std::string::npos) << notes;
    // No file was left behind by the writes.
    EXPECT_NE(::access((zvckpt::fileName(base, 0) + ".tmp").c_str(), F_OK), 0);
}

struct Header {
    int rc = -99, primary = -99, s1 = 0, s2 = 0;
    std::string message;
};

// Runs zvckptstarter and reads its header.
Header runCkptStarter(const std::string& base, int newIndex, const char* flag, int* exitCode = nullptr,
                      int interruptAfterMs = -1) {
    TempDir out;
    std::string file = zvckpt::fileName(base, newIndex), old = zvckpt::fileName(base, 1 - newIndex);
    Child c({kCkptStarter, file, base + "/ckpt_err", old, flag, "-1"}, {}, out.file("o"), out.file("e"));
    if (interruptAfterMs >= 0) {
        ::usleep(static_cast<useconds_t>(interruptAfterMs) * 1000);
        c.signal(SIGINT);
    }
    int code = c.exitCode();
    if (exitCode) *exitCode = code;
    std::string bytes = readFile(out.file("o"));
    Header h;
    if (bytes.size() >= 16) {
        std::memcpy(&h.rc, bytes.data(), 4);
        std::memcpy(&h.primary, bytes.data() + 4, 4);
        std::memcpy(&h.s1, bytes.data() + 8, 4);
        std::memcpy(&h.s2, bytes.data() + 12, 4);
        h.message = bytes.substr(16);
    }
    return h;
}

std::vector<long> lines(const std::string& text) {
    std::vector<long> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("line ", 0) == 0) v.push_back(std::atol(l.c_str() + 5));
    return v;
}

// Consecutive from 1, no gap and no repeat.
void expectConsecutive(const std::vector<long>& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != static_cast<long>(i + 1)) {
            ADD_FAILURE() << "line " << i + 1 << " reads " << v[i];
            return;
        }
}

// The counter is checkpointed once and runs on, then checkpointed with
// "terminate" and ends; restarted, it restores the newer file, its output is cut
// back to the saved offset and goes on from the saved count.
TEST(CkptLibrary, CounterCheckpointedTerminatedAndRestarted) {
    TempDir dir;
    std::string base = dir.file("ckdir/step");  // made by the library, mode 0700
    std::string outFile = dir.file("task.out");
    std::vector<std::string> env = {"ZORV_CKPT_FILE=" + base, "MP_CHECKPOINT=yes", "CHECKPOINT="};
    long saved = 0;
    {
        Child task({kCounter}, env, outFile, dir.file("task.err"));
        ASSERT_TRUE(waitFor([&] { return lines(readFile(outFile)).size() >= 5; }))
            << readFile(dir.file("task.err"));
        struct stat st;
        ASSERT_EQ(::stat(base.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        Header h = runCkptStarter(base, 1, "continue");
        EXPECT_EQ(h.rc, 0) << h.message;
        EXPECT_NE(h.message.find("Checkpoint 1 written"), std::string::npos) << h.message;
        size_t before = lines(readFile(outFile)).size();
        ASSERT_TRUE(waitFor([&] { return lines(readFile(outFile)).size() > before + 3; })) << "it runs on";

        int code = -1;
        h = runCkptStarter(base, 0, "terminate", &code);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(h.rc, 0) << h.message;
        EXPECT_EQ(task.exitCode(), 0) << "the task ends after a terminating checkpoint";
        EXPECT_NE(::access(zvckpt::fileName(base, 1).c_str(), F_OK), 0) << "the old file is removed";
        zvckpt::Snapshot s;
        std::string why;
        ASSERT_TRUE(zvckpt::readFile(zvckpt::fileName(base, 0), s, why)) << why;
        EXPECT_EQ(s.sequence, 2u);
        std::memcpy(&saved, s.region.data(), sizeof saved);
        EXPECT_EQ(saved, static_cast<long>(lines(readFile(outFile)).size()));
    }
    // Lines written after the checkpoint would be cut: add some the restart must drop.
    {
        int fd = ::open(outFile.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "line 9999\n", 10), 10);
        ::close(fd);
    }
    std::vector<std::string> restart = {"ZORV_CKPT_FILE=" + base, "MP_CHECKPOINT=yes", "CHECKPOINT=yes"};
    Child again({kCounter, std::to_string(saved + 20)}, restart, dir.file("restart.out"),
                dir.file("restart.err"));
    EXPECT_EQ(again.exitCode(), 0) << readFile(dir.file("restart.err"));
    std::vector<long> v = lines(readFile(outFile));
    EXPECT_EQ(v.size(), static_cast<size_t>(saved + 20));
    expectConsecutive(v);
    EXPECT_EQ(readFile(dir.file("restart.out")), "") << "the restored descriptor 1 is the first run's file";
    EXPECT_NE(readFile(base + "/ckpt_err").find("restarted from " + zvckpt::fileName(base, 0)),
              std::string::npos);
}

// A restart without a whole checkpoint says so, naming the file, and the task fails.
TEST(CkptLibrary, RestartWithoutAWholeFileFails) {
    TempDir dir;
    std::string base = dir.file("ck");
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    writeFile(zvckpt::fileName(base, 0), "ZVCKP");
    Child task({kCounter, "3"}, {"ZORV_CKPT_FILE=" + base, "CHECKPOINT=yes"}, dir.file("o"), dir.file("e"));
    EXPECT_EQ(task.exitCode(), 1);
    std::string err = readFile(dir.file("e"));
    EXPECT_NE(err.find(zvckpt::fileName(base, 0) + " is not usable: short header"), std::string::npos) << err;
    EXPECT_NE(err.find("no usable checkpoint under " + base), std::string::npos) << err;
}

// A large region goes out and comes back whole.
TEST(CkptLibrary, LargeRegionRestoresWhole) {
    TempDir dir;
    std::string base = dir.file("ck");
    std::vector<std::string> env = {"ZORV_CKPT_FILE=" + base, "MP_CHECKPOINT=yes"};
    {
        Child task({kWriter, "32"}, env, dir.file("o1"), dir.file("e1"));
        ASSERT_TRUE(waitFor([&] { return readFile(dir.file("o1")).find("ready") != std::string::npos; }));
        Header h = runCkptStarter(base, 1, "terminate");
        EXPECT_EQ(h.rc, 0) << h.message;
        EXPECT_EQ(task.exitCode(), 0);
    }
    env.push_back("CHECKPOINT=yes");
    Child again({kWriter, "32"}, env, dir.file("o2"), dir.file("e2"));
    EXPECT_TRUE(waitFor([&] {
        return readFile(dir.file("o1")).find("region verified") != std::string::npos;
    })) << readFile(dir.file("o1"))
        << readFile(dir.file("e2"));
    again.signal(SIGKILL);
}

// The programs' failures: the header's return code and primary error, and
// zv_pelk-checkpoint's exit code for the same case.
TEST(CkptLibrary, ProgramFailures) {
    TempDir dir;
    std::string base = dir.file("ck");
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    // No library listens: error 1.
    Header h = runCkptStarter(base, 1, "continue");
    EXPECT_EQ(h.rc, -1);
    EXPECT_EQ(h.primary, zvckpt::ERR_NO_LIBRARY);
    EXPECT_NE(h.message.find("does not run the checkpoint library"), std::string::npos) << h.message;
    EXPECT_NE(readFile(base + "/ckpt_err").find("does not run the checkpoint library"), std::string::npos);
    {
        Child pelk({kPelkCkpt, "job.1", zvckpt::fileName(base, 1), "-k"}, {}, dir.file("p.o"),
                   dir.file("p.e"));
        EXPECT_EQ(pelk.exitCode(), zvckpt::ERR_NO_LIBRARY);
    }

    std::vector<std::string> env = {"ZORV_CKPT_FILE=" + base, "MP_CHECKPOINT=yes"};
    {
        // Never at a safe point: SIGINT interrupts the wait, error 4 (zv_pelk-checkpoint: exit 1).
        Child task({kNoSafe}, env, dir.file("n.o"), dir.file("n.e"));
        ASSERT_TRUE(waitFor([&] { return ::access((base + "/ckpt.sock").c_str(), F_OK) == 0; }));
        int code = -1;
        h = runCkptStarter(base, 1, "continue", &code, 200);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(h.rc, -1);
        EXPECT_EQ(h.primary, zvckpt::ERR_INTERRUPTED);
        Child pelk({kPelkCkpt, "job.1", zvckpt::fileName(base, 1)}, {}, dir.file("p2.o"), dir.file("p2.e"));
        ::usleep(200000);
        pelk.signal(SIGINT);
        EXPECT_EQ(pelk.exitCode(), 1);
        task.signal(SIGKILL);
    }
    {
        // The new file cannot be written (a directory holds its temporary name): error 3.
        Child task({kCounter}, env, dir.file("c.o"), dir.file("c.e"));
        ASSERT_TRUE(waitFor([&] { return lines(readFile(dir.file("c.o"))).size() >= 2; }));
        ASSERT_EQ(::mkdir((zvckpt::fileName(base, 1) + ".tmp").c_str(), 0700), 0);
        h = runCkptStarter(base, 1, "terminate");
        EXPECT_EQ(h.rc, -1);
        EXPECT_EQ(h.primary, zvckpt::ERR_WRITE);
        EXPECT_NE(h.message.find("cannot write checkpoint file"), std::string::npos) << h.message;
        EXPECT_NE(::kill(task.pid(), 0), -1) << "a failed terminating checkpoint leaves the task running";
        Child pelk({kPelkCkpt, "job.1", zvckpt::fileName(base, 0), "-k"}, {}, dir.file("p3.o"),
                   dir.file("p3.e"));
        EXPECT_EQ(pelk.exitCode(), 0) << readFile(dir.file("p3.e"));
        EXPECT_EQ(task.exitCode(), 0);
    }
}

}  // namespace
}  // namespace zvtest
