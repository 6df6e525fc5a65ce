// Job control over real connections: the central manager stand-in removes,
// terminates and re-times queued steps of jobs that zvsubmit's library sent as a test
// user; the replies, the states the queries show, the reports the central manager
// gets, the owner's mail; and who may clear a job-queue key.
#include "submit_cluster.h"

#include <dirent.h>
#include <sys/stat.h>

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
    std::string negotiator(const std::string& line) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", dir.file("negotiator.ctl").c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return "no control socket";
        }
        std::string l = line + "\n";
        (void)!::write(fd, l.data(), l.size());
        std::string got;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') got += c;
        ::close(fd);
        return got;
    }
    // The mails delivered so far.
    std::vector<std::string> mails() {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir.file("mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("zvmail.", 0) == 0) out.push_back(readFile(dir.file("mail/" + std::string(e->d_name))));
            ::closedir(d);
        }
        return out;
    }
    std::string cm(const std::string& cmd, int answers, const std::string& items) {
        return cmSend(cmd + " localhost " + std::to_string(streamPort) + " 2 " + std::to_string(answers) + " " + items);
    }
    // The detail of one step in a query of its job.
    std::string stepDetail(const std::string& job, int step) {
        std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", job, "", "", true);
        std::string key = "." + std::to_string(step) + ":";
        size_t p = q.find(key);
        return p == std::string::npos ? q : q.substr(p + key.size(), q.find(',', q.find("el=", p)) - p - key.size());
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
        int step;             // the step whose detail is checked (-1: none)
        std::string detail;   // the start of its detail
        std::string cmRecord; // a line the central manager records ("" none)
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
    EXPECT_TRUE(logHas("(ClearJobQueueKeyCmd) from localhost (uid " + std::to_string(users.owner.uid) + ") refused"));
    admin(users.admin, -CMD_ClearJobQueueKeyCmd, key);
    EXPECT_TRUE(logHas("jobqueue_key " + std::to_string(key) + " is held by a job of this scheduler; not cleared."));
    admin(root, -CMD_ClearJobQueueKeyCmd, key + 50);
    admin(users.admin, -CMD_ClearJobQueueKeyCmd, 0);
    EXPECT_EQ(countOf(log(), "(ClearJobQueueKeyCmd) from localhost"), 1u) << log();
    // The job and its files are untouched.
    EXPECT_NE(query(users.owner, QueryParms::QUERY_JOBID, "", id).find(id + "[.0,]"), std::string::npos);
    EXPECT_FALSE(spoolFiles(keyName(key)).empty());
}

}  // namespace
