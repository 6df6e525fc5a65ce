// Faults from outside while the real scheduler and a real node daemon run jobs on
// virtual hosts: the spool on a small file system that fills up while steps end, and
// the scheduler killed with SIGKILL afterwards. No step may run twice.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "../startd/startd_cluster.h"
#include "test_users.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;

const std::string kBuild = ZV_BUILD_DIR;

class SpoolFull : public zvtest::StartdCluster, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        setUpHosts({"cmh", "sch", "n1"}, {"spool", "log", "mail", "cmh", "sch", "n1", "n1/execute", "work"});
        ZV_REQUIRE(users.ok(), users.why());
        // The spool on a file system of its own, small enough to fill.
        ASSERT_EQ(::mount("zvspool", dir.file("spool").c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0)
            << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        checkLogs({"sch/out", "log/SchedLog", "cmh/out", "n1/out", "log/StartLog", "n1/fakestarter.log"});
        startd.reset();
        schedd.reset();
        cm.reset();
        rm.reset();
        zvtest::killFakeStarters(dir.file("n1/fakestarter.log"));
        freeSpool();
        if (mounted) ::umount2(dir.file("spool").c_str(), MNT_DETACH);
    }
    std::vector<std::string> env() override {
        std::vector<std::string> e = StartdCluster::env();
        // Each step runs until the test lets it end.
        e.push_back("FAKE_STARTER_SCRIPT=status 2;status 4;wait go;status 11;exit 0");
        return e;
    }
    void startCluster() {
        StartdCluster::writeConfig(
            "SPOOL = " + dir.file("spool") + "\nEXECUTE = " + dir.file("n1/execute") +
            "\nCOMM = " + dir.file("n1") + "\nSTARTER_PROGRAM = " + kBuild + "/tests/startd/zv_fakestarter" +
            "\nSTARTER_LOG = " + dir.file("log/StarterLog") + "\nSCHEDD_INTERVAL = 1\n" +
            hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
            hosts.stanza("sch", "SCHEDD_HOST = true\nSTARTD = false\n") +
            hosts.stanza("n1", "MAX_STARTERS = 4\nPRESTARTED_STARTERS = 0\n"));
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(startManagers("cmh", "cm.rec"));
        startd = startNode("n1", "n1", "log/StartLog", env());
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(startScheduler("sch"));
    }
    // Submits a job of one step as the owner; its id.
    std::string submitJob() {
        zvtest::writeFile(dir.file("job.cmd"),
                          "[job]\nname = once\n[step one]\nexecutable = /bin/true\n"
                          "initial directory = " +
                              dir.file("work") + "\n");
        ::chmod(dir.file("job.cmd").c_str(), 0644);
        ::chmod(dir.file("work").c_str(), 0777);
        submit("sch", "job.cmd",
               {"/usr/bin/setpriv", "--reuid=" + std::to_string(users.owner.uid),
                "--regid=" + std::to_string(users.owner.gid), "--clear-groups"});
        // The output file keeps every try: the last id is this job's.
        std::string out = readFile(dir.file("submit.out"));
        size_t q = out.rfind("The job \"");
        if (q == std::string::npos) return std::string();
        q += 9;
        return out.substr(q, out.find('"', q) - q);
    }
    // Starters started, by step id.
    std::map<std::string, int> runs() {
        std::map<std::string, int> n;
        std::istringstream in(readFile(dir.file("n1/fakestarter.log")));
        for (std::string line; std::getline(in, line);) {
            size_t p = line.find(" start uid=");
            size_t s = p == std::string::npos ? p : line.find(" -s ", p);
            if (s == std::string::npos) continue;
            std::istringstream w(line.substr(s + 4));
            std::string id;
            w >> id;
            ++n[id];
        }
        return n;
    }
    // The queue as zvq lists it now (the output file is appended to: each query
    // starts it afresh, or a step listed once would seem to stay).
    std::string queue() {
        ::unlink(dir.file("zvq.out").c_str());
        Child q(hosts.inHost("sch", {kBuild + "/platform/zvq/zvq", "-h", hosts.address("sch"), "-p",
                                     std::to_string(scheddPort)}),
                env(), dir.file("zvq.out"));
        return q.exitCode() == 0 ? readFile(dir.file("zvq.out")) : std::string("no answer");
    }
    // Keeps the spool's file system full to the last byte (as other writers would take
    // every block freed) until freeSpool.
    void fillSpool() {
        int fd = ::open(dir.file("spool/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        auto fill = [fd] {
            static const std::vector<char> block(65536, 'x');
            for (size_t size = block.size(); size > 0;)
                if (::write(fd, block.data(), size) < 0) size /= 2;
        };
        fill();
        filler = std::thread([this, fd, fill] {
            while (!stopFill) {
                fill();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ::close(fd);
        });
    }
    void freeSpool() {
        stopFill = true;
        if (filler.joinable()) filler.join();
        ::unlink(dir.file("spool/fill").c_str());
    }

    zvtest::TestUsers users;
    bool mounted = false;
    std::thread filler;
    std::atomic<bool> stopFill{false};
    std::unique_ptr<Child> startd;
};

// Steps end while the spool is full; space comes back and the scheduler is killed,
// at once (true) or after it found the spool again (false). The node daemon keeps
// each step whose end the spool has not got, so the restarted scheduler hears the end
// again: every step ran once and the queue empties.
// No record is left damaged: a step stored again while its job left the queue once
// stayed behind without its job, and the restarted scheduler ended with 28.
TEST_P(SpoolFull, StepsEndingOnAFullSpoolRunOnceAcrossAKill) {
    bool killAtOnce = GetParam();
    ASSERT_NO_FATAL_FAILURE(startCluster());
    std::vector<std::string> jobs;
    for (int i = 0; i < 4; ++i) {
        jobs.push_back(submitJob());
        ASSERT_FALSE(jobs.back().empty()) << readFile(dir.file("submit.out"));
    }
    ASSERT_TRUE(has("cm.rec", "9 Running", 4)) << readFile(dir.file("cm.rec"));
    ASSERT_NO_FATAL_FAILURE(fillSpool());
    zvtest::writeFile(dir.file("n1/go"), "");
    ASSERT_TRUE(has("log/SchedLog", "TERMINATE_JOB: Job ", 4));
    std::string sl = readFile(dir.file("log/SchedLog"));
    ASSERT_NE(sl.find("storeCompleteStepStatus: Cannot store updated step"), std::string::npos)
        << "the full spool did not fail a final store";
    // The store's own cause is logged, not the rollback's.
    EXPECT_NE(sl.find("disk is full"), std::string::npos);
    EXPECT_EQ(sl.find("cannot rollback"), std::string::npos);

    freeSpool();
    if (!killAtOnce) {
        // Each failure of the spool has its recovery (the filler may have let one recover
        // before it was stopped).
        ASSERT_TRUE(waitFor(
            [&] {
                std::string l = readFile(dir.file("log/SchedLog"));
                return zvtest::countOf(l, "can be accessed again.") >=
                       zvtest::countOf(l, "will be drained on the machine.");
            },
            std::chrono::seconds(30)));
        // Every end the spool did not get is stored now (the filler may leave room for some).
        size_t held =
            zvtest::countOf(readFile(dir.file("log/SchedLog")), "is not in the spool: its node daemons keep");
        EXPECT_TRUE(has("log/SchedLog", "The spool has the final status of step", held));
    }
    ::kill(schedd->pid(), SIGKILL);
    schedd.reset();
    ASSERT_NO_FATAL_FAILURE(startScheduler("sch"));
    ASSERT_TRUE(has("log/SchedLog", "ready: stream port", 2));
    EXPECT_EQ(readFile(dir.file("log/SchedLog")).find("is damaged"), std::string::npos);
    std::string q;
    EXPECT_TRUE(waitFor(
        [&] {
            q = queue();
            for (const std::string& j : jobs)
                if (q.find(j + ".") != std::string::npos || q == "no answer") return false;
            return true;
        },
        std::chrono::seconds(30)))
        << q;
    for (const std::string& j : jobs) EXPECT_EQ(runs()[j + ".0"], 1) << j << " ran again";
}

INSTANTIATE_TEST_SUITE_P(KilledAtOnceOrAfterRecovery, SpoolFull, ::testing::Bool());

// Two jobs that every starter rejects (their input cannot be read by their owner) and
// one good job of another user, on a node of two starters, with the default
// rejection limit: the good job runs within seconds, the bad ones end on hold after
// the limit, and the starters started for them stay few.
class RejectLoop : public zvtest::StartdCluster {
protected:
    void SetUp() override {
        setUpHosts({"cmh", "sch", "n1"},
                   {"spool", "log", "mail", "cmh", "sch", "n1", "n1/execute", "work", "bin"});
        ZV_REQUIRE(users.ok(), users.why());
        for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
                 {"Zorv_starter", "starter/Zorv_starter"},
                 {"zvcheckpriv", "helpers/zvcheckpriv/zvcheckpriv"}})
            ASSERT_EQ(::symlink((kBuild + "/" + path).c_str(), dir.file("bin/" + name).c_str()), 0);
        ::chmod(dir.file("work").c_str(), 0777);
    }
    void TearDown() override {
        checkLogs({"sch/out", "log/SchedLog", "cmh/out", "n1/out", "log/StartLog", "log/StarterLog"});
        startd.reset();
        schedd.reset();
        cm.reset();
        rm.reset();
    }
    void startCluster() {
        StartdCluster::writeConfig(
            "SPOOL = " + dir.file("spool") + "\nEXECUTE = " + dir.file("n1/execute") +
            "\nCOMM = " + dir.file("n1") + "\nSTARTER_PROGRAM = " + dir.file("bin/Zorv_starter") +
            "\nSTARTER_LOG = " + dir.file("log/StarterLog") + "\nSCHEDD_DEBUG = 0x100000\n" +
            hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
            hosts.stanza("sch", "SCHEDD_HOST = true\nSTARTD = false\n") +
            hosts.stanza("n1", "MAX_STARTERS = 2\nPRESTARTED_STARTERS = 0\n"));
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(startManagers("cmh", "cm.rec"));
        startd = startNode("n1", "n1", "log/StartLog", env());
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(startScheduler("sch"));
    }
    std::string submitAs(const zvtest::TestUser& u, const std::string& name, const std::string& keys) {
        std::string jcf = dir.file(name + ".cmd");
        zvtest::writeFile(jcf, "[job]\nname = " + name + "\nnotification = never\n[step one]\nexecutable = " +
                                   dir.file("work/job.sh") + "\ninitial directory = " + dir.file("work") +
                                   "\n" + keys);
        ::chmod(jcf.c_str(), 0644);
        submit("sch", name + ".cmd",
               {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.gid),
                "--clear-groups"});
        std::string out = readFile(dir.file("submit.out"));
        size_t q = out.rfind("The job \"");
        if (q == std::string::npos) return std::string();
        q += 9;
        return out.substr(q, out.find('"', q) - q);
    }
    zvtest::TestUsers users;
    std::unique_ptr<Child> startd;
};

TEST_F(RejectLoop, StepsEveryStarterRejectsEndOnHoldAndLeaveTheStartersToOthers) {
    ASSERT_NO_FATAL_FAILURE(startCluster());
    zvtest::writeFile(dir.file("work/job.sh"), "#!/bin/sh\nexit 0\n");
    ::chmod(dir.file("work/job.sh").c_str(), 0755);
    zvtest::writeFile(dir.file("work/secret"), "root only\n");
    ::chmod(dir.file("work/secret").c_str(), 0600);
    std::vector<std::string> bad;
    for (const char* n : {"bad1", "bad2"}) {
        bad.push_back(submitAs(users.owner, n, "input = secret\n"));
        ASSERT_FALSE(bad.back().empty()) << readFile(dir.file("submit.out"));
    }
    ASSERT_TRUE(has("log/SchedLog", "REJECT_STEP: Step ", 2)) << "the bad jobs were not rejected";
    auto submitted = std::chrono::steady_clock::now();
    std::string good = submitAs(users.other, "good", "");
    ASSERT_FALSE(good.empty()) << readFile(dir.file("submit.out"));
    EXPECT_TRUE(waitFor(
        [&] { return readFile(dir.file("cm.rec")).find("10 Completed " + good + ".0") != std::string::npos; },
        std::chrono::seconds(20)))
        << "the good job did not run";
    auto ran =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - submitted);
    EXPECT_LT(ran.count(), 10000);
    // Held after the default limit, through the central manager's job flags.
    auto logHas = [&](const std::string& f, const std::string& what) {
        return waitFor([&] { return readFile(dir.file(f)).find(what) != std::string::npos; },
                       std::chrono::seconds(40));
    };
    for (const std::string& b : bad) {
        EXPECT_TRUE(logHas("log/SchedLog",
                           "REJECT_STEP: Step " + b + ".0 put on hold because it has been rejected 5 times."))
            << b;
        EXPECT_TRUE(logHas("cm.rec", "4 JobFlags " + b + ".0 flags=8 to sch")) << b;
        EXPECT_TRUE(logHas("log/SchedLog", "JOB_FLAGS: Step " + b + ".0 new state HOLD.")) << b;
    }
    // One start order per rejection and the good one's: the starters stay few.
    std::string sl = readFile(dir.file("log/StartLog"));
    EXPECT_LE(zvtest::countOf(sl, "JOB_START: Received start order"), 12u) << sl;
}

}  // namespace
