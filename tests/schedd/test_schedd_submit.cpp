// Job arrival over real connections: zvsubmit and the submit library run as test
// users against Zorv_schedd with the central manager stand-in. The spool names, the
// owner check against the authenticated user, an old submitter without a job command
// file, and what a broken transfer leaves behind.
// Many cases over real daemons: the program has a quarter of an hour (ZV_TEST_LONG).
#include <netinet/in.h>
#include <poll.h>

#include <functional>

#include "cmds/AdminCmds.h"
#include "cmds/ClusterCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "cmds/StepCmds.h"
#include "route/SpecNumbers.h"
#include "submit_cluster.h"

namespace {

TEST_F(Submit, ZvsubmitSpoolsFilesAndQueuesTheJob) {
    std::string out;
    ASSERT_EQ(zvsubmit(users.owner, jobFile(2), out), 0) << out;
    size_t q = out.find('"');
    ASSERT_NE(q, std::string::npos) << out;
    std::string id = out.substr(q + 1, out.find('"', q + 1) - q - 1);
    int key = numberOf(id);
    std::vector<std::string> want{keyName(key) + ".ickpt.0", keyName(key) + ".ickpt.1",
                                  keyName(key) + ".jcf"};
    EXPECT_EQ(writtenSpoolFiles(keyName(key), want), want);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("spool/" + keyName(key) + ".ickpt.0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(dir.file("spool/" + keyName(key) + ".ickpt.1")), "#!/bin/sh\necho hello\n");
    // The next submission gets the next number.
    ASSERT_EQ(zvsubmit(users.other, jobFile(1), out), 0) << out;
    EXPECT_NE(out.find("." + std::to_string(key + 1) + "\""), std::string::npos) << out;
}

// The spool files are whole and in place at the answer whatever the arrival's size:
// small arrivals are held in memory and written behind the commit, larger ones go to
// the spool as they arrive (the first executable of two held, the second past the
// limit; or one too large from its start).
TEST_F(Submit, SpooledFilesAreWholeAtTheAnswerAtEverySize) {
    struct Case {
        size_t bytes;
        int steps;
    } cases[] = {{100, 2}, {700 * 1024, 2}, {3 << 20, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string prog = "#!/bin/sh\n" + std::string(c.bytes, '#') + "\necho hello\n";
        writeFile(dir.file("prog.sh"), prog);
        std::string jcf = jobFile(c.steps), out;
        ASSERT_EQ(zvsubmit(users.owner, jcf, out), 0) << out;
        size_t q = out.find('"');
        ASSERT_NE(q, std::string::npos) << out;
        std::string k = keyName(numberOf(out.substr(q + 1, out.find('"', q + 1) - q - 1)));
        std::vector<std::string> want;
        for (int i = 0; i < c.steps; ++i) want.push_back(k + ".ickpt." + std::to_string(i));
        want.push_back(k + ".jcf");
        EXPECT_EQ(writtenSpoolFiles(k, want), want);
        for (int i = 0; i < c.steps; ++i)
            EXPECT_TRUE(readFile(dir.file("spool/" + k + ".ickpt." + std::to_string(i))) == prog) << i;
        EXPECT_EQ(readFile(dir.file("spool/" + k + ".jcf")), readFile(jcf));
    }
}

TEST_F(Submit, BadJobCommandFilesSendNothing) {
    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {"[job]\n[step a]\nexecutable = /bin/true\ncolour = red\n", ":4: unknown step key \"colour\""},
        {"[job]\nnotification = sometimes\n[step a]\nexecutable = /bin/true\n", ":2: notification must be"},
        {"[job]\n[step a]\nclass = small\n", ":2: step \"a\" names no executable"},
        {"[job]\n[step a]\nexecutable = /bin/true\ntracker = bin/track x\n",
         ":4: tracker must name a program by its full path"},
        {"[job]\n[step a]\nexecutable = /bin/true\nhard wall clock limit = 1:x\n",
         ":4: \"hard wall clock limit\""},
        {"[job]\n[step a]\nexecutable = /bin/true\nnodes = 0\n", ":4: nodes must be"},
        // Parallel keys.
        {"[job]\n[step a]\nexecutable = /bin/true\njob type = vector\n",
         ":4: job type must be serial, parallel or mpich"},
        {"[job]\n[step a]\nexecutable = /bin/true\nnetwork = MPI,7,XX,1\n",
         ":4: the network statement \"MPI,7,XX,1\" has a mode other than US or IP"},
        // Checkpoint keys.
        {"[job]\n[step a]\nexecutable = /bin/true\ncheckpoint = sometimes\n",
         ":4: checkpoint must be no, yes or interval"},
        {"[job]\n[step a]\nexecutable = /bin/true\ncheckpoint file = ck/\n",
         ":4: checkpoint file must name a file"},
        {"[job]\n[step a]\nexecutable = /bin/true\nsoft checkpoint time limit = x\n",
         ":4: \"soft checkpoint time limit\" must be"},
        {"[job]\n[step a]\nexecutable = /bin/true\ncheckpoint = yes\nhard checkpoint time limit = 10\n"
         "soft checkpoint time limit = 20\n",
         ":2: step \"a\": the soft checkpoint time limit exceeds the hard one"},
        {"[job]\n[step a]\nexecutable = /bin/true\nrestart from checkpoint = yes\n",
         ":2: step \"a\": restart from checkpoint needs checkpoint"},
        {"name = x\n", ":1: not a job command file: it needs a [step NAME] section"},
        // A plain script is told what a job command file needs.
        {"#!/bin/sh\necho \"hello from $USER\"\n",
         ":2: not a job command file: it needs a [step NAME] section"},
        // What the owner cannot use of the step's files.
        {"[job]\n[step a]\nexecutable = /bin/true\ninitial directory = /no/such/dir\n",
         ":4: initial directory /no/such/dir cannot be used: No such file or directory"},
        {"[job]\n[step a]\nexecutable = /bin/true\ninitial directory = /root\n",
         ":4: initial directory /root cannot be searched: Permission denied"},
        {"[job]\n[step a]\nexecutable = /bin/true\noutput = /zv-no-write.out\n",
         ":4: output file /zv-no-write.out: its directory / cannot be written: Permission denied"},
        {"[job]\n[step a]\nerror = /etc/passwd\nexecutable = /bin/true\n",
         ":3: error file /etc/passwd cannot be written: Permission denied"},
        {"[job]\n", ":1: no [step NAME] section"},
        {"[job]\n[step a]\nexecutable = " + std::string("/no/such/prog") + "\n",
         ":3: executable /no/such/prog cannot"},
    };
    for (const Case& c : cases) {
        std::string path = dir.file("bad" + std::to_string(++files_) + ".cmd");
        writeFile(path, c.text);
        ::chmod(path.c_str(), 0644);
        std::string out;
        EXPECT_EQ(zvsubmit(users.owner, path, out), 2) << c.text;
        EXPECT_NE(out.find(path + c.message), std::string::npos) << out;
    }
    EXPECT_EQ(countOf(log(), "@@@ GetJobid"), 0u);
    EXPECT_EQ(countOf(log(), "JOB_ARRIVED"), 0u);
}

// The class checks at arrival: an unknown class and a wall clock limit above the
// class's are refused after the files, with the reason, which zvsubmit prints
// (exit 1); nothing of the job stays in the spool. A job within the limit is taken.
class SubmitClasses : public Submit {
protected:
    SubmitClasses() { classes = "[class capped]\nWALL_CLOCK_LIMIT_HARD = 60\n"; }
};

TEST_F(SubmitClasses, RefusedClassesReachTheSubmitter) {
    struct Case {
        std::string extra;
        int exit;
        std::string said;
    } cases[] = {
        {"class = nosuch\n", 1, "not submitted: Class nosuch is not a class of this cluster."},
        {"class = capped\nhard wall clock limit = 61\n", 1,
         "not submitted: The hard wall clock limit, 0:01:01 (61 seconds), for step "},
        {"class = capped\nhard wall clock limit = 60\n", 0, "has been submitted"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(zvsubmit(users.owner, jobFile(1, c.extra), out), c.exit) << c.extra << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        size_t at =
            out.find("job ") != std::string::npos && c.exit ? out.find("job ") + 4 : std::string::npos;
        if (at == std::string::npos) continue;
        std::string id = out.substr(at, out.find(' ', at) - at);
        EXPECT_TRUE(spoolFiles(keyName(numberOf(id))).empty()) << id;
    }
    EXPECT_EQ(countOf(log(), "is refused: "), 2u) << log();
}

// The owner must be the user the connection authenticated: a job that names another
// uid, another name, or a group that is not the user's, is refused at the first answer
// and leaves nothing in the spool.
TEST_F(Submit, OwnerMustBeTheAuthenticatedUser) {
    for (const char* mode : {"forge-uid", "forge-name", "forge-gid", "forge-groups"}) {
        std::string line = client(users.owner, jobFile(1), mode);
        EXPECT_NE(line.find("first 0 second -1 ok 0"), std::string::npos) << mode << ": " << line;
        std::string id = idIn(line);
        ASSERT_FALSE(id.empty()) << line;
        EXPECT_TRUE(spoolFiles(keyName(numberOf(id))).empty()) << mode;
    }
    EXPECT_EQ(countOf(log(), "failed security validation"), 4u) << log();
    // The owner itself, through the same path, is taken.
    std::string line = client(users.owner, jobFile(1), "plain");
    EXPECT_NE(line.find("first 1 second 1 ok 1"), std::string::npos) << line;
}

// A job of root is refused at arrival with its reason (no node would run it), and
// leaves nothing in the spool.
class RootRefused : public Submit {
protected:
    RootRefused() { rootJobs = false; }
};

TEST_F(RootRefused, JobOfRootIsRefusedAtArrival) {
    std::string jcf = jobFile(1);
    zvtest::Child c({zvtest::kBuild + "/platform/submit/zvsubmit", "-h", "localhost", "-p",
                     std::to_string(streamPort), jcf},
                    env(), dir.file("root.out"));
    EXPECT_EQ(c.exitCode(), 1) << readFile(dir.file("root.out"));
    EXPECT_NE(log().find("JOB_ARRIVED: jobs of root (uid 0) are not run; submit the job as its user."),
              std::string::npos)
        << log();
    EXPECT_TRUE(spoolFiles("job0").empty());
}

// ForwardRemoteJob (138) takes a job as JobArrived does, but only from root on a
// scheduler machine of the cluster: a user's is refused by the sender rule. (A
// machine of the cluster that runs no scheduler: Dispatch.ForwardRemoteJobOnlyFromASchedulerMachine.)
TEST_F(Submit, ForwardedJobOnlyFromASchedulerDaemon) {
    std::string line = client(root, jobFile(1), "forward");
    EXPECT_NE(line.find("first 1 second 1 ok 1"), std::string::npos) << line;
    std::string k = keyName(numberOf(idIn(line)));
    EXPECT_EQ(writtenSpoolFiles(k, {k + ".ickpt.0", k + ".jcf"}),
              (std::vector<std::string>{k + ".ickpt.0", k + ".jcf"}));
    admin(users.owner, -CMD_ForwardRemoteJobCmd);
    EXPECT_TRUE(logHas("(ForwardRemoteJobCmd) from localhost (uid " + std::to_string(users.owner.uid) +
                       ") refused: the sender must be a daemon of this cluster"))
        << log();
}

// A central manager's command from a user is refused by its sender rule and, as its
// answer is one int, answered 0 at once: the client does not wait for its time-out.
TEST_F(Submit, RefusedCommandIsAnsweredAtOnceWhereItsFormHasAnAnswer) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(admin(users.owner, CMD_EnableNegotiatorQueue), "answer  0");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(logHas("(EnableNegotiatorQueue) from localhost (uid " + std::to_string(users.owner.uid) +
                       ") refused: the sender must be the central manager"))
        << log();
    // The connection goes on: the scheduler still serves the user.
    EXPECT_NE(admin(users.owner, CMD_GetJobid).find("answer "), std::string::npos);
}

// Purge (71) is answered 1 whoever sends it, then acts only for an administrator by
// the authenticated uid (the record's user name says root every time): a user's
// purge purges nothing; an administrator's purges a known machine and traces an
// unknown one; no host is traced too.
TEST_F(Submit, PurgeOnlyForAnAdministrator) {
    struct Case {
        const char* name;
        const zvtest::TestUser* who;
        std::string hosts;
        std::vector<std::string> logged;
    } cases[] = {
        {"user", &users.owner, "localhost", {"PURGE: Only ZV admin is permitted to issue control commands."}},
        {"administrator",
         &users.admin,
         "nosuch.example localhost",
         {"PURGE: Purging machine nosuch.example.",
          "PURGE: Machine nosuch.example not known. Purge complete.", "PURGE: Purging machine localhost.",
          "PURGE: All transactions to machine localhost are purged."}},
        {"no host", &users.admin, "", {"PURGE: No host specified."}},
    };
    for (const Case& c : cases) {
        size_t before = log().size();
        EXPECT_EQ(purge(*c.who, c.hosts), "answer  1") << c.name;
        for (const std::string& l : c.logged)
            EXPECT_TRUE(zvtest::waitFor([&] { return log().find(l, before) != std::string::npos; }))
                << c.name << ": " << l;
        if (c.who == &users.owner) {
            EXPECT_EQ(log().find("PURGE: Purging machine", before), std::string::npos);
        }
    }
}

TEST_F(Submit, OldSubmitterSendsNoJobCommandFile) {
    std::string line = client(users.other, jobFile(1), "v99");
    ASSERT_NE(line.find("first 1 second 1 ok 1"), std::string::npos) << line;
    std::string k = keyName(numberOf(idIn(line)));
    EXPECT_EQ(writtenSpoolFiles(k, {k + ".ickpt.0"}), (std::vector<std::string>{k + ".ickpt.0"}));
}

// A transfer broken off at the first or the third executable leaves no file of the
// job: neither the executables already renamed into place nor the temporary one.
TEST_F(Submit, BrokenTransferLeavesNothing) {
    for (const char* mode : {"abort0", "abort2"}) {
        std::string line = client(users.owner, jobFile(3), mode);
        EXPECT_NE(line.find("first 1"), std::string::npos) << line;
        EXPECT_NE(line.find("ok 0"), std::string::npos) << line;
        std::string id = idIn(line);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(logHas("TERMINATE_JOB: Job " + id + " is terminating.")) << mode;
        EXPECT_TRUE(spoolFiles(keyName(numberOf(id))).empty()) << mode;
    }
    EXPECT_NE(log().find("RECEIVE_EXECUTABLES: Error receiving file"), std::string::npos);
    // The scheduler goes on taking jobs.
    std::string line = client(users.owner, jobFile(1), "plain");
    EXPECT_NE(line.find("ok 1"), std::string::npos) << line;
}

}  // namespace

namespace {

// Drain and resume come from the local master (root here) or the daemon itself; a
// drained scheduler hands out no job number and draws none, and after the resume the
// next number follows the last one drawn. The daemon's own resume leaves the
// master's drain in place, and its own drain that finds the spool working again is
// followed by its resume. The accounting switch and the flush are the local master's too: an
// administrator who is not root is refused.
TEST_F(Submit, DrainedSchedulerGivesNoJobNumber) {
    std::string a = admin(users.owner, CMD_GetJobid);
    int last = std::atoi(a.substr(a.rfind(' ') + 1).c_str());
    ASSERT_GE(last, 0) << a;
    EXPECT_NE(admin(users.owner, CMD_DrainSchedd).find("answer"), std::string::npos);
    ASSERT_TRUE(logHas("refused: the sender must be the local master or this daemon"));
    EXPECT_EQ(log().find("DRAIN_COMMAND: Schedd is draining."), std::string::npos);
    admin(root, CMD_DrainSchedd);
    ASSERT_TRUE(logHas("DRAIN_COMMAND: Schedd is draining."));
    EXPECT_EQ(admin(users.owner, CMD_GetJobid), "answer Drained -1");
    std::string out;
    EXPECT_EQ(zvsubmit(users.owner, jobFile(1), out), 1);
    EXPECT_NE(out.find("drained"), std::string::npos) << out;
    adminAsScheduler(root, -CMD_ResumeSchedd);
    ASSERT_TRUE(logHas("ResumeSchedd: the drain is not the spool failure's any more; not resuming."));
    EXPECT_EQ(admin(users.owner, CMD_GetJobid), "answer Drained -1");
    admin(root, CMD_ResumeSchedd);
    ASSERT_TRUE(logHas("RESUME_COMMAND: Schedd is resuming"));
    a = admin(users.owner, CMD_GetJobid);
    EXPECT_EQ(std::atoi(a.substr(a.rfind(' ') + 1).c_str()), last + 1) << a;
    EXPECT_EQ(admin(users.admin, -CMD_ControlAccounting), "answer  -99");
    EXPECT_TRUE(logHas("(ControlAccounting) from localhost (uid " + std::to_string(users.admin.uid) +
                       ") refused: the sender must be the local master;"))
        << log();
    EXPECT_EQ(admin(root, CMD_ControlAccounting), "answer  1");
    // A drain of its own that finds the spool working again is undone at once.
    adminAsScheduler(root, -CMD_DrainSchedd);
    ASSERT_TRUE(logHas("DrainSchedd: the spool has recovered meanwhile; resuming."));
    ASSERT_TRUE(logHas("ResumeSchedd: resuming after the spool failure (command 46 from this daemon)."));
    EXPECT_NE(admin(users.owner, CMD_GetJobid), "answer Drained -1");
    // Flush (47) is the local master's too.
    admin(users.owner, CMD_FlushSchedd);
    EXPECT_TRUE(logHas("(FlushSchedd) from localhost (uid " + std::to_string(users.owner.uid) +
                       ") refused: the sender must be the local master or this daemon"))
        << log();
    // Nothing runs here: flushed at once, and the central manager hears the state (3).
    EXPECT_EQ(cmRec().find(" state=3 "), std::string::npos);
    admin(root, CMD_FlushSchedd);
    EXPECT_TRUE(fileHas("cm.rec", " state=3 ")) << cmRec();
}

}  // namespace

namespace {

// Query answers: every job, by owner, by job id and by step id (only the asked
// steps, each job once), and only the ending integer for a user id that does not
// match its name, an empty tree or no query bit.
TEST_F(Submit, QueryAnswersTheSelectedJobs) {
    EXPECT_EQ(query(users.owner, QueryParms::QUERY_ALL), "jobs end 9");
    std::string a = client(users.owner, jobFile(3), "plain");
    std::string b = client(users.other, jobFile(1), "plain");
    std::string ja = idIn(a), jb = idIn(b);
    ASSERT_FALSE(ja.empty() || jb.empty()) << a << b;
    struct Case {
        const char* name;
        unsigned flags;
        std::string owners, jobs, steps, user, want;
    } cases[] = {
        {"all", QueryParms::QUERY_ALL, "", "", "", "", "jobs " + ja + "[.0,.1,.2,] " + jb + "[.0,] end 9"},
        {"all wins over job ids", QueryParms::QUERY_ALL | QueryParms::QUERY_JOBID, "", jb, "", "",
         "jobs " + ja + "[.0,.1,.2,] " + jb + "[.0,] end 9"},
        {"by owner", QueryParms::QUERY, users.other.name, "", "", "", "jobs " + jb + "[.0,] end 9"},
        {"no owners", QueryParms::QUERY, "", "", "", "", "jobs end 9"},
        {"by job id, unknown ones left out", QueryParms::QUERY_JOBID, "", jb + ",nosuch.1," + ja, "", "",
         "jobs " + jb + "[.0,] " + ja + "[.0,.1,.2,] end 9"},
        {"two steps of one job", QueryParms::QUERY_STEPID, "", "", ja + ".0," + ja + ".2", "",
         "jobs " + ja + "[.0,.2,] end 9"},
        {"job and step ids of the same job: once, whole", QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID,
         "", ja, ja + ".1", "", "jobs " + ja + "[.0,.1,.2,] end 9"},
        {"name not the uid's", QueryParms::QUERY_ALL, "", "", "", "root", "jobs end 9"},
        {"no query bit", 0, "", "", "", "", "jobs end 9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(query(users.owner, c.flags, c.owners, c.jobs, c.steps, c.user), c.want) << c.name;
    EXPECT_TRUE(logHas("QUERY: Sender root doesn't match userid"));
    EXPECT_TRUE(logHas("QUERY: Unknown query command type."));
}

// A client that asks for a large listing and stops reading holds up only its own
// answer: a submission and another query go on meanwhile.
TEST_F(Submit, StalledQueryReaderStopsNoSubmissionOrQuery) {
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(submitLargeJobs(ids));
    std::string o;
    auto stalled = startClient(users.owner, "Query", "stall",
                               {"ZV_Q_FLAGS=" + std::to_string(QueryParms::QUERY_ALL),
                                "ZV_Q_USER=" + users.owner.name, "ZV_Q_STALL=60"},
                               o);
    ASSERT_TRUE(zvtest::waitFor([&] { return readFile(o).find("stalled") != std::string::npos; }));
    expectSubmissionAndQueryGoOn(20.0, "reader");
    stalled->signal(SIGKILL);
}

// A central manager that asks for the job list and stops reading holds up only that
// list: a submission and a query go on meanwhile, and the list is whole afterwards.
TEST_F(Submit, StalledManagerJobListStopsNoSubmissionOrQuery) {
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(submitLargeJobs(ids));
    ASSERT_EQ(negotiator("stall 25000"), "ok");
    ASSERT_EQ(negotiator("fetch localhost"), "ok");
    ASSERT_TRUE(zvtest::waitFor([&] { return fileHas("cm.rec", "25 SendAllJobs to localhost stalled"); }));
    expectSubmissionAndQueryGoOn(15.0, "manager");
    // Once the manager reads again the list it asked for comes whole.
    EXPECT_TRUE(zvtest::waitFor([&] { return fileHas("cm.rec", "25 SendAllJobs to localhost jobs="); },
                                std::chrono::seconds(60)))
        << cmRec().substr(0, 2000);
    EXPECT_FALSE(fileHas("cm.rec", "failed after")) << cmRec().substr(0, 2000);
}

// A query that names fields gets only those: the queue date comes when it is named
// and stays 0 when it is not; the steps come either way.
TEST_F(Submit, QueryCarriesOnlyTheNamedFields) {
    std::string id = idIn(client(users.owner, jobFile(2), "plain"));
    ASSERT_FALSE(id.empty());
    auto list = [](std::vector<int> v) {
        std::string t;
        for (int n : v) t += std::to_string(n) + ",";
        return t;
    };
    const std::string base = list({SPEC_JOB_ID, SPEC_JOB_STEPS, SPEC_STEP_ID, SPEC_STEP_STATE});
    struct Case {
        const char* name;
        std::string fields;
        bool dated;
    } cases[] = {
        {"every field", "", true},
        {"without the queue date", base, false},
        {"with the queue date", base + list({SPEC_JOB_QUEUE_DATE}), true},
    };
    for (const Case& c : cases) {
        std::string q = query(users.owner, QueryParms::QUERY_ALL, "", "", "", "", true, c.fields);
        EXPECT_NE(q.find(" " + id + "@"), std::string::npos) << c.name << ": " << q;
        EXPECT_EQ(q.find(" " + id + "@0[") == std::string::npos, c.dated) << c.name << ": " << q;
        EXPECT_NE(q.find("[.0:st=0,"), std::string::npos) << c.name << ": " << q;
        EXPECT_NE(q.find(",.1:st=0,"), std::string::npos) << c.name << ": " << q;
    }
}

}  // namespace

namespace {

// The central manager's changes of a queued step: JobFlags (with the hold times a
// peer of this version sends), JobPrio (negative too) and JobNotRun (code 1002, the
// step ends Not Run). A step that is not in the tree still gets the answer 1. Only
// the central manager may send them: a user's JobNotRun is refused.
TEST_F(Submit, CentralManagerChangesAQueuedStep) {
    std::string line = client(users.owner, jobFile(2), "plain");
    std::string id = idIn(line);
    ASSERT_FALSE(id.empty()) << line;
    std::string port = std::to_string(streamPort);
    auto send = [&](const std::string& cmd, const std::string& items) {
        return cmSend(cmd + " localhost " + port + " 2 1 " + items);
    };
    EXPECT_EQ(send("4", "s:" + id + ".0 i:16 i:1000 i:-5 i:7"), "sent 4 answers=1");
    EXPECT_EQ(send("5", "s:" + id + ".1 i:-7"), "sent 5 answers=1");
    std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
    EXPECT_NE(q.find(".0:st=0,f=16,p=50,cc=0,lh=-5,ls=7,"), std::string::npos) << q;
    EXPECT_NE(q.find(".1:st=0,f=0,p=-7,cc=0"), std::string::npos) << q;
    EXPECT_TRUE(logHas("JOB_FLAGS: Step " + id + ".0 new state HOLD."));
    // Released again: Idle; a change that keeps the step held logs no state change.
    EXPECT_EQ(send("4", "s:" + id + ".0 i:0 i:0 i:0 i:0"), "sent 4 answers=1");
    EXPECT_TRUE(logHas("JOB_FLAGS: Step " + id + ".0 new state IDLE."));
    EXPECT_EQ(send("4", "s:" + id + ".1 i:8 i:0 i:0 i:0"), "sent 4 answers=1");
    EXPECT_EQ(send("4", "s:" + id + ".1 i:24 i:0 i:0 i:0"), "sent 4 answers=1");
    EXPECT_EQ(zvtest::countOf(log(), "JOB_FLAGS: Step " + id + ".1 new state"), 1u);
    // The hold times come as the central manager's version carries them: none at 159,
    // the user's and the last hold time from 160, the last system hold time from 161; a
    // time not sent keeps the step's value.
    struct Version {
        const char* send;
        std::string items, detail;
    } versions[] = {
        {"4@159", "s:" + id + ".1 i:16", ".1:st=0,f=16,p=-7,cc=0,lh=0,ls=0,"},
        {"4@160", "s:" + id + ".1 i:16 i:900 i:-3", ".1:st=0,f=16,p=-7,cc=0,lh=-3,ls=0,"},
        {"4@161", "s:" + id + ".1 i:8 i:900 i:-3 i:11", ".1:st=0,f=8,p=-7,cc=0,lh=-3,ls=11,"},
        {"4@159", "s:" + id + ".1 i:0", ".1:st=0,f=0,p=-7,cc=0,lh=-3,ls=11,"},
    };
    for (const Version& v : versions) {
        SCOPED_TRACE(std::string(v.send) + " " + v.items);
        EXPECT_EQ(send(v.send, v.items), std::string("sent ") + v.send + " answers=1");
        q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
        EXPECT_NE(q.find(v.detail), std::string::npos) << q;
    }
    // Unknown steps: answered, reported removed by id.
    EXPECT_EQ(send("4", "s:nosuch.1.0 i:16 i:0 i:0 i:0"), "sent 4 answers=1");
    EXPECT_EQ(send("5", "s:nosuch.1.0 i:3"), "sent 5 answers=1");
    EXPECT_TRUE(logHas("JOB_FLAGS: Cannot find step nosuch.1.0. Sending REMOVED to CM."));
    // Not run: the step ends with completion code 1002.
    EXPECT_EQ(send("65", "s:" + id + ".0 s:no_machine_fits"), "sent 65 answers=1");
    EXPECT_TRUE(zvtest::waitFor([&] {
        return query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true)
                   .find(".0:st=13,f=0,p=50,cc=1002") != std::string::npos;
    })) << query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
    // A JobNotRun from a user is refused by the sender rule.
    size_t before = log().size();
    admin(users.owner, -CMD_JobNotRun);
    EXPECT_TRUE(zvtest::waitFor([&] {
        return log().find("(JobNotRun) from localhost (uid " + std::to_string(users.owner.uid) +
                              ") refused: the sender must be the central manager",
                          before) != std::string::npos;
    })) << log().substr(before);
}

}  // namespace

namespace {

// The job queue key names the spool files: a job whose key a queued job holds is
// refused at the first answer, and so is one whose key names spool files that exist
// (they are left as they are); once the queued job has left, its key is free again.
TEST_F(Submit, AJobQueueKeyIsFreeOnlyOnceItsJobHasLeft) {
    for (const char* f : {".jcf", ".ickpt.0"}) {
        SCOPED_TRACE(f);
        const int key = f[1] == 'j' ? 900 : 901;
        const std::string file = dir.file("spool/" + keyName(key) + f);
        writeFile(file, "someone's");
        std::string line = client(users.owner, jobFile(1), "key:" + std::to_string(key));
        EXPECT_NE(line.find("first 0"), std::string::npos) << line;
        EXPECT_TRUE(logHas("spool files of the job queue key " + std::to_string(key) + " exist")) << log();
        EXPECT_EQ(readFile(file), "someone's");
    }
    std::string a = idIn(client(users.owner, jobFile(1), "plain"));
    ASSERT_FALSE(a.empty());
    const std::string key = std::to_string(numberOf(a));
    std::string line = client(users.owner, jobFile(1), "key:" + key);
    EXPECT_NE(line.find("first 0"), std::string::npos) << line;
    EXPECT_TRUE(logHas("the job queue key " + key + " is held by a queued job")) << log();
    EXPECT_EQ(
        cmSend("6 localhost " + std::to_string(streamPort) + " 2 1 s:" + a + ".0 s:" + users.owner.name),
        "sent 6 answers=1");
    ASSERT_TRUE(logHas("TERMINATE_JOB: Job " + a + " is terminating.")) << log();
    line = client(users.owner, jobFile(1), "key:" + key);
    EXPECT_NE(line.find("ok 1"), std::string::npos) << line;
    std::vector<std::string> want{keyName(numberOf(a)) + ".ickpt.0", keyName(numberOf(a)) + ".jcf"};
    EXPECT_EQ(writtenSpoolFiles(keyName(numberOf(a)), want), want);
}

// A job whose files and record cannot be synced gets the second answer 0 and leaves
// neither spool files nor a queued job; the next one goes in.
TEST_F(Submit, ArrivalWhoseSyncFailsIsRefusedAtTheSecondAnswer) {
    schedd.reset();
    extraEnv = {"ZV_SPOOL_FAULT=sync:0:1"};
    startSchedd();
    ASSERT_TRUE(fileHas("log/SchedLog", "ready: stream port", 2));
    std::string line = client(users.owner, jobFile(2), "plain");
    EXPECT_NE(line.find("first 1"), std::string::npos) << line;
    EXPECT_NE(line.find("ok 0"), std::string::npos) << line;
    std::string id = idIn(line);
    ASSERT_FALSE(id.empty()) << line;
    ASSERT_TRUE(logHas("TERMINATE_JOB: Job " + id + " is terminating.")) << log();
    EXPECT_TRUE(spoolFiles(keyName(numberOf(id))).empty());
    EXPECT_EQ(query(users.owner, QueryParms::QUERY_JOBID, "", id), "jobs end 9");
    line = client(users.owner, jobFile(1), "plain");
    EXPECT_NE(line.find("ok 1"), std::string::npos) << line;
    std::string k = keyName(numberOf(idIn(line)));
    EXPECT_EQ(writtenSpoolFiles(k, {k + ".ickpt.0", k + ".jcf"}),
              (std::vector<std::string>{k + ".ickpt.0", k + ".jcf"}));
}

// Arrivals from eight clients at once, the scheduler killed (SIGKILL) in the middle
// of the burst: after a restart every job that was acknowledged is queued again,
// with its executable and its job command file whole (written from the job queue,
// where the burst's files still were, once the restarted scheduler is idle).
TEST_F(Submit, AcknowledgedArrivalsSurviveAKillInTheMiddleOfABurst) {
    std::string jcf = jobFile(1), out;
    auto burst = startClient(users.owner, "Burst", "burst",
                             {"ZV_SUB_JCF=" + jcf, "ZV_SUB_THREADS=8", "ZV_SUB_COUNT=2000"}, out);
    auto acked = [&] {
        std::vector<std::string> ids;
        std::istringstream in(readFile(out));
        for (std::string w, id; in >> w;)
            if (w == "acked" && in >> id) ids.push_back(id);
        return ids;
    };
    ASSERT_TRUE(zvtest::waitFor([&] { return acked().size() >= 80; })) << readFile(out) << log();
    ::kill(schedd->pid(), SIGKILL);
    burst->exitCode();
    std::vector<std::string> ids = acked();
    schedd.reset();
    startSchedd();
    ASSERT_TRUE(fileHas("log/SchedLog", "ready: stream port", 2));
    std::string q = query(users.owner, QueryParms::QUERY_ALL);
    const std::string prog = readFile(dir.file("prog.sh")), jcfText = readFile(jcf);
    for (const std::string& id : ids) {
        EXPECT_NE(q.find(" " + id + "[.0,]"), std::string::npos) << "acknowledged job " << id << " lost";
        std::string k = dir.file("spool/" + keyName(numberOf(id)));
        EXPECT_TRUE(zvtest::waitFor(
            [&] { return readFile(k + ".ickpt.0") == prog && readFile(k + ".jcf") == jcfText; },
            std::chrono::seconds(20)))
            << id;
    }
}

// A relay of one connection to the scheduler that calls cut and closes both ends when
// the scheduler's third record (the answer after the job's files) begins: the fault
// lands after the job was stored and before its answer reached the submitter.
class CutBeforeThirdRecord {
public:
    CutBeforeThirdRecord(int to, std::function<void()> cut) : port_(zvtest::freePort()) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 1) == 0;
        if (ok_) thread_ = std::thread([this, to, cut] { relay(to, cut); });
    }
    ~CutBeforeThirdRecord() {
        ::shutdown(lfd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(lfd_);
    }
    int port() const { return port_; }
    bool ok() const { return ok_; }
    bool cut() const { return cut_; }

private:
    void relay(int to, const std::function<void()>& cut) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(to));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            ::close(c);
            return;
        }
        // The scheduler's side: one byte that accepts the handshake, then records of
        // fragments, each behind a 4-byte header (bit 31: the record's last fragment).
        bool handshake = false, last = false;
        int records = 0, have = 0;
        unsigned char header[4];
        size_t left = 0;
        char buf[65536];
        for (bool open = true; open;) {
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (::poll(p, 2, 30000) <= 0) break;
            if (p[0].revents) {
                ssize_t n = ::read(c, buf, sizeof buf);
                open = n > 0 && ::write(s, buf, static_cast<size_t>(n)) == n;
            }
            if (open && p[1].revents) {
                ssize_t n = ::read(s, buf, sizeof buf);
                if (n <= 0) break;
                size_t i = 0, end = static_cast<size_t>(n);
                if (!handshake) handshake = true, i = 1;
                while (i < end && !cut_) {
                    if (left > 0) {
                        size_t k = std::min(left, end - i);
                        i += k;
                        left -= k;
                        if (left == 0 && last) ++records;
                    } else if (records == 2 && have == 0) {
                        cut_ = true;
                    } else {
                        header[have++] = static_cast<unsigned char>(buf[i++]);
                        if (have < 4) continue;
                        have = 0;
                        uint32_t h = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                                     (uint32_t{header[2]} << 8) | header[3];
                        left = h & 0x7fffffffu;
                        last = (h >> 31) != 0;
                        if (left == 0 && last) ++records;
                    }
                }
                if (i > 0 && ::write(c, buf, i) != static_cast<ssize_t>(i)) break;
                if (cut_) {
                    cut();
                    break;
                }
            }
        }
        ::close(s);
        ::close(c);
    }
    int port_;
    int lfd_ = -1;
    bool ok_ = false;
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

// The scheduler is killed after it stored a job and before its answer after the
// files: zvsubmit says the job may have been queued (exit 3), and it is queued.
TEST_F(Submit, NoAnswerAfterTheFilesSaysTheJobMayHaveBeenQueued) {
    CutBeforeThirdRecord relay(streamPort, [&] { ::kill(schedd->pid(), SIGKILL); });
    ASSERT_TRUE(relay.ok());
    std::string out;
    int rc = zvsubmit(users.owner, jobFile(1), out, {"-p", std::to_string(relay.port())});
    ASSERT_TRUE(relay.cut()) << out;
    EXPECT_EQ(rc, 3) << out;
    EXPECT_NE(out.find(": no answer after the files: the job may have been queued; check with zvq"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("not submitted"), std::string::npos) << out;
    size_t p = out.find("job ");
    ASSERT_NE(p, std::string::npos) << out;
    std::string id = out.substr(p + 4, out.find(':', p) - p - 4);
    schedd.reset();
    startSchedd();
    ASSERT_TRUE(fileHas("log/SchedLog", "ready: stream port", 2));
    EXPECT_NE(query(users.owner, QueryParms::QUERY_ALL).find(" " + id + "[.0,]"), std::string::npos) << id;
}

// A JobFlags whose store fails puts the old flag word back, through the queues: the
// step is shown with its old flags and is not held.
TEST_F(Submit, JobFlagsKeepsTheOldFlagsWhenTheStoreFails) {
    std::string line = client(users.owner, jobFile(1), "plain");
    std::string id = idIn(line);
    ASSERT_FALSE(id.empty()) << line;
    // Ended in order (so the arrival's kept file bytes are dropped, which would be the
    // restart's first deferred write) and restarted with the next deferred write
    // failing: an order's store is committed without a sync of its own.
    ASSERT_EQ(schedd->signal(SIGTERM), 0);
    ASSERT_NE(schedd->wait(std::chrono::seconds(60)), -1);
    schedd.reset();
    extraEnv = {"ZV_SPOOL_FAULT=apply:0:1"};
    startSchedd();
    ASSERT_TRUE(fileHas("log/SchedLog", "ready: stream port", 2));
    std::string port = std::to_string(streamPort);
    EXPECT_EQ(cmSend("4 localhost " + port + " 2 1 s:" + id + ".0 i:16 i:0 i:0 i:0"), "sent 4 answers=1");
    ASSERT_TRUE(logHas("JOB_FLAGS: Step " + id + ".0 cannot store new flags.")) << log();
    std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
    EXPECT_NE(q.find(".0:st=0,f=0,"), std::string::npos) << q;
}

}  // namespace

namespace {

// Arrivals held in the middle of their file transfer (where they run without the
// thread control, holding their read hold of the configuration lock), with the lock
// traces on.
class HeldArrival : public Submit {
protected:
    HeldArrival() {
        configExtra = "SCHEDD_DEBUG = 0x20000000020\n";
        extraEnv = {"ZV_SCHEDD_SHUTDOWN_WAIT_SECONDS=2"};
    }
    // Starts a one-step submission as root that stops before its files; waits until it does.
    void hold() {
        held = startClient(
            root, "Run", "hold",
            {"ZV_SUB_JCF=" + jobFile(1), "ZV_SUB_MODE=hold", "ZV_SUB_GATE=" + dir.file("gate")}, heldOut);
        ASSERT_TRUE(zvtest::waitFor([&] { return readFile(heldOut).find("holding") != std::string::npos; }))
            << readFile(heldOut);
    }
    void release() { writeFile(dir.file("gate"), ""); }
    std::unique_ptr<zvtest::Child> held;
    std::string heldOut;
};

// A notice that needs the configuration lock for writing (193) comes while an arrival
// receives its files: the notice waits for the arrival, the arrival takes the thread
// control back and ends, then the notice runs. (They used to wait for each other.)
TEST_F(HeldArrival, ConfigurationWriterWaitsForTheArrivalWithoutHoldingTheThreadControl) {
    hold();
    if (HasFatalFailure()) return;
    std::string noticeOut;
    auto notice = startClient(
        root, "Api", "api",
        {"ZV_API_CMD=" + std::to_string(CMD_RESD_Notify), "ZV_API_ITEMS=s:localhost", "ZV_API_ANSWERS=0"},
        noticeOut);
    ASSERT_TRUE(
        logHas("RESDnotifyInboundTransaction::do_command(): Attempting to lock Configuration for write"));
    EXPECT_EQ(log().find("@@@ RESD_Notify"), std::string::npos) << "the notice ran beside the arrival";
    release();
    EXPECT_EQ(held->exitCode(), 0) << readFile(heldOut);
    EXPECT_NE(lineOf(readFile(heldOut), "first ").find("first 1 second 1 ok 1"), std::string::npos)
        << readFile(heldOut);
    EXPECT_TRUE(logHas("@@@ RESD_Notify"));
    EXPECT_EQ(notice->exitCode(), 0) << readFile(noticeOut);
    // The scheduler goes on serving.
    std::string line = client(root, jobFile(1), "plain");
    EXPECT_NE(line.find("first 1 second 1 ok 1"), std::string::npos) << line;
}

// SIGTERM while a transaction never ends: the shutdown waits for it only so long,
// then the scheduler exits all the same.
TEST_F(HeldArrival, SigtermEndsTheSchedulerWhileATransactionIsStuck) {
    hold();
    if (HasFatalFailure()) return;
    ASSERT_EQ(schedd->signal(SIGTERM), 0);
    int status = schedd->wait(std::chrono::seconds(20));
    ASSERT_NE(status, -1) << "the scheduler did not end";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_TRUE(
        logHas("transactions still hold the configuration lock after 2 seconds; exiting without them"))
        << log();
    release();
    EXPECT_EQ(held->exitCode(), 0);
    EXPECT_NE(lineOf(readFile(heldOut), "first ").find("ok 0"), std::string::npos) << readFile(heldOut);
}

}  // namespace
