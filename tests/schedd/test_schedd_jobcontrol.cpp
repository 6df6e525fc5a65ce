// Job control over real connections: the central manager stand-in removes,
// terminates and re-times queued steps of jobs that zvsubmit's library sent as a test
// user; the replies, the states the queries show, the reports the central manager
// gets, the owner's mail; and who may clear a job-queue key.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>

#include "cmds/CkptCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/StepCmds.h"
#include "net/Machine.h"
#include "submit_cluster.h"

namespace {

class JobControlCluster : public Submit {
protected:
    void SetUp() override {
        // The job log lines (0x100000) and the multicluster ones (0x800000000).
        configExtra = "SCHEDD_DEBUG = 0x800100000\n";
        ::mkdir(dir.file("mail").c_str(), 0700);
        Submit::SetUp();
        if (HasFatalFailure()) return;
        // No matching: the submitted steps stay queued.
        ASSERT_EQ(negotiator("pause"), "ok");
    }
    // The mails delivered so far.
    std::vector<std::string> mails() {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir.file("mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("zvmail.", 0) == 0)
                    out.push_back(readFile(dir.file("mail/" + std::string(e->d_name))));
            ::closedir(d);
        }
        return out;
    }
    std::string cm(const std::string& cmd, int answers, const std::string& items) {
        return cmSend(cmd + " localhost " + std::to_string(streamPort) + " 2 " + std::to_string(answers) +
                      " " + items);
    }
    // The detail of one step in a query of its job.
    std::string stepDetail(const std::string& job, int step) {
        std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", job, "", "", true);
        std::string key = "." + std::to_string(step) + ":";
        size_t p = q.find(key);
        return p == std::string::npos
                   ? q
                   : q.substr(p + key.size(), q.find(',', q.find("el=", p)) - p - key.size());
    }
};

// JobRemove (6) and JobTerminate (133) by case: the answer, the step's state and
// hold flags afterwards, and what the central manager hears. Removing a queued step
// sends no mail to its owner (it was not running); a vacate of a queued step mails the
// owner (notification always) and returns it to Idle, held when asked.
TEST_F(JobControlCluster, RemoveAndTerminateQueuedSteps) {
    std::string line = client(users.owner, jobFile(4, "", "always"), "plain");
    std::string id = idIn(line);
    ASSERT_FALSE(id.empty()) << line;
    ASSERT_TRUE(fileHas("cm.rec", "7 JobArrived " + id + " from")) << cmRec();
    struct Case {
        const char* what;
        std::string cmd, items, answer;
        int step;              // the step whose detail is checked (-1: none)
        std::string detail;    // the start of its detail
        std::string cmRecord;  // a line the central manager records ("" none)
    } cases[] = {
        {"remove an Idle step", "6", "s:" + id + ".0 s:" + users.owner.name, "sent 6 answers=1", 0, "st=10,",
         "8 Removed " + id + ".0 "},
        {"remove it again: nothing more", "6", "s:" + id + ".0 s:x", "sent 6 answers=1", 0, "st=10,", ""},
        {"unknown step: answered, reported removed", "6", "s:nosuch.1.0 s:x", "sent 6 answers=1", -1, "",
         "8 Removed nosuch.1.0 dispatched=0"},
        {"empty step id", "6", "s: s:x", "sent 6 answers=-1", -1, "", ""},
        {"no user name", "6", "s:" + id + ".3", "sent 6 answers=-1", 3, "st=0,f=0,", ""},
        {"vacate with user hold", "133", "s:" + id + ".1 s:op i:2", "sent 133 answers=1", 1, "st=0,f=16,",
         "12 Vacated " + id + ".1 "},
        {"vacate with system hold", "133", "s:" + id + ".2 s:op i:3", "sent 133 answers=1", 2, "st=0,f=8,",
         "12 Vacated " + id + ".2 "},
        {"unknown terminate type: no change", "133", "s:" + id + ".3 s:op i:7", "sent 133 answers=1", 3,
         "st=0,f=0,", ""},
        {"terminate an unknown step", "133", "s:nosuch.2.0 s:op i:0", "sent 133 answers=1", -1, "",
         "8 Removed nosuch.2.0 dispatched=0"},
        {"terminate by removal", "133", "s:" + id + ".3 s:op i:0", "sent 133 answers=1", 3, "st=10,",
         "8 Removed " + id + ".3 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cm(c.cmd, 1, c.items), c.answer);
        if (c.step >= 0) {
            EXPECT_EQ(stepDetail(id, c.step).rfind(c.detail, 0), 0u) << stepDetail(id, c.step);
        }
        if (!c.cmRecord.empty()) {
            EXPECT_TRUE(fileHas("cm.rec", c.cmRecord)) << cmRec();
        }
    }
    EXPECT_TRUE(logHas("REMOVE_STEP: Cannot remove step " + id + ".0, remove already in progress."));
    EXPECT_TRUE(logHas("TERMINATE_STEP: Step " + id + ".1 will be terminated by VACATE_AND_USER_HOLD."));
    // The hold times were set with the holds.
    std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
    EXPECT_EQ(q.find(".1:st=0,f=16,p=50,cc=0,lh=0,"), std::string::npos) << q;
    EXPECT_EQ(q.find(".2:st=0,f=8,p=50,cc=0,lh=0,ls=0,"), std::string::npos) << q;
    // Two vacate mails; none for the removed queued steps.
    auto got = mails();
    ASSERT_EQ(got.size(), 2u);
    for (const std::string& m : got) {
        EXPECT_EQ(m.rfind("To: " + users.owner.name + "@", 0), 0u) << m;
        EXPECT_NE(m.find("This job step was dispatched to run 0 time(s).\n"), std::string::npos) << m;
    }
    // Only the central manager may send them.
    size_t before = log().size();
    admin(users.owner, -CMD_JobRemove);
    EXPECT_TRUE(zvtest::waitFor([&] {
        return log().find("(JobRemove) from localhost (uid " + std::to_string(users.owner.uid) +
                              ") refused: the sender must be the central manager",
                          before) != std::string::npos;
    }));
}

// JobEligible (235): stored widened with its sign, also for a removed step, and passed
// on to the resource manager; no answer. An unknown step is ignored.
TEST_F(JobControlCluster, EligibilityTimeIsStoredAndForwarded) {
    std::string id = idIn(client(users.owner, jobFile(2), "plain"));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(cm("6", 1, "s:" + id + ".1 s:x"), "sent 6 answers=1");
    EXPECT_EQ(cm("235", 0, "s:" + id + ".0 i:-5"), "sent 235");
    EXPECT_EQ(cm("235", 0, "s:" + id + ".1 i:1234567"), "sent 235");
    EXPECT_EQ(cm("235", 0, "s:nosuch.1.0 i:9"), "sent 235");
    EXPECT_TRUE(logHas("JOB ELIGIBILITY: Cannot find step nosuch.1.0. Ignored!"));
    std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
    EXPECT_NE(q.find(".0:st=0,"), std::string::npos) << q;
    EXPECT_NE(q.find(",el=-5,"), std::string::npos) << q;
    EXPECT_NE(q.find(".1:st=10,"), std::string::npos) << q;
    EXPECT_NE(q.find(",el=1234567,"), std::string::npos) << q;
    EXPECT_TRUE(fileHas("resmgr.rec", "235 JobEligible " + id + ".0 time=-5 from ")) << rmRec();
    EXPECT_TRUE(fileHas("resmgr.rec", "235 JobEligible " + id + ".1 time=1234567 from ")) << rmRec();
}

// ClearJobQueueKeyCmd (152): an administrator (or the central manager, root) may
// clear a key; a key a queued job holds is never cleared; other users are refused.
TEST_F(JobControlCluster, JobQueueKeysAreClearedOnlyByAdministratorsAndNeverWhileHeld) {
    std::string id = idIn(client(users.owner, jobFile(1), "plain"));
    ASSERT_FALSE(id.empty());
    int key = numberOf(id);
    admin(users.owner, -CMD_ClearJobQueueKeyCmd, key + 50);
    EXPECT_TRUE(
        logHas("(ClearJobQueueKeyCmd) from localhost (uid " + std::to_string(users.owner.uid) + ") refused"));
    admin(users.admin, -CMD_ClearJobQueueKeyCmd, key);
    EXPECT_TRUE(
        logHas("jobqueue_key " + std::to_string(key) + " is held by a job of this scheduler; not cleared."));
    admin(root, -CMD_ClearJobQueueKeyCmd, key + 50);
    admin(users.admin, -CMD_ClearJobQueueKeyCmd, 0);
    EXPECT_EQ(countOf(log(), "(ClearJobQueueKeyCmd) from localhost"), 1u) << log();
    // The job and its files are untouched.
    EXPECT_NE(query(users.owner, QueryParms::QUERY_JOBID, "", id).find(id + "[.0,]"), std::string::npos);
    EXPECT_TRUE(zvtest::waitFor([&] { return !spoolFiles(keyName(key)).empty(); }));
}

// The API's job commands by case, run as the owner, another user and an
// administrator: who may act is decided by the connection's user, never by a name in
// the request; the answers of each command; what stays of the job.
TEST_F(JobControlCluster, ApiCommandsActOnlyForTheOwnerOrAnAdministrator) {
    std::string id = idIn(client(users.owner, jobFile(2), "plain"));
    std::string other = idIn(client(users.other, jobFile(1), "plain"));
    ASSERT_FALSE(id.empty() || other.empty());
    std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
    std::string qd = q.substr(q.find('@') + 1, q.find('[') - q.find('@') - 1);
    long long submitted = std::atoll(qd.c_str());
    ASSERT_GT(submitted, 0) << q;
    std::string qo = query(users.other, QueryParms::QUERY_JOBID, "", other, "", "", true);
    long long otherSubmitted =
        std::atoll(qo.substr(qo.find('@') + 1, qo.find('[') - qo.find('@') - 1).c_str());
    ASSERT_GT(otherSubmitted, 0) << qo;
    const zvtest::TestUser& owner = users.owner;
    const zvtest::TestUser& stranger = users.other;
    const zvtest::TestUser& admin = users.admin;
    struct Case {
        const char* what;
        const zvtest::TestUser* user;
        int command;
        std::string items;
        int answers;
        std::string want;
    } cases[] = {
        {"check: right time", &stranger, CMD_JobCheck, "s:" + id + " i:" + std::to_string(submitted), 1,
         "answers 0"},
        {"check: a second off", &owner, CMD_JobCheck, "s:" + id + " i:" + std::to_string(submitted + 1), 1,
         "answers -1"},
        {"check: unknown job", &owner, CMD_JobCheck, "s:nosuch.5 i:0", 1, "answers -1"},
        // A name in the request, the owner's or none, does not make a stranger the owner.
        {"idle: stranger, owner's name", &stranger, CMD_JobIdle, "s:" + id + " s:" + owner.name, 1,
         "answers -2"},
        {"idle: stranger, no name", &stranger, CMD_JobIdle, "s:" + id + ".0 s:", 1, "answers -2"},
        {"idle: owner, step not vacated", &owner, CMD_JobIdle, "s:" + id + ".0 s:", 1, "answers -3"},
        {"idle: unknown id", &owner, CMD_JobIdle, "s:nosuch.5 s:", 1, "answers -4"},
        {"signal: stranger, no verify name", &stranger, CMD_JobControlSigCmd,
         "s:" + id + " s:x i:2 s: i:0 i:0", 1, "answers -3"},
        {"signal: empty id", &owner, CMD_JobControlSigCmd, "s: s:x i:0 s: i:0 i:0", 1, "answers -1"},
        {"signal: unknown id", &owner, CMD_JobControlSigCmd, "s:nosuch.5 s:x i:0 s: i:0 i:0", 1,
         "answers -2"},
        {"signal: type 4 without a signal", &owner, CMD_JobControlSigCmd, "s:" + id + ".1 s:x i:4 s: i:0 i:0",
         1, "answers -4"},
        {"signal: hold every step of the job", &owner, CMD_JobControlSigCmd,
         "s:" + id + " s:x i:2 s: i:0 i:0", 2, "answers 1,1"},
        {"resume: stranger", &stranger, CMD_JobControlResumeCmd, "s:" + id + ".0 s:", 1, "answers -3"},
        {"resume: queued step", &owner, CMD_JobControlResumeCmd, "s:" + id + ".0 s:", 1, "answers -4"},
        {"resume: unknown job", &owner, CMD_JobControlResumeCmd, "s:nosuch.6 s:", 1, "answers -2"},
        {"preempt: stranger", &stranger, CMD_JobControlPreempt, "s:" + id + ".0 s:p i:0", 1, "answers -3"},
        {"preempt: queued step", &admin, CMD_JobControlPreempt, "s:" + id + ".0 s:p i:0", 1, "answers -3"},
        {"preempt: unknown id", &owner, CMD_JobControlPreempt, "s:nosuch.5 s:p i:0", 1, "answers -2"},
        {"preempt: an id of neither form", &owner, CMD_JobControlPreempt, "s:nosuch s:p i:0", 1,
         "answers -2"},
        {"complete: not the owner", &owner, CMD_CompleteJob, "s:" + other + " i:0", 1, "answers -1"},
        {"delete: stranger", &stranger, CMD_DeleteJob, "s:" + id + " s:", 1, "answers 2"},
        {"delete: unknown job", &owner, CMD_DeleteJob, "s:nosuch.5 s:", 1, "answers 1"},
        {"delete: an administrator", &admin, CMD_DeleteJob, "s:" + id + " s:", 1, "answers 0"},
        {"complete: another submission time", &stranger, CMD_CompleteJob,
         "s:" + other + " i:" + std::to_string(otherSubmitted + 1), 1, "answers -1"},
        {"complete: the owner, any time", &stranger, CMD_CompleteJob, "s:" + other + " i:0", 1, "answers 0"},
        {"complete: again", &stranger, CMD_CompleteJob, "s:" + other + " i:0", 1, "answers -1"},
    };
    for (const Case& c : cases) EXPECT_EQ(api(*c.user, c.command, c.items, c.answers), c.want) << c.what;
    // An unknown job id is taken as a job already removed; an id of neither form is not an id.
    for (const char* line :
         {"IDLE_STEP: No ScheddJob found for job nosuch.5.\n",
          "IDLE_STEP: Assuming job nosuch.5 already removed.\n",
          "RESUME_STEP: No ScheddJob found for job nosuch.6.\n",
          "RESUME_STEP: Assuming job nosuch.6 already removed.\n",
          "PREEMPT_STEP: No ScheddJob found for job nosuch.5.\n",
          "PREEMPT_STEP: Assuming job nosuch.5 already removed.\n", "PREEMPT: Can not get proc id nosuch.\n"})
        EXPECT_TRUE(logHas(line)) << line << log();
    EXPECT_EQ(log().find("PREEMPT: Can not get proc id nosuch.5"), std::string::npos);
    {
        std::string t = log(),
                    wrong = "CompleteJobCmd: found wrong job with id=" + other + " submission time ";
        size_t at = t.find(wrong);
        ASSERT_NE(at, std::string::npos) << t;
        size_t end = t.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(t[end - 1], '.') << t.substr(at, end - at);
    }
    // The deleted job and its files are gone; the completed one is removed.
    EXPECT_EQ(query(owner, QueryParms::QUERY_JOBID, "", id), "jobs end 9");
    EXPECT_TRUE(spoolFiles(keyName(numberOf(id))).empty());
    EXPECT_TRUE(fileHas("cm.rec", "8 Removed " + other + ".0 "));
}

// GetHistory (49): an administrator gets the whole history file; an acknowledgement
// of 0 leaves it whole (the next request sends the same records), 1 empties it; an
// empty file is answered -1 and sends nothing; another user gets -3 and the file is
// left as it is.
TEST_F(JobControlCluster, HistoryGoesToAdministratorsAndIsEmptiedOnlyWhenAcknowledged) {
    const std::string got = dir.file("got");
    ASSERT_EQ(::mkdir(got.c_str(), 0777), 0);
    ::chmod(got.c_str(), 0777);
    const std::string hist = dir.file("spool/history");
    EXPECT_EQ(history(users.admin, 0, 1, got + "/h0"), "history -1");
    // Two jobs leave: two history records.
    auto leave = [&] {
        size_t before = readFile(hist).size();
        std::string id = idIn(client(users.owner, jobFile(1), "plain"));
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(cm("6", 1, "s:" + id + ".0 s:" + users.owner.name), "sent 6 answers=1");
        ASSERT_TRUE(logHas("TERMINATE_JOB: Job " + id + " is terminating.")) << log();
        ASSERT_TRUE(zvtest::waitFor([&] { return readFile(hist).size() > before; }));
    };
    leave();
    leave();
    const std::string records = readFile(hist);
    const std::string bytes = "history 1 bytes=" + std::to_string(records.size());
    struct Case {
        const char* what;
        const zvtest::TestUser* user;
        int ack;
        std::string answer, fileAfter;
    } cases[] = {
        {"another user", &users.owner, 1, "history -3", records},  {"kept", &users.admin, 0, bytes, records},
        {"kept: the same again", &users.admin, 0, bytes, records}, {"emptied", &users.admin, 1, bytes, ""},
        {"nothing left", &users.admin, 1, "history -1", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = got + "/h" + std::to_string(++n);
        EXPECT_EQ(history(*c.user, 0, c.ack, out), c.answer);
        // Compared as flags: the records are binary.
        if (c.answer == bytes) {
            EXPECT_TRUE(readFile(out) == records) << readFile(out).size();
        }
        EXPECT_TRUE(readFile(hist) == c.fileAfter) << readFile(hist).size();
    }
    // The emptied file takes the next record.
    leave();
    EXPECT_EQ(history(users.admin, 0, 0, got + "/last").rfind("history 1 bytes=", 0), 0u);
}

// Preempt (95) and resume (96) from the central manager: answered at once, also for
// an unknown step (reported removed); a queued step is neither preempted nor resumed
// and keeps its state.
TEST_F(JobControlCluster, PreemptAndResumeOfQueuedOrUnknownSteps) {
    std::string id = idIn(client(users.owner, jobFile(1), "plain"));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(cm("95", 1, "s:" + id + ".0 s:other.1.0 i:1"), "sent 95 answers=1");
    EXPECT_EQ(cm("96", 1, "s:" + id + ".0"), "sent 96 answers=1");
    EXPECT_EQ(cm("95", 1, "s:nosuch.7.0 s:other.1.0 i:0"), "sent 95 answers=1");
    EXPECT_EQ(cm("96", 1, "s:nosuch.8.0"), "sent 96 answers=1");
    EXPECT_TRUE(logHas("PREEMPT: Step " + id + ".0 not running.  Unable to preempt."));
    EXPECT_TRUE(logHas("RESUME: Step " + id + ".0 not running or preempted.  Unable to resume."));
    EXPECT_TRUE(fileHas("cm.rec", "8 Removed nosuch.7.0"));
    EXPECT_TRUE(fileHas("cm.rec", "8 Removed nosuch.8.0"));
    EXPECT_EQ(stepDetail(id, 0).rfind("st=0,", 0), 0u);
}

// JobModify (35): the keywords apply to every named step that is in the tree (an
// unknown one is skipped); a wall-clock addition of minutes extends both limits that
// the markers name and leaves "no limit" alone; the markers hold for the later
// keywords; no answer.
TEST_F(JobControlCluster, ModifyChangesTheNamedSteps) {
    std::string id = idIn(client(users.owner, jobFile(2, "hard wall clock limit = 1:00:00\n"), "plain"));
    ASSERT_FALSE(id.empty());
    const int hard = 0x10000, soft = 0x100000;
    struct Case {
        const char* what;
        std::string keywords, values, steps;
        std::string want0, want1;  // the end of the step details from wh= on
    } cases[] = {
        {"ten minutes on both limits: soft stays unlimited", "i:1 i:" + std::to_string(3 | hard | soft),
         "i:1 es:10", "v:nosuch.1.0," + id + ".0", "wh=4200,ws=-1,ac=", "wh=3600,ws=-1,ac="},
        {"the hard marker holds for a later keyword", "i:2 i:" + std::to_string(5 | hard) + " i:21",
         "i:2 es:acct7 es:7200", "v:" + id + ".1", "wh=4200,ws=-1,ac=", "wh=7200,ws=-1,ac=acct7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cm("35", 0, "s:cm i:0 " + c.keywords + " " + c.values + " " + c.steps), "sent 35");
        std::string q;
        ASSERT_TRUE(zvtest::waitFor([&] {
            q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
            return q.find(c.want1) != std::string::npos;
        })) << q;
        EXPECT_NE(q.find(".0:"), std::string::npos);
        std::string s0 = q.substr(q.find(".0:"), q.find(".1:") - q.find(".0:"));
        EXPECT_NE(s0.find(c.want0), std::string::npos) << q;
    }
    EXPECT_TRUE(logHas("MODIFY: Cannot find step nosuch.1.0. No modification will be done."));
}

// JobModify (35) on the fields the scheduler keeps for the central manager, one
// step per case: the original wall-clock limits move with the current ones; code 7
// keeps the value before the last different one and marks the step; size, shape and
// partition exclude one another, and a shape that does not parse changes nothing.
// Every field is in the job queue: a restarted scheduler answers the same.
TEST_F(JobControlCluster, ModifyKeepsOriginalLimitsAndTheCentralManagerFields) {
    std::string id = idIn(client(users.owner,
                                 jobFile(7,
                                         "hard wall clock limit = 1:00:00\n"
                                         "soft wall clock limit = 0:30:00\n"),
                                 "plain"));
    ASSERT_FALSE(id.empty());
    const int hard = 0x10000, soft = 0x100000;
    auto code = [](int c) { return std::to_string(c); };
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> changes;  // code with markers, value
        std::string want;                                  // the step's detail from wh= on
        bool marked;                                       // flag 0x200000 set
    } cases[] = {
        {"ten minutes on both limits",
         {{3 | hard | soft, "10"}},
         "wh=4200,ws=2400,ac=,oh=4200,os=2400",
         false},
        {"seconds on the hard limits only",
         {{21 | hard, "3600"}, {21, "7200"}},
         "wh=7200,ws=1800,ac=,oh=7200",
         false},
        {"code 7 keeps the value before the last different one",
         {{7, "5"}, {7, "9"}, {7, "9"}},
         "wh=3600,ws=1800,ac=,cv=9,cp=5",
         true},
        {"a size clears the shape", {{9, "2x3x4"}, {8, "32"}}, "wh=3600,ws=1800,ac=,qz=32", false},
        {"a shape clears the partition", {{11, "P1"}, {9, "2X3x4"}}, "wh=3600,ws=1800,ac=,qs=2x3x4", false},
        {"a partition clears the size; connection stays",
         {{8, "16"}, {10, "3"}, {11, "P7"}},
         "wh=3600,ws=1800,ac=,qc=3,qp=P7",
         false},
        {"a shape that does not parse changes nothing",
         {{8, "16"}, {9, "2x3"}, {9, "2x3x-1"}},
         "wh=3600,ws=1800,ac=,qz=16",
         false},
    };
    // The section of step n in a detailed query answer.
    auto section = [&](const std::string& q, int n) {
        size_t p = q.find(id + "@");
        p = q.find("." + std::to_string(n) + ":", p);
        if (p == std::string::npos) return std::string();
        size_t e = q.find(',', q.find("ac=", p));
        while (e != std::string::npos && e + 1 < q.size() && q[e + 1] != '.' && q[e + 1] != ']')
            e = q.find(',', e + 1);
        return q.substr(p, e == std::string::npos ? std::string::npos : e - p);
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::string keywords = "i:" + std::to_string(c.changes.size()), values = keywords;
        for (const auto& [k, v] : c.changes) {
            keywords += " i:" + code(k);
            values += " es:" + v;
        }
        EXPECT_EQ(cm("35", 0, "s:cm i:0 " + keywords + " " + values + " v:" + id + "." + std::to_string(i)),
                  "sent 35")
            << c.what;
    }
    // No answer comes: the changes are in once every step shows its own.
    auto check = [&](const char* when) {
        std::string q;
        zvtest::waitFor([&] {
            q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
            for (size_t i = 0; i < std::size(cases); ++i)
                if (section(q, static_cast<int>(i)).find(cases[i].want) == std::string::npos) return false;
            return true;
        });
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(std::string(when) + ": " + cases[i].what);
            std::string sec = section(q, static_cast<int>(i));
            size_t w = sec.find("wh=");
            EXPECT_EQ(w == std::string::npos ? sec : sec.substr(w), cases[i].want) << q;
            size_t f = sec.find(",f=");
            ASSERT_NE(f, std::string::npos) << q;
            EXPECT_EQ((std::atoi(sec.c_str() + f + 3) & 0x200000) != 0, cases[i].marked) << sec;
        }
    };
    check("running");
    EXPECT_TRUE(logHas("MODIFY: Cannot parse shape \"2x3\" for step " + id + ".6."));
    schedd.reset();
    startSchedd();
    ASSERT_TRUE(zvtest::waitFor([&] { return countOf(log(), "ready: stream port") >= 2; }))
        << "not ready again";
    check("after a restart");
}

// The steps' tracker program runs as the job's owner with the step id, its argument
// (one argument whatever it holds: nothing passes through a shell), the state and
// the completion code. What it writes on its standard error reaches the log under one
// heading, in pieces of at most 132 bytes; a tracker that writes nothing adds none.
TEST_F(JobControlCluster, TrackerRunsAsTheOwnerWithItsArguments) {
    const std::string trk = dir.file("trk");
    ASSERT_EQ(::mkdir(trk.c_str(), 0777), 0);
    ::chmod(trk.c_str(), 0777);
    // One line per run, written at once.
    writeFile(trk + "/tracker.sh",
              "#!/bin/sh\nline=$(id -u)\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
              "printf '%s\\n' \"$line\" >> " +
                  trk +
                  "/runs\n"
                  "case \"$2\" in *loud*) head -c 300 /dev/zero | tr '\\0' e >&2 ;; esac\n");
    ::chmod((trk + "/tracker.sh").c_str(), 0755);
    const std::string unsafe = "it's; $(touch " + trk + "/pwned) \"q\" `touch " + trk + "/pwned` loud";
    std::string t = "[job]\nname = t\nnotification = never\n";
    t += "[step loud]\nexecutable = " + dir.file("prog.sh") + "\nclass = small\ntracker = " + trk +
         "/tracker.sh " + unsafe + "\n";
    t += "[step quiet]\nexecutable = " + dir.file("prog.sh") + "\nclass = small\ntracker = " + trk +
         "/tracker.sh quiet\n";
    const std::string jcf = dir.file("tracked.cmd");
    writeFile(jcf, t);
    ::chmod(jcf.c_str(), 0644);
    std::string id = idIn(client(users.owner, jcf, "plain"));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(cm("6", 1, "s:" + id + ".0 s:" + users.owner.name), "sent 6 answers=1");
    EXPECT_EQ(cm("133", 1, "s:" + id + ".1 s:op i:1"), "sent 133 answers=1");
    ASSERT_TRUE(zvtest::waitFor([&] { return countOf(readFile(trk + "/runs"), "\n") >= 2; })) << log();
    const std::string runs = readFile(trk + "/runs"), uid = std::to_string(users.owner.uid);
    EXPECT_NE(runs.find(uid + "[" + id + ".0][" + unsafe + "][Removed][0]\n"), std::string::npos) << runs;
    EXPECT_NE(runs.find(uid + "[" + id + ".1][quiet][Vacated][0]\n"), std::string::npos) << runs;
    EXPECT_FALSE(std::filesystem::exists(trk + "/pwned"));
    ASSERT_TRUE(zvtest::waitFor([&] { return countOf(log(), "\t" + std::string(36, 'e')) >= 1; })) << log();
    const std::string l = log();
    EXPECT_EQ(countOf(l, "Output from monitor program:"), 1u) << l;
    EXPECT_EQ(countOf(l, "\t" + std::string(132, 'e')), 2u) << l;
    EXPECT_EQ(countOf(l, std::string(133, 'e')), 0u) << l;
    EXPECT_NE(l.find("invokeTracker: invoked program " + trk + "/tracker.sh for " + id +
                     ".1 with state Vacated and "
                     "completion code 0."),
              std::string::npos)
        << l;
}

// Checkpoint orders from users (94) for queued steps: who may order is judged by the
// authenticated user (a name in the order does not make a stranger the owner); a
// refused order leaves the step's checkpoint record as it was, so the next order is
// judged afresh, not refused as one already in progress.
TEST_F(JobControlCluster, CheckpointOrdersAreJudgedByTheAuthenticatedUser) {
    std::string id = idIn(client(users.owner, jobFile(1), "plain"));
    ASSERT_FALSE(id.empty());
    std::string step = id + ".0";
    const zvtest::TestUser& owner = users.owner;
    const zvtest::TestUser& stranger = users.other;
    const zvtest::TestUser& admin = users.admin;
    // The order record: kind, step, origin, two integers, limit (resource, hard,
    // soft), type, second flag, requester port, user, no KavRel part.
    auto order = [](int kind, const std::string& s, int type, const std::string& user) {
        return "i:" + std::to_string(kind) + " s:" + s +
               " s:here i:-1 i:0 i:19 i:-1 i:-1 i:-1 i:-1 i:" + std::to_string(type) + " i:1 i:-1 s:" + user +
               " i:0";
    };
    struct Case {
        const char* what;
        const zvtest::TestUser* user;
        std::string items;
        std::string want;
    } cases[] = {
        {"owner, queued step", &owner, order(0, step, 1, owner.name),
         step + " Checkpoint request is ignored, current state = Idle."},
        {"stranger", &stranger, order(0, step, 1, stranger.name),
         step + " User " + stranger.name +
             " is not authorized to request checkpoint operation for this job."},
        {"stranger with the owner's name", &stranger, order(0, step, 1, owner.name),
         step + " User " + owner.name + " is not valid on this host."},
        {"administrator, queued step", &admin, order(0, step, 3, admin.name),
         step + " Checkpoint request is ignored, current state = Idle."},
        {"abort, nothing running", &owner, order(0, step, 6, owner.name),
         step + " Request to abort checkpoint is ignored, job step is not checkpointing."},
        {"unknown step", &owner, order(0, "nosuch.5.0", 1, owner.name),
         "Checkpoint order (CHECKPOINT): Step nosuch.5.0 not found."},
        {"a user posing as a node daemon", &owner, order(3, step, 5, owner.name),
         step + " Checkpoint order (CHECKPOINT_AND_FLUSH) of kind 3 from "},
    };
    for (const Case& c : cases) {
        size_t before = countOf(log(), c.want);
        EXPECT_EQ(api(*c.user, CMD_CkptOrder, c.items, 0), "answers none") << c.what;
        EXPECT_TRUE(zvtest::waitFor([&] { return countOf(log(), c.want) > before; })) << c.what << "\n"
                                                                                      << log();
    }
    EXPECT_EQ(countOf(log(), "checkpoint already in progess"), 0u) << log();
}

// A central manager order (step id, then ints or one text) queued on the send queue
// for the scheduler, as the central manager sends it: on one kept connection, in
// turn, each after the answer to the one before. answered counts the answers 1.
class QueuedOrder : public OutboundTransAction {
public:
    QueuedOrder(int command, std::string step, std::vector<int> ints, std::string text,
                std::atomic<int>& answered)
        : OutboundTransAction(command, ZV_STREAM_SOCKET),
          step_(std::move(step)),
          ints_(std::move(ints)),
          text_(std::move(text)),
          answered_(answered) {
        senderType = ZV_ROUTE_CM;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        string id(step_.c_str()), text(text_.c_str());
        bool ok = stream->route(id);
        for (int v : ints_) ok = ok && stream->route(v);
        if (!text_.empty()) ok = ok && stream->route(text);
        int answer = 0;
        if (ok && stream->endofrecord(TRUE) && (stream->decode(), stream->skiprecord()) &&
            stream->route(answer) && answer == 1)
            ++answered_;
    }
    int reInit(int) override { return 0; }

private:
    std::string step_;
    std::vector<int> ints_;
    std::string text_;
    std::atomic<int>& answered_;
};

// Orders sent back to back on a step end as the last one says, and so they stay
// after a restart: a hold then a release leave the step released, a release then a
// hold leave it held, a new priority then a removal leave it removed. The scheduler
// is killed (SIGKILL) right after the last answer (a JobFlags, whose sync follows its
// answer): an answered order is committed, whether its sync has ended or not.
TEST_F(JobControlCluster, OrdersInTurnOnOneConnectionEndAsTheLastSaysAndSurviveARestart) {
    std::string id = idIn(client(users.owner, jobFile(3), "plain"));
    ASSERT_FALSE(id.empty());
    const std::string env = munge.envEntry();
    ::setenv("ZORV_MUNGE_SOCKET", env.substr(env.find('=') + 1).c_str(), 1);
    struct Order {
        int command, step;
        std::vector<int> ints;
        std::string text;
    } orders[] = {
        {CMD_JobPrio, 2, {7}, ""},
        {CMD_JobRemove, 2, {}, "cm"},
        {CMD_JobFlags, 0, {16, 0, 0, 0}, ""},
        {CMD_JobFlags, 0, {0, 0, 0, 0}, ""},
        {CMD_JobFlags, 1, {0, 0, 0, 0}, ""},
        {CMD_JobFlags, 1, {16, 0, 0, 0}, ""},
    };
    std::atomic<int> answered{0};
    Machine* scheduler = Machine::get_machine("localhost");
    for (const Order& o : orders)
        scheduler->queueTransaction(streamPort, new QueuedOrder(o.command, id + "." + std::to_string(o.step),
                                                                o.ints, o.text, answered));
    ASSERT_TRUE(zvtest::waitFor([&] { return answered.load() == static_cast<int>(std::size(orders)); }))
        << answered.load() << " answered";
    const char* want[] = {"st=0,f=0,", "st=0,f=16,", "st=10,"};
    auto check = [&](const char* when) {
        for (int step = 0; step < 3; ++step) {
            SCOPED_TRACE(std::string(when) + ": step " + std::to_string(step));
            EXPECT_EQ(stepDetail(id, step).rfind(want[step], 0), 0u) << stepDetail(id, step);
        }
    };
    schedd.reset();
    startSchedd();
    ASSERT_TRUE(zvtest::waitFor([&] { return countOf(log(), "ready: stream port") >= 2; }))
        << "not ready again";
    check("after a restart");
}

}  // namespace
