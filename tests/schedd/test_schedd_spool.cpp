// Zorv_schedd over a spool the test writes through the stores with real jobs:
// the job tree after a restart, the orphan sweep, finished steps into the
// history file before they leave the spool, a damaged store at start-up, and a
// spool failure while running (fault injection) with its drain, mail and recovery.
// ZV_TEST_LABEL_CONCURRENCY
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "History.h"
#include "ZmModel.h"
#include "model/Job.h"
#include "model/SpoolHooks.h"
#include "schedd_cluster.h"
#include "schedd_test_helpers.h"
#include "store/JobQueue.h"
#include "stream/ZvStream.h"

namespace {

using zvtest::countOf;

const SpoolModel kModel = {zv::spoolJobKey,    zv::spoolStepCount,   zv::spoolStepAt,       zv::spoolStepJob,
                           zv::spoolStepIndex, zv::spoolReplaceStep, zv::spoolReservationId};

void noError(void*, const char*) {}

class ScheddSpoolTest : public zvtest::ScheddCluster {
protected:
    void SetUp() override {
        zvtest::ScheddCluster::SetUp();
        installZmFactories();
        JobQueue::setModel(&kModel);
        ::mkdir(dir.file("spool").c_str(), 0755);
        ::mkdir(dir.file("mail").c_str(), 0700);
    }

    // Jobs "localhost.<key>" with one step per state, stored as the scheduler stores them;
    // the steps of the jobs in recorded carry the mark of a history record written.
    void spoolJobs(const std::vector<std::pair<int, std::vector<int>>>& jobs, int holdFlags = 0,
                   const std::set<int>& recorded = {}) {
        JobQueue q(dir.file("spool/job_queue").c_str(), O_RDWR | O_CREAT, 0660, noError, nullptr, 2);
        for (const auto& [key, states] : jobs) {
            auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
            job->get_ref("test");
            job->queue_key_ = key;
            job->number_ = key;
            job->id_ = ("localhost." + std::to_string(key)).c_str();
            job->name_ = ("job" + std::to_string(key)).c_str();
            job->submit_host_ = "localhost";
            for (size_t i = 0; i < states.size(); ++i) {
                auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
                s->id_ = (std::string(job->id_.c_str()) + "." + std::to_string(i)).c_str();
                s->number_ = static_cast<int>(i);
                s->state_ = s->recorded_state_ = states[i];
                if (states[i] == Step::HOLD) s->hold_flags_ = holdFlags;
                if (recorded.count(key)) s->history_written_ = 1;
                job->addStep(s);
            }
            ASSERT_EQ(q.store(*job), 0);
            job->rel_ref("test");
        }
    }
    // "Step <id> is <state>" lines of the start-up in the log.
    std::map<std::string, std::string> treeStates(const std::string& l) {
        std::map<std::string, std::string> m;
        const std::string tag = "requeueAllSteps: Step ";
        for (size_t p = l.find(tag); p != std::string::npos; p = l.find(tag, p + 1)) {
            size_t a = p + tag.size(), is = l.find(" is ", a), end = l.find(".\n", is);
            m[l.substr(a, is - a)] = l.substr(is + 4, end - is - 4);
        }
        return m;
    }
    // The job history file's records: for each, the job id and its steps' ids.
    std::vector<std::pair<std::string, std::vector<std::string>>> historyRecords() {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& j : zvtest::readHistory(dir.file("spool/history"))) {
            std::vector<std::string> steps;
            for (const auto& st : j.steps) steps.push_back(st.first);
            out.emplace_back(j.id, steps);
        }
        return out;
    }
    std::vector<std::string> mails() {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir.file("mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(zvtest::readFile(dir.file("mail/" + std::string(e->d_name))));
            ::closedir(d);
        }
        return out;
    }
    void stop() {
        ASSERT_EQ(schedd->signal(SIGTERM), 0);
        EXPECT_EQ(schedd->exitCode(), 0);
    }
    bool exists(const std::string& f) {
        struct stat st;
        return ::lstat(dir.file(f).c_str(), &st) == 0;
    }
};

const char* kTrace = "SCHEDD_DEBUG = 0x1020000\n";  // D_JOBQUEUE | D_FULLDEBUG

TEST_F(ScheddSpoolTest, SpooledJobsAreInTheTreeInTheirStatesAcrossRestartsAndOrphanFilesGo) {
    writeConfig(kTrace);
    spoolJobs({{1, {Step::IDLE}},
               {2, {Step::HOLD}},
               {3, {Step::DEFERRED, Step::IDLE}},
               {7, {Step::NOTQUEUED}},
               {12, {Step::SUBMISSION_ERR}}},
              Step::HOLD_USER);
    zvtest::writeFile(dir.file("spool/job000042.jcf"), "orphan");
    zvtest::writeFile(dir.file("spool/job000042.ickpt.0"), "orphan");
    zvtest::writeFile(dir.file("spool/job000003.jcf"), "owned");
    const std::map<std::string, std::string> want = {
        {"localhost.1.0", "Idle"},
        {"localhost.2.0", Step::stateName(Step::HOLD)},
        {"localhost.3.0", Step::stateName(Step::DEFERRED)},
        {"localhost.3.1", "Idle"},
        {"localhost.7.0", Step::stateName(Step::NOTQUEUED)},
        {"localhost.12.0", Step::stateName(Step::SUBMISSION_ERR)}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ::unlink(dir.file("log/SchedLog").c_str());
        startReady();
        std::string l = log();
        EXPECT_EQ(treeStates(l), want) << l;
        EXPECT_NE(l.find("readJobQueue: Job localhost.3 read from the spool with 2 step(s).\n"),
                  std::string::npos);
        EXPECT_EQ(l.find("state change"), std::string::npos) << "a spooled step changed state at start-up";
        stop();
        EXPECT_NE(log().find("schedd shutting down with 5 jobs on the queue.\n"), std::string::npos);
    }
    EXPECT_FALSE(exists("spool/job000042.jcf"));
    EXPECT_FALSE(exists("spool/job000042.ickpt.0"));
    EXPECT_TRUE(exists("spool/job000003.jcf"));
    for (const char* f : {"spool/job_queue.pag", "spool/job_queue.dir"}) EXPECT_TRUE(exists(f)) << f;
}

// Steps that had ended when the scheduler stopped end now: each goes into the
// history file, its record holding that step alone, and the job leaves the spool. A
// job that had ended with its history written (its departure from the spool was
// lost) leaves without a second record.
TEST_F(ScheddSpoolTest, EndedStepsGoToTheHistoryOneRecordEachBeforeTheJobLeavesTheSpool) {
    writeConfig(kTrace);
    spoolJobs({{5, {Step::COMPLETED, Step::REMOVED}}, {6, {Step::IDLE}}, {8, {Step::REMOVED, Step::NOTRUN}}},
              0, {8});
    startReady();
    ASSERT_TRUE(logHas("TERMINATE_JOB: Job localhost.5 is terminating.\n"));
    ASSERT_TRUE(logHas("TERMINATE_JOB: Job localhost.8 is terminating.\n"));
    ASSERT_TRUE(zvtest::waitFor([&] { return historyRecords().size() == 2; })) << historyRecords().size();
    auto recs = historyRecords();
    EXPECT_EQ(recs[0].first, "localhost.5");
    EXPECT_EQ(recs[0].second, std::vector<std::string>{"localhost.5.0"});
    EXPECT_EQ(recs[1].second, std::vector<std::string>{"localhost.5.1"});
    stop();
    EXPECT_NE(log().find("schedd shutting down with 1 jobs on the queue.\n"), std::string::npos) << log();

    // The job is gone from the spool; the history gains nothing on a restart.
    ::unlink(dir.file("log/SchedLog").c_str());
    startReady();
    EXPECT_EQ(treeStates(log()), (std::map<std::string, std::string>{{"localhost.6.0", "Idle"}}));
    EXPECT_EQ(historyRecords().size(), 2u);
    stop();
}

// ACCOUNTING decides which history is kept; the file is opened at set-up (so a bad
// path shows at once), and a reconfiguration turns off accounting on again.
TEST_F(ScheddSpoolTest, AccountingKeywordSetUpOpenAndReconfiguration) {
    // Jobs not kept: the ended step leaves no record.
    writeConfig(std::string(kTrace) + "ACCOUNTING = reservations\n");
    spoolJobs({{5, {Step::COMPLETED}}});
    startReady();
    ASSERT_TRUE(logHas("TERMINATE_JOB: Job localhost.5 is terminating.\n"));
    EXPECT_TRUE(exists("spool/reservation_history"));  // opened at set-up
    stop();
    EXPECT_FALSE(exists("spool/history"));
    EXPECT_TRUE(historyRecords().empty());
}

TEST_F(ScheddSpoolTest, HistoryOpenedAtSetUpAndReenabledByReconfiguration) {
    std::string hdir = dir.file("hist");
    // The job history in a directory that is not there yet; lock traces on.
    writeConfig(std::string("SCHEDD_DEBUG = 0x1120020\nHISTORY = ") + hdir + "/history\n");
    spoolJobs({{7, {Step::IDLE}}});
    startReady();
    // The bad path shows at start-up, before any step ends.
    std::string l = log();
    EXPECT_NE(l.find("Cannot open history file " + hdir + "/history. errno = 2\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Job History File Lock"), std::string::npos);
    EXPECT_NE(l.find("Reservation History File Lock"), std::string::npos);
    ::mkdir(hdir.c_str(), 0755);
    ASSERT_EQ(schedd->signal(SIGHUP), 0);
    ASSERT_TRUE(logHas("reconfiguration 1 done"));
    EXPECT_TRUE(exists("hist/history")) << "not opened at reconfiguration";
    stop();
}

// A write failure switches job accounting off and the mail says a reconfiguration
// turns it on again: it does.
TEST_F(ScheddSpoolTest, ReconfigurationTurnsAccountingOnAgainAfterAWriteFailure) {
    std::string hdir = dir.file("hist");
    writeConfig(std::string(kTrace) + "HISTORY = " + hdir + "/history\n");
    spoolJobs({{5, {Step::COMPLETED}}});
    startReady();
    ASSERT_TRUE(logHas("to history file FAILED, errno = 2.\n"));
    std::vector<std::string> m;
    ASSERT_TRUE(zvtest::waitFor([&] { return !(m = mails()).empty(); }));
    EXPECT_NE(m[0].find("Re-enable with: zvrctl -h"), std::string::npos) << m[0];
    ::mkdir(hdir.c_str(), 0755);
    ASSERT_EQ(schedd->signal(SIGHUP), 0);
    ASSERT_TRUE(logHas("reconfiguration 1 done"));
    EXPECT_TRUE(exists("hist/history")) << "accounting stayed off after the reconfiguration";
    stop();
}

TEST_F(ScheddSpoolTest, DamagedJobQueueEndsTheStartWithSpoolError28) {
    writeConfig(kTrace);
    std::vector<std::pair<int, std::vector<int>>> many;
    for (int k = 1; k <= 300; ++k) many.push_back({k, {Step::IDLE, Step::IDLE}});
    spoolJobs(many);
    {
        JobQueue q(dir.file("spool/job_queue").c_str(), O_RDWR, 0660, noError, nullptr, 2);
        ASSERT_GE(q.compress(0), 0);  // everything into the database file
    }
    std::string pag = dir.file("spool/job_queue.pag");
    std::string bytes = zvtest::readFile(pag);
    ASSERT_GT(bytes.size(), 32768u);
    // The job records' pages (the engine's own tables come first in the file).
    for (size_t i = bytes.size() / 2; i < bytes.size() - 4096; ++i) bytes[i] = static_cast<char>(0x5A);
    zvtest::writeFile(pag, bytes);
    startSchedd();
    EXPECT_EQ(schedd->exitCode(), 28);
    std::string l = log();
    EXPECT_NE(l.find("SPOOL ERROR: failed to read job data from spool due to spool error."),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("ready: stream port"), std::string::npos);
}

// A job queue that lost its database or its table is a damaged store: SPOOL ERROR
// and 28, with the store named, never a start with fewer jobs.
TEST_F(ScheddSpoolTest, LostJobQueueIsASpoolErrorNamingTheStore) {
    struct Case {
        const char* what;
        std::function<void(const std::string& pag)> harm;
        const char* says;
    } cases[] = {
        {"0-byte database", [](const std::string& pag) { ::truncate(pag.c_str(), 0); }, "is lost"},
        {"dropped table",
         [](const std::string& pag) {
             sqlite3* db = nullptr;
             sqlite3_open(pag.c_str(), &db);
             sqlite3_exec(db, "DROP TABLE records;", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "tables are missing"},
    };
    writeConfig(kTrace);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(dir.file("log/SchedLog").c_str());
        for (const char* f : {"job_queue.pag", "job_queue.dir", "job_queue.pag-wal", "job_queue.pag-shm"})
            ::unlink(dir.file(std::string("spool/") + f).c_str());
        std::vector<std::pair<int, std::vector<int>>> jobs;
        for (int k = 1; k <= 40; ++k) jobs.push_back({k, {Step::IDLE}});
        spoolJobs(jobs);
        {
            JobQueue q(dir.file("spool/job_queue").c_str(), O_RDWR, 0660, noError, nullptr, 2);
            ASSERT_GE(q.compress(0), 0);
        }
        c.harm(dir.file("spool/job_queue.pag"));
        startSchedd();
        EXPECT_EQ(schedd->exitCode(), 28);
        std::string l = log();
        EXPECT_NE(l.find("SPOOL ERROR: failed to read job data from spool"), std::string::npos) << l;
        EXPECT_NE(l.find(dir.file("spool/job_queue")), std::string::npos) << l;
        EXPECT_NE(l.find(c.says), std::string::npos) << l;
        EXPECT_EQ(l.find("Invalid or incomplete multibyte"), std::string::npos) << l;
        EXPECT_EQ(l.find("ready: stream port"), std::string::npos);
    }
}

// A job whose record changed on disk (its checksum fails) is moved aside with all
// its records: the file is named in the log and in one mail to the administrators,
// and the scheduler starts with the other jobs, at this start and the next.
TEST_F(ScheddSpoolTest, DamagedJobIsMovedAsideAndTheSchedulerStartsWithTheOthers) {
    writeConfig(kTrace);
    std::vector<std::pair<int, std::vector<int>>> jobs;
    for (int k = 1; k <= 40; ++k) jobs.push_back({k, {Step::IDLE, Step::IDLE}});
    spoolJobs(jobs);
    {
        JobQueue q(dir.file("spool/job_queue").c_str(), O_RDWR, 0660, noError, nullptr, 2);
        ASSERT_GE(q.compress(0), 0);
    }
    std::string pag = dir.file("spool/job_queue.pag");
    std::string bytes = zvtest::readFile(pag);
    size_t at = bytes.find("localhost.33");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 4] = '\xff';
    zvtest::writeFile(pag, bytes);
    startSchedd();
    ASSERT_TRUE(logHas("ready: stream port")) << log();
    std::string l = log();
    EXPECT_NE(l.find("record 1.33."), std::string::npos) << l;
    std::string aside = dir.file("spool/damaged/job_queue.33.");
    EXPECT_NE(l.find("job 33 of " + dir.file("spool/job_queue") +
                     " is damaged: its records are moved aside to " + aside),
              std::string::npos)
        << l;
    std::map<std::string, std::string> t = treeStates(l);
    EXPECT_EQ(t.size(), 78u);
    EXPECT_EQ(t.count("localhost.33.0"), 0u);
    EXPECT_EQ(t.count("localhost.32.1"), 1u);
    EXPECT_EQ(l.find("SPOOL ERROR"), std::string::npos) << l;
    EXPECT_EQ(l.find("DrainSchedd"), std::string::npos) << l;
    // The records are kept, as they were stored.
    std::vector<std::string> kept;
    if (DIR* d = ::opendir(dir.file("spool/damaged").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') kept.push_back(e->d_name);
        ::closedir(d);
    }
    ASSERT_EQ(kept.size(), 1u);
    std::string text = zvtest::readFile(dir.file("spool/damaged/" + kept[0]));
    EXPECT_EQ(countOf(text, "record 1.33."), 3u) << text;
    std::vector<std::string> m;
    ASSERT_TRUE(zvtest::waitFor([&] { return !(m = mails()).empty(); }));
    EXPECT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].find(dir.file("spool/damaged/" + kept[0])), std::string::npos) << m[0];
    // The next start finds nothing damaged.
    stop();
    ::unlink(dir.file("log/SchedLog").c_str());
    startSchedd();
    ASSERT_TRUE(logHas("ready: stream port")) << log();
    EXPECT_EQ(log().find("is damaged"), std::string::npos) << log();
    EXPECT_EQ(treeStates(log()).size(), 78u);
    EXPECT_EQ(mails().size(), 1u);
    stop();
}

// Jobs whose records pass their checksums but cannot make a job again: a step record
// left without its job record (as a step stored again while its job left the queue
// once did, and the scheduler then exited 28 at every start), and a record that does
// not decode. Each is moved aside like a damaged one and the others start.
TEST_F(ScheddSpoolTest, JobThatCannotBeRebuiltIsMovedAsideAndTheSchedulerStartsWithTheOthers) {
    struct Case {
        const char* name;
        std::function<void(zv::SpoolDb&)> harm;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"step record without its job",
         [](zv::SpoolDb& db) {
             ASSERT_EQ(db.remove({1, 3, 0}), 0);
         },
         "job 3 in "},
        {"record that does not decode",
         [](zv::SpoolDb& db) {
             ASSERT_EQ(db.put({1, 3, 1}, "garbage", 7), 0);
         },
         "step record 3.0 in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf " + dir.file("spool") + "/* " + dir.file("mail") + "/*").c_str());
        ::unlink(dir.file("log/SchedLog").c_str());
        writeConfig(kTrace);
        spoolJobs({{1, {Step::IDLE}}, {2, {Step::IDLE}}, {3, {Step::IDLE}}, {4, {Step::IDLE}}});
        {
            zv::SpoolDb db(dir.file("spool/job_queue").c_str(), O_RDWR, 0660);
            c.harm(db);
        }
        startSchedd();
        ASSERT_TRUE(logHas("ready: stream port")) << log();
        std::string l = log();
        EXPECT_NE(l.find(c.logged + dir.file("spool/job_queue")), std::string::npos) << l;
        EXPECT_NE(
            l.find("job 3 of " + dir.file("spool/job_queue") +
                   " is damaged: its records are moved aside to " + dir.file("spool/damaged/job_queue.3.")),
            std::string::npos)
            << l;
        std::map<std::string, std::string> t = treeStates(l);
        EXPECT_EQ(t.size(), 3u) << l;
        EXPECT_EQ(t.count("localhost.3.0"), 0u);
        EXPECT_EQ(t.count("localhost.4.0"), 1u);
        EXPECT_EQ(l.find("SPOOL ERROR"), std::string::npos) << l;
        std::vector<std::string> m;
        EXPECT_TRUE(zvtest::waitFor([&] { return !(m = mails()).empty(); }));
        stop();
    }
}

// The first step update of the running scheduler fails: it drains itself through
// DrainSchedd (45) to its own stream port, mails the administrators once, and resumes
// through ResumeSchedd (46) with a recovery mail when the store answers again. The
// store's probe keeps failing until the hang-up signal clears the injected faults, so
// the drained state lasts until the managers have seen it.
TEST_F(ScheddSpoolTest, SpoolFailureWhileRunningDrainsMailsAndRecovers) {
    writeConfig("SCHEDD_DEBUG = 0x1020020\nSCHEDD_INTERVAL = 1\n");  // with the lock traces
    spoolJobs({{8, {Step::COMPLETED}}});
    startPeers();
    schedd = std::make_unique<zvtest::Child>(
        std::vector<std::string>{zvtest::kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.path()},
        [&] {
            auto e = env();
            e.push_back("ZV_SPOOL_FAULT=put:0:1,probe:0:1000000");
            return e;
        }(),
        dir.file("schedd.out"));
    ASSERT_TRUE(logHas("ready: stream port"));
    ASSERT_TRUE(logHas("DRAIN_COMMAND: Schedd is draining.\n"));
    EXPECT_TRUE(logHas("DrainSchedd: draining for the spool failure (command 45 from this daemon).\n"));
    EXPECT_TRUE(logHas("DRAIN_COMMAND: scheddDrainedBeforeSpoolError : false\n"));
    // The managers see the drained state while the store still fails.
    EXPECT_TRUE(fileHas("resmgr.rec", "state=1"));
    EXPECT_EQ(log().find("has been recovered now"), std::string::npos);
    ASSERT_EQ(schedd->signal(SIGHUP), 0);
    ASSERT_TRUE(logHas("ResumeSchedd: the spool file system has been recovered now.\n"));
    ASSERT_TRUE(logHas("RESUME_COMMAND: Schedd is resuming..\n"));
    EXPECT_TRUE(logHas("ResumeSchedd: resuming after the spool failure (command 46 from this daemon).\n"));
    // Both ran as the administrator's drain and resume do: under the Configuration
    // lock held for writing, released after the body.
    auto underWriteLock = [&](const std::string& cmd) {
        std::string l = log();
        std::string fn = "virtual void " + cmd + "::do_command()";
        size_t got = l.find(fn + ": Got Configuration write lock");
        size_t body = l.find(cmd.find("Drain") == 0 ? "DRAIN_COMMAND: Schedd is draining.\n"
                                                    : "RESUME_COMMAND: Schedd is resuming..\n");
        size_t released =
            got == std::string::npos ? got : l.find("LOCK: " + fn + ": Unlocked Configuration", got);
        return got != std::string::npos && got < body && body != std::string::npos &&
               released != std::string::npos && body < released;
    };
    for (const char* cmd : {"DrainLocalScheddCommand", "ResumeLocalScheddCommand"})
        EXPECT_TRUE(zvtest::waitFor([&] { return underWriteLock(cmd); })) << cmd;
    // The managers saw the normal state again after the drained one.
    EXPECT_TRUE(zvtest::waitFor([&] {
        std::string r = rmRec();
        size_t last = r.rfind("state=");
        return last != std::string::npos && r.compare(last, 7, "state=0") == 0 && r.find("state=1") < last;
    })) << rmRec();
    std::vector<std::string> m;
    ASSERT_TRUE(zvtest::waitFor([&] { return (m = mails()).size() == 2; })) << mails().size();
    std::string all = m[0] + m[1];
    EXPECT_EQ(countOf(all, "Cannot access the Zorvane spool file system"), 1u) << all;
    EXPECT_EQ(countOf(all, "can be accessed again"), 1u) << all;
    EXPECT_NE(all.find(dir.file("spool/job_queue")), std::string::npos);
    stop();
}

}  // namespace
