#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/zverror.h"
#include "fake_model.h"
#include "store/FairShareQueue.h"
#include "store/JobQueue.h"
#include "store/KeptFileSync.h"
#include "testsupport.h"

namespace {
std::atomic<int> g_calls{0};
std::string g_function;
void onError(void*, const char* function) {
    ++g_calls;
    g_function = function;
}

std::atomic<const char*> g_fail_op{nullptr};
int failNamed(const char* op) { return g_fail_op && std::strcmp(op, g_fail_op) == 0; }

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::install();
        g_calls = 0;
        g_function.clear();
        g_fail_op = nullptr;
        zv::SpoolDb::setFaultHook(&failNamed);
    }
    void TearDown() override { zv::SpoolDb::setFaultHook(nullptr); }
    JobQueue* open(int flags = O_RDWR | O_CREAT) {
        return new JobQueue(path.c_str(), flags, 0660, &onError, this, 2);
    }
    std::map<int, std::string> states(JobQueue& q) {
        std::map<int, std::string> out;
        int n = q.scan([&](Context* c) {
            auto* j = static_cast<fake::Job*>(c);
            std::string s = std::string(j->name.c_str()) + ":";
            for (fake::Step* st : j->steps) s += std::string(st->state.c_str()) + ",";
            out[j->key] = s;
            j->deallocate();
            return 0;
        });
        EXPECT_EQ(n, static_cast<int>(out.size()));
        return out;
    }
    zvtest::TempDir dir;
    std::string path = dir.file("job_queue");
};
}  // namespace

TEST_F(StoreTest, JobsAndStepRecordsSurviveReopen) {
    {
        std::unique_ptr<JobQueue> q(open());
        EXPECT_EQ(q->queue_type(), 2);
        EXPECT_EQ(q->getCluster(), 1);
        EXPECT_EQ(q->getCluster(), 2);
        std::unique_ptr<fake::Job> a(fake::makeJob(1, 3, "a")), b(fake::makeJob(2, 1, "b"));
        ASSERT_EQ(q->store(*a, 1), 0);
        ASSERT_EQ(q->store(*b, 1), 0);
        // Only the step's own record is rewritten: the job record keeps the old state.
        a->steps[1]->state = "Running";
        ASSERT_EQ(q->update(*a->steps[1]), 0);
        a->steps[2]->state = "Completed";
        ASSERT_EQ(q->update(*a->steps[2]), 0);
        EXPECT_GT(q->dataSize(), 0);
        EXPECT_GT(q->fileSize(), 0);
    }
    std::unique_ptr<JobQueue> q(open(O_RDWR));
    EXPECT_EQ(q->getCluster(), 3);
    EXPECT_EQ(states(*q), (std::map<int, std::string>{{1, "a:Idle,Running,Completed,"}, {2, "b:Idle,"}}));

    std::unique_ptr<Context> f(q->fetch(1));
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<fake::Job*>(f.get())->steps[2]->state, "Completed");
    EXPECT_EQ(q->fetch(9), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // A store (or an arrival) with fewer steps drops the old step records; terminate
    // and the key clear remove all.
    std::unique_ptr<fake::Job> a3(fake::makeJob(1, 2, "a3"));
    ASSERT_EQ(q->storeArrival(*a3, {}), 0);
    EXPECT_EQ(states(*q), (std::map<int, std::string>{{1, "a3:Idle,Idle,"}, {2, "b:Idle,"}}));
    std::unique_ptr<fake::Job> a2(fake::makeJob(1, 1, "a2"));
    ASSERT_EQ(q->store(*a2), 0);
    EXPECT_EQ(states(*q), (std::map<int, std::string>{{1, "a2:Idle,"}, {2, "b:Idle,"}}));
    ASSERT_EQ(q->terminate(*a2), 0);
    ASSERT_EQ(q->clearJobQueueKey(2), 0);
    EXPECT_EQ(q->clearJobQueueKey(0), 0);
    EXPECT_TRUE(states(*q).empty());
    EXPECT_EQ(g_calls.load(), 0);
}

// Records of one fragment and of many (a record stream cuts a long record into
// fragments of about 4 KB, each with its mark) read back whole, by scan and fetch.
TEST_F(StoreTest, RecordsOfOneAndOfManyFragmentsReadBackWhole) {
    const std::vector<std::string> names = {"", "short", std::string(3990, 'f'), std::string(4100, 'g'),
                                            std::string(20000, 'h')};
    {
        std::unique_ptr<JobQueue> q(open());
        for (size_t i = 0; i < names.size(); ++i) {
            std::unique_ptr<fake::Job> j(fake::makeJob(static_cast<int>(i + 1), 2, names[i].c_str()));
            j->steps[1]->state = string(names[i].c_str());
            ASSERT_EQ(q->store(*j, 1), 0);
        }
    }
    std::unique_ptr<JobQueue> q(open(O_RDWR));
    std::map<int, std::string> want;
    for (size_t i = 0; i < names.size(); ++i)
        want[static_cast<int>(i + 1)] = names[i] + ":Idle," + names[i] + ",";
    EXPECT_EQ(states(*q), want);
    for (size_t i = 0; i < names.size(); ++i) {
        std::unique_ptr<Context> f(q->fetch(static_cast<int>(i + 1)));
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(std::string(static_cast<fake::Job*>(f.get())->name.c_str()), names[i]);
    }
}

namespace {
// The page size in a closed database's header (bytes 16-17, big-endian; 1 is 64 KB).
int headerPageSize(const std::string& file) {
    std::string h = zvtest::readFile(file).substr(0, 18);
    if (h.size() < 18) return -1;
    int v = (static_cast<unsigned char>(h[16]) << 8) | static_cast<unsigned char>(h[17]);
    return v == 1 ? 65536 : v;
}
}  // namespace

// Stores made with any page size (4 KB ones come from earlier releases) keep it and
// load every job whole, on several readers, with records below, around and past what
// fits on a page; new stores take the new page size.
TEST_F(StoreTest, StoresOfEveryPageSizeKeepItAndLoadWhole) {
    // Keys past 1024 make ranges for more than one reader.
    const int n = 3000;
    auto name = [](int key) { return std::string(static_cast<size_t>(key % 7) * 700 + 10, 'a' + key % 26); };
    for (int made : {4096, zv::SpoolDb::NEW_PAGE_SIZE, 16384}) {
        SCOPED_TRACE(made);
        std::string p = dir.file("pages" + std::to_string(made));
        zv::SpoolDb::setNewPageSize(made);
        {
            JobQueue q(p.c_str(), O_RDWR | O_CREAT, 0660, &onError, this, 2);
            std::vector<std::unique_ptr<fake::Job>> keep;
            std::vector<Context*> batch;
            for (int key = 1; key <= n; ++key) {
                keep.emplace_back(fake::makeJob(key, 1 + key % 3, name(key).c_str()));
                keep.back()->steps.back()->state = string(name(key + 1).c_str());
                batch.push_back(keep.back().get());
            }
            ASSERT_EQ(q.storeAll(batch), 0);
        }
        zv::SpoolDb::setNewPageSize(zv::SpoolDb::NEW_PAGE_SIZE);
        EXPECT_EQ(headerPageSize(p + ".pag"), made);
        {
            JobQueue q(p.c_str(), O_RDWR, 0660, &onError, this, 2);
            std::unique_ptr<fake::Job> extra(fake::makeJob(n + 1, 2, name(5).c_str()));
            ASSERT_EQ(q.store(*extra, 1), 0);
            int next = 1;
            bool whole = true;
            EXPECT_EQ(q.scan([&](Context* c) {
                auto* j = static_cast<fake::Job*>(c);
                int key = j->key;
                size_t steps = key == n + 1 ? 2 : static_cast<size_t>(1 + key % 3);
                std::string last = key == n + 1 ? "Idle" : name(key + 1);
                whole = whole && key == next &&
                        std::string(j->name.c_str()) == name(key == n + 1 ? 5 : key) &&
                        j->steps.size() == steps && std::string(j->steps.back()->state.c_str()) == last;
                ++next;
                c->deallocate();
                return whole ? 0 : 1;
            }),
                      n + 1);
            EXPECT_TRUE(whole) << "job " << next - 1 << " came out of order or not whole";
            EXPECT_TRUE(q.setAside().empty());
        }
        EXPECT_EQ(headerPageSize(p + ".pag"), made);
    }
    std::string fresh = dir.file("fresh");
    { JobQueue q(fresh.c_str(), O_RDWR | O_CREAT, 0660, &onError, this, 2); }
    EXPECT_EQ(headerPageSize(fresh + ".pag"), 8192);
    EXPECT_EQ(g_calls.load(), 0);
}

TEST_F(StoreTest, OpenFailuresThrowZvError) {
    struct Case {
        const char* what;
        std::string path;
        int flags;
    };
    const Case cases[] = {
        {"absent without create", dir.file("absent"), O_RDWR},
        {"missing directory", dir.file("no/such/dir/job_queue"), O_RDWR | O_CREAT},
    };
    for (const auto& c : cases) {
        bool threw = false;
        try {
            JobQueue q(c.path.c_str(), c.flags, 0660, &onError, nullptr, 2);
        } catch (ZvError& e) {
            threw = true;
            EXPECT_NE(std::string(e.text().c_str()).find(c.path), std::string::npos) << e.text().c_str();
        }
        EXPECT_TRUE(threw) << c.what;
    }
    EXPECT_FALSE(JobQueue::lastError().empty());
}

// A damaged job queue is never a crash: either the open throws or the scan answers -1.
TEST_F(StoreTest, DamagedStoreIsASpoolErrorAtScan) {
    {
        std::unique_ptr<JobQueue> q(open());
        for (int k = 1; k <= 300; ++k) {
            std::unique_ptr<fake::Job> j(fake::makeJob(k, 2, std::string(400, 'n').c_str()));
            ASSERT_EQ(q->store(*j), 0);
        }
        ASSERT_GE(q->compress(0), 0);
    }
    std::string pag = path + ".pag";
    std::string whole = zvtest::readFile(pag);
    ASSERT_GT(whole.size(), 65536u);
    std::string damaged = whole;
    // 16 KiB around the middle: a whole page, or the end of one and the start of the next.
    for (size_t i = whole.size() / 2 - 8192; i < whole.size() / 2 + 8192; ++i)
        damaged[i] = static_cast<char>(0x5A);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {{"truncated", whole.substr(0, whole.size() / 3)},
                          {"garbage", std::string(8192, 'g')},
                          {"damaged page", damaged}};
    for (const auto& c : cases) {
        zvtest::writeFile(pag, c.bytes);
        ::unlink((pag + "-wal").c_str());
        ::unlink((pag + "-shm").c_str());
        bool failed = false;
        try {
            std::unique_ptr<JobQueue> q(open(O_RDWR));
            failed = q->scan([](Context* j) {
                j->deallocate();
                return 0;
            }) < 0;
        } catch (ZvError&) {
            failed = true;
        }
        EXPECT_TRUE(failed) << c.what;
    }
}

// A job whose record does not decode is moved aside like a damaged one; the scan
// goes on with the others and the store is not failed.
TEST_F(StoreTest, UndecodableJobIsMovedAsideAndTheScanGoesOn) {
    std::unique_ptr<JobQueue> q(open());
    for (int key : {4, 5, 6}) {
        std::unique_ptr<fake::Job> j(fake::makeJob(key, 1));
        ASSERT_EQ(q->store(*j), 0);
    }
    {
        zv::SpoolDb raw(path.c_str(), O_RDWR, 0660);
        ASSERT_EQ(raw.put({JobQueue::JOB_NS, 5, 1}, "\0\0\0\x11junk", 8), 0);
    }
    EXPECT_EQ(q->scan([](Context* c) {
        c->deallocate();
        return 0;
    }),
              2);
    EXPECT_EQ(g_calls.load(), 0);
    ASSERT_EQ(q->setAside().size(), 1u);
    EXPECT_NE(q->setAside()[0].find("/damaged/job_queue.5."), std::string::npos) << q->setAside()[0];
    EXPECT_EQ(q->fetch(5), nullptr);
}

// Jobs are read and rebuilt by reader threads, each over ranges of keys
// (ZV_TEST_LABEL_CONCURRENCY): across many ranges, and with keys far apart, the
// callback still gets every job once, in key order, with its newer step records;
// undecodable jobs are moved aside in key order; a callback that stops the scan gets
// no job after that (the ones already rebuilt are let go) and later jobs stay stored.
TEST_F(StoreTest, ManyJobsComeInKeyOrderAndAStopEndsTheScan) {
    const int n = 2000;
    const int sparse[] = {5000, 70000, 3000000, 2000000000};
    {
        std::unique_ptr<JobQueue> q(open());
        std::vector<std::unique_ptr<fake::Job>> keep;
        std::vector<Context*> batch;
        for (int key = 1; key <= n; ++key) {
            keep.emplace_back(fake::makeJob(key, 2, std::to_string(key).c_str()));
            batch.push_back(keep.back().get());
        }
        for (int key : sparse) {
            keep.emplace_back(fake::makeJob(key, 1, std::to_string(key).c_str()));
            batch.push_back(keep.back().get());
        }
        ASSERT_EQ(q->storeAll(batch), 0);
        for (int key : {7, 1000, 1999}) {
            keep[key - 1]->steps[1]->state = "Running";
            ASSERT_EQ(q->update(*keep[key - 1]->steps[1]), 0);
        }
        zv::SpoolDb raw(path.c_str(), O_RDWR, 0660);
        for (int key : {300, 1300}) ASSERT_EQ(raw.put({JobQueue::JOB_NS, key, 1}, "\0\0\0\x11junk", 8), 0);
    }
    std::unique_ptr<JobQueue> q(open(O_RDWR));
    std::vector<int> seen;
    EXPECT_EQ(q->scan([&](Context* c) {
        seen.push_back(static_cast<fake::Job*>(c)->key);
        c->deallocate();
        return seen.size() == 700 ? 1 : 0;
    }),
              700);
    ASSERT_EQ(seen.size(), 700u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 701);
    ASSERT_EQ(q->setAside().size(), 1u);
    EXPECT_NE(q->setAside()[0].find("/damaged/job_queue.300."), std::string::npos) << q->setAside()[0];

    std::map<int, std::string> all = states(*q);
    EXPECT_EQ(all.size(), static_cast<size_t>(n - 2 + 4));
    for (int key : sparse) EXPECT_EQ(all[key], std::to_string(key) + ":Idle,");
    EXPECT_EQ(all.count(300) + all.count(1300), 0u);
    EXPECT_EQ(all[7], "7:Idle,Running,");
    EXPECT_EQ(all[1000], "1000:Idle,Running,");
    EXPECT_EQ(all[1999], "1999:Idle,Running,");
    EXPECT_EQ(all[1998], "1998:Idle,Idle,");
    ASSERT_EQ(q->setAside().size(), 2u);
    EXPECT_NE(q->setAside()[1].find("/damaged/job_queue.1300."), std::string::npos) << q->setAside()[1];
    EXPECT_EQ(g_calls.load(), 0);
}

TEST_F(StoreTest, InjectedFaultCallsBackOnceAndRecovers) {
    std::unique_ptr<JobQueue> q(open());
    std::unique_ptr<fake::Job> j(fake::makeJob(3, 2));
    ASSERT_EQ(q->store(*j), 0);
    struct Case {
        const char* op;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"put", [&] { return q->update(*j->steps[0]); }},
        {"apply", [&] { return q->store(*j); }},
        {"apply", [&] { return q->update(*j); }},
        {"remove", [&] { return q->terminate(*j); }},
        {"counter", [&] { return q->getCluster(); }},
        {"scan",
         [&] {
             return q->scan([](Context* c) {
                 c->deallocate();
                 return 0;
             });
         }},
        {"compress", [&] { return q->compress(50); }},
    };
    for (const auto& c : cases) {
        g_calls = 0;
        g_fail_op = c.op;
        errno = 0;
        EXPECT_LT(c.call(), 0) << c.op;
        EXPECT_NE(errno, 0) << c.op;
        EXPECT_EQ(g_calls.load(), 1) << c.op;
        g_fail_op = "probe";
        EXPECT_TRUE(q->error());
        g_fail_op = nullptr;
        EXPECT_FALSE(q->error());
    }
    EXPECT_EQ(states(*q).size(), 1u);
}

TEST_F(StoreTest, CompressAnswersBySign) {
    std::unique_ptr<JobQueue> q(open());
    EXPECT_EQ(q->compress(50), 1);  // nothing to reclaim
    for (int k = 1; k <= 400; ++k) {
        std::unique_ptr<fake::Job> j(fake::makeJob(k, 1, std::string(1000, 'x').c_str()));
        ASSERT_EQ(q->store(*j), 0);
    }
    for (int k = 1; k <= 380; ++k) ASSERT_EQ(q->clearJobQueueKey(k), 0);
    ASSERT_EQ(q->compress(0), 0);  // checkpoint the journal into the file
    for (int k = 1; k <= 400; ++k) {
        std::unique_ptr<fake::Job> j(fake::makeJob(k, 1, std::string(1000, 'x').c_str()));
        ASSERT_EQ(q->store(*j), 0);
    }
    for (int k = 1; k <= 380; ++k) ASSERT_EQ(q->clearJobQueueKey(k), 0);
    long long before = q->fileSize();
    EXPECT_EQ(q->compress(50), 0);
    EXPECT_LT(q->fileSize(), before);
    EXPECT_EQ(q->compress(50), 1);
    EXPECT_EQ(states(*q).size(), 20u);
}

// A deferred store is visible at once and reaches the disk with the next sync; a
// failed sync is a spool failure.
TEST_F(StoreTest, DeferredStoreIsVisibleAndASyncFailureIsASpoolError) {
    std::unique_ptr<JobQueue> q(open());
    std::unique_ptr<fake::Job> j(fake::makeJob(4, 1, "d"));
    ASSERT_EQ(q->storeDeferred(*j), 0);
    EXPECT_EQ(states(*q), (std::map<int, std::string>{{4, "d:Idle,"}}));
    g_fail_op = "sync";
    EXPECT_EQ(q->sync(), -1);
    EXPECT_EQ(g_calls.load(), 1);
    g_fail_op = nullptr;
    EXPECT_FALSE(q->error());
    EXPECT_EQ(q->sync(), 0);
}

// Kept spool files: what is still kept when the store opens again is written back
// to the files of jobs that are still queued (through a temporary name, mode 0700);
// the bytes of a key without a job are dropped unwritten, and once the background
// sync has dropped them nothing is written back.
TEST_F(StoreTest, KeptFilesAreWrittenBackForQueuedJobsOnly) {
    std::string spool = dir.file("spool");
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    auto file = [&](int key) { return spool + "/job" + std::to_string(key) + ".ickpt.0"; };
    auto kept = [&](int key) {
        return std::vector<JobQueue::KeptFile>{{file(key).c_str(), std::vector<char>(5000, char('a' + key))}};
    };
    {
        std::unique_ptr<JobQueue> q(open());
        std::unique_ptr<fake::Job> j1(fake::makeJob(1, 1)), j3(fake::makeJob(3, 1));
        ASSERT_EQ(q->storeDeferred(*j1), 0);
        ASSERT_EQ(q->storeDeferred(*j3), 0);
        for (int key : {1, 2}) {
            zvtest::writeFile(file(key), std::string(5000, char('a' + key)));
            ASSERT_EQ(q->keepFiles(key, kept(key)), 0);
        }
        ASSERT_EQ(q->sync(), 0);
        // The background sync cannot drop the kept bytes: they stay, as after a crash.
        g_fail_op = "apply";
        q->flushKeptFiles();
        g_fail_op = nullptr;
        // Job 3's files were synced and dropped in the ordinary way.
        zvtest::writeFile(file(3), "three");
        ASSERT_EQ(q->keepFiles(3, kept(3)), 0);
        q->flushKeptFiles();
    }
    // The files of the crash are lost or cut short.
    ::unlink(file(1).c_str());
    ::unlink(file(2).c_str());
    zvtest::writeFile(file(3), "thr");
    std::unique_ptr<JobQueue> q(open(O_RDWR));
    EXPECT_EQ(q->restoreFiles(), 1);
    EXPECT_EQ(zvtest::readFile(file(1)), std::string(5000, 'b'));
    struct stat st {};
    ASSERT_EQ(::stat(file(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(::access((file(1) + ".tmp").c_str(), F_OK), 0);
    EXPECT_NE(::access(file(2).c_str(), F_OK), 0);
    EXPECT_EQ(zvtest::readFile(file(3)), "thr");
    ::unlink(file(1).c_str());
    EXPECT_EQ(q->restoreFiles(), 0);
    EXPECT_NE(::access(file(1).c_str(), F_OK), 0);
    EXPECT_EQ(g_calls.load(), 1);
}

// An arrival's files handed over unwritten are in place (mode 0700, no ".tmp" left)
// once settled, and their bytes are dropped once synced. A file that cannot be
// written keeps its bytes: the next start-up writes it back.
TEST_F(StoreTest, ArrivalFilesWrittenBehindAreInPlaceAtTheAnswerAndKeptUntilWritten) {
    std::string spool = dir.file("spool");
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    auto file = [&](int key, const char* end) { return spool + "/job" + std::to_string(key) + end; };
    auto files = [&](int key) {
        return std::vector<JobQueue::KeptFile>{
            {file(key, ".ickpt.0").c_str(), std::vector<char>(3000, char('a' + key))},
            {file(key, ".jcf").c_str(), std::vector<char>{'j', char('0' + key)}}};
    };
    {
        std::unique_ptr<JobQueue> q(open());
        std::unique_ptr<fake::Job> j1(fake::makeJob(1, 1)), j2(fake::makeJob(2, 1));
        ASSERT_EQ(q->storeArrival(*j1, files(1), false), 0);
        q->settleFiles(1);
        EXPECT_EQ(zvtest::readFile(file(1, ".ickpt.0")), std::string(3000, 'b'));
        EXPECT_EQ(zvtest::readFile(file(1, ".jcf")), "j1");
        struct stat st {};
        ASSERT_EQ(::stat(file(1, ".ickpt.0").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_NE(::access(file(1, ".ickpt.0.tmp").c_str(), F_OK), 0);
        // Job 2's executable cannot be written: something else holds its temporary name.
        ASSERT_EQ(::mkdir(file(2, ".ickpt.0.tmp").c_str(), 0700), 0);
        ASSERT_EQ(q->storeArrival(*j2, files(2), false), 0);
        q->settleFiles(2);
        EXPECT_NE(::access(file(2, ".ickpt.0").c_str(), F_OK), 0);
        q->flushKeptFiles();
        ASSERT_EQ(::rmdir(file(2, ".ickpt.0.tmp").c_str()), 0);
    }
    std::unique_ptr<JobQueue> q(open(O_RDWR));
    EXPECT_EQ(q->restoreFiles(), 2);
    EXPECT_EQ(zvtest::readFile(file(2, ".ickpt.0")), std::string(3000, 'c'));
    EXPECT_EQ(zvtest::readFile(file(2, ".jcf")), "j2");
    EXPECT_EQ(q->restoreFiles(), 0);
    EXPECT_EQ(g_calls.load(), 0);
}

// An arrival's files stay in the store while arrivals keep coming: they are written
// once the arrivals pause, at once when read (settleFiles), and never for a job that
// ends first (forgetFiles: its kept bytes go too). At the next start-up the kept files of a
// queued job are written the same way, and the bytes of a key without a job dropped.
TEST_F(StoreTest, ArrivalFilesAreWrittenWhenArrivalsPauseOrWhenReadAndNeverForAnEndedJob) {
    std::string spool = dir.file("spool");
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    auto file = [&](int key) { return spool + "/job" + std::to_string(key) + ".ickpt.0"; };
    auto files = [&](int key) {
        return std::vector<JobQueue::KeptFile>{{file(key).c_str(), std::vector<char>(2000, char('a' + key))}};
    };
    auto there = [&](int key) { return ::access(file(key).c_str(), F_OK) == 0; };
    std::vector<std::unique_ptr<fake::Job>> jobs;
    for (int k = 1; k <= 4; ++k) jobs.emplace_back(fake::makeJob(k, 1));
    {
        std::unique_ptr<JobQueue> q(open());
        auto t0 = std::chrono::steady_clock::now();
        for (int k = 1; k <= 3; ++k) ASSERT_EQ(q->storeArrival(*jobs[k - 1], files(k), false), 0);
        q->settleFiles(2);
        EXPECT_TRUE(there(2));
        q->forgetFiles(3);
        ASSERT_EQ(q->terminate(*jobs[2]), 0);
        bool early = there(1);
        if (std::chrono::steady_clock::now() - t0 < KeptFileSync::kQuiet) {
            EXPECT_FALSE(early);
        }
        EXPECT_TRUE(zvtest::waitFor([&] { return there(1); }, std::chrono::seconds(10)));
        EXPECT_EQ(zvtest::readFile(file(1)), std::string(2000, 'b'));
        q->flushKeptFiles();
        EXPECT_FALSE(there(3));
        // Synced and dropped: nothing is left to write back.
        EXPECT_EQ(q->restoreFiles(), 0);
        // Kept when the store closes, as after a crash: key 5's bytes without a job
        // (their drop failed), and job 4's, still queued, whose file the closing
        // queue could not write (something holds its temporary name).
        ASSERT_EQ(q->keepFiles(5, files(5)), 0);
        g_fail_op = "apply";
        q->flushKeptFiles();
        g_fail_op = nullptr;
        ASSERT_EQ(::mkdir((file(4) + ".tmp").c_str(), 0700), 0);
        ASSERT_EQ(q->storeArrival(*jobs[3], files(4), false), 0);
    }
    ASSERT_EQ(::rmdir((file(4) + ".tmp").c_str()), 0);
    EXPECT_FALSE(there(4));
    EXPECT_FALSE(there(5));
    std::unique_ptr<JobQueue> q(open(O_RDWR));
    EXPECT_EQ(q->resumeKeptFiles(), 1);
    q->settleFiles(4);
    EXPECT_EQ(zvtest::readFile(file(4)), std::string(2000, 'e'));
    q->flushKeptFiles();
    EXPECT_FALSE(there(5));
    EXPECT_EQ(q->restoreFiles(), 0);
    EXPECT_EQ(g_calls.load(), 1);
}

// Every job store that answered success is there after the writer is killed mid-burst.
TEST_F(StoreTest, KillDuringBurstLosesNoAcknowledgedJob) {
    std::string acks = dir.file("acks");
    { std::unique_ptr<JobQueue> q(open()); }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        JobQueue q(path.c_str(), O_RDWR, 0660, nullptr, nullptr, 2);
        int fd = ::open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        for (int k = 1;; ++k) {
            fake::Job* j = fake::makeJob(k, 2);
            j->steps[1]->state = "Running";
            if (q.store(*j) != 0) _exit(3);
            j->steps[0]->state = "Pending";
            if (q.update(*j->steps[0]) != 0) _exit(3);
            delete j;
            if (::write(fd, &k, sizeof k) != sizeof k) _exit(4);
        }
    }
    ASSERT_TRUE(zvtest::waitFor([&] { return zvtest::readFile(acks).size() >= 150 * sizeof(int); }));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string a = zvtest::readFile(acks);
    int last = 0;
    std::memcpy(&last, a.data() + (a.size() / sizeof(int) - 1) * sizeof(int), sizeof(int));
    std::unique_ptr<JobQueue> q(open(O_RDWR));
    auto got = states(*q);
    for (int k = 1; k <= last; ++k) ASSERT_EQ(got[k], "job:Pending,Running,") << "acknowledged job " << k;
}

TEST_F(StoreTest, ReservationQueueByIdWithCounter) {
    std::string rpath = dir.file("reservation_queue");
    {
        ReservationQueue q(rpath.c_str(), O_RDWR | O_CREAT, 0660, &onError, nullptr);
        EXPECT_EQ(q.getCluster(), 1);
        ASSERT_EQ(q.raiseCluster(40), 0);
        for (const char* id : {"host.1.r", "host.2.r", "host.3.r"}) {
            fake::Reservation r;
            r.id = id;
            r.owner = "alice";
            ASSERT_EQ(q.store(r), 0);
        }
        fake::Reservation r2;
        r2.id = "host.2.r";
        r2.owner = "bob";
        ASSERT_EQ(q.update(r2), 0);
        fake::Reservation r1;
        r1.id = "host.1.r";
        ASSERT_EQ(q.terminate(r1), 0);
    }
    ReservationQueue q(rpath.c_str(), O_RDWR, 0660, &onError, nullptr);
    EXPECT_EQ(q.getCluster(), 41);
    std::map<std::string, std::string> seen;
    EXPECT_EQ(q.scan([&](Context* c) {
        auto* r = static_cast<fake::Reservation*>(c);
        seen[r->id.c_str()] = r->owner.c_str();
        r->deallocate();
        return 0;
    }),
              2);
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"host.2.r", "bob"}, {"host.3.r", "alice"}}));
    std::unique_ptr<Context> f(q.fetch(string("host.3.r")));
    ASSERT_TRUE(f);
    EXPECT_EQ(q.fetch(string("host.1.r")), nullptr);
}

TEST_F(StoreTest, FairShareQueueStoresBatchesAndClears) {
    std::string fpath = dir.file("fair_share_queue");
    FairShareData u("alice", FairShareData::USER, 10, 1, 100), g("alice", FairShareData::GROUP, 5, 2, 200);
    {
        FairShareQueue q(fpath.c_str(), O_RDWR | O_CREAT, 0660, &onError, nullptr);
        ASSERT_EQ(q.store({&u, &g}), 0);
        u.add(FairShareData("alice", FairShareData::USER, 2.5, 0, 300));
        ASSERT_EQ(q.store(u), 0);
    }
    FairShareQueue q(fpath.c_str(), O_RDWR, 0660, &onError, nullptr);
    std::map<std::string, double> cpu;
    EXPECT_EQ(q.scan([&](FairShareData* e) {
        cpu[e->key().c_str()] = e->fs_cpu;
        EXPECT_FALSE(e->dirty);
        delete e;
        return 0;
    }),
              2);
    EXPECT_EQ(cpu, (std::map<std::string, double>{{"USER:alice", 12.5}, {"GROUP:alice", 5}}));
    ASSERT_EQ(q.clear(), 0);
    EXPECT_EQ(q.scan([](FairShareData* e) {
        delete e;
        return 0;
    }),
              0);
}

// Files handed over in bursts, without anybody flushing: the synced ones are dropped
// after their round and the deferred ones written once the burst pauses, burst after
// burst (the queue idle in between).
TEST(KeptFiles, BurstsAreSyncedAndWrittenWithoutAFlush) {
    zvtest::TempDir dir;
    auto path = [&](int key) { return string(dir.file("job" + std::to_string(key)).c_str()); };
    std::mutex m;
    std::set<int> dropped;
    KeptFileSync k(
        [&](const std::vector<int>& keys) {
            std::lock_guard<std::mutex> g(m);
            dropped.insert(keys.begin(), keys.end());
            return 0;
        },
        [&](int key, KeptFileSync::Files& files) {
            files.emplace_back(path(key), std::vector<char>(100, char('a' + key % 26)));
            return true;
        });
    auto all = [&](int from, int to) {
        std::lock_guard<std::mutex> g(m);
        for (int key = from; key <= to; ++key)
            if (!dropped.count(key)) return false;
        return true;
    };
    for (int burst = 0; burst < 2; ++burst) {
        int base = burst * 100;
        for (int key = base + 11; key <= base + 13; ++key) k.addDeferred(key);
        ASSERT_TRUE(zvtest::waitFor([&] { return all(base + 11, base + 13); }, std::chrono::seconds(20)))
            << "deferred burst " << burst;
        for (int key = base + 11; key <= base + 13; ++key)
            EXPECT_EQ(zvtest::readFile(path(key).c_str()), std::string(100, char('a' + key % 26)));
        for (int key = base + 1; key <= base + 3; ++key) {
            zvtest::writeFile(path(key).c_str(), "synced");
            k.add(key, {path(key)});
        }
        ASSERT_TRUE(zvtest::waitFor([&] { return all(base + 1, base + 3); }, std::chrono::seconds(20)))
            << "synced burst " << burst;
    }
}
