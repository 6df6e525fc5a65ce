// A region of machines for multi-process tests: each host a network and UTS
// namespace of its own (VirtualHosts), a private munged and configuration segment,
// one configuration for all of them with ports of this test, every daemon started
// inside its host. The communication directory COMM is <dir>/comm, and each host
// sees its own <dir>/<host> there (a mount of its own), as every machine of a real
// cluster has its own. A region "west" whose region manager runs on the first host;
// further subnets are extra bridges. Node daemons start the stand-in starter (it
// ends at once), or with realStarter the real one beside its privilege check.
// Children are killed by pid when the fixture ends; the files named in shown are
// printed when a test failed, and none may hold a sanitizer report.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "test_cluster.h"

namespace zvtest {

// The line of a machine in the output of "zv_outsched query machines".
inline std::string machineLine(const std::string& machines, const std::string& machine) {
    size_t line = machines.find("machine " + machine + " ");
    return line == std::string::npos ? std::string()
                                     : machines.substr(line, machines.find('\n', line) - line);
}

// The heartbeat state shown for an address on a machine's line (adapters as
// [name,address,netmask,state,[],heartbeat]); -1 when the address is not shown.
inline int adapterHeartbeat(const std::string& machines, const std::string& machine,
                            const std::string& address) {
    std::string line = machineLine(machines, machine);
    size_t at = line.find("," + address + ",");
    size_t mark = at == std::string::npos ? at : line.find("[],", at);
    return mark == std::string::npos ? -1 : std::atoi(line.c_str() + mark + 3);
}

class RegionCluster : public TestCluster {
protected:
    const std::string build = ZV_BUILD_DIR;

    // Makes the hosts (each with its own directory) and the region's extra subnets.
    void bringUp(const std::vector<std::string>& names, int extraBridges = 0) {
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        ::chmod(dir.path().c_str(), 0711);
        makeDirs({"log", "mail", "execute", "spool", "comm", "bin"});
        for (const std::string& h : names) {
            ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
            ::mkdir(dir.file(h).c_str(), 0755);
            ASSERT_TRUE(hosts.privateDirectory(h, dir.file(h), dir.file("comm"))) << hosts.error();
        }
        for (int i = 0; i < extraBridges; ++i) ASSERT_GT(hosts.addBridge(), 0) << hosts.error();
        fakeStarter(dir.file("starter"));
        ASSERT_TRUE(linkRealStarter(dir.file("bin")));
    }
    // The region "west" of three hosts: "rmhost" (the region manager's host, with
    // rmhostLines in its stanza) on both subnets, "nodea" on both, "nodeb" on the first;
    // then the configuration with the extra global lines.
    void bringUpWest(const std::string& globals, const std::string& rmhostLines) {
        bringUp({"rmhost", "nodea", "nodeb"}, 1);
        if (HasFatalFailure() || IsSkipped()) return;
        rm1 = hosts.attach("rmhost", 1);
        a1 = hosts.attach("nodea", 1);
        ASSERT_FALSE(rm1.empty() || a1.empty()) << hosts.error();
        writeConfig(globals, "rmhost",
                    hosts.stanza("rmhost", rmhostLines + "REGION = west\n") +
                        hosts.stanza("nodea", "REGION = west\nADAPTERS = eth0/" + hosts.address("nodea") +
                                                  "/255.255.255.0 eth1/" + a1 + "/255.255.255.0\n") +
                        hosts.stanza("nodeb", "REGION = west\nADAPTERS = eth0/" + hosts.address("nodeb") +
                                                  "/255.255.255.0\n"));
    }
    void TearDown() override {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->second.reset();
        // The starters' logs (one per starter: StarterLog.<pid>).
        std::vector<std::string> files = shown;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.file("log"), ec))
            if (e.path().filename().string().rfind("StarterLog.", 0) == 0)
                files.push_back("log/" + e.path().filename().string());
        checkOutput(files);
    }

    // The configuration: the common settings with this test's ports, extra global
    // lines, the region "west" (region manager on regmgrHost), then the machine stanzas.
    void writeConfig(const std::string& globals, const std::string& regmgrHost, const std::string& stanzas) {
        auto p = [](int v) { return std::to_string(v); };
        Settings s = commonSettings();
        s.set("SPOOL", dir.file("spool"))
            .set("EXECUTE", dir.file("execute"))
            .set("COMM", dir.file("comm"))
            .set("STARTER_PROGRAM", realStarter ? dir.file("bin/Zorv_starter") : dir.file("starter"))
            .set("STARTER_LOG", dir.file("log/StarterLog"))
            .set("RELEASEDIR", dir.path())
            .merge(globals);
        loadConfiguration(s.text() + "[region west]\nREGION_MGR_LIST = " + regmgrHost +
                          "\nHEARTBEAT_PORT = " + p(hbPort) +
                          "\nHEARTBEAT_INTERVAL = 1\nHEARTBEAT_MISSED = 3\n" + stanzas);
    }
    // Starts a program in a host under a name (its output <host>/<name>.out, shown on
    // failure); a later start under the same name replaces it.
    Child& start(const std::string& host, const std::string& name, std::vector<std::string> argv) {
        std::string out = host + "/" + name + ".out";
        ::unlink(dir.file(out).c_str());
        std::string key = host + "/" + name;
        for (auto it = children_.begin(); it != children_.end(); ++it)
            if (it->first == key) {
                it->second.reset();
                children_.erase(it);
                break;
            }
        children_.emplace_back(key, spawn(host, argv, out));
        auto& slot = children_.back().second;
        if (std::find(shown.begin(), shown.end(), out) == shown.end()) shown.push_back(out);
        return *slot;
    }
    Child* child(const std::string& host, const std::string& name) {
        for (auto& c : children_)
            if (c.first == host + "/" + name) return c.second.get();
        return nullptr;
    }
    // Runs a program in a host to its end: its exit code and output.
    int run(const std::string& host, std::vector<std::string> argv, std::string* output = nullptr) {
        std::string out = dir.file("run." + std::to_string(++runs_) + ".out");
        Child c(hosts.inHost(host, argv), env(), out);
        int rc = c.exitCode(std::chrono::seconds(30));
        if (output) *output = readFile(out);
        return rc;
    }
    // The daemons with the arguments they are started with (in its host, COMM is the
    // host's own directory).
    std::vector<std::string> daemon(const std::string& program, const std::string&) {
        return {build + "/" + program, "-f", "-c", dir.file("comm")};
    }
    void startCm(const std::string& host) {
        std::vector<std::string> a = daemon("platform/negotiator/Zorv_negotiator", host);
        a.insert(a.end(), {"-o", dir.file("cm.rec")});
        start(host, "cm", a);
        ASSERT_TRUE(outputHas(host, "cm", "ready")) << "central manager stand-in not ready";
    }
    void startRegMgr(const std::string& host) {
        start(host, "regmgr", daemon("regmgr/Zorv_region_mgr", host));
        ASSERT_TRUE(logHas("RegionMgrLog", "Heartbeat Listening Thread on " + std::to_string(hbPort)))
            << "region manager not ready";
    }
    void startStartd(const std::string& host) { start(host, "startd", daemon("startd/Zorv_startd", host)); }

    std::string log(const std::string& name) { return readFile(dir.file("log/" + name)); }
    bool logHas(const std::string& name, const std::string& s, size_t times = 1) {
        return waitFor([&] { return occurrences(log(name), s) >= times; }, std::chrono::seconds(20));
    }
    bool outputHas(const std::string& host, const std::string& name, const std::string& s) {
        return waitFor(
            [&] { return readFile(dir.file(host + "/" + name + ".out")).find(s) != std::string::npos; },
            std::chrono::seconds(20));
    }
    // The central manager stand-in's heartbeat line of a machine (its host: cmHost).
    std::string cmHeartbeat(const std::string& cmHost, const std::string& machine) {
        std::string t = controlSocket(dir.file(cmHost) + "/negotiator.ctl", "heartbeat " + machine);
        size_t p = t.find("heartbeat ");
        return p == std::string::npos ? std::string() : t.substr(p + 10, t.find('\n', p) - p - 10);
    }
    bool cmShows(const std::string& cmHost, const std::string& machine, const std::string& line) {
        return waitFor([&] { return cmHeartbeat(cmHost, machine) == line; }, std::chrono::seconds(20));
    }
    // Sends a command from a host to a port of another host with the node test client
    // (items as it takes them); its exit code.
    int sendFrom(const std::string& from, const std::string& to, int port, int command,
                 std::vector<std::string> items) {
        std::vector<std::string> a{build + "/tests/startd/zv_node_client",
                                   "-h",
                                   hosts.address(to),
                                   "-p",
                                   std::to_string(port),
                                   std::to_string(command)};
        a.insert(a.end(), items.begin(), items.end());
        return run(from, a);
    }

    VirtualHosts& hosts = virtualHosts();
    int hbPort = freePort();
    // The second-subnet addresses of rmhost and nodea (bringUpWest).
    std::string rm1, a1;
    // Node daemons start the real starter (set before the configuration is written).
    bool realStarter = false;
    // Files (below the test directory) printed when a test failed.
    std::vector<std::string> shown = {"log/RegionMgrLog", "log/StartLog"};

private:
    // In start order; ended in the reverse order.
    std::vector<std::pair<std::string, std::unique_ptr<Child>>> children_;
    int runs_ = 0;
};

}  // namespace zvtest
