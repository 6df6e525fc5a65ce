// ZV_TEST_LABEL_CONCURRENCY
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "QueueCompression.h"
#include "base/zverror.h"
#include "process/Mailer.h"
#include "spool_fixture.h"

namespace {
// Names the one operation that should fail, or is null for none. Tests set it after preparing
// their stores, and SetUp() clears it.
const char* g_fail_op = nullptr;
// Atomic because the hook reads it from several threads in the test with two failing stores.
std::atomic<bool> g_fail_all{false};
// Serves as the fault hook, where true makes the named operation fail. With g_fail_all set, each
// operation except "open" fails; otherwise just the one in g_fail_op does.
int failNamed(const char* op) {
    if (g_fail_all) return std::strcmp(op, "probe") == 0 || std::strcmp(op, "open") != 0;
    return g_fail_op && std::strcmp(op, g_fail_op) == 0;
}

// Sorted because readdir() promises no order and tests compare whole lists. Names starting with a
// dot are left out, and a directory that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& d) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(d.c_str());
    while (dirent* e = dir ? ::readdir(dir) : nullptr)
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    if (dir) ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Wires a ScheddSpool to a fake host and a timer in a directory of its own. The stores do not
// exist until createAll(), so a test can arrange a failure before that.
class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::install();
        ::mkdir(spool_dir.c_str(), 0755);
        ::mkdir(mail_dir.c_str(), 0755);
        // The spool object asks the host for this path when it creates a store, not when it is
        // built, so a test may still change it.
        host.spool = spool_dir.c_str();
        LocalMailer::setMailDirectory(mail_dir.c_str());
        g_fail_op = nullptr;
        g_fail_all = false;
        // Installed after both switches are cleared, so that a fault left set by an earlier test
        // cannot strike here.
        zv::SpoolDb::setFaultHook(&failNamed);
    }
    void TearDown() override {
        // The hook and the mail directory are static settings that outlive the fixture, so both
        // are undone here.
        zv::SpoolDb::setFaultHook(nullptr);
        LocalMailer::setMailDirectory(nullptr);
    }
    void createAll() {
        // A braced list is evaluated from left to right, so all three stores are created in this
        // order before the first result is checked.
        for (ZvError* e :
             {spool.createReservationQueue(), spool.createJobQueue(), spool.createFairShareQueue()}) {
            ASSERT_EQ(e, nullptr) << (e ? e->explain().c_str() : "");
        }
    }
    std::vector<std::string> mails() {
        std::vector<std::string> out;
        for (const auto& f : listDir(mail_dir)) out.push_back(zvtest::readFile(mail_dir + "/" + f));
        return out;
    }

    // Members are built from top to bottom: the paths need dir, and spool takes the addresses of
    // host and timer, which therefore come before it and are destroyed after it.
    zvtest::TempDir dir;
    std::string spool_dir = dir.file("spool");
    std::string mail_dir = dir.file("mail");
    LogCapture log{dir.file("log")};
    FakeHost host;
    JobQueueTimer timer{75};
    ScheddSpool spool{&host, &timer};
};
}  // namespace

TEST_F(SpoolTest, StoresAreCreatedInOrderAndRegisteredForCompression) {
    createAll();
    EXPECT_EQ(std::string(spool.job_queue_path.c_str()), spool_dir + "/job_queue");
    EXPECT_EQ(std::string(spool.reservation_queue_path.c_str()), spool_dir + "/reservation_queue");
    EXPECT_EQ(std::string(spool.fair_share_queue_path.c_str()), spool_dir + "/fair_share_queue");
    EXPECT_EQ(spool.jobQueue->queue_type(), 2);
    // Each creation adds its store to the timer, so the list must follow the order in createAll():
    // reservations, jobs, fair share.
    ASSERT_EQ(timer.queues.size(), 3);
    EXPECT_EQ(timer.queues[0], spool.reservationQueue);
    EXPECT_EQ(timer.queues[1], spool.jobQueue);
    EXPECT_EQ(timer.queues[2], spool.fairShareQueue);
    struct stat st;
    // The store named job_queue keeps its data in job_queue.pag, so that is the file whose mode
    // counts.
    ASSERT_EQ(::stat((spool_dir + "/job_queue.pag").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(SpoolTest, StoreThatCannotBeCreatedIsAnError) {
    host.spool = dir.file("missing").c_str();
    // Creation clears the umask for the stores' modes; it comes back on the failure path too.
    mode_t saved = ::umask(027);
    struct Case {
        // A pointer to member lets one loop run the same checks on all three creators.
        ZvError* (ScheddSpool::*create)();
        const char* text;
    };
    const Case cases[] = {
        {&ScheddSpool::createJobQueue, "ZvError* ZmDaemon::createJobQueue(): Cannot create job queue."},
        {&ScheddSpool::createReservationQueue,
         "ZvError* ZmDaemon::createReservationQueue(): Cannot create reservation queue."},
        {&ScheddSpool::createFairShareQueue,
         "ZvError* ZmDaemon::createFairShareQueue(): Cannot create Fair Share queue."},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ZvError> e((spool.*c.create)());
        // The mask can be read just by setting it, so this call fetches the current value and puts
        // 027 in place again for the next row.
        mode_t now = ::umask(027);
        EXPECT_EQ(now, 027) << c.text;
        ASSERT_TRUE(e);
        EXPECT_STREQ(e->text().c_str(), c.text);
        // The message names the failed creation, and the cause has to hang behind it as the
        // previous error.
        EXPECT_NE(e->previous(), nullptr);
    }
    // A store that could not be created must not stay registered, or the timer would try to
    // compress it.
    EXPECT_EQ(timer.queues.size(), 0);
    host.spool = spool_dir.c_str();
    // The same spool object is used again with a usable directory, so an earlier failure must not
    // get in the way of a later creation.
    createAll();
    // Checks the mask left by the successful creations and restores the one saved at the start, in
    // a single call.
    EXPECT_EQ(::umask(saved), 027) << "success path";
}

TEST_F(SpoolTest, StartupReadSweepsOrphanFilesBeforeTheJobsEnterTheTree) {
    createAll();
    // Files numbered 1 and 7 now have an owner in the store; files of any other job are orphans.
    for (int k : {1, 7}) {
        std::unique_ptr<fake::Job> j(fake::makeJob(k, 1));
        ASSERT_EQ(spool.jobQueue->store(*j), 0);
    }
    struct Case {
        const char* file;
        bool kept;
    };
    // 000042 reads as job 42, which is not stored, so its files go, while those of jobs 1 and 7
    // stay. "jobnotanumber" begins like a job file but belongs to no job, so it goes too. The
    // store's own files also begin with "job" and must be spared, and other.file lies outside the
    // pattern.
    const Case cases[] = {
        {"job000042.jcf", false},    {"job000042.ickpt.0", false}, {"job000001.jcf", true},
        {"job000007.ickpt.0", true}, {"job000007.ckpt.0", true},   {"job_queue.pag-wal", true},
        {"job_queue.dir.tmp", true}, {"jobnotanumber", false},     {"other.file", true},
    };
    // The engine's log is the live one of the open store: there already, not overwritten.
    for (const auto& c : cases)
        if (std::strcmp(c.file, "job_queue.pag-wal") != 0) zvtest::writeFile(spool_dir + "/" + c.file, "x");
    ASSERT_EQ(::access((spool_dir + "/job_queue.pag-wal").c_str(), F_OK), 0);
    spool.readJobQueue();
    EXPECT_EQ(host.exit_code, 0);
    // Both jobs must reach the host in key order, and requeueing may start just after the last
    // one; FakeHost clears order_ok if a job comes later.
    EXPECT_EQ(host.scanned, (std::vector<int>{1, 7}));
    EXPECT_TRUE(host.requeued);
    EXPECT_TRUE(host.order_ok);
    EXPECT_TRUE(spool.spool_jobs.empty());
    for (const auto& c : cases)
        EXPECT_EQ(::access((spool_dir + "/" + c.file).c_str(), F_OK) == 0, c.kept) << c.file;
    EXPECT_EQ(::access((spool_dir + "/job_queue.pag").c_str(), F_OK), 0);
    EXPECT_EQ(::access((spool_dir + "/job_queue.dir").c_str(), F_OK), 0);
    std::string t = log.text();
    EXPECT_NE(t.find("Found job file that isn't owned by a current job, removing file " + spool_dir +
                     "/job000042.jcf.\n"),
              std::string::npos);
    EXPECT_NE(t.find("Done reading job queue\nDone requeuing all steps\n"), std::string::npos);
}

// Nothing to remove is not a failure: the sweep returns 0 and says so in the log.
TEST_F(SpoolTest, SweepOfAnEmptyDirectory) {
    host.spool = spool_dir.c_str();
    EXPECT_EQ(spool.removeJobFilesFromSpool(), 0);
    EXPECT_NE(log.text().find("int ZmDaemon::removeJobFilesFromSpool(): No job files were found in the " +
                              spool_dir + " directory.\n"),
              std::string::npos);
}

// A failed scan has to end in exitDaemon(28) with no job handed to the host. FakeHost merely
// records the code, so the test carries on and tries the reservations in the same way.
TEST_F(SpoolTest, UnreadableJobQueueEndsTheStartupWith28) {
    createAll();
    std::unique_ptr<fake::Job> j(fake::makeJob(3, 1));
    // One job is stored so that an empty scanned list is caused by the failure and not by an empty
    // store.
    ASSERT_EQ(spool.jobQueue->store(*j), 0);
    g_fail_op = "scan";
    spool.readJobQueue();
    EXPECT_EQ(host.exit_code, 28);
    EXPECT_TRUE(host.scanned.empty());
    EXPECT_NE(log.text().find(
                  "SPOOL ERROR: failed to read job data from spool due to spool error. This process will "
                  "exit now.\n"),
              std::string::npos);

    // Without this reset the 28 from the job queue would hide a missing exit on the reservation
    // side.
    host.exit_code = 0;
    g_fail_op = "scan";
    spool.readReservationQueue();
    EXPECT_EQ(host.exit_code, 28);
    EXPECT_NE(
        log.text().find("SPOOL ERROR: failed to read reservation data from spool due to spool eror. \nThis "
                        "process will exit now.\n"),
        std::string::npos);
}

TEST_F(SpoolTest, ReservationsAreReadUnderTheTreeLockAndNumbered) {
    createAll();
    fake::Reservation r;
    r.id = "node1.5.r";
    ASSERT_EQ(spool.reservationQueue->store(r), 0);
    spool.readReservationQueue();
    EXPECT_EQ(host.exit_code, 0);
    EXPECT_EQ(host.reservations, (std::vector<std::string>{"node1.5.r"}));
    // Numbers come from a counter in the store, not from the reservations found there: node1.5.r
    // exists, and yet the first number is 1.
    EXPECT_EQ(spool.createRid(), 1);
    EXPECT_EQ(spool.createRid(), 2);
    g_fail_op = "counter";
    // -1 stands for a counter that could not be advanced, so callers must not use it as a number.
    EXPECT_EQ(spool.createRid(), -1);
    EXPECT_NE(log.text().find("Error: reservationQueue return -1 as the next Reservation ID.\n"),
              std::string::npos);
}

// Two stores failing at once: one mail, one drain; recovery mails and resumes once
// every store answers again.
TEST_F(SpoolTest, SpoolFailureDrainsMailsOnceAndRecovers) {
    createAll();
    std::unique_ptr<fake::Job> j(fake::makeJob(4, 1));
    // The job is stored while the store still works; the faults start after this.
    ASSERT_EQ(spool.jobQueue->store(*j), 0);
    g_fail_all = true;
    // The two calls work on different stores, the job queue and the reservation queue, so either
    // thread may be the first to report a failure.
    std::thread a([&] { spool.preserveStep(j->steps[0]); });
    std::thread b([&] { spool.createRid(); });
    a.join();
    b.join();
    EXPECT_EQ(host.drains.load(), 1);
    EXPECT_TRUE(spool.spoolError());
    // Which store failed first depends on the threads, so the path is taken from the spool for the
    // expected mail texts. It is copied now because recovery clears it.
    std::string first = spool.spoolErrorPath().c_str();
    auto m = mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].find("Subject: Zorvane Problem"), std::string::npos);
    EXPECT_NE(m[0].find("root"), std::string::npos);
    EXPECT_NE(m[0].find("Cannot access the Zorvane spool file system, " + first +
                        ", on machine node1.example. The Zorv_schedd daemon will be drained on the machine."),
              std::string::npos);
    EXPECT_NE(m[0].find("2539-780 An error occurred in the function"), std::string::npos);
    EXPECT_EQ(log.count("DrainSchedd: This Zorvi_schedd will be drained now.\n"), 1u);
    // The second failure found the daemon draining already.
    EXPECT_EQ(log.count("DrainSchedd: This Zorv_schedd has been drained already.\n") +
                  log.count("DrainSchedd: This Zorv_schedd is being drained now.\n"),
              1u);

    // As long as the stores do not answer, a check must neither clear the error nor resume the
    // daemon.
    spool.checkSpool();  // still failing
    EXPECT_TRUE(spool.spoolError());
    EXPECT_EQ(host.resumes.load(), 0);
    g_fail_all = false;
    // With the faults gone, one check has to clear the flag and the path, resume the daemon once
    // and send the second mail.
    spool.checkSpool();
    EXPECT_FALSE(spool.spoolError());
    EXPECT_TRUE(spool.spoolErrorPath().empty());
    EXPECT_EQ(host.resumes.load(), 1);
    m = mails();
    ASSERT_EQ(m.size(), 2u);
    // The mails are listed by file name, which need not be the order of sending, so the recovery
    // text is looked for in each.
    bool recovery = false;
    for (const auto& t : m)
        recovery |= t.find("Subject: Zorvane Recovery") != std::string::npos &&
                    t.find("The Zorvane spool file system, " + first +
                           ", on machine node1.example can be "
                           "accessed again.") != std::string::npos;
    EXPECT_TRUE(recovery);
    // No error is pending any more, so a further check is ignored and just logged.
    spool.checkSpool();
    EXPECT_NE(log.text().find("CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n"),
              std::string::npos);
}

TEST_F(SpoolTest, AdministratorDrainsAreLeftAlone) {
    createAll();
    // A failure while drained: no mail, no flag.
    host.state = 1;
    // State 1 was set from outside and not through queueLocalDrain(), so the daemon counts as
    // drained already and the report changes nothing.
    spool.setSpoolError("f", spool.job_queue_path.c_str());
    EXPECT_FALSE(spool.spoolError());
    EXPECT_TRUE(mails().empty());
    // A failure, then an administrator's drain before recovery: recovery mails but keeps the drain.
    host.state = 0;
    // The path belongs to no store, which is logged, but the failure still drains the daemon.
    spool.setSpoolError("f", "nopath");
    EXPECT_EQ(host.drains.load(), 1);
    EXPECT_NE(log.text().find("DrainSchedd: JobQueue path nopath is invalid, Ignored.\n"), std::string::npos);
    // The drain above moved the host to state 2. Setting state 1 and this flag imitates an
    // administrator's drain in the meantime, which recovery must not undo with a resume.
    host.admin_drain = true;
    host.state = 1;
    spool.checkSpool();
    EXPECT_FALSE(spool.spoolError());
    EXPECT_EQ(host.resumes.load(), 0);
    EXPECT_EQ(host.state.load(), 1);
    // One mail is for the failure and one for the recovery, which is reported even though the
    // drain stays.
    EXPECT_EQ(mails().size(), 2u);
}

// The live step is shifted to the final state, stored, and shifted back, so afterwards the store
// says Completed while the step in memory still says Running.
TEST_F(SpoolTest, StoreCompleteStepStatusWritesTheFinalStateOnly) {
    createAll();
    std::unique_ptr<fake::Job> j(fake::makeJob(9, 1));
    ASSERT_EQ(spool.jobQueue->store(*j), 0);
    fake::Step* s = j->steps[0];
    // The first shift turns {0, 3} into {3, 4} and the second into {4, 3}, which is what the two
    // log lines below spell out as old, cur and new.
    host.states[s] = {0, 3};  // Idle -> Running
    s->state = "Running";
    spool.storeCompleteStepStatus(s, 4);
    EXPECT_EQ(host.states[s].cur, 3);
    EXPECT_STREQ(s->state.c_str(), "Running");
    std::unique_ptr<Context> stored(spool.jobQueue->fetch(9));
    EXPECT_STREQ(static_cast<fake::Job*>(stored.get())->steps[0]->state.c_str(), "Completed");
    std::string t = log.text();
    EXPECT_NE(t.find("ZV: Step node1.9.0: state change Idle(old)->Running(cur)->Completed(new)\n"),
              std::string::npos);
    EXPECT_NE(t.find("ZV: Step node1.9.0: state change Running(old)->Completed(cur)->Running(new)\n"),
              std::string::npos);

    size_t lines = log.count("state change");
    // The step is in state 3 already, so there is no change and no further line may be logged.
    spool.storeCompleteStepStatus(s, 3);
    EXPECT_EQ(log.count("state change"), lines);

    g_fail_op = "put";
    spool.storeCompleteStepStatus(s, 5);
    // The shift back must happen after a failed store as well, or the step in memory would be left
    // in state 5, Removed.
    EXPECT_EQ(host.states[s].cur, 3);
    EXPECT_NE(log.text().find("storeCompleteStepStatus: Cannot store updated step node1.9.0, errno = "),
              std::string::npos);
    g_fail_op = nullptr;

    // Key clearing ignores keys below 1.
    spool.clearJobQueueKey(0);
    spool.clearJobQueueKey(-3);
    std::unique_ptr<Context> still(spool.jobQueue->fetch(9));
    EXPECT_NE(still, nullptr);
}

// Step stores inside an order that does not wait for the disk neither sync nor
// report the sync's failure; inside one that waits, its done() syncs and reports it.
// The stores are visible either way.
TEST_F(SpoolTest, StoresOfAnOrderThatDoesNotWaitAreNotSynced) {
    createAll();
    std::unique_ptr<fake::Job> j(fake::makeJob(5, 1));
    ASSERT_EQ(spool.jobQueue->store(*j), 0);
    // Set after the first store, so the job is already in place; from here on writes succeed and
    // just the sync fails.
    g_fail_op = "sync";
    j->steps[0]->state = "Running";
    {
        // false makes this an order that does not wait. Its done() returns 0 although the fault is
        // armed.
        OrderCommit later(spool, false);
        EXPECT_EQ(spool.preserveStep(j->steps[0]), 1);
        EXPECT_EQ(later.done(), 0);
    }
    // No sync was tried, so the fault was not met and the spool counts as healthy.
    EXPECT_FALSE(spool.spoolError());
    {
        OrderCommit order(spool);
        EXPECT_EQ(spool.preserveStep(j->steps[0]), 1);
        // The single store reported success with 1; the failed sync comes out here as -1, so a
        // caller that needs the data on disk has to look at this result.
        EXPECT_EQ(order.done(), -1);
    }
    g_fail_op = nullptr;
    std::unique_ptr<Context> back(spool.jobQueue->fetch(5));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(static_cast<fake::Job*>(back.get())->steps[0]->state.c_str()), "Running");
}

// Job 12 has steps 0 to 2 and the host does not know step 1. The two files of that step therefore
// stay in each row, and just two steps are released.
TEST_F(SpoolTest, ClearSpoolDirectoryCountsUnknownSteps) {
    std::unique_ptr<fake::Job> j(fake::makeJob(12, 3));
    host.unknown_step = 1;
    // Writes seven files: a checkpoint and an executable for each of three steps, and one jcf for
    // the job.
    auto files = [&] {
        std::vector<std::string> f;
        for (int i = 0; i < 3; ++i) {
            f.push_back(ScheddSpool::checkpointName(host.spool, 12, i).c_str());
            f.push_back(ScheddSpool::executableName(host.spool, 12, i).c_str());
        }
        f.push_back(ScheddSpool::jcfName(host.spool, 12).c_str());
        for (const auto& p : f) zvtest::writeFile(p, "x");
        return f;
    };
    struct Case {
        bool recurring;
        int mode;
        std::vector<std::string> left;
    };
    // Mode 1 clears everything of the known steps, recurring or not. With mode 0 a recurring job
    // keeps its jcf and all .ickpt files and loses just the checkpoints of steps 0 and 2.
    const Case cases[] = {
        {false, 1, {"job000012.ckpt.1", "job000012.ickpt.1"}},
        {true, 1, {"job000012.ckpt.1", "job000012.ickpt.1"}},
        {true,
         0,
         {"job000012.ckpt.1", "job000012.ickpt.0", "job000012.ickpt.1", "job000012.ickpt.2",
          "job000012.jcf"}},
    };
    for (const auto& c : cases) {
        // Empties the directory first, so files that the previous row left cannot appear in this
        // row's list.
        for (const auto& f : listDir(spool_dir)) ::unlink((spool_dir + "/" + f).c_str());
        files();
        host.recurring = c.recurring;
        // The count adds up over calls, so it starts from 0 in each row.
        host.released = 0;
        spool.clearSpoolDirectory(j.get(), c.mode);
        EXPECT_EQ(listDir(spool_dir), c.left) << c.recurring << c.mode;
        EXPECT_EQ(host.released, 2);
    }
    EXPECT_NE(log.text().find("CLEAR_SPOOL: Step node1.12.2 removing checkpoint file " + spool_dir +
                              "/job000012.ckpt.2.\n"),
              std::string::npos);
}
