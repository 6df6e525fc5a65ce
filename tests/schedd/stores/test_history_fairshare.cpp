// ZV_TEST_LABEL_CONCURRENCY
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "FairShare.h"
#include "History.h"
#include "QueueCompression.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Usage.h"
#include "process/Mailer.h"
#include "spool_fixture.h"
#include "stream/FileDesc.h"

namespace {
// A store answering compress with a fixed sign.
struct FixedQueue : JobQueue {
    FixedQueue(const std::string& p) : JobQueue(p.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr) {}
};
}  // namespace

// The constructor keeps the threshold within 10 to 90: 9 becomes 10 and 91 becomes 90, while the
// bounds themselves and 75 pass unchanged.
TEST(JobQueueTimer, ThresholdIsClamped) {
    for (auto [arg, want] : {std::pair{9, 10}, {10, 10}, {90, 90}, {91, 90}, {75, 75}}) {
        JobQueueTimer t(arg);
        EXPECT_EQ(t.compress_threshold, want) << arg;
    }
}

TEST(JobQueueTimer, IntervalFollowsTheAnswers) {
    struct Case {
        // Intervals are in milliseconds; good and failed count the answers of the stores, whose
        // number is in stores.
        int current, good, failed, stores, next;
    };
    // If all stores are good the interval grows by half, 43200000 to 64800000. Two good of three
    // with none failed keeps it. A failure takes a third off, 43200000 to 28800000, but not below
    // 3600000, where 4000000 ends up. 2000000000 would grow to 3000000000, which an int cannot
    // hold, so the largest int is expected. With no stores, none good is still all of them, and
    // the interval grows.
    const Case cases[] = {
        {43200000, 3, 0, 3, 64800000},     {64800000, 3, 0, 3, 97200000}, {43200000, 2, 0, 3, 43200000},
        {4000000, 2, 1, 3, 3600000},       {43200000, 2, 1, 3, 28800000}, {2000000000, 3, 0, 3, 2147483647},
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
    // Sets the starting value. Both stores then answer well, so the action grows it by half to
    // 64800000, which the trace repeats as 64800 seconds.
    t.update_interval(43200000);
    t.IntervalAction();  // fresh stores are in good shape
    EXPECT_EQ(t.interval(), 64800000);
    EXPECT_NE(log.text().find("JobQueue compression interval being changed from 43200000 to 64800000\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("Queues will be re-examined in 64800 seconds.\n"), std::string::npos);
}

namespace {
// Gives each test a directory, log and host of its own, and has mail written as files that the
// test can read.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::install();
        LocalMailer::setMailDirectory(mail.c_str());
        ::mkdir(mail.c_str(), 0755);
    }
    // The mail directory is a static setting that outlives the fixture; without the reset a later
    // test would inherit this path.
    void TearDown() override { LocalMailer::setMailDirectory(nullptr); }
    // The records of a history file, each decoded into a job.
    std::vector<std::unique_ptr<Context>> records(const std::string& p) {
        std::vector<std::unique_ptr<Context>> out;
        int fd = ::open(p.c_str(), O_RDONLY);
        FileDesc* f = new FileDesc(fd, FileDesc::PLAIN_FILE);
        NetRecordStream s(f, true);
        // Direction and route are set before the first record is read, because both decide how the
        // bytes are taken apart.
        s.decode();
        s.setRouteFlag(JobHistoryFile::HISTORY_ROUTE);
        // Each pass moves to the next record and decodes one element from it. A record that does
        // not decode ends the loop without an error, so callers compare the number of records with
        // what they appended.
        while (s.skiprecord()) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) break;
            out.emplace_back(static_cast<Context*>(e));
        }
        return out;
    }
    // The order of the members matters: mail and log take their paths from dir, so dir has to be
    // built first and destroyed last.
    zvtest::TempDir dir;
    std::string mail = dir.file("mail");
    LogCapture log{dir.file("log")};
    FakeHost host;
};
}  // namespace

// Steps of two jobs must come back as two records in the order of the appends, each holding the
// job with the step state it had at the time.
TEST_F(HistoryTest, EachAppendIsOneRecordReadBack) {
    string p = dir.file("history").c_str();
    JobHistoryFile h(&host, p);
    std::unique_ptr<fake::Job> a(fake::makeJob(1, 2, "a")), b(fake::makeJob(2, 1, "b"));
    a->steps[0]->state = "Completed";
    EXPECT_EQ(h.append(a->steps[0]), 0);
    EXPECT_EQ(h.append(b->steps[0]), 0);
    // A successful append sets this mark through the host's setHistoryMark(); after a failed one
    // it stays 0.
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
    // With the file kept open by complete(1), the next init() answers -1 instead of 1. The
    // complete(0) after it closes the bracket before h goes away.
    EXPECT_EQ(h.init(), -1);
    h.complete(0);
}

// Every open gives the file the mode of the history permission setting: a new file
// is created with it, an existing one is changed to it; an empty or unusable
// setting means 0660.
TEST_F(HistoryTest, PermissionSettingGivesTheFileItsMode) {
    // Settings are read as octal text, so "640" means 0640. "1777" has a bit beyond 0777, "68" has
    // a digit that is not octal, and "rw-rw----" and "-1" are not plain octal numbers; all four
    // fall back to 0660.
    struct Case {
        const char* setting;
        int before;  // the existing file's mode; -1: no file yet
        unsigned want;
    } cases[] = {
        {"", -1, 0660},       {"", 0600, 0660},    {"640", -1, 0640},         {"640", 0666, 0640},
        {"0604", 0600, 0604}, {"600", 0644, 0600}, {"rw-rw----", 0600, 0660}, {"1777", 0600, 0660},
        {"68", 0600, 0660},   {"-1", 0600, 0660},
    };
    // The umask would otherwise take bits from a newly created file: under 027 a requested 0660
    // comes out as 0640. The old mask is kept because the setting belongs to the whole process.
    const mode_t mask = ::umask(0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.setting + "\" before " + std::to_string(c.before));
        // A new name for each row keeps a file and its mode from carrying over into the next row.
        string p = dir.file("perm" + std::to_string(++n)).c_str();
        if (c.before >= 0) {
            // The chmod that follows sets the exact starting mode, whatever mode the file was
            // written with.
            zvtest::writeFile(p.c_str(), "");
            ::chmod(p.c_str(), static_cast<mode_t>(c.before));
        }
        // Set before the history file object is built, so that whichever call opens the file sees
        // this row's setting.
        host.history_permission = c.setting;
        JobHistoryFile h(&host, p);
        std::unique_ptr<fake::Job> a(fake::makeJob(n, 1, "a"));
        EXPECT_EQ(h.append(a->steps[0]), 0);
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.want);
        // Changing the mode must not cost the record: one append still reads back as one.
        EXPECT_EQ(records(p.c_str()).size(), 1u);
    }
    ::umask(mask);
    host.history_permission = string();
}

// The parent directory does not exist, so the open fails with errno 2, ENOENT. That one failure
// must leave the step unmarked, log both messages, send a single mail and switch off accounting
// bit 1.
TEST_F(HistoryTest, MissingDirectoryFailsMailsAndSwitchesAccountingOff) {
    string p = dir.file("no/such/history").c_str();
    JobHistoryFile h(&host, p);
    std::unique_ptr<fake::Job> a(fake::makeJob(1, 1, "a"));
    EXPECT_EQ(h.append(a->steps[0]), -1);
    EXPECT_EQ(a->steps[0]->history, 0);
    EXPECT_FALSE(host.accountingEnabled(1));
    // The host starts with 1 | 8, which is 9; clearing bit 1 leaves 8, so the other kind of
    // accounting goes on.
    EXPECT_TRUE(host.accountingEnabled(8));
    std::string t = log.text();
    EXPECT_NE(t.find("Cannot open history file " + std::string(p.c_str()) + ". errno = 2\n"),
              std::string::npos);
    EXPECT_NE(t.find("Writing node1.1[a] to history file FAILED, errno = 2.\n"), std::string::npos);
    int mails = 0;
    DIR* d = ::opendir(mail.c_str());
    // If the directory cannot be opened, d is null and the loop ends at once without a readdir()
    // call; the count of mails then stays 0 and fails the check below.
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
    // A file that cannot be opened gives -2 here, distinct from the -1 for one that is still open.
    EXPECT_EQ(h.init(), -2);
    h.complete(0);
}

// Reservation history is plain text, not records. The host supplies the lines, and append() writes
// them unchanged, so the file must equal the single string that FakeHost::reservationHistory()
// builds.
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
    // Both values are shared between the appender and the main thread, hence the atomics.
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::thread appender([&] {
        while (!stop) {
            // f is held for the whole append. A replace() in the meantime must not close the file
            // that f refers to, or the append would fail or lose its record.
            auto f = slot.get();
            // Counting just the successful appends lets the total be compared with the records
            // found on disk.
            if (f && f->append(j->steps[0]) == 0) ++appended;
        }
    });
    // Even passes install p2 and odd ones p1, so each path is opened again and again. What is
    // already in a file must survive this, since the final count covers both files from the start.
    for (int i = 0; i < 20; ++i)
        slot.replace(new JobHistoryFile(&host, i % 2 ? p1 : p2), "Job History File Lock");
    // The swaps may be over before the appender has done much; waiting for more than 30 appends
    // gives the final comparison something to compare.
    ASSERT_TRUE(zvtest::waitFor([&] { return appended.load() > 30; }));
    stop = true;
    appender.join();
    // Comes after the join, so nobody is appending when the slot gives up its last file and the
    // records are counted.
    slot.replace(nullptr, "Job History File Lock");
    EXPECT_EQ(slot.get(), nullptr);
    // A record that was lost, or damaged by a file closing too early, makes the sum smaller than
    // the count.
    EXPECT_EQ(records(p1.c_str()).size() + records(p2.c_str()).size(), static_cast<size_t>(appended.load()));
}

// Adds a step's usage to a global table, checks the stored copy by reading it into separate
// tables, and finally lets threads add while another writes the table out.
TEST(FairShareTable, LockedOperationsAndPersistentCopy) {
    zvtest::TempDir dir;
    LogCapture log(dir.file("log"), D_ALWAYS | D_FAIRSHARE | D_LOCK);
    FairShareQueue* q =
        new FairShareQueue(dir.file("fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    {
        // The inner scope runs the destructor before the log is searched. A null name is replaced
        // by NewTable, which the destructor's lock message shows as well.
        FairShareHashtable unnamed(nullptr);
        EXPECT_STREQ(unnamed.table_name.c_str(), "NewTable");
    }
    EXPECT_NE(
        log.text().find("FAIRSHARE: NewTable Destructor: Attempting to lock FairShareHashtable NewTable"),
        std::string::npos);

    FairShareHashtable global("globalScheddFairShareHashtable");
    // The table gets the address of the pointer, not the store itself, which is why a null store
    // can be tried at the end.
    global.queue_location = &q;
    FairShareHashtable step("step");
    FairShareData u("alice", FairShareData::USER, 10, 1, 100);
    step.do_add(&u, "test");
    // The same usage is added twice on purpose: entries with the same key are summed, so 10 + 10
    // gives one entry of 20.
    global.add(&step, "ZmDaemon::completeStep");
    global.add(&step, "ZmDaemon::completeStep");
    ASSERT_EQ(global.update_all("handleSighup", 0), 0);
    EXPECT_NE(log.text().find("FAIRSHARE: handleSighup: Got FairShareHashtable write lock"),
              std::string::npos);
    {
        // A separate table reads the store, so the check covers what was written and not what
        // global holds in memory.
        FairShareHashtable reread("globalScheddFairShareHashtable");
        reread.queue_location = &q;
        ASSERT_TRUE(reread.readFairShareQueue());
        ASSERT_EQ(reread.size(), 1);
        EXPECT_DOUBLE_EQ(reread.find("USER:alice")->fs_cpu, 20);
    }
    // Replacing with an empty table leaves the table and its copy empty.
    FairShareHashtable empty("empty");
    // The entry for alice was stored above, so clearing has to remove it from the store as well as
    // from memory; the reread below proves the former.
    global.clear_db_and_add(&empty, nullptr);
    EXPECT_EQ(global.size(), 0);
    FairShareHashtable reread("r");
    reread.queue_location = &q;
    ASSERT_TRUE(reread.readFairShareQueue());
    EXPECT_EQ(reread.size(), 0);

    // Concurrent adders and update_all: every unit of usage is counted once.
    std::vector<std::thread> ts;
    // The table was emptied above, so four threads adding 10 fifty times each must give 4 * 50 *
    // 10 = 2000. The fifth thread writes the table out in between; an addition lost or counted
    // twice would change the sum.
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 50; ++k) global.add(&step, "adder");
        });
    ts.emplace_back([&] {
        for (int k = 0; k < 10; ++k) global.update_all("updater", 0);
    });
    for (auto& t : ts) t.join();
    // Additions can come after the updater's last pass, so one more update is needed to bring the
    // store up to date before it is read.
    ASSERT_EQ(global.update_all("final", 0), 0);
    FairShareHashtable last("last");
    last.queue_location = &q;
    ASSERT_TRUE(last.readFairShareQueue());
    EXPECT_DOUBLE_EQ(last.find("USER:alice")->fs_cpu, 200 * 10.0);
    FairShareQueue* none = nullptr;
    // The location is valid but the pointer in it is null; the read must report false and not
    // follow it.
    last.queue_location = &none;
    EXPECT_FALSE(last.readFairShareQueue());
    delete q;
}

namespace {
// Builds a step with one machine and one dispatch by hand and prints it under three sets of flags.
// D_ALWAYS alone shows nothing; either of the two further bits turns the display on.
TEST(StepUsage, DisplayedPerMachineDispatchAndEventUnderItsFlags) {
    zvtest::TempDir dir;
    Step* step = Step::allocate();
    // Holds the step until the matching rel_ref() with the same tag at the end, so it stays valid
    // through all rows.
    step->get_ref("test");
    step->id_ = "u.1.0";
    Node* n = new Node;
    step->addNode(n);
    MachineUsage* mu = n->addMachine(string("node7"));
    DispatchUsage* du = new DispatchUsage;
    du->starter_stime = 1500000;  // 1.5 s
    // Times are in microseconds and printed as seconds with six decimals: 2000001 shows as
    // 2.000001 and a step time of 30 as 0.000030.
    du->starter_utime = 2000001;
    du->step_stime = 30;
    du->step_utime = 4000000;
    du->update_event(string("ckpt"), 10);
    du->update_event(string("vacate"), 20);
    mu->addDispatchUsage(du);
    struct Case {
        uint64_t flags;
        bool shown;
    } cases[] = {{D_ALWAYS, false}, {D_ALWAYS | 0x8000000000ULL, true}, {D_ALWAYS | 0x20000000ULL, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Each row logs to a file named after its flags, so text from one row cannot satisfy the
        // next.
        LogCapture log(dir.file("log" + std::to_string(c.flags)), c.flags);
        JobHistoryFile::display_step_usage(step);
        std::string t = log.text();
        if (!c.shown) {
            EXPECT_EQ(t.find("Job Step Id"), std::string::npos) << t;
            continue;
        }
        const char* want[] = {
            "Job Step Id: u.1.0\n",
            "Overall Step -\n starter stime =      1.500000, utime =      2.000001\n step stime =      "
            "0.000030, "
            "utime =      4.000000\n",
            "Machine node7\n",
            "Dispatch 2 -\n starter stime =      1.500000, utime =      2.000001\n",
            "Event ckpt -\n starter stime =      0.000000, utime =      0.000000\n",
            "Event vacate -\n",
        };
        // Each search starts where the previous piece was found, so the pieces must appear in the
        // listed order, though other text may stand between them.
        size_t at = 0;
        for (const char* w : want) {
            size_t p = t.find(w, at);
            ASSERT_NE(p, std::string::npos) << w << "\n" << t;
            at = p;
        }
    }
    step->rel_ref("test");
}

// Compares positions in the log to show that the table is printed after its lock is taken and
// before it is released.
TEST(FairShareTable, PrintDataShowsTheGlobalTableUnderItsLock) {
    zvtest::TempDir dir;
    LogCapture log(dir.file("log"), D_ALWAYS | D_FAIRSHARE | D_LOCK);
    FairShare::printData("Schedd::config");  // no global table: nothing
    EXPECT_EQ(log.text().find("holds"), std::string::npos);
    FairShareHashtable global("globalScheddFairShareHashtable");
    FairShareData a("alice", FairShareData::USER, 12.5, 3, 100),
        g("staff", FairShareData::GROUP, 1, 0.25, 200);
    global.do_add(&a, "test");
    global.do_add(&g, "test");
    // The global pointer refers to a table on this stack, so it is set just for the call and
    // cleared before the table goes away.
    FairShare::global_table = &global;
    FairShare::printData("Schedd::reconfig");
    FairShare::global_table = nullptr;
    std::string t = log.text();
    size_t locked = t.find("FAIRSHARE: Schedd::reconfig: Got FairShareHashtable write lock");
    size_t head = t.find("FAIRSHARE: Schedd::reconfig: globalScheddFairShareHashtable holds 2 entries");
    size_t alice =
        t.find("FAIRSHARE: Schedd::reconfig: USER:alice: cpu = 12.50, bg usage = 3.00, time stamp = 100\n");
    size_t staff =
        t.find("FAIRSHARE: Schedd::reconfig: GROUP:staff: cpu = 1.00, bg usage = 0.25, time stamp = 200\n");
    size_t released = t.find("FAIRSHARE: Schedd::reconfig: Releasing lock on FairShareHashtable");
    ASSERT_NE(head, std::string::npos) << t;
    EXPECT_NE(alice, std::string::npos) << t;
    EXPECT_NE(staff, std::string::npos) << t;
    EXPECT_LT(locked, head);
    // The entries may be printed in either order, so the later of the two is the one compared with
    // the release message.
    EXPECT_LT(std::max(alice, staff), released);
}
}  // namespace
