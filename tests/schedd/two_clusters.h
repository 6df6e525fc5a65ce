// Two clusters on namespace hosts: "home" (central manager stand-in and resource
// manager on cma, the scheduler on scha) and "east" (the same on cmb and schb), each
// with its own configuration, spool and log, joined by their multicluster stanzas.
// Without SSL the clusters' schedulers authenticate by MUNGE: both use one munged
// (one key). The schedulers run the real user proxy; jobs are submitted with zvsubmit
// as a test user on scha.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../config/shmguard.h"
#include "child.h"
#include "munge_fixture.h"
#include "test_users.h"
#include "testsupport.h"
#include "virtual_hosts.h"

namespace zvtest {

class TwoClusters : public ::testing::Test {
protected:
    inline static const std::string kBuild = ZV_BUILD_DIR;

    struct Cluster {
        std::string name, cm, schedd, dir;
        std::unique_ptr<KeyRange> keys;
        std::unique_ptr<Child> rm, cm_, sched, node;
    };

    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the schedulers start the user proxy as root");
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        ZV_REQUIRE(users.ok(), users.why());
        ::chmod(dir.path().c_str(), 0755);
        clusters["home"] = {"home", "cma", "scha", dir.file("a"), std::make_unique<KeyRange>(), {},
                            {},     {},    {}};
        clusters["east"] = {"east", "cmb", "schb", dir.file("b"), std::make_unique<KeyRange>(), {},
                            {},     {},    {}};
        for (auto& [n, c] : clusters) {
            for (const std::string& h : {c.cm, c.schedd}) ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
            ::mkdir(c.dir.c_str(), 0755);
            for (const char* d : {"spool", "log", "cm", "mail", "sch"})
                ::mkdir((c.dir + "/" + d).c_str(), d[0] == 'm' ? 0700 : 0755);
        }
        ASSERT_FALSE(hosts.add("nb").empty()) << hosts.error();
        ::mkdir(file("east", "nb").c_str(), 0755);
        if (withWest) {
            // The third cluster, with a node that runs every step it is given.
            clusters["west"] = {"west", "cmc", "schc", dir.file("c"), std::make_unique<KeyRange>(), {},
                                {},     {},    {}};
            Cluster& w = clusters["west"];
            for (const std::string& h : {w.cm, w.schedd, std::string("nc")})
                ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
            ::mkdir(w.dir.c_str(), 0755);
            for (const char* d : {"spool", "log", "cm", "mail", "sch", "nc"})
                ::mkdir((w.dir + "/" + d).c_str(), d[0] == 'm' ? 0700 : 0755);
        }
        if (homeOutbound) {
            ASSERT_FALSE(hosts.add("scho").empty()) << hosts.error();
        }
        writeFile(dir.file("prog.sh"), "#!/bin/sh\necho ran\n");
        ::chmod(dir.file("prog.sh").c_str(), 0755);
    }
    void TearDown() override {
        if (second && !homeOutbound && HasFailure())
            std::cerr << "---- east/sch2\n" << readFile(file("east", "sch2/log/SchedLog")) << "----\n";
        if (second && homeOutbound) {
            EXPECT_EQ(readFile(file("home", "scho/out")).find("Sanitizer"), std::string::npos)
                << "home/scho/out";
            if (HasFailure())
                std::cerr << "---- home/scho\n" << readFile(file("home", "scho/log/SchedLog")) << "----\n";
        }
        second.reset();
        for (auto& [n, c] : clusters) {
            for (const char* f : {"log/SchedLog", "sch/out", "cm/out", "cm/rec", "nb/out", "nb/rec", "nc/out",
                                  "nc/rec", "log/StartLog", "log/StarterLog"}) {
                std::string t = readFile(c.dir + "/" + f);
                EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << n << "/" << f;
                if (HasFailure() || std::getenv("ZV_SHOW"))
                    std::cerr << "---- " << n << "/" << f << "\n" << t << "----\n";
            }
            c.sched.reset();
            c.node.reset();
            c.cm_.reset();
            c.rm.reset();
        }
    }
    std::string file(const std::string& cluster, const std::string& f) {
        return clusters[cluster].dir + "/" + f;
    }
    std::string log(const std::string& cluster) { return readFile(file(cluster, "log/SchedLog")); }
    std::string cmRec(const std::string& cluster) { return readFile(file(cluster, "cm/rec")); }
    bool logHas(const std::string& cluster, const std::string& what, size_t times = 1) {
        return waitFor([&] { return occurrences(log(cluster), what) >= times; }, std::chrono::seconds(20));
    }
    bool cmHas(const std::string& cluster, const std::string& what) {
        return waitFor([&] { return cmRec(cluster).find(what) != std::string::npos; },
                       std::chrono::seconds(20));
    }
    std::vector<std::string> env(const std::string& cluster) {
        return {munge.envEntry(), "ZORV_CONFIG=" + file(cluster, "Zorv.cfg"),
                "ZORV_MAIL_DIR=" + file(cluster, "mail"),
                "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"};
    }
    // The multicluster stanzas both clusters share, with the local one marked;
    // extra[cluster] goes into that cluster's own stanza.
    std::string stanzas(const std::string& local, std::map<std::string, std::string> extra = {}) {
        std::string t;
        for (auto& [n, c] : clusters) {
            t += "[multicluster " + n + "]\n";
            if (n == local) t += "LOCAL = true\n";
            bool second = n == "east" && eastSecond;
            // Home's jobs for other clusters may leave through an outbound scheduler of
            // their own (scho), which then forwards nothing in.
            bool apart = n == "home" && homeOutbound;
            t += "INBOUND_SCHEDD_HOSTS = " + c.schedd + (second ? " schb2" : "") +
                 "\nOUTBOUND_SCHEDD_HOSTS = " + (apart ? std::string("scho") : c.schedd) + "\n";
            if (n != local)
                t += "HOST_ADDRESSES = " + c.schedd + "=" + hosts.address(c.schedd) +
                     (second ? " schb2=" + hosts.address("schb2") : std::string()) +
                     (apart ? " scho=" + hosts.address("scho") : std::string()) + "\n";
            t += extra[n];
        }
        return t;
    }
    // extra: lines of the global part; mc: the multicluster stanzas (default: both).
    void writeConfig(const std::string& cluster, const std::string& extra = "", const std::string& mc = "") {
        Cluster& c = clusters[cluster];
        writeMasterFile(file(cluster, "Zorv.cfg"), c.keys->base);
        writeFile(
            file(cluster, "Zorv_config"),
            "ADMINISTRATORS = root\nSPOOL = " + file(cluster, "spool") + "\nLOG = " + file(cluster, "log") +
                "\nBIN = " + kBuild + "/helpers/zvuserproxy\nSCHEDD_DEBUG = 0x800100000\n" +
                "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nSCHEDD_STATUS_PORT = " +
                std::to_string(statusPort) + "\nCENTRAL_MANAGER_PORT = " + std::to_string(cmPort) +
                "\nRESOURCE_MGR_PORT = " + std::to_string(rmPort) +
                "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) + "\n" +
                (cluster == "east" && eastRealNode ? realNodeSettings() : std::string()) + extra +
                "[class small]\n" +
                hosts.stanza(c.cm, "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
                hosts.stanza(c.schedd, "SCHEDD_HOST = true\nSTARTD = false\n") +
                (cluster == "east" && eastRealNode ? hosts.stanza("nb", "MAX_STARTERS = 2\n")
                 : cluster == "east" && eastNode   ? hosts.stanza("nb")
                                                   : std::string()) +
                (cluster == "west" ? hosts.stanza("nc") : std::string()) +
                (cluster == "home" && homeOutbound
                     ? hosts.stanza("scho", "SCHEDD_HOST = true\nSTARTD = false\n")
                     : std::string()) +
                (cluster == "east" && eastSecond
                     ? hosts.stanza("schb2", "SCHEDD_HOST = true\nSTARTD = false\n")
                     : std::string()) +
                (mc.empty() ? stanzas(cluster) : mc));
        Child conf({kBuild + "/configurator/Zorv_configurator"}, env(cluster),
                   file(cluster, "configurator.out"));
        ASSERT_EQ(conf.exitCode(), 0) << readFile(file(cluster, "configurator.out"));
    }
    void start(const std::string& cluster) {
        Cluster& c = clusters[cluster];
        std::vector<std::string> e = env(cluster);
        c.rm = std::make_unique<Child>(
            hosts.inHost(c.cm, {kBuild + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p",
                                std::to_string(rmPort), "-o", file(cluster, "cm/rm.rec")}),
            e, file(cluster, "cm/rm.out"));
        c.cm_ = std::make_unique<Child>(
            hosts.inHost(c.cm, {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c",
                                file(cluster, "cm"), "-o", file(cluster, "cm/rec")}),
            e, file(cluster, "cm/out"));
        const std::string node = cluster == "east" && eastNode ? "nb" : cluster == "west" ? "nc" : "";
        if (cluster == "east" && eastRealNode) {
            // The real starter with its privilege check beside it.
            ::mkdir(file("east", "nb/execute").c_str(), 0755);
            ::mkdir(file("east", "bin").c_str(), 0755);
            for (const char* p : {"starter/Zorv_starter", "helpers/zvcheckpriv/zvcheckpriv"}) {
                std::string name = p;
                name = name.substr(name.rfind('/') + 1);
                ::symlink((kBuild + "/" + p).c_str(), file("east", "bin/" + name).c_str());
            }
            c.node = std::make_unique<Child>(
                hosts.inHost("nb", {kBuild + "/startd/Zorv_startd", "-f", "-c", file(cluster, "nb")}), e,
                file(cluster, "nb/out"));
        } else if (!node.empty())
            c.node = std::make_unique<Child>(
                hosts.inHost(node, {kBuild + "/tests/schedd/zv_fakenode", "-f", "-c", file(cluster, node),
                                    "-o", file(cluster, node + "/rec"), "-a"}),
                e, file(cluster, node + "/out"));
        for (const char* f : {"cm/out", "cm/rm.out"})
            ASSERT_TRUE(waitFor([&] {
                return readFile(file(cluster, f)).find("ready") != std::string::npos;
            })) << f;
        if (cluster == "east" && eastRealNode) {
            ASSERT_TRUE(waitFor(
                [&] {
                    return readFile(file(cluster, "log/StartLog")).find("ready: stream port") !=
                           std::string::npos;
                },
                std::chrono::seconds(20)))
                << readFile(file(cluster, "nb/out"));
        } else if (c.node) {
            ASSERT_TRUE(waitFor(
                [&] { return readFile(file(cluster, node + "/out")).find("ready") != std::string::npos; }));
        }
        startSchedd(cluster);
    }
    void startSchedd(const std::string& cluster) {
        Cluster& c = clusters[cluster];
        size_t before = occurrences(log(cluster), "ready: stream port");
        c.sched = std::make_unique<Child>(
            hosts.inHost(c.schedd, {kBuild + "/schedd/Zorv_schedd", "-f", "-c", file(cluster, "sch")}),
            env(cluster), file(cluster, "sch/out"));
        ASSERT_TRUE(logHas(cluster, "ready: stream port", before + 1)) << cluster << " not ready";
    }
    void stopSchedd(const std::string& cluster) { clusters[cluster].sched.reset(); }
    // East's second inbound scheduler on schb2, with a spool and a log of its own
    // (mounted over east's in its host) in b/sch2.
    void startSecondEastSchedd() {
        for (const char* d : {"sch2", "sch2/spool", "sch2/log", "sch2/comm"})
            ::mkdir(file("east", d).c_str(), 0755);
        ASSERT_TRUE(hosts.privateDirectory("schb2", file("east", "sch2/spool"), file("east", "spool")))
            << hosts.error();
        ASSERT_TRUE(hosts.privateDirectory("schb2", file("east", "sch2/log"), file("east", "log")))
            << hosts.error();
        second = std::make_unique<Child>(
            hosts.inHost("schb2", {kBuild + "/schedd/Zorv_schedd", "-f", "-c", file("east", "sch2/comm")}),
            env("east"), file("east", "sch2/out"));
        ASSERT_TRUE(waitFor([&] {
            return readFile(file("east", "sch2/log/SchedLog")).find("ready: stream port") !=
                   std::string::npos;
        })) << readFile(file("east", "sch2/out"));
    }
    // Home's outbound scheduler on scho (homeOutbound), with a spool and a log of its
    // own (mounted over home's in its host) in a/scho; it runs as `second`.
    void startHomeOutbound() {
        for (const char* d : {"scho", "scho/spool", "scho/log", "scho/comm"})
            ::mkdir(file("home", d).c_str(), 0755);
        ASSERT_TRUE(hosts.privateDirectory("scho", file("home", "scho/spool"), file("home", "spool")))
            << hosts.error();
        ASSERT_TRUE(hosts.privateDirectory("scho", file("home", "scho/log"), file("home", "log")))
            << hosts.error();
        second = std::make_unique<Child>(
            hosts.inHost("scho", {kBuild + "/schedd/Zorv_schedd", "-f", "-c", file("home", "scho/comm")}),
            env("home"), file("home", "scho/out"));
        ASSERT_TRUE(waitFor([&] {
            return readFile(file("home", "scho/log/SchedLog")).find("ready: stream port") !=
                   std::string::npos;
        })) << readFile(file("home", "scho/out"));
    }
    // East's node daemon and starter settings (eastRealNode): its execute and
    // communication directories (the starter checks its -c against COMM) and the
    // real starter.
    std::string realNodeSettings() {
        return "EXECUTE = " + file("east", "nb/execute") + "\nCOMM = " + file("east", "nb") +
               "\nSTARTER_PROGRAM = " + file("east", "bin/Zorv_starter") +
               "\nSTARTD_DGRAM_PORT = " + std::to_string(startdDgram) +
               "\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
    }
    // Refuses (TCP reset) every connection to the scheduler port of host h.
    bool cutOff(const std::string& h) {
        const std::string port = std::to_string(scheddPort);
        for (const std::vector<std::string>& cmd :
             {std::vector<std::string>{"nft", "add", "table", "inet", "zvcut"},
              std::vector<std::string>{"nft", "add", "chain", "inet", "zvcut", "in",
                                       "{ type filter hook input priority 0 ; }"},
              std::vector<std::string>{"nft", "add", "rule", "inet", "zvcut", "in", "tcp", "dport", port,
                                       "reject", "with", "tcp", "reset"}}) {
            Child c(hosts.inHost(h, cmd), {}, dir.file("nft.out"));
            if (c.exitCode() != 0) return false;
        }
        return true;
    }
    // A job command file of one step for the clusters given: extra lines of the job,
    // then of its step.
    std::string jobFile(const std::string& clusterList, const std::string& extra = "",
                        const std::string& stepExtra = "") {
        std::string path = dir.file("job" + std::to_string(++files_) + ".cmd");
        writeFile(path, "[job]\nname = far\nnotification = never\nclusters = " + clusterList + "\n" + extra +
                            "[step a]\nexecutable = " + dir.file("prog.sh") + "\nclass = small\n" +
                            stepExtra);
        ::chmod(path.c_str(), 0644);
        return path;
    }
    // zvsubmit as the user on the submitting cluster's scheduler host, with its
    // options before the job command file (-W: it waits for the return data).
    int submit(const TestUser& u, const std::string& cluster, const std::string& jcf, std::string& out,
               const std::vector<std::string>& options = {},
               std::chrono::seconds limit = std::chrono::seconds(20)) {
        Cluster& c = clusters[cluster];
        std::string o = dir.file("submit" + std::to_string(++runs_) + ".out");
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=" + std::to_string(u.uid),
                                      "--regid=" + std::to_string(u.gid),
                                      "--init-groups",
                                      "--",
                                      kBuild + "/platform/submit/zvsubmit",
                                      "-h",
                                      "localhost",
                                      "-p",
                                      std::to_string(scheddPort)};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(jcf);
        Child sub(hosts.inHost(c.schedd, argv), env(cluster), o);
        int rc = sub.exitCode(limit);
        out = readFile(o);
        return rc;
    }
    // The job id zvsubmit printed ("" when none).
    static std::string jobIdOf(const std::string& out) {
        size_t at = out.find("scha.");
        if (at == std::string::npos) return "";
        size_t end = out.find_first_of(" \n\"", at);
        return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    MungeDaemon munge{false};
    VirtualHosts hosts;
    TempDir dir;
    TestUsers users;
    std::map<std::string, Cluster> clusters;
    int scheddPort = freePort(), statusPort = freePort(), cmPort = freePort(), rmPort = freePort(),
        startdPort = freePort(), startdDgram = freePort();
    int files_ = 0, runs_ = 0;
    // East runs a node (zv_fakenode -a on nb: each step it is given runs and completes).
    bool eastNode = false;
    // East's node on nb is the real node daemon, which runs its steps through the real
    // starter (set with eastNode).
    bool eastRealNode = false;
    // East has a second inbound scheduler, schb2 (after schb in the list).
    bool eastSecond = false;
    // Set before SetUp: a third cluster "west" (cmc, schc, its node on nc), and home's
    // outbound scheduler on scho apart from scha.
    bool withWest = false;
    bool homeOutbound = false;
    std::unique_ptr<Child> second;
};

}  // namespace zvtest
