// The first cluster, end to end: zvrctl starts the master of a one-machine cluster
// (central manager stand-in, resource manager, scheduler, node daemon), a normal user
// submits a job with zvsubmit, the task runs under the user's identity, the job leaves
// the queue with its history record and the owner's mail, and every daemon ends with
// status 0 at zvrctl stop. A stage that does not happen names itself in the failure.
#include "cluster_job.h"

namespace zvtest {
namespace {

TEST_F(ClusterJob, AJobOfANormalUserRunsEndToEnd) {
    writeConfig(settings(), machine());
    if (!realResmgr) {
        rm = startFakeResMgr("", rmPort, dir.file("resmgr.rec"), "resmgr.log");
        ASSERT_TRUE(ready("resmgr.log"));
    }

    // zvrctl start: the master passes its gate and starts the daemons.
    Run r = run({dir.file("bin/zvrctl"), "start"});
    ASSERT_EQ(r.status, 0) << "zvrctl start failed:\n" << r.out << masterLog();
    ASSERT_TRUE(waitMasterPid());
    pid_t master = masterPid();
    ASSERT_TRUE(waitFor([&] { return log("SchedLog").find("ready: stream port") != std::string::npos; },
                        std::chrono::seconds(20)))
        << "the scheduler did not start";
    ASSERT_TRUE(waitFor([&] { return log("StartLog").find("ready: stream port") != std::string::npos; },
                        std::chrono::seconds(20)))
        << "the node daemon did not start";
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("cm.rec")).find("StartdInfo") != std::string::npos; },
                        std::chrono::seconds(20)))
        << "the node's machine record did not reach the central manager";

    // The job: its task writes who it runs as and leaves its process id.
    writeFile(
        dir.file("job/task.sh"),
        "#!/bin/sh\necho \"user=$(id -un) uid=$(id -u) gid=$(id -g) groups=$(id -G) step=$ZORV_STEP_ID\"\n"
        "echo $$ > " +
            dir.file("job/task.pid") + "\n");
    ::chmod(dir.file("job/task.sh").c_str(), 0755);
    writeFile(
        dir.file("job/job.cmd"),
        "[job]\nname = e2e\nnotification = complete\n[step one]\nexecutable = " + dir.file("job/task.sh") +
            "\ninitial directory = " + dir.file("job") + "\noutput = task.out\nerror = task.err\n");
    ::chown(dir.file("job/task.sh").c_str(), users.owner.uid, users.owner.gid);
    ::chown(dir.file("job/job.cmd").c_str(), users.owner.uid, users.owner.gid);
    Run s = run({kBuild + "/platform/submit/zvsubmit", "-h", host, "-p", std::to_string(scheddPort),
                 dir.file("job/job.cmd")},
                &users.owner);
    ASSERT_EQ(s.status, 0) << "zvsubmit: " << s.out;
    size_t q = s.out.find('"');
    ASSERT_NE(q, std::string::npos) << s.out;
    std::string job = s.out.substr(q + 1, s.out.find('"', q + 1) - q - 1);
    std::string step = job + ".0";

    // The job leaves the queue.
    std::string last;
    bool left = waitFor(
        [&] {
            Run l = zvq();
            if (l.status != 0) return false;
            if (l.out.find(job + ".") == std::string::npos) return true;
            last = l.out;
            return false;
        },
        std::chrono::seconds(20));
    std::string stage =
        last.find(" Idle") != std::string::npos      ? "the central manager did not start the step"
        : last.find(" Pending") != std::string::npos ? "the node daemon did not start the step"
        : last.find(" Starting") != std::string::npos || last.find(" Running") != std::string::npos
            ? "the starter or the task did not end"
            : "the step ended in a state that keeps it queued";
    ASSERT_TRUE(left) << "the job did not leave the queue: " << stage << "\n" << last;

    // The task ran as the owner, with the owner's groups, and left no process.
    std::string out = readFile(dir.file("job/task.out"));
    struct stat st;
    ASSERT_EQ(::stat(dir.file("job/task.out").c_str(), &st), 0) << "no output file";
    EXPECT_EQ(st.st_uid, users.owner.uid);
    EXPECT_NE(out.find("user=" + users.owner.name + " uid=" + std::to_string(users.owner.uid)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("step=" + step), std::string::npos) << out;
    Run groups = run({"/usr/bin/id", "-G"}, &users.owner);
    std::string g = groups.out.substr(0, groups.out.find('\n'));
    EXPECT_NE(out.find("groups=" + g + " "), std::string::npos) << out << " vs " << g;
    pid_t task = static_cast<pid_t>(std::atoi(readFile(dir.file("job/task.pid")).c_str()));
    EXPECT_GT(task, 0);
    EXPECT_TRUE(waitFor([&] { return gone(task); })) << "the task's process is left";

    // Nothing of the job in the queue or the spool; one history record, Completed.
    Run l = zvq();
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out.find(job), std::string::npos) << l.out;
    std::string number = job.substr(job.rfind('.') + 1);
    Run spool = run({"/bin/sh", "-c", "ls -1 " + dir.file("spool") + " | grep -F '" + job + "' || true"});
    EXPECT_EQ(spool.out, "") << "spool files of the job are left";
    Run hist = run({kBuild + "/platform/zvhist/zvhist", dir.file("spool/history")});
    EXPECT_EQ(hist.status, 0) << hist.out;
    EXPECT_EQ(countOf(hist.out, step + " "), 1u) << hist.out;
    EXPECT_NE(hist.out.find(step + " " + users.owner.name + " Completed"), std::string::npos) << hist.out;
    // The starter, running as the administrator account, kept the step's records in
    // the node daemon's status file.
    for (const std::string& f : starterLogs())
        EXPECT_EQ(log(f.substr(4)).find("Cannot write the step's records"), std::string::npos) << f;
    // The owner's mail names the step.
    EXPECT_TRUE(waitFor([&] { return mailsWith(step) > 0; })) << "no mail names " << step;

    // -g: the machines the resource manager knows, here this one.
    r = run({dir.file("bin/zvrctl"), "-g", "drain"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Sent drain command to host " + host), std::string::npos) << r.out;
    if (realResmgr) {
        EXPECT_EQ(r.out.find("cannot be reached"), std::string::npos) << r.out;
    }

    // zvrctl stop: every daemon ends with status 0, then the master.
    r = run({dir.file("bin/zvrctl"), "stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(waitFor([&] { return gone(master); }, std::chrono::seconds(20))) << "the master did not end";
    std::string ml = masterLog();
    EXPECT_EQ(ml.find("stopped by signal"), std::string::npos) << ml;
    for (const char* d : {"Zorv_negotiator", "Zorv_schedd", "Zorv_startd"})
        EXPECT_NE(ml.find(std::string("\"") + d + "\" (pid "), std::string::npos) << d;
    size_t stops = countOf(ml, "stopped with exit status 0.");
    EXPECT_EQ(stops, countOf(ml, "stopped with exit status")) << ml;
    EXPECT_GE(stops, realResmgr ? 4u : 3u) << ml;
}

// The master is killed with SIGKILL under a running job: its daemons end (none
// serves on unsupervised), zvrctl start brings the cluster back, a new job runs, and
// the first one, vacated by the node daemon's end, runs again and completes once.
TEST_F(ClusterJob, ClusterOfAKilledMasterStartsAgainAndRunsEveryJobOnce) {
    writeConfig(settings(), machine());
    if (!realResmgr) {
        rm = startFakeResMgr("", rmPort, dir.file("resmgr.rec"), "resmgr.log");
        ASSERT_TRUE(ready("resmgr.log"));
    }
    auto ready = [&](size_t times) {
        return waitFor([&] { return countOf(log("SchedLog"), "ready: stream port") >= times; },
                       std::chrono::seconds(30)) &&
               waitFor([&] { return countOf(log("StartLog"), "ready: stream port") >= times; },
                       std::chrono::seconds(30));
    };
    Run r = run({dir.file("bin/zvrctl"), "start"});
    ASSERT_EQ(r.status, 0) << r.out << masterLog();
    ASSERT_TRUE(waitMasterPid());
    ASSERT_TRUE(ready(1));
    auto submit = [&](const std::string& name, const std::string& task) {
        writeFile(dir.file("job/" + name + ".sh"),
                  "#!/bin/sh\necho \"$$\" >> " + dir.file("job/" + name + ".runs") + "\n" + task);
        ::chmod(dir.file("job/" + name + ".sh").c_str(), 0755);
        writeFile(dir.file("job/" + name + ".cmd"), "[job]\nname = " + name +
                                                        "\nnotification = never\n[step one]\n"
                                                        "executable = " +
                                                        dir.file("job/" + name + ".sh") +
                                                        "\ninitial directory = " + dir.file("job") + "\n");
        for (const char* ext : {".sh", ".cmd"})
            ::chown(dir.file("job/" + name + ext).c_str(), users.owner.uid, users.owner.gid);
        std::string id;
        EXPECT_TRUE(waitFor(
            [&] {
                Run s = run({kBuild + "/platform/submit/zvsubmit", "-h", host, "-p",
                             std::to_string(scheddPort), dir.file("job/" + name + ".cmd")},
                            &users.owner);
                size_t q = s.out.find('"');
                if (s.status != 0 || q == std::string::npos) return false;
                id = s.out.substr(q + 1, s.out.find('"', q + 1) - q - 1);
                return true;
            },
            std::chrono::seconds(30)));
        return id;
    };
    auto leaves = [&](const std::string& job) {
        return waitFor(
            [&] {
                Run l = zvq();
                return l.status == 0 && l.out.find(job + ".") == std::string::npos;
            },
            std::chrono::seconds(60));
    };
    std::string first = submit("first", "sleep 3\n");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(
        waitFor([&] { return !readFile(dir.file("job/first.runs")).empty(); }, std::chrono::seconds(30)));
    // The daemons of the first master, by the pids it logged.
    std::vector<pid_t> daemons;
    {
        std::istringstream in(masterLog());
        for (std::string line; std::getline(in, line);)
            if (size_t p = line.find("started, pid = "); p != std::string::npos)
                daemons.push_back(static_cast<pid_t>(std::atoi(line.c_str() + p + 15)));
    }
    ASSERT_FALSE(daemons.empty());
    ASSERT_EQ(::kill(masterPid(), SIGKILL), 0);
    for (pid_t p : daemons) EXPECT_TRUE(waitFor([&] { return gone(p); }, std::chrono::seconds(40))) << p;
    r = run({dir.file("bin/zvrctl"), "start"});
    ASSERT_EQ(r.status, 0) << r.out << masterLog();
    ASSERT_TRUE(ready(2)) << "the daemons did not start again";
    std::string second = submit("second", "");
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(leaves(second)) << zvq().out;
    EXPECT_TRUE(leaves(first)) << zvq().out;
    Run hist = run({kBuild + "/platform/zvhist/zvhist", dir.file("spool/history")});
    EXPECT_EQ(countOf(hist.out, first + ".0 " + users.owner.name + " Completed"), 1u) << hist.out;
    EXPECT_EQ(countOf(hist.out, second + ".0 " + users.owner.name + " Completed"), 1u) << hist.out;
    EXPECT_LE(countOf(readFile(dir.file("job/first.runs")), "\n"), 2u);
    r = run({dir.file("bin/zvrctl"), "stop"});
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace zvtest
