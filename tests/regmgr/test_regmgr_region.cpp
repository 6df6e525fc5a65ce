// A region of real daemons, each host in its own network namespace: the region
// manager on two bridges (subnets), node daemon "nodea" on both and "nodeb" on the
// first, the central manager and resource manager stand-ins beside the region
// manager. Heartbeats travel between real addresses; an interface taken down with
// `ip link set ... down` turns its adapter down at both managers, and back up.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "../config/shmguard.h"
#include "child.h"
#include "munge_fixture.h"
#include "testsupport.h"
#include "virtual_hosts.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;

const std::string kBuild = ZV_BUILD_DIR;

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string control(const std::string& path, const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
        ::close(fd);
        return "no control socket";
    }
    std::string l = line + "\n";
    ssize_t w = ::write(fd, l.data(), l.size());
    (void)w;
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Every mail written into the mail directory, one after the other.
std::string mails(const std::string& dir) {
    std::string all;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') all += readFile(dir + "/" + e->d_name) + "\n";
        ::closedir(d);
    }
    return all;
}

class Region : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        for (const char* h : {"rmhost", "nodea", "nodeb"}) ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
        int b = hosts.addBridge();
        ASSERT_EQ(b, 1) << hosts.error();
        rm1 = hosts.attach("rmhost", b);
        a1 = hosts.attach("nodea", b);
        ASSERT_FALSE(rm1.empty() || a1.empty()) << hosts.error();
        ::chmod(dir.path().c_str(), 0711);
        for (const char* d : {"rmhost", "nodea", "nodeb", "log", "mail", "execute"}) ::mkdir(dir.file(d).c_str(), 0755);
        zvtest::writeFile(dir.file("starter"), "#!/bin/sh\nexit 0\n");
        ::chmod(dir.file("starter").c_str(), 0755);
        writeConfig();
    }
    void TearDown() override {
        for (auto* c : {&regmgr, &nodeA, &nodeB, &cm, &rm}) c->reset();
        for (const char* f : {"log/RegionMgrLog", "log/StartLog", "rmhost/regmgr.out", "rmhost/cm.out", "rmhost/rm.out",
                              "nodea/out", "nodeb/out"}) {
            std::string t = readFile(dir.file(f));
            EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << f;
            if (HasFailure()) std::cerr << "---- " << f << "\n" << t << "----\n";
        }
        if (HasFailure()) std::cerr << "---- rm.rec\n" << rmRec() << "---- cm.rec\n" << readFile(dir.file("cm.rec"));
    }
    void writeConfig() {
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        zvtest::writeFile(dir.file("Zorv.cfg"), std::string("ZorvUserid = root\nZorvConfig = Zorv_config\n"
                                                            "ZorvConfigShmKeyBase = ") + base + "\n");
        auto p = [](int v) { return std::to_string(v); };
        std::string cfg = "ADMINISTRATORS = root\nLOG = " + dir.file("log") + "\nEXECUTE = " + dir.file("execute") +
                          "\nSTARTER_PROGRAM = " + dir.file("starter") + "\nRELEASEDIR = " + dir.path() +
                          "\nCENTRAL_MANAGER_PORT = " + p(cmPort) + "\nCOLLECTOR_PORT = " + p(cmPort) +
                          "\nRESOURCE_MGR_PORT = " + p(rmPort) + "\nREGION_MGR_PORT = " + p(regPort) +
                          "\nSTARTD_STREAM_PORT = " + p(startdPort) + "\nSTARTD_DGRAM_PORT = " + p(startdDgram) +
                          "\nMASTER_STREAM_PORT = " + p(masterPort) + "\nMACHINE_UPDATE_INTERVAL = 2" +
                          "\nREGION_MGR_DEBUG = 0x20000120000\nSTARTD_DEBUG = 0x20002120000\n" +
                          "[region west]\nREGION_MGR_LIST = rmhost\nHEARTBEAT_PORT = " + p(hbPort) +
                          "\nHEARTBEAT_INTERVAL = 1\nHEARTBEAT_MISSED = 3\n" +
                          hosts.stanza("rmhost", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nREGION = west\n") +
                          hosts.stanza("nodea", "REGION = west\nADAPTERS = eth0/" + hosts.address("nodea") +
                                                    "/255.255.255.0 eth1/" + a1 + "/255.255.255.0\n") +
                          hosts.stanza("nodeb", "REGION = west\nADAPTERS = eth0/" + hosts.address("nodeb") +
                                                    "/255.255.255.0\n");
        zvtest::writeFile(dir.file("Zorv_config"), cfg);
        Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"};
    }
    std::unique_ptr<Child> in(const char* host, std::vector<std::string> argv, const std::string& out) {
        return std::make_unique<Child>(hosts.inHost(host, argv), env(), dir.file(out));
    }
    void start() {
        cm = in("rmhost", {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.file("rmhost"), "-o",
                           dir.file("cm.rec")},
                "rmhost/cm.out");
        rm = in("rmhost", {kBuild + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p", std::to_string(rmPort), "-o",
                           dir.file("rm.rec")},
                "rmhost/rm.out");
        for (const char* f : {"rmhost/cm.out", "rmhost/rm.out"})
            ASSERT_TRUE(waitFor([&] { return readFile(dir.file(f)).find("ready") != std::string::npos; })) << f;
        regmgr = in("rmhost", {kBuild + "/regmgr/Zorv_region_mgr", "-f", "-c", dir.file("rmhost")}, "rmhost/regmgr.out");
        ASSERT_TRUE(logHas("Heartbeat Listening Thread on " + std::to_string(hbPort))) << "region manager not ready";
        nodeA = in("nodea", {kBuild + "/startd/Zorv_startd", "-f", "-c", dir.file("nodea")}, "nodea/out");
        nodeB = in("nodeb", {kBuild + "/startd/Zorv_startd", "-f", "-c", dir.file("nodeb")}, "nodeb/out");
    }
    std::string log() { return readFile(dir.file("log/RegionMgrLog")); }
    std::string rmRec() { return readFile(dir.file("rm.rec")); }
    bool logHas(const std::string& s, size_t times = 1) {
        return waitFor([&] { return countOf(log(), s) >= times; }, std::chrono::seconds(20));
    }
    // The central manager stand-in's heartbeat line of a machine.
    std::string cmHeartbeat(const std::string& machine) {
        std::string t = control(dir.file("rmhost") + "/negotiator.ctl", "heartbeat " + machine);
        size_t p = t.find("heartbeat ");
        return p == std::string::npos ? std::string() : t.substr(p + 10, t.find('\n', p) - p - 10);
    }
    bool cmShows(const std::string& machine, const std::string& line) {
        return waitFor([&] { return cmHeartbeat(machine) == line; }, std::chrono::seconds(20));
    }
    // The last 206 line the resource manager stand-in recorded that names addr.
    bool rmShows(const std::string& what) {
        return waitFor([&] { return rmRec().find(what) != std::string::npos; }, std::chrono::seconds(20));
    }
    // Sends a command from a host to the region manager (or to another host's node daemon).
    int send(const char* from, int command, std::vector<std::string> args, const char* to = "rmhost") {
        int port = std::string(to) == "rmhost" ? regPort : startdPort;
        std::vector<std::string> a{kBuild + "/tests/startd/zv_node_client", "-h", hosts.address(to), "-p",
                                   std::to_string(port), std::to_string(command)};
        a.insert(a.end(), args.begin(), args.end());
        Child c(hosts.inHost(from, a), env(), dir.file("client.out"));
        return c.exitCode();
    }

    zvtest::MungeDaemon munge{false};
    zvtest::VirtualHosts hosts;
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    std::string rm1, a1;
    int cmPort = zvtest::freePort(), rmPort = zvtest::freePort(), regPort = zvtest::freePort(),
        startdPort = zvtest::freePort(), startdDgram = zvtest::freePort(), masterPort = zvtest::freePort(),
        hbPort = zvtest::freePort();
    std::unique_ptr<Child> cm, rm, regmgr, nodeA, nodeB;
};

TEST_F(Region, HeartbeatsOverRealAddressesAndALinkGoingDown) {
    start();
    const std::string a0 = hosts.address("nodea"), b0 = hosts.address("nodeb");
    EXPECT_TRUE(logHas("***       ZORV_REGION_MANAGER_DAEMON STARTING UP        ***"));
    // The announcements to the resource manager (the stand-in knows its peers by address).
    const std::string rmAddr = hosts.address("rmhost");
    EXPECT_TRUE(rmShows("189 RegMgrNotify from " + rmAddr + " region=west interval=1 retries=3"));
    EXPECT_TRUE(rmShows("208 RegionMgrInfo from " + rmAddr));
    // Each node got its pairs (nodea one per subnet) and beats on both.
    const std::string upA = "nodea=HB_UP " + a0 + "=HB_UP " + a1 + "=HB_UP";
    ASSERT_TRUE(cmShows("nodea", upA)) << cmHeartbeat("nodea");
    ASSERT_TRUE(cmShows("nodeb", "nodeb=HB_UP " + b0 + "=HB_UP")) << cmHeartbeat("nodeb");
    EXPECT_TRUE(rmShows(upA));
    // The region update timer reports again.
    EXPECT_TRUE(waitFor([&] { return countOf(rmRec(), "208 RegionMgrInfo from " + rmAddr) >= 2; }));

    // nodea's second interface goes down: only that adapter turns down, at both managers.
    ASSERT_TRUE(hosts.setLink("nodea", "eth1", false));
    const std::string halfA = "nodea=HB_UP " + a0 + "=HB_UP " + a1 + "=HB_DOWN";
    EXPECT_TRUE(cmShows("nodea", halfA)) << cmHeartbeat("nodea");
    EXPECT_TRUE(rmShows(halfA));
    // Its subnet has no interface up: the administrators hear of it.
    EXPECT_TRUE(waitFor([&] { return mails(dir.file("mail")).find("The subnet 10.214.0.0 is down.") != std::string::npos; }))
        << mails(dir.file("mail"));
    ASSERT_TRUE(hosts.setLink("nodea", "eth1", true));
    EXPECT_TRUE(cmShows("nodea", upA)) << cmHeartbeat("nodea");

    // nodeb loses its only interface: the machine goes down.
    ASSERT_TRUE(hosts.setLink("nodeb", "eth0", false));
    EXPECT_TRUE(cmShows("nodeb", "nodeb=HB_DOWN " + b0 + "=HB_DOWN")) << cmHeartbeat("nodeb");
    ASSERT_TRUE(hosts.setLink("nodeb", "eth0", true));
    EXPECT_TRUE(cmShows("nodeb", "nodeb=HB_UP " + b0 + "=HB_UP")) << cmHeartbeat("nodeb");

    // SIGUSR2 writes the dumps between two banner lines.
    ::kill(regmgr->pid(), SIGUSR2);
    EXPECT_TRUE(logHas("~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*", 2));
    EXPECT_NE(log().find("HB:dump: ADAPTER STATUS TREE DUMP"), std::string::npos);
}

TEST_F(Region, SenderRules) {
    start();
    ASSERT_TRUE(cmShows("nodeb", "nodeb=HB_UP " + hosts.address("nodeb") + "=HB_UP")) << cmHeartbeat("nodeb");
    const std::string announce = "189 RegMgrNotify from " + hosts.address("rmhost");
    size_t announced = countOf(rmRec(), announce);
    // RESDnotify only from the local master: refused from a node of the region...
    send("nodeb", 193, {"s:rmhost"});
    EXPECT_TRUE(logHas("Command 193"));
    size_t refusals = countOf(log(), "refused");
    EXPECT_EQ(log().find("RESDnotifyStartd resmgr"), std::string::npos);
    // ...taken from this machine, which announces again.
    EXPECT_EQ(send("rmhost", 193, {"s:rmhost"}), 0);
    EXPECT_TRUE(logHas("RESDnotifyStartd resmgr rmhost"));
    EXPECT_TRUE(waitFor([&] { return countOf(rmRec(), announce) > announced; }));
    // RemoveStartdMonitoring from a node of the region drops its records.
    EXPECT_EQ(send("nodeb", 201, {}), 0);
    EXPECT_TRUE(logHas("HB: monitoring of nodeb removed."));
    // A heartbeat map only from the node's own region manager: nodeb is not nodea's.
    send("nodeb", 190, {"i:1", "i:9", "i:0"}, "nodea");
    EXPECT_TRUE(waitFor([&] {
        return readFile(dir.file("log/StartLog")).find("HB: AdapterHeartbeatCmd from nodeb refused") != std::string::npos;
    }));
    // A machine of no region is refused (the region manager host itself is in the
    // region, so the outsider is a host that is not configured at all).
    ASSERT_FALSE(hosts.add("outsider").empty()) << hosts.error();
    send("outsider", 201, {});
    EXPECT_TRUE(logHas("refused", refusals + 1));
    EXPECT_EQ(log().find("HB: monitoring of outsider removed."), std::string::npos);
}

}  // namespace
