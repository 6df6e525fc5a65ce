// Events that reach the running node daemon other than control commands: the
// keyboard watcher's datagram, a prolog that became inaccessible at a
// reconfiguration (drain and mail), the master's accounting event.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "process/ProcessTracking.h"
#include "startd_node.h"
#include "test_users.h"

namespace zvtest {
namespace {

class StartdEvents : public StartdNode {
protected:
    std::string mails() {
        std::string all;
        DIR* d = ::opendir(dir.file("mail").c_str());
        if (!d) return all;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') all += readFile(dir.file("mail/") + e->d_name);
        ::closedir(d);
        return all;
    }
};

TEST_F(StartdEvents, KeyboardEventDatagramWakesThePoll) {
    writeConfig("POLLING_FREQUENCY = 30\n");
    startPeers();
    startReady();
    Child c({build + "/tests/startd/zv_node_client", "-s", dir.file("startd_dgram"), "-g", "28"}, env(),
            dir.file("client.out"));
    EXPECT_EQ(c.exitCode(), 0);
    EXPECT_TRUE(logHas("X_EVENT_NOTIFICATION: Starting."));
    EXPECT_TRUE(logHas("X_EVENT_NOTIFICATION: Completed."));
    // The first poll runs at once, well before the 30 s interval.
    EXPECT_TRUE(fileHas("cm.rec", "20 StartdInfo"));
}

// Only root on this machine may send 28, wrapped: an unwrapped datagram and one that
// another user wrapped are dropped with the frame's line, and the keyboard time is
// not touched.
TEST_F(StartdEvents, KeyboardEventFromAnyoneButRootIsDropped) {
    ZV_REQUIRE(::geteuid() == 0, "another uid needs root");
    writeConfig("POLLING_FREQUENCY = 30\n");
    startPeers();
    startReady();
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", dir.file("startd_dgram").c_str());
    // An XDR record of command 28 without the frame's wrapping.
    const unsigned char raw[] = {0x80, 0, 0, 8, 0, 0, 0, 28, 0, 0, 0, 0};
    ASSERT_EQ(::sendto(fd, raw, sizeof raw, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(sizeof raw));
    ::close(fd);
    EXPECT_TRUE(logHas("refused: authentication failed."));
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    // The socket's own mode would stop the user first; open it so that the frame's
    // rule is what refuses.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(dir.file("startd_dgram").c_str(), 0777);
    Child c({build + "/tests/startd/zv_node_client", "-s", dir.file("startd_dgram"), "-u",
             std::to_string(users.owner.uid), "-g", "28"},
            env(), dir.file("client.out"));
    EXPECT_EQ(c.exitCode(), 0);
    EXPECT_TRUE(logHas("Command 28 (XEvent) from")) << readFile(dir.file("client.out"));
    EXPECT_EQ(readFile(dir.file("log/StartLog")).find("X_EVENT_NOTIFICATION: Starting."), std::string::npos);
}

TEST_F(StartdEvents, InaccessiblePrologAtReconfigurationDrainsAndMails) {
    writeConfig("POLLS_PER_UPDATE = 1000\n");
    startPeers();
    startReady();
    ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo"));
    writeConfig("POLLS_PER_UPDATE = 1000\nJOB_PROLOG = " + dir.file("noprolog") + "\n");
    ASSERT_EQ(startd->signal(SIGHUP), 0);
    EXPECT_TRUE(logHas("Access error for prolog program, " + dir.file("noprolog") + ". errno = 2"));
    EXPECT_TRUE(logHas("draining node."));
    ASSERT_TRUE(waitFor([&] { return mails().find("Zorvane Reconfig Problem") != std::string::npos; }))
        << mails();
    std::string m = mails();
    EXPECT_NE(m.find("Error accessing job_prolog file: \"" + dir.file("noprolog") + "\""), std::string::npos)
        << m;
    EXPECT_NE(m.find("exec:  zvrctl -h <host> resume."), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return lastContext("cm.rec").find(" 25091=Drain ") != std::string::npos; }))
        << lastContext("cm.rec");
    EXPECT_EQ(startd->wait(std::chrono::milliseconds(200)), -1) << "still running";
}

TEST_F(StartdEvents, AccountingEventFromTheMaster) {
    writeConfig();
    startPeers();
    startReady();
    EXPECT_EQ(send(61, {"i:0", "s:root", "i:0", "i:0", "s:checkpoint_start"}), 0);
    EXPECT_TRUE(logHas("accounting event checkpoint_start (code 2)"));
    EXPECT_EQ(send(61, {"i:0", "s:root", "i:0", "i:0", "s:"}), 0);
    EXPECT_TRUE(logHas("Startd: No event specified, command not executed."));
}

TEST_F(StartdEvents, SilentRegionManagerIsToldToTheMasterOnce) {
    int masterPort = freePort(), regionPort = freePort();
    writeConfig("MASTER_STREAM_PORT = " + std::to_string(masterPort) +
                    "\nREGION_MGR_PORT = " + std::to_string(regionPort) +
                    "\nREGION_MGR_TIMEOUT = 1\nPOLLS_PER_UPDATE = 1\nCENTRAL_MANAGER_TIMEOUT = 1",
                "REGION = west\n[region west]\nREGION_MGR_LIST = " + hostName() + "\n");
    startRecorder("master", masterPort);
    startPeers();
    startReady();
    EXPECT_TRUE(logHas("region manager will run on " + hostName()));
    // Nothing listens on the region manager's port: its adapter list is never taken.
    ASSERT_TRUE(fileHas("master.rec", "197 RegMgrTimeout from"));
    EXPECT_NE(readFile(dir.file("master.rec")).find(" host=" + hostName()), std::string::npos);
    EXPECT_TRUE(logHas("regmgrRecovery: Region Manager \"" + hostName() + "\" timed out after"));
    // The central manager takes its reports: no 66; and 197 once for the silence.
    ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo", 3));
    EXPECT_EQ(countOf(readFile(dir.file("master.rec")), "197 RegMgrTimeout"), 1u);
    EXPECT_EQ(countOf(readFile(dir.file("master.rec")), "66 CMtimeout"), 0u);
}

TEST_F(StartdEvents, TrackingOfAnotherVersionMailsTheAdministratorsAndExits) {
    // A tracking module that is loaded but takes no command: its version check fails.
    ::mkdir(dir.file("pt").c_str(), 0755);
    ::mkdir(dir.file("pt/processtracking").c_str(), 0755);
    ::mkdir(dir.file("pt/processtracking/pt_cmd").c_str(), 0755);
    writeFile(dir.file("pt/modules"), "proctrk 16384 0 - Live 0x0\n");
    writeConfig("PROCESS_TRACKING = true\nPROCESS_TRACKING_BACKEND = file\nPROCESS_TRACKING_ROOT = " +
                dir.file("pt"));
    startPeers();
    startStartd();
    EXPECT_EQ(startd->exitCode(), 1);
    EXPECT_TRUE(logHas("Process tracking version check failed"));
    std::string m = mails();
    EXPECT_NE(m.find("Zorvane KE Problem"), std::string::npos) << m;
    EXPECT_NE(m.find("A different version of the Kernel Extension was detected."), std::string::npos) << m;
}

// With process tracking on, a second node daemon of the same node (same execute
// directory) ends at once and says why; the first one runs on. Without process
// tracking the check does not run.
TEST_F(StartdEvents, SecondNodeDaemonWithProcessTrackingEndsAtStart) {
    string mount = CgroupTrackingBackend::findMount(string("/proc/self/mountinfo"));
    ZV_REQUIRE(mount.length() > 0, "a cgroup2 hierarchy for process tracking");
    writeConfig("PROCESS_TRACKING = true\nSTARTD_DEBUG = 0x80000\n");
    startPeers();
    startReady();
    EXPECT_TRUE(logHas("print_STARTD_btree_info: 1 ZV_MachineType stanza(s):"));
    Child second({build + "/startd/Zorv_startd", "-f", "-c", dir.path()}, env(), dir.file("second.out"));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(logHas("Another copy of Zorv_startd is already running on this machine. Exiting!"));
    EXPECT_EQ(startd->signal(0), 0) << "the first one runs on";
}

// QueryParms of the query command: flags, no lists, no limits.
std::vector<std::string> queryParms(int flags) {
    std::vector<std::string> a{"s:root", "i:0", "i:" + std::to_string(flags), "i:0"};
    for (int i = 0; i < 10; ++i) a.push_back("i:0");
    for (int i = 0; i < 4; ++i) a.push_back("i:-1");
    a.push_back("i:0");
    a.push_back("i:0");
    return a;
}

TEST_F(StartdEvents, WorkloadStatisticsQueryAnswers) {
    writeConfig("ENFORCE_RESOURCE_USAGE = true", "ENFORCE_RESOURCES = true\n");
    startPeers();
    startReady();
    struct {
        int flags;
        const char* answer;
        const char* line;
    } cases[] = {{0x4, "answer=3", "Resources are not enforced for Linux machines."},
                 {0x1, "answer=1", "The query flag specified for this transaction is not valid."}};
    for (auto& c : cases) {
        EXPECT_EQ(send(97, queryParms(c.flags), -1, true), 0) << c.flags;
        EXPECT_NE(readFile(dir.file("client.out")).find(c.answer), std::string::npos) << c.flags;
        EXPECT_TRUE(logHas(c.line)) << c.flags;
    }
    // A record that is not query parameters: logged, no answer.
    EXPECT_NE(send(97, {"s:root"}, -1, true), 0);
    EXPECT_TRUE(logHas("QOM(QomStatCommand): Failure routing QueryParms."));
}

}  // namespace
}  // namespace zvtest
