// Faults from outside while the real scheduler and a real node daemon run jobs on
// virtual hosts: the spool on a small file system that fills up while steps end, and
// the scheduler killed with SIGKILL afterwards. No step may run twice.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <map>
#include <thread>
#include <memory>
#include <sstream>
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
            "SPOOL = " + dir.file("spool") + "\nEXECUTE = " + dir.file("n1/execute") + "\nCOMM = " + dir.file("n1") +
            "\nSTARTER_PROGRAM = " + kBuild + "/tests/startd/zv_fakestarter" +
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
        zvtest::writeFile(dir.file("job.cmd"), "[job]\nname = once\n[step one]\nexecutable = /bin/true\n"
                                               "initial directory = " + dir.file("work") + "\n");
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
    std::string queue() {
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

    size_t resumed = zvtest::countOf(readFile(dir.file("log/SchedLog")), "the spool file system has been recovered");
    freeSpool();
    if (!killAtOnce) {
        ASSERT_TRUE(has("log/SchedLog", "the spool file system has been recovered", resumed + 1));
        EXPECT_TRUE(has("log/SchedLog", "The spool has the final status of step", 4));
    }
    ::kill(schedd->pid(), SIGKILL);
    schedd.reset();
    ASSERT_NO_FATAL_FAILURE(startScheduler("sch"));
    ASSERT_TRUE(has("log/SchedLog", "ready: stream port", 2));
    std::string q;
    EXPECT_TRUE(waitFor([&] {
        q = queue();
        for (const std::string& j : jobs)
            if (q.find(j + ".") != std::string::npos || q == "no answer") return false;
        return true;
    }, std::chrono::seconds(30)))
        << q;
    for (const std::string& j : jobs) EXPECT_EQ(runs()[j + ".0"], 1) << j << " ran again";
}

INSTANTIATE_TEST_SUITE_P(KilledAtOnceOrAfterRecovery, SpoolFull, ::testing::Bool());

}  // namespace
