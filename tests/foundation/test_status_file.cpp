// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process/StatusFile.h"
#include "process/StatusFileWriter.h"
#include "testsupport.h"

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::string s = zvtest::readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string hex(const std::vector<uint8_t>& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The file format is read back by a node daemon or starter of another build after
// a restart: these bytes must not change.
TEST(StatusFile, GoldenBytes) {
    zvtest::TempDir dir;
    StatusFile f(dir.path(), "node1.7.0");
    ASSERT_EQ(f.create(), StatusFile::Ok);
    ASSERT_EQ(f.save(6, int32_t(4242)), StatusFile::Ok);
    ASSERT_EQ(f.save(18, int64_t(0x0102030405060708LL)), StatusFile::Ok);
    ASSERT_EQ(f.save(107, std::string("sched")), StatusFile::Ok);
    ASSERT_EQ(f.append(104, StatusFile::AdapterWindow{3, -1}), StatusFile::Ok);
    ASSERT_EQ(f.save(6, int32_t(-2)), StatusFile::Ok);  // replaced in place
    EXPECT_EQ(hex(fileBytes(f.path())),
              "5a565346"
              "00000001"
              "00000006"
              "00000001"
              "00000004"
              "fffffffe"
              "00000012"
              "00000002"
              "00000008"
              "0102030405060708"
              "0000006b"
              "00000003"
              "00000005"
              "7363686564"
              "00000068"
              "00000006"
              "00000008"
              "00000003"
              "ffffffff");

    struct rusage r {};
    r.ru_utime.tv_sec = 2;
    r.ru_utime.tv_usec = 5;
    r.ru_maxrss = 9;
    std::vector<StatusFile::Record> recs;
    StatusFile u(dir.path(), "u");
    ASSERT_EQ(u.create(), StatusFile::Ok);
    ASSERT_EQ(u.save(2, r), StatusFile::Ok);
    std::string h = hex(fileBytes(u.path()));
    // utime 2000005 us, stime 0, then maxrss and thirteen zero fields.
    EXPECT_EQ(h.substr(16, 24 + 48),
              "00000002"
              "00000005"
              "00000080"
              "00000000001e8485"
              "0000000000000000"
              "0000000000000009");
}

TEST(StatusFile, RecordsRoundTripByType) {
    zvtest::TempDir dir;
    StatusFile f(dir.path(), "h.1.0");
    ASSERT_EQ(f.create(), StatusFile::Ok);
    EXPECT_EQ(f.create(), StatusFile::Exists);
    EXPECT_TRUE(f.fileExists());

    struct rusage r {};
    r.ru_utime.tv_sec = 7;
    r.ru_utime.tv_usec = 999999;
    r.ru_stime.tv_usec = 3;
    r.ru_nivcsw = 12;
    ASSERT_EQ(f.save(0, int32_t(1001)), 0);
    ASSERT_EQ(f.save(14, int64_t(-5)), 0);
    ASSERT_EQ(f.save(105, std::string("")), 0);
    ASSERT_EQ(f.save(3, r), 0);
    for (const char* v : {"A=1", "B=2", "C=3"}) ASSERT_EQ(f.append(103, std::string(v)), 0);
    ASSERT_EQ(f.saveBytes(31, {1, 2, 3}), 0);
    ASSERT_EQ(f.saveAll({StatusFile::record(13, int32_t(4)), StatusFile::record(0, int32_t(1001)),
                         StatusFile::record(108, std::string("parent"))}),
              0);

    // A second object on the same path sees what the first saved.
    StatusFile g(f.path());
    EXPECT_EQ(g.stepId(), "h.1.0");
    int32_t i = 0;
    int64_t l = 0;
    std::string s = "x";
    struct rusage back {};
    std::vector<std::string> list;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(g.restore(0, i), 0);
    EXPECT_EQ(i, 1001);
    EXPECT_EQ(g.restore(14, l), 0);
    EXPECT_EQ(l, -5);
    EXPECT_EQ(g.restore(105, s), 0);
    EXPECT_EQ(s, "");
    EXPECT_EQ(g.restore(3, back), 0);
    EXPECT_EQ(back.ru_utime.tv_sec, 7);
    EXPECT_EQ(back.ru_utime.tv_usec, 999999);
    EXPECT_EQ(back.ru_stime.tv_usec, 3);
    EXPECT_EQ(back.ru_nivcsw, 12);
    EXPECT_EQ(g.restore(103, list), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
    EXPECT_EQ(g.restore(103, s), 0);  // the single form gives the last
    EXPECT_EQ(s, "C=3");
    EXPECT_EQ(g.restore(13, i), 0);
    EXPECT_EQ(i, 4);
    EXPECT_EQ(g.restore(108, s), 0);
    EXPECT_EQ(s, "parent");
    std::vector<StatusFile::Record> recs;
    ASSERT_EQ(g.records(recs), 0);
    EXPECT_EQ(recs.front().code, 0);  // replaced in place, not added
    EXPECT_EQ(g.restoreBytes(31, bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));

    // Missing record, wrong type, erased record: the value stays as it was.
    i = 77;
    EXPECT_EQ(g.restore(19, i), StatusFile::NoRecord);
    EXPECT_EQ(g.restore(14, i), StatusFile::Failed);
    EXPECT_EQ(i, 77);
    ASSERT_EQ(f.erase(103), 0);
    EXPECT_EQ(g.restore(103, list), StatusFile::NoRecord);
}

// A batch of saves and appends lands as the same calls one by one would leave it:
// a save takes the place of the first record of its code, appends follow in order.
TEST(StatusFile, ApplyAllEqualsTheCallsOneByOne) {
    zvtest::TempDir dir;
    StatusFile one(dir.path(), "a.1.0"), batch(dir.path(), "b.1.0");
    for (StatusFile* f : {&one, &batch}) {
        ASSERT_EQ(f->create(), StatusFile::Ok);
        ASSERT_EQ(f->save(8, int32_t(1)), StatusFile::Ok);
        ASSERT_EQ(f->append(103, std::string("A=1")), StatusFile::Ok);
        ASSERT_EQ(f->save(107, std::string("sched")), StatusFile::Ok);
    }
    ASSERT_EQ(one.save(8, int32_t(0)), StatusFile::Ok);
    ASSERT_EQ(one.append(103, std::string("B=2")), StatusFile::Ok);
    ASSERT_EQ(one.save(9, int32_t(1)), StatusFile::Ok);
    ASSERT_EQ(one.save(8, int32_t(5)), StatusFile::Ok);
    ASSERT_EQ(batch.applyAll({{StatusFile::record(8, int32_t(0)), true},
                              {StatusFile::record(103, std::string("B=2")), false},
                              {StatusFile::record(9, int32_t(1)), true},
                              {StatusFile::record(8, int32_t(5)), true}}),
              StatusFile::Ok);
    EXPECT_EQ(hex(fileBytes(batch.path())), hex(fileBytes(one.path())));
    EXPECT_EQ(batch.applyAll({}), StatusFile::Ok) << "nothing to write";
    StatusFile gone(dir.path(), "c.1.0");
    EXPECT_EQ(gone.applyAll({{StatusFile::record(8, int32_t(1)), true}}), StatusFile::Failed)
        << "only create() makes the file";
}

TEST(StatusFile, MissingAndDamagedFiles) {
    zvtest::TempDir dir;
    StatusFile f(dir.path(), "h.2.0");
    int32_t v = 5;
    EXPECT_FALSE(f.fileExists());
    EXPECT_EQ(f.restore(6, v), StatusFile::NoFile);
    // Only create() makes the file: a late writer after the file was moved away
    // leaves nothing behind.
    EXPECT_EQ(f.save(6, int32_t(1)), StatusFile::Failed);
    EXPECT_FALSE(f.fileExists());
    EXPECT_EQ(f.remove(), StatusFile::Ok);

    ASSERT_EQ(f.create(), 0);
    ASSERT_EQ(f.save(6, int32_t(99)), 0);
    std::vector<uint8_t> good = fileBytes(f.path());
    // A torn or foreign file is a failure, never a half-read value.
    for (size_t cut : {size_t(3), size_t(10), good.size() - 1}) {
        zvtest::writeFile(f.path(), std::string(good.begin(), good.begin() + long(cut)));
        v = 5;
        EXPECT_EQ(f.restore(6, v), StatusFile::Failed) << cut;
        EXPECT_EQ(v, 5);
        EXPECT_EQ(f.save(7, int32_t(1)), StatusFile::Failed) << cut;
    }
    // A link in the file's place is not followed.
    ASSERT_EQ(::unlink(f.path().c_str()), 0);
    zvtest::writeFile(dir.file("target"), "");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), f.path().c_str()), 0);
    EXPECT_FALSE(f.fileExists());
    EXPECT_EQ(f.create(), StatusFile::Exists);
    EXPECT_EQ(f.save(6, int32_t(1)), StatusFile::Failed);
    EXPECT_EQ(zvtest::readFile(dir.file("target")), "");
}

TEST(StatusFile, StepIdFromName) {
    struct Case {
        const char* name;
        const char* id;
    } cases[] = {
        {"job_status.node1.3.0", "node1.3.0"},
        {"/var/exec/job_status.a.b.1.2", "a.b.1.2"},
        {"job_status.", ""},
        {"job_usage.node1.3.0", ""},
        {"xjob_status.n.1.0", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(StatusFile::stepIdOf(c.name), c.id) << c.name;
}

// The node daemon and the starter write the same file at the same time: each
// replacement must carry every record the other wrote.
TEST(StatusFile, ConcurrentWritersLoseNothing) {
    zvtest::TempDir dir;
    StatusFile f(dir.path(), "h.3.0");
    ASSERT_EQ(f.create(), 0);
    const int kWriters = 4, kSaves = 60;
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t p = ::fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            StatusFile mine(f.path());
            int bad = 0;
            for (int i = 0; i < kSaves; ++i) {
                if (mine.save(200 + w, int32_t(i)) != 0) ++bad;
                if (mine.append(300, std::to_string(w) + ":" + std::to_string(i)) != 0) ++bad;
            }
            ::_exit(bad ? 1 : 0);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int st = 0;
        ASSERT_EQ(::waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    for (int w = 0; w < kWriters; ++w) {
        int32_t v = -1;
        EXPECT_EQ(f.restore(200 + w, v), 0);
        EXPECT_EQ(v, kSaves - 1);
    }
    std::vector<std::string> list;
    ASSERT_EQ(f.restore(300, list), 0);
    EXPECT_EQ(list.size(), size_t(kWriters * kSaves));
    // No temporary file is left beside it.
    std::vector<StatusFile::Record> recs;
    EXPECT_EQ(f.records(recs), 0);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

// A step is accepted with its file made whole: the records are there as soon as
// the name is, and a name already taken is left as it was.
TEST(StatusFile, CreateWithRecordsIsWholeOrNothing) {
    zvtest::TempDir dir;
    std::vector<StatusFile::Record> recs = {StatusFile::record(27, int64_t(1700000000)),
                                            StatusFile::record(18, std::string("n1 n2 ")),
                                            StatusFile::record(30, int32_t(17))};
    StatusFile f(dir.path(), "c.1.0");
    ASSERT_EQ(f.create(recs), StatusFile::Ok);
    EXPECT_EQ(fileBytes(f.path()), StatusFile::encode(recs));
    int64_t when = 0;
    EXPECT_EQ(f.restore(27, when), StatusFile::Ok);
    EXPECT_EQ(when, 1700000000);

    std::vector<uint8_t> before = fileBytes(f.path());
    EXPECT_EQ(f.create({StatusFile::record(27, int64_t(5))}), StatusFile::Exists);
    EXPECT_EQ(fileBytes(f.path()), before) << "a second order leaves the active step's file alone";

    // A link in the file's place is not followed, and no directory means no file.
    zvtest::writeFile(dir.file("target"), "");
    StatusFile linked(dir.path(), "c.2.0");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), linked.path().c_str()), 0);
    EXPECT_EQ(linked.create(recs), StatusFile::Exists);
    EXPECT_EQ(zvtest::readFile(dir.file("target")), "");
    StatusFile nowhere(dir.file("missing"), "c.3.0");
    EXPECT_EQ(nowhere.create(recs), StatusFile::Failed);

    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3) << "no temporary file is left beside them";
}

// Records written behind the caller: in the order posted for each file, all there
// after a flush, the others' records kept, and a file that went away reported as
// such to the poster.
TEST(StatusFileWriter, WritesInOrderAndFlushes) {
    zvtest::TempDir dir;
    StatusFileWriter w(2);
    StatusFile a(dir.path(), "w.1.0"), b(dir.path(), "w.2.0");
    ASSERT_EQ(a.create({StatusFile::record(27, int64_t(9))}), StatusFile::Ok);
    ASSERT_EQ(b.create({}), StatusFile::Ok);
    std::atomic<int> ok{0}, gone{0};
    auto count = [&](int rc) { (rc == StatusFile::Ok ? ok : gone)++; };
    for (int i = 1; i <= 50; ++i) {
        w.post(a.path(), StatusFile::record(6, int32_t(i)), count);
        w.post(b.path(), StatusFile::record(30, int32_t(100 + i)), count);
    }
    w.post(a.path(), StatusFile::Change{StatusFile::record(19, std::string("x")), false}, count);
    w.flush(a.path());
    int32_t pid = 0;
    EXPECT_EQ(a.restore(6, pid), StatusFile::Ok);
    EXPECT_EQ(pid, 50) << "the last change posted wins";
    int64_t when = 0;
    EXPECT_EQ(a.restore(27, when), StatusFile::Ok) << "what the file had stays";
    std::vector<std::string> list;
    EXPECT_EQ(a.restore(19, list), StatusFile::Ok);
    w.flushAll();
    int32_t collected = 0;
    EXPECT_EQ(b.restore(30, collected), StatusFile::Ok);
    EXPECT_EQ(collected, 150);
    EXPECT_EQ(ok.load(), 101);

    // The step ended and its file moved: a late change makes no new file.
    ASSERT_EQ(::rename(a.path().c_str(), dir.file("moved").c_str()), 0);
    w.post(a.path(), StatusFile::record(6, int32_t(7)), count);
    w.flush(a.path());
    EXPECT_EQ(gone.load(), 1);
    EXPECT_FALSE(a.fileExists());
}

// Many posters on many files: nothing posted is lost, and the writer's end
// applies what is still waiting.
TEST(StatusFileWriter, ConcurrentPostersLoseNothing) {
    zvtest::TempDir dir;
    const int kFiles = 8, kPosters = 4, kPosts = 40;
    std::vector<StatusFile> files;
    for (int i = 0; i < kFiles; ++i) {
        files.emplace_back(dir.path(), "p." + std::to_string(i) + ".0");
        ASSERT_EQ(files.back().create({}), StatusFile::Ok);
    }
    {
        StatusFileWriter w(3);
        std::vector<std::thread> posters;
        for (int t = 0; t < kPosters; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPosts; ++i)
                    for (auto& f : files) w.post(f.path(), StatusFile::record(200 + t, int32_t(i)));
            });
        for (auto& t : posters) t.join();
    }
    for (auto& f : files)
        for (int t = 0; t < kPosters; ++t) {
            int32_t v = -1;
            EXPECT_EQ(f.restore(200 + t, v), StatusFile::Ok) << f.path();
            EXPECT_EQ(v, kPosts - 1);
        }
}

}  // namespace
