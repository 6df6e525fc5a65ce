// The file-system monitors of a real master whose log directory is a small tmpfs in a
// mount namespace of its own, filled by the test: suspend drains the local scheduler
// and node daemon and switches their logs off (111, 112) and on again once space is
// back; terminate ends the master with status 1.
#include "master_cluster.h"

namespace zvtest {
namespace {

class MasterFileSystems : public MasterCluster {
protected:
    // The master in a mount namespace with a 4 MiB tmpfs on the log directory (the
    // master's own log stays outside it).
    Child& startOnTmpfs() {
        ::mkdir(dir.file("fs").c_str(), 0755);
        ::mkdir(dir.file("mlog").c_str(), 0755);
        std::string master = kBuild + "/master/Zorv_master";
        return startWrapped({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                             "mount -t tmpfs -o size=4m,nr_inodes=1000 zvtestfs " + dir.file("fs") +
                                 " && mkdir " + dir.file("fs/spool") + " " + dir.file("fs/execute") + " " +
                                 dir.file("fs/save") + " && exec " + master + " -f"});
    }
    Child& startWrapped(const std::vector<std::string>& args) {
        starters.push_back(std::make_unique<Child>(args, env(), dir.file("master.out")));
        return *starters.back();
    }
    std::string settings(const std::string& limits) {
        return "LOG = " + dir.file("fs") + "\nSPOOL = " + dir.file("fs/spool") +
               "\nEXECUTE = " + dir.file("fs/execute") + "\nSAVELOGS = " + dir.file("fs/save") +
               "\nMASTER_LOG = " + dir.file("mlog/MasterLog") + "\nFS_INTERVAL = 1s\n" + limits;
    }
    std::string log() { return readFile(dir.file("mlog/MasterLog")); }
    // A mail of the next monitor check (FS_INTERVAL is 1 s: it comes about 1 s after the
    // change), waited for with room for a loaded machine. The master's log is off while
    // suspended, so a failure shows the mails and the daemons' logs as well.
    bool mailCame(const std::string& subject) {
        return waitFor([&] { return mailsWith(subject) == 1; }, std::chrono::seconds(45));
    }
    std::string whatCame() {
        std::string out = "mails:\n";
        for (const std::string& m : mails()) out += m.substr(0, m.find("\n\n")) + "\n--\n";
        for (const char* d : {"Zorv_schedd", "Zorv_startd"}) out += std::string(d) + ":\n" + daemonLog(d);
        return out + "master log:\n" + log();
    }
    bool logHas(const std::string& s) {
        return waitFor([&] { return log().find(s) != std::string::npos; }, std::chrono::seconds(15));
    }
    pid_t pid() {
        std::string l = log();
        size_t p = l.rfind("Zorv_master: process id ");
        return p == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(l.c_str() + p + 24));
    }
    // Runs a shell line in the master's mount namespace (there the tmpfs is mounted).
    int inMaster(const std::string& line) {
        Child c({"/usr/bin/nsenter", "-m", "-t", std::to_string(pid()), "/bin/sh", "-c", line}, env(),
                dir.file("nsenter.out"));
        return c.exitCode();
    }
};

TEST_F(MasterFileSystems, SuspendDrainsAndResumesAndTerminateEndsWithOne) {
    ZV_REQUIRE(::access("/usr/bin/unshare", X_OK) == 0 && ::access("/usr/bin/nsenter", X_OK) == 0,
               "unshare and nsenter (util-linux)");
    // Suspend below 2 MiB free, resume above 3 MiB.
    writeConfig(settings("FS_SUSPEND = 2M,3M\n"));
    Child& m = startOnTmpfs();
    ASSERT_TRUE(waitFor([&] { return pid() > 0; })) << masterOut();
    ASSERT_TRUE(daemonReady("Zorv_schedd"));
    ASSERT_TRUE(daemonReady("Zorv_startd"));
    // The monitors are built before the log opens: their lines go to the terminal.
    EXPECT_NE(masterOut().find("Create filesystem object for log files"), std::string::npos) << masterOut();
    EXPECT_NE(masterOut().find("Found existing filesystem object for spool"), std::string::npos);
    EXPECT_NE(masterOut().find("Found existing inode object for executable files"), std::string::npos);
    ASSERT_EQ(inMaster("dd if=/dev/zero of=" + dir.file("fs/fill") + " bs=1M count=3 2>/dev/null"), 0);
    EXPECT_TRUE(logHas("Zorvane logs are being stopped")) << log();
    EXPECT_TRUE(mailCame("Zorvane suspended")) << whatCame();
    for (const char* d : {"Zorv_schedd", "Zorv_startd"}) {
        EXPECT_TRUE(daemonLogHas(d, "got 45")) << d;  // drained
        EXPECT_TRUE(daemonLogHas(d, "got 112 uid=0 value=0")) << d;
        EXPECT_TRUE(daemonLogHas(d, "got 111 uid=0 value=0")) << d << "\n" << daemonLog(d);
    }
    // A check between the marks changes nothing; one above the high mark resumes.
    ASSERT_EQ(inMaster("rm -f " + dir.file("fs/fill")), 0);
    EXPECT_TRUE(mailCame("Zorvane resumed")) << whatCame();
    for (const char* d : {"Zorv_schedd", "Zorv_startd"}) {
        EXPECT_TRUE(daemonLogHas(d, "got 46")) << d;
        EXPECT_TRUE(daemonLogHas(d, "got 111 uid=0 value=1")) << d;
    }
    EXPECT_EQ(mailsWith("Zorvane suspended"), 1u);

    // Terminate: below 1 MiB free the master mails and ends with status 1.
    writeConfig(settings("FS_TERMINATE = 1M,2M\n"));
    ASSERT_EQ(inMaster("dd if=/dev/zero of=" + dir.file("fs/fill") + " bs=512K count=7 2>/dev/null"), 0);
    EXPECT_EQ(control(3), "answer 0");
    EXPECT_TRUE(mailCame("Zorvane terminated")) << whatCame();
    EXPECT_EQ(m.exitCode(std::chrono::seconds(30)), 1) << log();
}

}  // namespace
}  // namespace zvtest
