// ZV_TEST_LABEL_CONCURRENCY
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "FairShare.h"
#include "QueueCompression.h"
#include "process/Mailer.h"
#include "spool_fixture.h"
#include "stream/FileDesc.h"

namespace {
// A store answering compress with a fixed sign.
struct FixedQueue : JobQueue {
    FixedQueue(const std::string& p) : JobQueue(p.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr) {}
};
}  // namespace

TEST(JobQueueTimer, ThresholdIsClamped) {
    for (auto [arg, want] : {std::pair{9, 10}, {10, 10}, {90, 90}, {91, 90}, {75, 75}}) {
        JobQueueTimer t(arg);
        EXPECT_EQ(t.compress_threshold, want) << arg;
    }
}

TEST(JobQueueTimer, IntervalFollowsTheAnswers) {
    struct Case {
        int current, good, failed, stores, next;
    };
    const Case cases[] = {
        {43200000, 3, 0, 3, 64800000},    {64800000, 3, 0, 3, 97200000},  {43200000, 2, 0, 3, 43200000},
        {4000000, 2, 1, 3, 3600000},      {43200000, 2, 1, 3, 28800000},  {2000000000, 3, 0, 3, 2147483647},
        {1431655764, 1, 0, 1, 2147483647}, {43200000, 0, 0, 0, 64800000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JobQueueTimer::nextInterval(c.current, c.good, c.failed, c.stores), c.next) << c.current;
}

TEST(JobQueueTimer, ActionCompactsEveryStoreAndTraces) {
    fake::install();
    zvtest::TempDir dir;
    LogCapture log(dir.file("log"), D_ALWAYS | D_JOBQUEUE);
    FixedQueue a(dir.file("a")), b(dir.file("b"));
    JobQueueTimer t(50);
    t.queues.insert(&a);
    t.queues.insert(&b);
    t.update_interval(43200000);
    t.IntervalAction();  // fresh stores are in good shape
    EXPECT_EQ(t.interval(), 64800000);
    EXPECT_NE(log.text().find("JobQueue compression interval being changed from 43200000 to 64800000\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("Queues will be re-examined in 64800 seconds.\n"), std::string::npos);
}

namespace {
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::install();
        LocalMailer::setMailDirectory(mail.c_str());
        ::mkdir(mail.c_str(), 0755);
    }
    void TearDown() override { LocalMailer::setMailDirectory(nullptr); }
    // The records of a history file, each decoded into a job.
    std::vector<std::unique_ptr<Context>> records(const std::string& p) {
        std::vector<std::unique_ptr<Context>> out;
        int fd = ::open(p.c_str(), O_RDONLY);
        FileDesc* f = new FileDesc(fd, FileDesc::PLAIN_FILE);
        NetRecordStream s(f, true);
        s.decode();
        s.setRouteFlag(JobHistoryFile::HISTORY_ROUTE);
        while (s.skiprecord()) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) break;
            out.emplace_back(static_cast<Context*>(e));
        }
        return out;
    }
    zvtest::TempDir dir;
    std::string mail = dir.file("mail");
    LogCapture log{dir.file("log")};
    FakeHost host;
};
}  // namespace

TEST_F(HistoryTest, EachAppendIsOneRecordReadBack) {
    string p = dir.file("history").c_str();
    JobHistoryFile h(&host, p);
    std::unique_ptr<fake::Job> a(fake::makeJob(1, 2, "a")), b(fake::makeJob(2, 1, "b"));
    a->steps[0]->state = "Completed";
    EXPECT_EQ(h.append(a->steps[0]), 0);
    EXPECT_EQ(h.append(b->steps[0]), 0);
    EXPECT_EQ(a->steps[0]->history, 1);
    EXPECT_EQ(b->steps[0]->history, 1);
    auto r = records(p.c_str());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_STREQ(static_cast<fake::Job*>(r[0].get())->name.c_str(), "a");
    EXPECT_STREQ(static_cast<fake::Job*>(r[0].get())->steps[0]->state.c_str(), "Completed");
    EXPECT_STREQ(static_cast<fake::Job*>(r[1].get())->name.c_str(), "b");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // init / complete bracket a transfer; complete(1) truncates and keeps the file open.
    EXPECT_EQ(h.init(), 1);
    h.complete(1);
    EXPECT_NE(h.file, nullptr);
    EXPECT_EQ(h.init(), -1);
    h.complete(0);
}

TEST_F(HistoryTest, MissingDirectoryFailsMailsAndSwitchesAccountingOff) {
    string p = dir.file("no/such/history").c_str();
    JobHistoryFile h(&host, p);
    std::unique_ptr<fake::Job> a(fake::makeJob(1, 1, "a"));
    EXPECT_EQ(h.append(a->steps[0]), -1);
    EXPECT_EQ(a->steps[0]->history, 0);
    EXPECT_FALSE(host.accountingEnabled(1));
    EXPECT_TRUE(host.accountingEnabled(8));
    std::string t = log.text();
    EXPECT_NE(t.find("Cannot open history file " + std::string(p.c_str()) + ". errno = 2\n"), std::string::npos);
    EXPECT_NE(t.find("Writing node1.1[a] to history file FAILED, errno = 2.\n"), std::string::npos);
    int mails = 0;
    DIR* d = ::opendir(mail.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        ++mails;
        std::string m = zvtest::readFile(mail + "/" + e->d_name);
        EXPECT_NE(m.find("Problem with history file."), std::string::npos);
        EXPECT_NE(m.find("Error appending job a to the history file, errno = 2."), std::string::npos);
        EXPECT_NE(m.find("Accounting has been disabled on machine: node1.example."), std::string::npos);
    }
    if (d) ::closedir(d);
    EXPECT_EQ(mails, 1);
    EXPECT_EQ(h.init(), -2);
    h.complete(0);
}

TEST_F(HistoryTest, ReservationEntriesAreWrittenAsText) {
    string p = dir.file("reservation_history").c_str();
    ReservationHistoryFile h(&host, p);
    fake::Reservation r;
    r.id = "node1.3.r";
    EXPECT_EQ(h.append(&r), 0);
    EXPECT_EQ(zvtest::readFile(p.c_str()), "node1.3.r occurrence 1\n");
}

// A reconfiguration replaces the file while appenders still hold the old one.
TEST_F(HistoryTest, SlotSwapNeverClosesUnderAnAppender) {
    HistorySlot<JobHistoryFile> slot;
    string p1 = dir.file("h1").c_str(), p2 = dir.file("h2").c_str();
    slot.replace(new JobHistoryFile(&host, p1), "Job History File Lock");
    std::unique_ptr<fake::Job> j(fake::makeJob(1, 1, "j"));
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::thread appender([&] {
        while (!stop) {
            auto f = slot.get();
            if (f && f->append(j->steps[0]) == 0) ++appended;
        }
    });
    for (int i = 0; i < 20; ++i) slot.replace(new JobHistoryFile(&host, i % 2 ? p1 : p2), "Job History File Lock");
    ASSERT_TRUE(zvtest::waitFor([&] { return appended.load() > 30; }));
    stop = true;
    appender.join();
    slot.replace(nullptr, "Job History File Lock");
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_EQ(records(p1.c_str()).size() + records(p2.c_str()).size(), static_cast<size_t>(appended.load()));
}

TEST(FairShareTable, LockedOperationsAndPersistentCopy) {
    zvtest::TempDir dir;
    LogCapture log(dir.file("log"), D_ALWAYS | D_FAIRSHARE | D_LOCK);
    FairShareQueue* q = new FairShareQueue(dir.file("fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                                           nullptr);
    {
        FairShareHashtable unnamed(nullptr);
        EXPECT_STREQ(unnamed.table_name.c_str(), "NewTable");
    }
    EXPECT_NE(log.text().find("FAIRSHARE: NewTable Destructor: Attempting to lock FairShareHashtable NewTable"),
              std::string::npos);

    FairShareHashtable global("globalScheddFairShareHashtable");
    global.queue_location = &q;
    FairShareHashtable step("step");
    FairShareData u("alice", FairShareData::USER, 10, 1, 100);
    step.do_add(&u, "test");
    global.add(&step, "ZmDaemon::completeStep");
    global.add(&step, "ZmDaemon::completeStep");
    ASSERT_EQ(global.update_all("handleSighup", 0), 0);
    EXPECT_NE(log.text().find("FAIRSHARE: handleSighup: Got FairShareHashtable write lock"), std::string::npos);
    {
        FairShareHashtable reread("globalScheddFairShareHashtable");
        reread.queue_location = &q;
        ASSERT_TRUE(reread.readFairShareQueue());
        ASSERT_EQ(reread.size(), 1);
        EXPECT_DOUBLE_EQ(reread.find("USER:alice")->fs_cpu, 20);
    }
    // Replacing with an empty table leaves the table and its copy empty.
    FairShareHashtable empty("empty");
    global.clear_db_and_add(&empty, nullptr);
    EXPECT_EQ(global.size(), 0);
    FairShareHashtable reread("r");
    reread.queue_location = &q;
    ASSERT_TRUE(reread.readFairShareQueue());
    EXPECT_EQ(reread.size(), 0);

    // Concurrent adders and update_all: every unit of usage is counted once.
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 50; ++k) global.add(&step, "adder");
        });
    ts.emplace_back([&] {
        for (int k = 0; k < 10; ++k) global.update_all("updater", 0);
    });
    for (auto& t : ts) t.join();
    ASSERT_EQ(global.update_all("final", 0), 0);
    FairShareHashtable last("last");
    last.queue_location = &q;
    ASSERT_TRUE(last.readFairShareQueue());
    EXPECT_DOUBLE_EQ(last.find("USER:alice")->fs_cpu, 200 * 10.0);
    FairShareQueue* none = nullptr;
    last.queue_location = &none;
    EXPECT_FALSE(last.readFairShareQueue());
    delete q;
}
