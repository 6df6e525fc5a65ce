// Jobs between two clusters' real schedulers: a job submitted in home for east goes
// to east's inbound scheduler as RemoteJob (137), is re-parsed there as its mapped
// owner, stored and announced to east's central manager, and leaves home; east's
// refusals reach home's scheduler, which tells the submitter and drops its copy.
// Many cases over two or three clusters of real daemons: the program has a quarter of an
// hour (ZV_TEST_LONG).
// The threads of the receptions, the lanes and the clean-ups run under TSan too
// (ZV_TEST_LABEL_CONCURRENCY).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "two_clusters.h"

namespace {

using zvtest::occurrences;
using zvtest::readFile;
using zvtest::waitFor;

class Multicluster : public zvtest::TwoClusters {
protected:
    // The user mapper of east: home's owner becomes the other test user; other
    // names (and other clusters) are refused by the exit's code.
    std::string mapper(int code = 0, const std::string& to = "") {
        std::string path = dir.file("mapper" + std::to_string(++mappers_) + ".sh");
        zvtest::writeFile(path, "#!/bin/sh\n[ \"$2\" = home ] || exit 3\n[ \"$1\" = " + users.owner.name +
                                    " ] && echo " + (to.empty() ? users.other.name : to) + "\nexit " +
                                    std::to_string(code) + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    void startBoth(const std::string& eastExtra = "", const std::string& eastMc = "") {
        startHomeAndEast(eastExtra, "", eastMc);
    }
    // A directory of the test's that every user may write.
    std::string openDirectory(const std::string& name) {
        std::string d = dir.file(name);
        ::mkdir(d.c_str(), 0777);
        ::chmod(d.c_str(), 0777);
        return d;
    }
    std::string mailsAtHome() { return mailsAt("home"); }
    // A job for cluster to that takes work/in_home.txt along as in_<to>.txt and brings
    // it home as work/back.txt; id is "" when none was submitted.
    int submitCarryingInput(const std::string& to, const std::string& work, const char* wait,
                            std::chrono::seconds timeout, std::string& said, std::string& id) {
        int rc = submit(users.owner, "home",
                        jobFile(to,
                                "cluster input file = in_home.txt, in_" + to +
                                    ".txt\n"
                                    "cluster output file = back.txt, in_" +
                                    to + ".txt\n",
                                "initial directory = " + work + "\n"),
                        said, {"-W", wait}, timeout);
        id = jobIdOf(said);
        return rc;
    }
    // The file the job sent home holds text and belongs to home's owner.
    void cameHomeAsOwner(const std::string& path, const std::string& text, const char* from) {
        ASSERT_TRUE(waitFor([&] { return readFile(path) == text; }, std::chrono::seconds(30))) << log(from);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, users.owner.uid);  // written as home's owner
    }
    int mappers_ = 0;
};

TEST_F(Multicluster, AJobSubmittedInHomeForEastIsQueuedInEastAsItsMappedOwner) {
    ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper() + "\n"));
    std::string out;
    ASSERT_EQ(submit(users.owner, "home", jobFile("east"), out), 0) << out;
    std::string id = jobIdOf(out);
    ASSERT_FALSE(id.empty()) << out;

    // East announces the job to its central manager; home never does.
    ASSERT_TRUE(cmHas("east", "7 JobArrived " + id + " from")) << cmRec("east");
    ASSERT_TRUE(logHas("home", "Job " + id + " assigned to remote inbound Schedd schb.")) << log("home");
    EXPECT_TRUE(logHas("east", "Job " + id + " has been submitted to cluster \"east\"")) << log("east");
    EXPECT_EQ(cmRec("home").find("7 JobArrived " + id), std::string::npos);
    // The owner in east is the mapped user; home's copy left its job queue.
    EXPECT_TRUE(logHas("east", "mapped user name " + users.owner.name + " from cluster home to user name " +
                                   users.other.name + "."))
        << log("east");
    EXPECT_TRUE(logHas("home", "Job " + id + " assigned to local outbound Schedd scha."));
    EXPECT_TRUE(logHas("home", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("home");
    EXPECT_EQ(occurrences(log("east"), "TERMINATE_JOB: Job " + id), 0u);
}

// East's refusals, each with a configuration of its own: east tells the submitter
// its reason (return data), home drops its copy; neither announces the job.
TEST_F(Multicluster, RefusalsOfEastTellTheSubmitterAndDropHomesCopy) {
    const std::string kDataError = "encountered an error during routing of data for remote job";
    struct Case {
        const char* what;
        std::string eastExtra;  // global lines of east
        std::map<std::string, std::string> eastStanzas;
        std::string homeLog, eastLog;  // in each scheduler's log
    } cases[] = {
        // Not inbound for home: the qualified host word takes only west's jobs.
        {"not inbound for home",
         "",
         {{"east", "INBOUND_SCHEDD_HOSTS = schb(west)\n"}},
         "2512-258 Remote Schedd schb is not configured as an inbound_hosts for this cluster.",
         "2539-845"},
        // East does not know scha as home's outbound scheduler (its stanza names another).
        {"sender not an outbound scheduler of home",
         "",
         {{"home", "OUTBOUND_SCHEDD_HOSTS = other.home\n"}},
         "2512-258 Remote Schedd schb is not configured as an inbound_hosts for this cluster.",
         "2539-845"},
        // The mapper fails: any non-zero exit fails the mapping.
        {"mapper exits 1", "CLUSTER_USER_MAPPER = " + mapper(1) + "\n", {}, kDataError, "2539-832"},
        {"mapper exits 255",
         "CLUSTER_USER_MAPPER = " + mapper(255) + "\n",
         {},
         kDataError,
         "failed with rc = -1"},
        {"mapped to no local user",
         "CLUSTER_USER_MAPPER = " + mapper(0, "zv-nobody-here") + "\n",
         {},
         kDataError,
         "2539-829 The mapped user name zv-nobody-here"},
        {"mapper not executable",
         "CLUSTER_USER_MAPPER = " + dir.file("prog.missing") + "\n",
         {},
         kDataError,
         "2539-826"},
        // The owner is excluded from east.
        {"excluded user",
         "",
         {{"east", "EXCLUDE_USERS = " + users.owner.name + "\n"}},
         kDataError,
         "is excluded from cluster"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The multicluster stanzas east reads, with the case's lines in the stanza of each cluster.
        std::string mc =
            "[multicluster east]\nLOCAL = true\n" +
            (k.eastStanzas.count("east") && k.eastStanzas.at("east").find("INBOUND") != std::string::npos
                 ? std::string()
                 : std::string("INBOUND_SCHEDD_HOSTS = schb\n")) +
            "OUTBOUND_SCHEDD_HOSTS = schb\n" +
            (k.eastStanzas.count("east") ? k.eastStanzas.at("east") : std::string()) +
            "[multicluster home]\nINBOUND_SCHEDD_HOSTS = scha\n" +
            (k.eastStanzas.count("home") ? std::string() : std::string("OUTBOUND_SCHEDD_HOSTS = scha\n")) +
            "HOST_ADDRESSES = scha=" + hosts.address("scha") + "\n" +
            (k.eastStanzas.count("home") ? k.eastStanzas.at("home") : std::string());
        for (const char* f : {"log/SchedLog", "cm/rec"})
            for (const char* c : {"home", "east"}) ::unlink(file(c, f).c_str());
        ASSERT_NO_FATAL_FAILURE(startBoth(k.eastExtra, mc));
        std::string out;
        ASSERT_EQ(submit(users.owner, "home", jobFile("east"), out), 0) << out;
        std::string id = jobIdOf(out);
        ASSERT_FALSE(id.empty()) << out;
        EXPECT_TRUE(logHas("home", k.homeLog)) << log("home");
        EXPECT_TRUE(logHas("east", k.eastLog)) << log("east");
        EXPECT_TRUE(logHas("east", "RETURN_DATA: job " + id)) << log("east");
        EXPECT_TRUE(logHas("home", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("home");
        EXPECT_EQ(cmRec("east").find("7 JobArrived " + id), std::string::npos);
        EXPECT_EQ(cmRec("home").find("7 JobArrived " + id), std::string::npos);
        for (auto& [n, c] : clusters) {
            c.sched.reset();
            c.cm_.reset();
            c.rm.reset();
        }
    }
}

// zvsubmit -W waits on a port of its own: both clusters' schedulers send it their
// return data (east's through home's outbound scheduler, RemoteReturnCmd 136), it
// prints each text and exits by the final one's status.
TEST_F(Multicluster, TheSubmitterHearsBothClustersOnItsOwnPort) {
    struct Case {
        const char* what;
        std::string eastExtra;  // east's stanza
        int exit;
        std::vector<std::string> printed;  // each with the job id before it where it names one
    } cases[] = {
        {"taken by east",
         "",
         0,
         {"Job %s assigned to local outbound Schedd scha.", "Job %s assigned to remote inbound Schedd schb.",
          "Job %s has been submitted to cluster \"east\""}},
        {"the owner excluded from east",
         "EXCLUDE_USERS = " + users.owner.name + "\n",
         1,
         {"Job %s assigned to local outbound Schedd scha.", "is excluded from cluster"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ::unlink(file("home", "log/SchedLog").c_str());
        ::unlink(file("east", "log/SchedLog").c_str());
        ASSERT_NO_FATAL_FAILURE(writeConfig("home"));
        ASSERT_NO_FATAL_FAILURE(writeConfig("east", "", stanzas("east", {{"east", k.eastExtra}})));
        ASSERT_NO_FATAL_FAILURE(start("east"));
        ASSERT_NO_FATAL_FAILURE(start("home"));
        std::string out;
        int rc = submit(users.owner, "home", jobFile("east"), out, {"-W", "40"}, std::chrono::seconds(60));
        std::string id = jobIdOf(out);
        ASSERT_FALSE(id.empty()) << out;
        EXPECT_EQ(rc, k.exit) << out;
        for (const std::string& p : k.printed) {
            std::string line = p;
            if (size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, id);
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
        EXPECT_EQ(out.find("are ignored"), std::string::npos) << out;
        for (auto& [n, c] : clusters) {
            c.sched.reset();
            c.cm_.reset();
            c.rm.reset();
        }
    }
}

// Mail between the clusters, sent through the central manager stand-ins' "send":
// ForwardMail (149) from a machine of east (root, as the starter sends it) is
// answered 1 and passed on as RemoteMail (139) to home's scheduler, which mails the
// owner there; a mail for an unknown cluster, a ForwardMail from outside the cluster,
// a RemoteMail from a host that is no scheduler of a joined cluster and a mail that
// does not arrive whole deliver nothing.
TEST_F(Multicluster, MailTravelsHomeAndNothingElseIsDelivered) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    const std::string port = std::to_string(scheddPort), user = users.owner.name;
    auto send = [&](const std::string& from, const std::string& line) {
        return zvtest::controlSocket(file(from, "cm/negotiator.ctl"), line);
    };
    struct Case {
        const char* what;
        const char* from;  // the stand-in that sends
        std::string line;
        std::string answer;
        bool delivered;
    } cases[] = {
        {"forwarded from east", "east",
         "send 149 schb " + port + " 2 1 s:home s:" + user + " s:scha s:Job_ended s:forwarded-body",
         "answers=1", true},
        {"forwarded for an unknown cluster", "east",
         "send 149 schb " + port + " 2 1 s:north s:" + user + " s:scha s:Job_ended s:north-body", "answers=1",
         false},
        {"forwarded from outside east", "home",
         "send 149 schb " + port + " 2 1 s:home s:" + user + " s:scha s:Job_ended s:outside-body",
         "answers=0", false},
        {"remote mail from no scheduler", "east",
         "send 139 scha " + port + " 2 1 s:home s:" + user + " s:scha s:Job_ended s:cm-body", "answers=0",
         false},
        {"mail cut short", "east", "send 149 schb " + port + " 2 1 s:home s:" + user, "answers=0", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string got = send(k.from, k.line);
        EXPECT_NE(got.find(k.answer), std::string::npos) << got;
    }
    ASSERT_TRUE(waitFor([&] { return mailsAtHome().find("forwarded-body") != std::string::npos; }))
        << log("home");
    EXPECT_NE(mailsAtHome().find(user), std::string::npos);
    EXPECT_TRUE(logHas("east", "to cluster north dropped"));
    for (const char* body : {"north-body", "outside-body", "cm-body"})
        EXPECT_EQ(mailsAtHome().find(body), std::string::npos) << body;
    EXPECT_EQ(occurrences(mailsAtHome(), "forwarded-body"), 1u);
}

// A job with a cluster output file runs in east (its node completes it at once):
// east's scheduler sends the file home as CopyOutputFiles (58), where the proxy
// writes it at its local name as the owner; the owner is mailed at home and the
// job ends in east.
TEST_F(Multicluster, OutputFilesComeHomeWhenTheJobEnds) {
    eastNode = true;
    ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper() + "\n"));
    const std::string out = openDirectory("out");
    // What the step wrote in east, as east's owner (the mapped user).
    zvtest::writeFile(out + "/east.txt", "the step's output\n");
    ASSERT_EQ(::chown((out + "/east.txt").c_str(), users.other.uid, users.other.gid), 0);
    std::string said;
    ASSERT_EQ(submit(users.owner, "home",
                     jobFile("east", "cluster output file = " + out + "/home.txt, " + out + "/east.txt\n",
                             "initial directory = " + out + "\n"),
                     said),
              0)
        << said;
    std::string id = jobIdOf(said);
    ASSERT_TRUE(cmHas("east", "7 JobArrived " + id + " from")) << cmRec("east");
    ASSERT_NO_FATAL_FAILURE(cameHomeAsOwner(out + "/home.txt", "the step's output\n", "east"));
    EXPECT_TRUE(logHas("east", "have been successfully copied from cluster east to cluster home Schedd scha"))
        << log("east");
    EXPECT_TRUE(logHas("east", "TERMINATE_JOB: Job " + id + " is terminating."));
    // The owner's mail about it travelled home (RemoteMail 139).
    EXPECT_TRUE(waitFor([&] {
        return mailsAtHome().find("have been successfully copied") != std::string::npos;
    })) << log("home");
}

// The same road on east's real node daemon and starter: the task runs on nb as
// east's mapped owner (its uid, not home's), the step completes at east's central
// manager, its output file comes home as home's owner, and the starter's start-up
// mail (ForwardMail 149 to east's scheduler, RemoteMail 139 on) reaches home.
TEST_F(Multicluster, AJobRunsOnEastsRealNodeAsTheMappedOwnerAndItsOutputAndMailComeHome) {
    eastNode = eastRealNode = true;
    ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper() + "\n"));
    ASSERT_TRUE(cmHas("east", "StartdInfo")) << cmRec("east");
    const std::string work = openDirectory("work");
    const std::string task = dir.file("task.sh");
    zvtest::writeFile(task, "#!/bin/sh\necho \"user=$(id -un) uid=$(id -u)\" > " + work + "/east.txt\n");
    ::chmod(task.c_str(), 0755);
    const std::string jcf = dir.file("real.cmd");
    zvtest::writeFile(
        jcf, "[job]\nname = far\nnotification = start\nclusters = east\ncluster output file = " + work +
                 "/home.txt, " + work + "/east.txt\n[step a]\nexecutable = " + task +
                 "\nclass = small\ninitial directory = " + work + "\n");
    ::chmod(jcf.c_str(), 0644);
    std::string said;
    ASSERT_EQ(submit(users.owner, "home", jcf, said), 0) << said;
    std::string id = jobIdOf(said);
    ASSERT_FALSE(id.empty()) << said;

    ASSERT_TRUE(waitFor([&] { return cmRec("east").find("10 Completed " + id) != std::string::npos; },
                        std::chrono::seconds(60)))
        << cmRec("east") << readFile(file("east", "log/StartLog"));
    EXPECT_NE(cmRec("east").find("code=0 from schb"), std::string::npos) << cmRec("east");
    const std::string ran = "user=" + users.other.name + " uid=" + std::to_string(users.other.uid) + "\n";
    ASSERT_NO_FATAL_FAILURE(cameHomeAsOwner(work + "/home.txt", ran, "east"));
    struct stat st {};
    ASSERT_EQ(::stat((work + "/east.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, users.other.uid);
    EXPECT_TRUE(logHas("east", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("east");
    EXPECT_EQ(cmRec("home").find("JobArrived " + id), std::string::npos);
    // The starter's mail went through east's scheduler to home, to home's owner.
    ASSERT_TRUE(waitFor([&] { return mailsAtHome().find("has started.") != std::string::npos; }))
        << log("east") << log("home");
    EXPECT_NE(mailsAtHome().find(users.owner.name), std::string::npos) << mailsAtHome();
    EXPECT_NE(mailsAtHome().find("Starter Information:"), std::string::npos) << mailsAtHome();
    EXPECT_EQ(mailsAt("east").find("has started."), std::string::npos) << mailsAt("east");
}

// A checkpoint across clusters on east's real node: home's owner orders it with a
// remote command (135 to scha, 142 to schb, 94 to the job's scheduler, on to nb's
// node daemon and starter); the task's checkpoint is taken, and the starter's updates
// go from the job's scheduler as RemoteCkptUpdate (146) to the inbound scheduler and
// home as checkpoint return data (136), relayed to the waiting command. The task runs
// on from its checkpoint.
TEST_F(Multicluster, ARemoteCheckpointOfAJobOnEastsRealNodeComesHomeByItsUpdates) {
    eastNode = eastRealNode = true;
    ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper() + "\nCKPT_COMPONENT = " + kBuild +
                                      "/platform/ckpt/libpelk.so\n"));
    ::symlink((kBuild + "/platform/ckpt/zvckptstarter").c_str(), file("east", "bin/zvckptstarter").c_str());
    const std::string work = openDirectory("work");
    const std::string jcf = dir.file("ckpt.cmd");
    zvtest::writeFile(
        jcf, "[job]\nname = far\nnotification = never\nclusters = east\n[step a]\nexecutable = " + kBuild +
                 "/tests/ckpt/zvckpt_counter\narguments = 6000\nclass = small\n" +
                 "initial directory = " + work +
                 "\noutput = task.out\nerror = task.err\ncheckpoint = yes\n"
                 "checkpoint file = ck\n");
    ::chmod(jcf.c_str(), 0644);
    std::string said;
    ASSERT_EQ(submit(users.owner, "home", jcf, said), 0) << said;
    const std::string id = jobIdOf(said);
    ASSERT_FALSE(id.empty()) << said;
    const std::string step = id + ".0";
    ASSERT_TRUE(waitFor([&] { return readFile(work + "/task.out").find("line 5\n") != std::string::npos; },
                        std::chrono::seconds(60)))
        << "the counter did not start\n"
        << cmRec("east") << readFile(file("east", "log/StartLog"));

    // zvremote as home's owner on home's scheduler host.
    const std::string out = dir.file("zvremote.ckpt.out");
    zvtest::Child c(hosts.inHost("scha", {"/usr/bin/setpriv", "--reuid=" + std::to_string(users.owner.uid),
                                          "--regid=" + std::to_string(users.owner.gid), "--init-groups", "--",
                                          kBuild + "/platform/zvremote/zvremote", "-W", "60", "-c", "east",
                                          "checkpoint", "-w", "-t", "schb", step}),
                    env("home"), out);
    int status = c.exitCode(std::chrono::seconds(90));
    const std::string got = readFile(out);
    EXPECT_EQ(status, 0) << got;
    // The checkpoint's end (event 3), written where the job asked for it.
    EXPECT_NE(got.find("rc = 0\n"), std::string::npos) << got;
    EXPECT_NE(got.find("checkpoint " + step + " event 3 Checkpoint 1 written to " + work + "/ck/ckpt_0."),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("is returning a CkptUpdate to the local outbound Schedd."), std::string::npos) << got;
    EXPECT_EQ(got.find("not found"), std::string::npos) << got;
    EXPECT_TRUE(logHas("east", step + " Received CkptUpdate, event = ")) << log("east");
    // The snapshot is there, in east's initial directory, as the mapped owner's.
    struct stat st {};
    ASSERT_EQ(::stat((work + "/ck/ckpt_0").c_str(), &st), 0) << "no checkpoint file\n"
                                                             << readFile(file("east", "log/StarterLog"));
    EXPECT_EQ(st.st_uid, users.other.uid);
    // The task runs on.
    size_t lines = occurrences(readFile(work + "/task.out"), "line ");
    EXPECT_TRUE(waitFor([&] { return occurrences(readFile(work + "/task.out"), "line ") > lines + 5; }))
        << readFile(work + "/task.err");
}

// A job with a cluster input file: home's user proxy reads it as the owner (only the
// owner can) and sends it after the job's files; east's proxy writes it at its remote
// name as the mapped owner before east takes the job. The job's output file is that
// copy, so it comes home whole when the job ends, and east then deletes its copies.
TEST_F(Multicluster, InputFilesGoWithTheJobAndTheirCopiesGoWhenItEnds) {
    eastNode = true;
    ASSERT_NO_FATAL_FAILURE(startBoth("CLUSTER_USER_MAPPER = " + mapper() + "\n"));
    const std::string work = openDirectory("work");
    zvtest::writeFile(work + "/in_home.txt", "input for east\n");
    ASSERT_EQ(::chown((work + "/in_home.txt").c_str(), users.owner.uid, users.owner.gid), 0);
    ::chmod((work + "/in_home.txt").c_str(), 0600);
    std::string said, id;
    // Relative names: the job's initial directory.
    int rc = submitCarryingInput("east", work, "40", std::chrono::seconds(60), said, id);
    ASSERT_FALSE(id.empty()) << said;
    EXPECT_EQ(rc, 0) << said;
    EXPECT_NE(said.find("Job " + id + " has been submitted to cluster \"east\""), std::string::npos) << said;
    EXPECT_TRUE(logHas("east", "(VIDURU) " + id + ": copies of input files exist for the remote job."))
        << log("east");
    ASSERT_NO_FATAL_FAILURE(cameHomeAsOwner(work + "/back.txt", "input for east\n", "east"));
    // East's copy of the input (and output) file goes with the job.
    EXPECT_TRUE(logHas("east", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("east");
    EXPECT_TRUE(waitFor([&] { return ::access((work + "/in_east.txt").c_str(), F_OK) != 0; })) << log("east");
    EXPECT_EQ(readFile(work + "/in_home.txt"), "input for east\n");
}

// A job is in east's job tree while it is being received, but not in the job list
// east's scheduler gives its central manager: home's user proxy waits on a named pipe
// (the input file), and east's central manager asks for the job list meanwhile; the
// job is announced, and listed, once its input has come and east took it.
TEST_F(Multicluster, AJobBeingReceivedIsNotInTheJobListOfTheCentralManager) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    const std::string work = openDirectory("work");
    const std::string fifo = work + "/in_home.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chown(fifo.c_str(), users.owner.uid, users.owner.gid), 0);
    std::string said;
    ASSERT_EQ(submit(users.owner, "home",
                     jobFile("east", "cluster input file = in_home.fifo, in_east.txt\n",
                             "initial directory = " + work + "\n"),
                     said),
              0)
        << said;
    std::string id = jobIdOf(said);
    ASSERT_FALSE(id.empty()) << said;
    ASSERT_TRUE(logHas("east", "Receiving cluster input files.")) << log("east");
    // The answer of a job list asked for now: its record line ("" when none came).
    auto fetch = [&] {
        const std::string kList = "25 SendAllJobs to schb ";
        size_t before = occurrences(cmRec("east"), kList);
        zvtest::controlSocket(file("east", "cm/negotiator.ctl"), "fetch schb");
        if (!waitFor([&] { return occurrences(cmRec("east"), kList) > before; }, std::chrono::seconds(20)))
            return std::string();
        std::string rec = cmRec("east");
        size_t at = rec.rfind(kList);
        return rec.substr(at, rec.find('\n', at) - at);
    };
    EXPECT_EQ(fetch(), "25 SendAllJobs to schb jobs=0 count=0") << cmRec("east");
    EXPECT_EQ(cmRec("east").find("7 JobArrived " + id), std::string::npos);
    // The input comes: east takes the job and announces it; the list then holds it.
    // The proxy reads what it finds (a pipe shows no size) and may close it before the
    // write: the write's failure is no fault here.
    ::signal(SIGPIPE, SIG_IGN);
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        << "home's user proxy does not read the pipe: " << log("home");
    (void)!::write(fd, "in\n", 3);
    ::close(fd);
    EXPECT_TRUE(cmHas("east", "7 JobArrived " + id + " from schb")) << cmRec("east") << log("east");
    EXPECT_EQ(fetch(), "25 SendAllJobs to schb jobs=1 count=1") << cmRec("east");
}

// Cluster files that cannot go. A peer names where its files go, but east writes no
// input file, and home no output file, outside the job's initial directory: the job
// is refused in east (the submitter told, home's copy gone), or its output files are
// refused at home (the owner mailed by east, the job ended there). An input file home
// cannot read ends the job too, and east's clean-up deletes no file it never wrote.
TEST_F(Multicluster, ClusterFilesThatCannotGoEndTheJobAndNothingElseIsWrittenOrDeleted) {
    eastNode = true;
    const std::string work = openDirectory("work"), elsewhere = openDirectory("elsewhere");
    zvtest::writeFile(work + "/in_home.txt", "input for east\n");
    ASSERT_EQ(::chown((work + "/in_home.txt").c_str(), users.owner.uid, users.owner.gid), 0);
    // A file of east's owner where an input file would go.
    zvtest::writeFile(work + "/kept.txt", "the owner's own\n");
    ASSERT_EQ(::chown((work + "/kept.txt").c_str(), users.other.uid, users.other.gid), 0);
    struct Case {
        const char* what;
        std::string files;    // the job's cluster file lines
        std::string written;  // a name that must not appear
        int exit;             // zvsubmit -W
        const char* where;    // the cluster that refuses
        std::string logged;
        std::string printed;
    } cases[] = {
        {"input file outside", "cluster input file = in_home.txt, ../elsewhere/in_east.txt\n",
         elsewhere + "/in_east.txt", 1, "east", "lies outside the job's initial directory " + work,
         "lies outside the job's initial directory"},
        {"output file outside",
         "cluster input file = in_home.txt, in_east.txt\ncluster output file = " + elsewhere +
             "/back.txt, in_east.txt\n",
         elsewhere + "/back.txt", 0, "home",
         "lies outside the job's initial directory; no output file is written",
         "has been submitted to cluster"},
        {"input file unreadable at home", "cluster input file = missing.txt, kept.txt\n",
         work + "/missing.txt", 1, "home", "2539-868 Cannot open the input file " + work + "/missing.txt",
         "could not be copied to the remote Schedd schb"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (const char* c : {"home", "east"}) ::unlink(file(c, "log/SchedLog").c_str());
        ASSERT_NO_FATAL_FAILURE(startBoth());
        std::string said;
        int rc = submit(users.owner, "home", jobFile("east", k.files, "initial directory = " + work + "\n"),
                        said, {"-W", "40"}, std::chrono::seconds(60));
        std::string id = jobIdOf(said);
        ASSERT_FALSE(id.empty()) << said;
        EXPECT_EQ(rc, k.exit) << said;
        EXPECT_NE(said.find(k.printed), std::string::npos) << said;
        EXPECT_TRUE(logHas(k.where, k.logged)) << log(k.where);
        if (k.exit != 0) {
            EXPECT_TRUE(logHas("home", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("home");
            EXPECT_EQ(cmRec("east").find("7 JobArrived " + id), std::string::npos);
        } else {
            EXPECT_TRUE(logHas("east", "All output files for job " + id + " have not been copied"))
                << log("east");
            EXPECT_TRUE(logHas("east", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("east");
        }
        EXPECT_TRUE(logHas("east", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("east");
        EXPECT_NE(::access(k.written.c_str(), F_OK), 0) << k.written;
        EXPECT_EQ(readFile(work + "/kept.txt"), "the owner's own\n");
        for (auto& [n, c] : clusters) {
            c.sched.reset();
            c.node.reset();
            c.cm_.reset();
            c.rm.reset();
        }
    }
}

// A job with a metric request: home's cluster metric exit chooses the cluster (its
// arguments: the job id, the count and the clusters named, each one word). Its
// failures refuse the job with their texts, and home drops it.
TEST_F(Multicluster, TheClusterMetricExitChoosesTheClusterOrRefusesTheJob) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    auto exitScript = [&](const std::string& body, mode_t mode = 0755) {
        std::string path = dir.file("metric" + std::to_string(++mappers_) + ".sh");
        zvtest::writeFile(path, "#!/bin/sh\nprintf '%s|' \"$@\" > " + dir.file("metric.args") + "\n" + body);
        ::chmod(path.c_str(), mode);
        return path;
    };
    struct Case {
        const char* what;
        std::string metric;  // CLUSTER_METRIC ("" none)
        std::string expect;  // east announces the job ("") or home refuses it with this text
    } cases[] = {
        {"chooses east", exitScript("echo east\n"), ""},
        {"not configured", "", "2539-828 The job"},
        {"not executable", exitScript("echo east\n", 0644),
         "2539-826 The Schedd cannot access the cluster_metric"},
        {"fails after a name", exitScript("echo east\nexit 2\n"), "2539-827 The job"},
        {"prints nothing", exitScript("exit 0\n"), "installation exit returned NULL cluster name"},
        {"chooses an unknown cluster", exitScript("echo north\n"),
         "is not a cluster of the multicluster configuration"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        stopSchedd("home");
        ASSERT_NO_FATAL_FAILURE(
            writeConfig("home", k.metric.empty() ? "" : "CLUSTER_METRIC = " + k.metric + "\n"));
        ASSERT_NO_FATAL_FAILURE(startSchedd("home"));
        std::string out;
        ASSERT_EQ(submit(users.owner, "home", jobFile("east west", "cluster metric = true\n"), out), 0)
            << out;
        std::string id = jobIdOf(out);
        ASSERT_FALSE(id.empty()) << out;
        if (k.expect.empty()) {
            EXPECT_TRUE(cmHas("east", "7 JobArrived " + id + " from")) << log("home");
            EXPECT_EQ(readFile(dir.file("metric.args")), id + "|2|east|west|");
        } else {
            EXPECT_TRUE(logHas("home", k.expect)) << log("home");
            EXPECT_TRUE(logHas("home", "RETURN_DATA: job " + id + " type 1 data 1")) << log("home");
            EXPECT_TRUE(logHas("home", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("home");
            EXPECT_EQ(cmRec("east").find("7 JobArrived " + id), std::string::npos);
        }
        EXPECT_EQ(cmRec("home").find("7 JobArrived " + id), std::string::npos);
    }
}

// East's first inbound scheduler is cut off (nftables resets every connection to
// its port): home's scheduler sends six times, then takes the next inbound scheduler,
// which queues the job.
TEST_F(Multicluster, ACutOffInboundSchedulerHandsTheJobToTheNext) {
    eastSecond = true;
    ASSERT_FALSE(hosts.add("schb2").empty()) << hosts.error();
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_NO_FATAL_FAILURE(startSecondEastSchedd());
    ZV_REQUIRE(cutOff("schb"), "nftables in the host: " + readFile(dir.file("nft.out")));
    std::string out;
    ASSERT_EQ(submit(users.owner, "home", jobFile("east"), out), 0) << out;
    std::string id = jobIdOf(out);
    ASSERT_TRUE(
        waitFor([&] { return cmRec("east").find("7 JobArrived " + id + " from schb2") != std::string::npos; },
                std::chrono::seconds(60)))
        << cmRec("east") << log("home");
    EXPECT_TRUE(logHas("home", "Failed to send remote job " + id + " to Schedd on schb, 6 times."));
    EXPECT_TRUE(logHas("home", "Job " + id + " assigned to remote inbound Schedd schb2."));
    EXPECT_NE(readFile(file("east", "sch2/log/SchedLog"))
                  .find("Job " + id + " has been submitted to cluster \"east\""),
              std::string::npos);
    EXPECT_EQ(log("east").find("RemoteJobCmd: job " + id), std::string::npos);  // schb never saw it
}

// Three clusters: home's job for west goes from scha (no outbound scheduler) to home's
// outbound scheduler scho as ForwardRemoteJob (138), which sends it to west; east never
// sees it. West runs it; its output file comes home to scha (CopyOutputFiles 58), the
// owner's mail about it as RemoteMail (139), and the submitter hears west through scho.
class ThreeClusters : public Multicluster {
protected:
    ThreeClusters() {
        withWest = true;
        homeOutbound = true;
    }
};

TEST_F(ThreeClusters, AJobForWestLeavesThroughHomesOutboundSchedulerAndItsOutputAndMailComeHome) {
    const std::string work = openDirectory("work");
    zvtest::writeFile(work + "/in_home.txt", "input for west\n");
    ASSERT_EQ(::chown((work + "/in_home.txt").c_str(), users.owner.uid, users.owner.gid), 0);
    for (const char* c : {"home", "east", "west"}) ASSERT_NO_FATAL_FAILURE(writeConfig(c));
    for (const char* c : {"east", "west", "home"}) ASSERT_NO_FATAL_FAILURE(start(c));
    ASSERT_NO_FATAL_FAILURE(startHomeOutbound());
    std::string said, id;
    int rc = submitCarryingInput("west", work, "60", std::chrono::seconds(80), said, id);
    ASSERT_FALSE(id.empty()) << said;
    EXPECT_EQ(rc, 0) << said;
    // Through scho: home's forwarding scheduler hands it on, west's data come through scho.
    EXPECT_NE(said.find("Job " + id + " assigned to local outbound Schedd scho."), std::string::npos) << said;
    EXPECT_NE(said.find("Job " + id + " assigned to remote inbound Schedd schc."), std::string::npos) << said;
    EXPECT_NE(said.find("Job " + id + " has been submitted to cluster \"west\""), std::string::npos) << said;
    EXPECT_TRUE(cmHas("west", "7 JobArrived " + id + " from schc")) << cmRec("west");
    EXPECT_NE(
        readFile(file("home", "scho/log/SchedLog")).find("Sending job " + id + " to remote Schedd schc."),
        std::string::npos);
    EXPECT_EQ(log("east").find(id), std::string::npos);
    EXPECT_EQ(cmRec("home").find("7 JobArrived " + id), std::string::npos);
    // West ran it: the output file (west's copy of the input) came home to scha as the owner.
    ASSERT_NO_FATAL_FAILURE(cameHomeAsOwner(work + "/back.txt", "input for west\n", "west"));
    EXPECT_TRUE(logHas("west", "have been successfully copied from cluster west to cluster home Schedd scha"))
        << log("west");
    EXPECT_TRUE(logHas("west", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("west");
    EXPECT_TRUE(waitFor([&] {
        return mailsAtHome().find("have been successfully copied from cluster west") != std::string::npos;
    })) << log("home");
}

}  // namespace
