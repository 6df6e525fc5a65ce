// Control (71) at Zorv_master: the answer, the administrator check by authenticated
// uid, the fan-out of each code to the daemons this master runs, -n, and the relay
// of ProtocolReset (36).
#include "master_cluster.h"

namespace zvtest {
namespace {

// A test sends a control code, then compares the "got" lines that the test daemons wrote to their
// logs with the expected ones. Counting is incremental, so each test reads the orders in the
// sequence in which it causes them.
class MasterControl : public MasterCluster {
protected:
    const std::vector<std::string> receivers = {"Zorv_negotiator", "Zorv_schedd", "Zorv_startd",
                                                "Zorv_resource_mgr"};

    void startAll() {
        writeConfig();
        master = &startMaster({"-f"});
        // An order can only be counted if its receiver is up, so all four must be ready before the
        // first request.
        for (const std::string& d : receivers) ASSERT_TRUE(daemonReady(d)) << d;
    }
    // "<daemon> got <n>" lines of every receiver since the last call. A last line
    // still being written counts at the next call.
    std::multiset<std::string> orders() {
        std::multiset<std::string> out;
        for (const std::string& d : receivers) {
            std::string log = daemonLog(d);
            // Cuts the log after its last newline. With no newline yet, rfind gives npos, npos + 1
            // wraps to 0 and nothing is parsed.
            std::istringstream in(log.substr(0, log.rfind('\n') + 1));
            std::string line;
            size_t n = 0;
            while (std::getline(in, line)) {
                if (line.rfind("got ", 0) != 0) continue;
                // Skips lines counted earlier: with seen at 2 and three "got" lines in the log,
                // only the third is reported.
                if (n++ < seen[d]) continue;
                // The search for a space starts at index 4, behind "got ", so "got 85 uid=0
                // code=7" becomes "got 85". A line without a further space is kept whole.
                out.insert(d + " " + line.substr(0, line.find(' ', 4)));
            }
            seen[d] = n;
        }
        return out;
    }
    // Waits until the expected orders arrived, then briefly for any extra ones.
    std::multiset<std::string> ordersAfter(size_t expected) {
        // Each call of orders() consumes what it returns, so the results of all polls have to be
        // collected here.
        std::multiset<std::string> got;
        waitFor([&] {
            for (const std::string& o : orders()) got.insert(o);
            return got.size() >= expected;
        });
        // With expected at 0 the wait above is satisfied at once, so this pause alone gives an
        // unwanted order time to show up; hence 400 ms instead of 150.
        std::this_thread::sleep_for(std::chrono::milliseconds(expected ? 150 : 400));
        for (const std::string& o : orders()) got.insert(o);
        return got;
    }

    Child* master = nullptr;
    // Number of "got" lines already reported for each daemon; a missing entry starts at 0.
    std::map<std::string, size_t> seen;
};

TEST_F(MasterControl, EachCodeReachesItsReceivers) {
    startAll();
    struct Case {
        int code;
        std::vector<std::string> more;
        std::multiset<std::string> expect;
    } cases[] = {
        {4, {}, {"Zorv_startd got 45"}},
        {5, {}, {"Zorv_startd got 45"}},
        {6, {}, {"Zorv_schedd got 45"}},
        {11, {}, {"Zorv_startd got 46"}},
        {12, {}, {"Zorv_startd got 46"}},
        {13, {}, {"Zorv_schedd got 46"}},
        {10, {}, {"Zorv_startd got 48"}},
        {8, {}, {"Zorv_negotiator got 47"}},
        {15, {}, {"Zorv_startd got 61"}},
        {7, {"-k", "short"}, {"Zorv_startd got 85"}},
        {14, {"-k", "short"}, {"Zorv_startd got 86"}},
        {7, {}, {}},  // no class: nothing is sent
        {19,
         {},
         {"Zorv_negotiator got 170", "Zorv_schedd got 170", "Zorv_startd got 170",
          "Zorv_resource_mgr got 170"}},
        {9, {}, {}},
        {25, {}, {}},
        {-3, {}, {}},
    };
    // All cases share one master and the same logs, so an order arriving late would be counted in
    // the next case.
    for (const Case& c : cases) {
        // The answer is 0 even for unknown codes and for 7 without a class. It does not show that
        // anything was sent; the orders below do.
        EXPECT_EQ(control(c.code, c.more), "answer 0") << c.code;
        EXPECT_EQ(ordersAfter(c.expect.size()), c.expect) << "code " << c.code;
    }
    // orders() drops everything after the number, so the forwarded fields are checked in the log
    // itself.
    EXPECT_NE(daemonLog("Zorv_startd").find("got 85 uid=0 code=7 class=short"), std::string::npos);
    EXPECT_TRUE(masterLogHas("Got DRAINSCHEDD command from \"root\" with uid = 0"));
    EXPECT_TRUE(masterLogHas("Got unknown command from"));
    EXPECT_TRUE(masterLogHas("The logging buffer is disabled."));
}

TEST_F(MasterControl, OnlyAnAdministratorByUidIsObeyed) {
    startAll();
    // The request's user name is the client's to write: it proves nothing.
    EXPECT_EQ(control(4, {"-u", "root"}, "nobody"), "answer -1");
    EXPECT_EQ(control(1, {}, "nobody"), "answer -1");
    EXPECT_TRUE(ordersAfter(0).empty());
    EXPECT_TRUE(masterLogHas("Only the Zorvane administrator is permitted to issue control commands.", 2));
    // Signal 0 only tests that the process exists: the refused code 1, which otherwise shuts the
    // master down, had no effect.
    EXPECT_EQ(::kill(master->pid(), 0), 0);
    // Listed by name, the same user is accepted.
    writeConfig("ADMINISTRATORS = root nobody\n");
    master->signal(SIGHUP);
    // The new list must be in force before the next request, or it would be judged by the old one.
    ASSERT_TRUE(masterLogHas("reconfiguration 1 done"));
    EXPECT_EQ(control(6, {"-u", "someone"}, "nobody"), "answer 0");
    EXPECT_EQ(ordersAfter(1), std::multiset<std::string>{"Zorv_schedd got 45"});
}

TEST_F(MasterControl, ShutdownAndReconfigFromControl) {
    startAll();
    // Reconfiguration comes first because code 1 ends the master.
    EXPECT_EQ(control(3), "answer 0");
    EXPECT_TRUE(masterLogHas("reconfiguration 1 done"));
    EXPECT_TRUE(daemonLogHas("Zorv_schedd", "SIGHUP"));
    EXPECT_EQ(control(1), "answer 0");
    EXPECT_EQ(master->exitCode(), 0);
    EXPECT_TRUE(masterLogHas("Master shutting down now."));
    for (const std::string& d : receivers) EXPECT_NE(daemonLog(d).find("SIGTERM"), std::string::npos) << d;
}

TEST_F(MasterControl, NoDaemonsBlocksDrainResumeAndDumplogsOnly) {
    writeConfig();
    // The receivers run on their own: the master starts nothing with -n.
    // argv[0] names the slot: they run under their slot names.
    std::vector<std::unique_ptr<Child>> own;
    for (const char* d : {"Zorv_startd", "Zorv_negotiator"}) {
        std::string link = dir.file(std::string("mtd/bin-") + d);
        ::mkdir(link.c_str(), 0755);
        std::string path = link + "/" + d;
        ASSERT_EQ(::symlink(kTestDaemon.c_str(), path.c_str()), 0);
        own.push_back(
            std::make_unique<Child>(std::vector<std::string>{path, "-f"}, env(), dir.file("own.out")));
    }
    ASSERT_TRUE(daemonReady("Zorv_startd") && daemonReady("Zorv_negotiator"));
    master = &startMaster({"-f", "-n"});
    ASSERT_TRUE(masterLogHas("because the -n option was specified", 4));
    // These codes send 45, 46 and 170 in a normal run; here they are still answered with 0 but
    // reach nobody.
    for (int code : {4, 11, 19}) EXPECT_EQ(control(code), "answer 0") << code;
    EXPECT_TRUE(ordersAfter(0).empty());
    EXPECT_EQ(control(10), "answer 0");
    EXPECT_EQ(control(8), "answer 0");
    // One wait covers both requests; the multiset makes their order of arrival irrelevant.
    EXPECT_EQ(ordersAfter(2), (std::multiset<std::string>{"Zorv_startd got 48", "Zorv_negotiator got 47"}));
    master->signal(SIGTERM);
    EXPECT_EQ(master->exitCode(), 0);
    // The master did not start these two, so the test stops them itself.
    for (auto& c : own) c->signal(SIGTERM);
}

TEST_F(MasterControl, ProtocolResetIsRelayedOnlyFromAnAdministratorOrAMaster) {
    startAll();
    auto reset = [&](const std::string& asUser) {
        std::vector<std::string> args;
        // runuser changes the uid the client really runs under, which a name in the request could
        // not do.
        if (!asUser.empty()) args = {"/usr/sbin/runuser", "-u", asUser, "--"};
        args.insert(args.end(), {kBuild + "/tests/master/zv_mctlclient", "-p", std::to_string(masterPort),
                                 "-R", "211", "-M", "nodeX"});
        Child c(args, env(), dir.file("ctl.out"));
        return c.exitCode();
    };
    // The client exits with 0 here too, so the refusal shows only in the missing orders.
    EXPECT_EQ(reset("nobody"), 0);
    // Waiting for this line first makes sure the request has arrived before the absence of orders
    // is judged.
    EXPECT_TRUE(masterLogHas("ProtocolReset from"));
    EXPECT_TRUE(ordersAfter(0).empty());
    EXPECT_EQ(reset(""), 0);
    EXPECT_EQ(ordersAfter(4), (std::multiset<std::string>{"Zorv_negotiator got 36", "Zorv_schedd got 36",
                                                          "Zorv_startd got 36", "Zorv_resource_mgr got 36"}));
    // The version and machine given with -R and -M arrive unchanged.
    EXPECT_NE(daemonLog("Zorv_schedd").find("got 36 uid=0 version=211 machine=nodeX"), std::string::npos);
}

TEST_F(MasterControl, MachineWithoutNodeDaemonOrSchedulerTellsTheCentralManager) {
    writeConfig("", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n");
    master = &startMaster({"-f"});
    ASSERT_TRUE(daemonLogHas("Zorv_negotiator", "got 169 uid=0 startd=0 schedd=0")) << masterLog();
    EXPECT_TRUE(daemonPids("Zorv_schedd").empty());
    // With either of them configured nothing is sent.
    master->signal(SIGTERM);
    EXPECT_EQ(master->exitCode(), 0);
    // The first run logged "got 169"; left in place, it would fail the final check.
    clearLogs();
    writeConfig("", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\nSCHEDD_HOST = true\n");
    master = &startMaster({"-f"});
    ASSERT_TRUE(daemonReady("Zorv_negotiator") && daemonReady("Zorv_schedd"));
    // The reconfiguration gives the master a second occasion to send 169, so the check below
    // covers both startup and reload.
    master->signal(SIGHUP);
    ASSERT_TRUE(masterLogHas("reconfiguration 1 done"));
    EXPECT_EQ(daemonLog("Zorv_negotiator").find("got 169"), std::string::npos);
}

}  // namespace
}  // namespace zvtest
