// Spool moves on virtual hosts: the spool of a fenced scheduler "old" (written by the
// test) is handed by the real zvrmovespool to the scheduler on "sch", beside the
// central manager stand-in and fake node daemons. The jobs get a new spool number and
// "sch" as their scheduler host, their files go into sch's spool, the central manager
// answers by its rule, the node daemons of running steps learn the new host, the
// requester gets one report per job and the source spool keeps only what failed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dispatch_cluster.h"
#include "net/Machine.h"
#include "store/JobQueue.h"
#include "test_users.h"

namespace {

using zvtest::readFile;
using zvtest::waitFor;
using zvtest::writeFile;

class SpoolMove : public zvtest::DispatchCluster {
protected:
    void SetUp() override {
        DispatchCluster::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ZV_REQUIRE(::geteuid() == 0, "the spool move is an administrator's (root here)");
        old = dir.file("oldspool");
        ::mkdir(old.c_str(), 0700);
    }
    // A job of the fenced scheduler "old" in its spool: one step per entry (state and,
    // for an active step, its machine), one executable per step, a job command file
    // when asked.
    void oldJob(int key, const std::vector<std::pair<int, std::string>>& steps, bool jcf,
                size_t exeBytes = 0) {
        JobQueue q((old + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](void*, const char*) {}, nullptr,
                   2);
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        job->queue_key_ = job->number_ = key;
        job->id_ = ("old." + std::to_string(key)).c_str();
        job->submit_host_ = job->schedd_host_ = "old";
        job->scheduler_id_ = "_Zorvaen_scheduler_ID_";
        job->num_executables_ = static_cast<int>(steps.size());
        auto* c = new Credential();
        c->user_name = "root";
        c->uid = 0;
        job->credential(*c);
        for (size_t i = 0; i < steps.size(); ++i) {
            auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
            s->id_ = (std::string(job->id_.c_str()) + "." + std::to_string(i)).c_str();
            s->number_ = static_cast<int>(i);
            s->state_ = steps[i].first;
            auto* n = new Node();
            n->addTask(new Task());
            s->addNode(n);
            if (!steps[i].second.empty()) {
                Status* st =
                    s->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine(steps[i].second.c_str())));
                if (st) st->state(Status::RUNNING);
                s->dispatch_time_ = 1700000000 + key;
            }
            job->addStep(s);
            char name[64];
            std::snprintf(name, sizeof name, "/job%06d.ickpt.%zu", key, i);
            writeFile(old + name, exeBytes
                                      ? std::string(exeBytes, 'e')
                                      : "executable " + std::to_string(key) + "." + std::to_string(i) + "\n");
        }
        if (jcf) {
            char name[64];
            std::snprintf(name, sizeof name, "/job%06d.jcf", key);
            writeFile(old + name, "[job]\n[step a]\nexecutable = /bin/true\n");
        }
        ASSERT_EQ(q.store(*job), 0);
        job->rel_ref("test");
    }
    struct Run {
        int status;
        std::string out;
    };
    // zvrmovespool on the scheduler's host (the target's reports come from there), as
    // root or as the user given.
    Run move(const zvtest::TestUser* user = nullptr) {
        std::vector<std::string> argv = {kBuild + "/commands/zvrmovespool/zvrmovespool", "-d", old, "-h",
                                         "sch"};
        if (user)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid),
                                       "--regid=" + std::to_string(user->gid), "--init-groups", "--"});
        ::unlink(dir.file("move.out").c_str());
        auto c = in("sch", argv, "move.out");
        int rc = c->exitCode(std::chrono::seconds(120));
        std::string out = readFile(dir.file("move.out"));
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        return {rc, out};
    }
    std::vector<std::string> spoolFiles(const std::string& d) {
        std::vector<std::string> out;
        if (DIR* dd = ::opendir(d.c_str())) {
            while (dirent* e = ::readdir(dd)) {
                std::string n = e->d_name;
                if (n.rfind("job0", 0) == 0) out.push_back(n);
            }
            ::closedir(dd);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string old;
};

// Two jobs: one idle with its job command file, one with a step running on n1. Both
// move; the node daemon of the running step learns the new host with the step's
// dispatch time; the central manager was asked for each; the source spool is empty.
TEST_F(SpoolMove, JobsOfAFencedSchedulerAreTakenOverWithTheirFiles) {
    ASSERT_NO_FATAL_FAILURE(writeConfig("[machine old]\nSCHEDD_HOST = true\nSCHEDD_FENCED = true\n"));
    ASSERT_NO_FATAL_FAILURE(oldJob(5, {{0, ""}}, true));
    ASSERT_NO_FATAL_FAILURE(oldJob(6, {{Step::RUNNING, "n1"}}, false));
    ASSERT_NO_FATAL_FAILURE(start({}));
    // The central manager holds the running job as old's (as it did before the fence).
    auto r = move();
    EXPECT_EQ(r.status, 0) << r.out << log();
    EXPECT_NE(r.out.find("The job spool records in " + old + " are being moved to sch."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The records for job old.5@sch were successfully transferred."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The records for job old.6@sch were successfully transferred."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The transfer is complete."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not transferred"), std::string::npos) << r.out;
    EXPECT_TRUE(has("n1/rec", "156 MoveSpoolJobs old.6.0 host=sch dispatched=1700000006"))
        << readFile(dir.file("n1/rec"));
    EXPECT_TRUE(has("cm.rec", "156 MoveSpoolJobs old.5 from old to sch answer=")) << cmRec();
    // The files are in sch's spool under new numbers; the source keeps nothing.
    EXPECT_TRUE(waitFor([&] { return spoolFiles(dir.file("spool")).size() == 3u; }))
        << ::testing::PrintToString(spoolFiles(dir.file("spool")));
    EXPECT_TRUE(spoolFiles(old).empty()) << ::testing::PrintToString(spoolFiles(old));
}

// A spool of many jobs moves several at a time. One job whose executable is missing
// (job 33, which has a job command file) fails alone and stays; every other job is reported once and leaves
// the source. The job flagged last travels after all others are settled, so the reset that the central
// manager is owed (it knew none of the jobs) follows every job's move there. A rerun, its executable back,
// moves only that job.
TEST_F(SpoolMove, ManyJobsMoveTogetherTheLastAloneAndARerunTakesOnlyTheFailure) {
    ASSERT_NO_FATAL_FAILURE(writeConfig("[machine old]\nSCHEDD_HOST = true\nSCHEDD_FENCED = true\n"));
    const int first = 20, count = 40, broken = 33;
    for (int k = first; k < first + count; ++k) ASSERT_NO_FATAL_FAILURE(oldJob(k, {{0, ""}}, k % 3 == 0));
    char exe[64];
    std::snprintf(exe, sizeof exe, "/job%06d.ickpt.0", broken);
    std::string kept = readFile(old + exe);
    ASSERT_EQ(::unlink((old + exe).c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(start({}));
    const std::string reset = "22 ScheddReset";
    // The reset of the scheduler's start first.
    ASSERT_TRUE(has("cm.rec", reset + " from sch")) << cmRec();
    size_t resetsBefore = zvtest::occurrences(cmRec(), reset);

    auto r = move();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(zvtest::occurrences(r.out, "were successfully transferred."), static_cast<size_t>(count - 1))
        << r.out;
    EXPECT_EQ(zvtest::occurrences(r.out, "were not transferred."), 1u) << r.out;
    EXPECT_NE(r.out.find("The records for job old." + std::to_string(broken) + " were not transferred."),
              std::string::npos)
        << r.out;
    for (int k = first; k < first + count; ++k) {
        if (k == broken) continue;
        EXPECT_EQ(zvtest::occurrences(r.out, "The records for job old." + std::to_string(k) + "@sch were"),
                  1u)
            << k << "\n"
            << r.out;
    }
    // The failed job keeps what it had (its job command file).
    EXPECT_EQ(spoolFiles(old), std::vector<std::string>{"job000033.jcf"});

    // The owed reset came once, after the last job's move reached the central manager.
    ASSERT_TRUE(has("cm.rec", reset, resetsBefore + 1)) << cmRec();
    std::string rec = cmRec();
    EXPECT_EQ(zvtest::occurrences(rec, reset), resetsBefore + 1) << rec;
    EXPECT_EQ(zvtest::occurrences(rec, "156 MoveSpoolJobs old."), static_cast<size_t>(count - 1)) << rec;
    EXPECT_GT(rec.rfind(reset), rec.rfind("156 MoveSpoolJobs old.")) << rec;
    EXPECT_EQ(zvtest::occurrences(log(), "Processed last job now calling resetCM."), 1u) << log();

    writeFile(old + exe, kept);
    r = move();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zvtest::occurrences(r.out, "were successfully transferred."), 1u) << r.out;
    EXPECT_NE(r.out.find("The records for job old." + std::to_string(broken) + "@sch were successfully"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(spoolFiles(old).empty()) << ::testing::PrintToString(spoolFiles(old));
}

// The refusals: a target that is not allowed to take jobs (fenced itself: 2512-732),
// a source that is not fenced (2512-730), both reported per job, the job removed
// from the target again and kept in the source spool, exit 1.
TEST_F(SpoolMove, RefusalsKeepTheJobsInTheSourceSpool) {
    struct Case {
        const char* what;
        const char* stanzas;
        const char* text;
    } cases[] = {
        {"source not fenced", "[machine old]\nSCHEDD_HOST = true\n",
         "2512-730 The Zorv_schedd on host old is not fenced."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(writeConfig(c.stanzas));
        ASSERT_NO_FATAL_FAILURE(oldJob(7, {{0, ""}}, false));
        ASSERT_NO_FATAL_FAILURE(start({}));
        auto r = move();
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out << log();
        EXPECT_NE(r.out.find("The records for job old.7 were not transferred."), std::string::npos) << r.out;
        EXPECT_EQ(spoolFiles(old).size(), 1u) << ::testing::PrintToString(spoolFiles(old));
        EXPECT_TRUE(waitFor([&] { return spoolFiles(dir.file("spool")).empty(); }))
            << ::testing::PrintToString(spoolFiles(dir.file("spool")));
    }
}

// On one cluster, in turn: a user who is not an administrator is refused before the
// job is read; root moves the job; the same job again is refused as a duplicate
// (2512-731) and the target's copy is untouched; a target that the central manager
// counts as fenced refuses (2512-732) and gives the job up again. Every refused job
// stays in the source spool.
TEST_F(SpoolMove, OnlyAnAdministratorOnlyOnceAndNotToAFencedTarget) {
    zvtest::TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    ASSERT_NO_FATAL_FAILURE(writeConfig("[machine old]\nSCHEDD_HOST = true\nSCHEDD_FENCED = true\n"));
    ASSERT_NO_FATAL_FAILURE(oldJob(7, {{0, ""}}, false));
    ASSERT_NO_FATAL_FAILURE(start({}));

    // Not an administrator: the user's spool, the scheduler says no.
    ::chmod(old.c_str(), 0755);
    ::chown(old.c_str(), users.owner.uid, users.owner.gid);
    for (const std::string& f :
         {std::string("/job_queue.dir"), std::string("/job_queue.pag"), std::string("/job000007.ickpt.0")})
        ::chown((old + f).c_str(), users.owner.uid, users.owner.gid);
    Run r = move(&users.owner);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("The records for job old.7 were not transferred."), std::string::npos) << r.out;
    EXPECT_TRUE(waitFor([&] { return log().find("not an administrator") != std::string::npos; })) << log();
    EXPECT_EQ(spoolFiles(old), std::vector<std::string>{"job000007.ickpt.0"});

    r = move();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The records for job old.7@sch were successfully transferred."), std::string::npos)
        << r.out;
    EXPECT_TRUE(spoolFiles(old).empty());

    ASSERT_NO_FATAL_FAILURE(oldJob(7, {{0, ""}}, false));
    r = move();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(
        r.out.find("2512-731 The Zorv_schedd on host sch is already managing a job that has the same job "
                   "identifier as job old.7."),
        std::string::npos)
        << r.out;
    EXPECT_EQ(spoolFiles(old), std::vector<std::string>{"job000007.ickpt.0"});

    EXPECT_EQ(negotiatorControl("fence sch"), "ok\n");
    ASSERT_NO_FATAL_FAILURE(oldJob(8, {{0, ""}}, false));
    std::vector<std::string> before = spoolFiles(dir.file("spool"));
    r = move();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2512-732 The Zorv_schedd on host sch is fenced."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The records for job old.8 were not transferred."), std::string::npos) << r.out;
    EXPECT_EQ(spoolFiles(old), (std::vector<std::string>{"job000007.ickpt.0", "job000008.ickpt.0"}));
    EXPECT_TRUE(waitFor([&] { return spoolFiles(dir.file("spool")) == before; }))
        << ::testing::PrintToString(spoolFiles(dir.file("spool")));
}

// The central manager asks for the job list (SendAllJobs) while a moved job's
// executable is still arriving: the list waited for the job, the arriving job for the
// thread control. The job's lock is let go with the control, so both finish and the
// scheduler goes on serving; the list leaves out the job until it is stored.
TEST_F(SpoolMove, AJobListAskedForDuringTheFilesDoesNotStallTheScheduler) {
    ASSERT_NO_FATAL_FAILURE(writeConfig("[machine old]\nSCHEDD_HOST = true\nSCHEDD_FENCED = true\n"));
    // Large enough that its transfer lasts while the list is asked for.
    ASSERT_NO_FATAL_FAILURE(oldJob(9, {{0, ""}}, false, 256u << 20));
    ASSERT_NO_FATAL_FAILURE(start({}));
    auto c = in("sch", {kBuild + "/commands/zvrmovespool/zvrmovespool", "-d", old, "-h", "sch"}, "move.out");
    // The size of the executable arriving in sch's spool (under its temporary name).
    auto size = [&] {
        long long n = -1;
        if (DIR* dd = ::opendir(dir.file("spool").c_str())) {
            while (dirent* e = ::readdir(dd)) {
                std::string f = e->d_name;
                struct stat st {};
                if (f.rfind("job", 0) == 0 && f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0 &&
                    ::stat(dir.file("spool/" + f).c_str(), &st) == 0)
                    n = static_cast<long long>(st.st_size);
            }
            ::closedir(dd);
        }
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return size() > 0; }, std::chrono::seconds(60))) << log();
    // The command stopped while its executable arrives, so the list is asked for in
    // the middle of the files however fast the copy is.
    ASSERT_EQ(c->signal(SIGSTOP), 0);
    const std::string list = "25 SendAllJobs to sch jobs=";
    size_t before = zvtest::occurrences(cmRec(), list);
    EXPECT_EQ(negotiatorControl("fetch sch"), "ok\n");
    // Asked for once the job was in (its executable arriving), the list leaves it out:
    // answered after the job was stored, it would hold it.
    bool listed = has("cm.rec", list, before + 1);
    ASSERT_EQ(c->signal(SIGCONT), 0);
    ASSERT_TRUE(listed) << cmRec();
    std::string rec = cmRec();
    EXPECT_EQ(rec.compare(rec.rfind(list), list.size() + 1, list + "0"), 0) << rec;
    int rc = c->exitCode(std::chrono::seconds(120));
    std::string out = readFile(dir.file("move.out"));
    EXPECT_EQ(rc, 0) << out << log();
    EXPECT_NE(out.find("The records for job old.9@sch were successfully transferred."), std::string::npos)
        << out;
    // Still serving: the central manager's next list request is answered.
    EXPECT_EQ(negotiatorControl("send 25 sch " + std::to_string(scheddPort) + " 2 0"), "sent 25\n");
}

// A target that stops taking the bytes (stopped while an executable arrives) holds
// the command only for a few times the wait limit (3 s here, for each write that
// makes no progress; the connection's own send limit is 10 s, which took 25 s): the
// job is reported not transferred and stays in the source spool; the target, running
// again, keeps nothing of it.
TEST_F(SpoolMove, AStoppedTargetGivesTheJobUpAfterTheWaitLimit) {
    ASSERT_NO_FATAL_FAILURE(
        writeConfig("SPOOL_MOVE_REPORT_WAIT = 3\n[machine old]\nSCHEDD_HOST = true\nSCHEDD_FENCED = true\n"));
    ASSERT_NO_FATAL_FAILURE(oldJob(10, {{0, ""}}, false, 256u << 20));
    ASSERT_NO_FATAL_FAILURE(start({}));
    auto c = in("sch", {kBuild + "/commands/zvrmovespool/zvrmovespool", "-d", old, "-h", "sch"}, "move.out");
    ASSERT_TRUE(waitFor([&] { return !spoolFiles(dir.file("spool")).empty(); }, std::chrono::seconds(60)))
        << log();
    ASSERT_EQ(schedd->signal(SIGSTOP), 0);
    auto t0 = std::chrono::steady_clock::now();
    int rc = c->exitCode(std::chrono::seconds(60));
    auto took = std::chrono::steady_clock::now() - t0;
    schedd->signal(SIGCONT);
    std::string out = readFile(dir.file("move.out"));
    EXPECT_EQ(rc, 1) << out;
    EXPECT_LT(took, std::chrono::seconds(16)) << out;
    EXPECT_NE(out.find("The records for job old.10 were not transferred."), std::string::npos) << out;
    EXPECT_EQ(spoolFiles(old), std::vector<std::string>{"job000010.ickpt.0"});
    EXPECT_TRUE(waitFor([&] { return spoolFiles(dir.file("spool")).empty(); }, std::chrono::seconds(60)))
        << ::testing::PrintToString(spoolFiles(dir.file("spool")));
}

}  // namespace
