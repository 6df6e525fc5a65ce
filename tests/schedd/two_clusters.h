// Two clusters on namespace hosts: "home" (central manager stand-in and resource
// manager on cma, the scheduler on scha) and "east" (the same on cmb and schb), each
// with its own configuration, spool and log, joined by their multicluster stanzas.
// Without SSL the clusters' schedulers authenticate by MUNGE: both use one munged
// (one key). The schedulers run the real user proxy; jobs are submitted with zvsubmit
// as a test user on scha.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_cluster.h"
#include "test_users.h"

namespace zvtest {

class TwoClusters : public TestCluster {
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
            std::vector<std::pair<std::string, std::string>> files;
            for (const char* f : {"log/SchedLog", "sch/out", "cm/out", "cm/rec", "nb/out", "nb/rec", "nc/out",
                                  "nc/rec", "log/StartLog", "log/StarterLog"})
                files.emplace_back(n + "/" + f, c.dir + "/" + f);
            checkOutput(files, true);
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
        return envOf(file(cluster, "Zorv.cfg"), file(cluster, "mail"));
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
        Settings s = commonSettings("root", file(cluster, "log"));
        s.set("SPOOL", file(cluster, "spool"))
            .set("BIN", kBuild + "/helpers/zvuserproxy")
            .set("SCHEDD_DEBUG", "0x800100000")
            .merge(cluster == "east" && eastRealNode ? realNodeSettings() : std::string())
            .merge(extra);
        loadConfigurationAt(
            c.dir, c.keys->base,
            s.text() + "[class small]\n" +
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
                (mc.empty() ? stanzas(cluster) : mc),
            env(cluster));
    }
    // Home and east configured (east with extra lines; mc: a cluster's multicluster
    // stanzas, default both) and started, east first.
    void startHomeAndEast(const std::string& eastExtra, const std::string& homeMc,
                          const std::string& eastMc) {
        ASSERT_NO_FATAL_FAILURE(writeConfig("home", "", homeMc));
        ASSERT_NO_FATAL_FAILURE(writeConfig("east", eastExtra, eastMc));
        ASSERT_NO_FATAL_FAILURE(start("east"));
        ASSERT_NO_FATAL_FAILURE(start("home"));
    }
    // Every mail delivered in the cluster so far.
    std::string mailsAt(const std::string& cluster) {
        std::string all;
        if (DIR* d = ::opendir(file(cluster, "mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("zvmail.", 0) == 0)
                    all += readFile(file(cluster, "mail/") + e->d_name);
            ::closedir(d);
        }
        return all;
    }
    void start(const std::string& cluster) {
        Cluster& c = clusters[cluster];
        std::vector<std::string> e = env(cluster);
        c.rm = startFakeResMgr(c.cm, rmPort, file(cluster, "cm/rm.rec"), file(cluster, "cm/rm.out"), &e);
        c.cm_ = startNegotiator(c.cm, file(cluster, "cm"), file(cluster, "cm/rec"), file(cluster, "cm/out"),
                                {}, &e);
        const std::string node = cluster == "east" && eastNode ? "nb" : cluster == "west" ? "nc" : "";
        if (cluster == "east" && eastRealNode) {
            // The real starter with its privilege check beside it.
            ::mkdir(file("east", "nb/execute").c_str(), 0755);
            linkRealStarter(file("east", "bin"));
            c.node =
                startDaemon("nb", "startd/Zorv_startd", file(cluster, "nb"), file(cluster, "nb/out"), {}, &e);
        } else if (!node.empty())
            c.node =
                startDaemon(node, "tests/schedd/zv_fakenode", file(cluster, node),
                            file(cluster, node + "/out"), {"-o", file(cluster, node + "/rec"), "-a"}, &e);
        for (const char* f : {"cm/out", "cm/rm.out"}) ASSERT_TRUE(ready(file(cluster, f))) << f;
        if (cluster == "east" && eastRealNode) {
            ASSERT_TRUE(waitFor(
                [&] {
                    return readFile(file(cluster, "log/StartLog")).find("ready: stream port") !=
                           std::string::npos;
                },
                std::chrono::seconds(20)))
                << readFile(file(cluster, "nb/out"));
        } else if (c.node) {
            ASSERT_TRUE(ready(file(cluster, node + "/out")));
        }
        startSchedd(cluster);
    }
    void startSchedd(const std::string& cluster) {
        Cluster& c = clusters[cluster];
        size_t before = occurrences(log(cluster), "ready: stream port");
        std::vector<std::string> e = env(cluster);
        c.sched = startDaemon(c.schedd, "schedd/Zorv_schedd", file(cluster, "sch"), file(cluster, "sch/out"),
                              {}, &e);
        ASSERT_TRUE(logHas(cluster, "ready: stream port", before + 1)) << cluster << " not ready";
    }
    void stopSchedd(const std::string& cluster) { clusters[cluster].sched.reset(); }
    // East's second inbound scheduler on schb2, with a spool and a log of its own
    // (mounted over east's in its host) in b/sch2.
    void startSecondEastSchedd() { startSecond("east", "schb2", "sch2"); }
    // Home's outbound scheduler on scho (homeOutbound), with a spool and a log of its
    // own (mounted over home's in its host) in a/scho; it runs as `second`.
    void startHomeOutbound() { startSecond("home", "scho", "scho"); }
    // A second scheduler of the cluster on host h, its spool, log and communication
    // directory in the cluster's directory own (the first two mounted over the
    // cluster's in its host); it runs as `second`.
    void startSecond(const std::string& cluster, const std::string& h, const std::string& own) {
        for (const std::string& d : {own, own + "/spool", own + "/log", own + "/comm"})
            ::mkdir(file(cluster, d).c_str(), 0755);
        for (const char* d : {"spool", "log"})
            ASSERT_TRUE(hosts.privateDirectory(h, file(cluster, own + "/" + d), file(cluster, d)))
                << hosts.error();
        std::vector<std::string> e = env(cluster);
        second = startDaemon(h, "schedd/Zorv_schedd", file(cluster, own + "/comm"),
                             file(cluster, own + "/out"), {}, &e);
        ASSERT_TRUE(
            has(file(cluster, own + "/log/SchedLog"), "ready: stream port", 1, std::chrono::seconds(10)))
            << readFile(file(cluster, own + "/out"));
    }
    // East's node daemon and starter settings (eastRealNode): its execute and
    // communication directories (the starter checks its -c against COMM) and the
    // real starter.
    std::string realNodeSettings() {
        return "EXECUTE = " + file("east", "nb/execute") + "\nCOMM = " + file("east", "nb") +
               "\nSTARTER_PROGRAM = " + file("east", "bin/Zorv_starter") +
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

    VirtualHosts& hosts = virtualHosts();
    TestUsers users;
    std::map<std::string, Cluster> clusters;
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
