// Two clusters on virtual hosts for the remote command tests (RemoteClusters): "east" (central
// manager stand-in and fake resource manager on "ecm", the scheduler on "esc") and
// "west" ("wcm", "wsc"). Each cluster has its own configuration, segment and
// directories under <dir>/<cluster>; the multicluster stanzas join them, each
// scheduler the inbound and outbound scheduler of its cluster. Both clusters share
// the one munged (and its key) of the test. Every log is printed when a test failed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZmModel.h"
#include "model/Cluster.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/SpoolHooks.h"
#include "model/StepVars.h"
#include "store/JobQueue.h"
#include "test_cluster.h"
#include "test_users.h"
#include "zm_spool.h"

namespace zvtest {

class RemoteClusters : public TestCluster {
protected:
    inline static const std::string kBuild = ZV_BUILD_DIR;
    struct Cluster {
        Cluster(std::string n, std::string c, std::string s)
            : name(std::move(n)), cm(std::move(c)), schedd(std::move(s)) {}
        std::string name, cm, schedd;
        KeyRange keys;
        std::unique_ptr<Child> rm, negotiator, scheduler;
        // Lines of its own configuration.
        std::string extra;
        // Its own stanza's inbound schedulers ("" : its scheduler), and the
        // outbound schedulers the other cluster's stanza of it names ("": its
        // scheduler).
        std::string localInbound, seenOutbound;
    };

    void SetUp() override {
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        ZV_REQUIRE(users.ok(), users.why());
        for (const char* h : {"ecm", "esc", "wcm", "wsc"})
            ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
        ::chmod(dir.path().c_str(), 0711);
        for (Cluster* c : {&east, &west}) {
            ::mkdir(dir.file(c->name).c_str(), 0755);
            for (const char* d : {"spool", "log", "mail", "cm", "sch"})
                ::mkdir(dir.file(c->name + "/" + d).c_str(), d[0] == 'm' ? 0700 : 0755);
            ::mkdir(dir.file(c->name + "/bin").c_str(), 0755);
        }
        useZmSpool();
    }
    void TearDown() override {
        for (Cluster* c : {&east, &west}) {
            std::vector<std::pair<std::string, std::string>> files;
            for (const char* f : {"sch.out", "log/SchedLog", "cm.out", "rm.out", "cm.rec"})
                files.emplace_back(c->name + "/" + f, dir.file(c->name + "/" + f));
            checkOutput(files, true);
        }
    }

    std::string stanzaOf(const Cluster& c, bool local) {
        std::string in = local && c.localInbound.size() ? c.localInbound : c.schedd;
        std::string out = !local && c.seenOutbound.size() ? c.seenOutbound : c.schedd;
        return "[multicluster " + c.name + "]\n" + (local ? "LOCAL = true\n" : "") +
               "INBOUND_SCHEDD_HOSTS = " + in + "\nOUTBOUND_SCHEDD_HOSTS = " + out + "\n" +
               (local ? std::string()
                      : "HOST_ADDRESSES = " + c.schedd + "=" + hosts.address(c.schedd) + "\n");
    }
    void writeConfig(Cluster& c, const Cluster& other) {
        std::string base = dir.file(c.name);
        Settings s = commonSettings("root", base + "/log");
        s.set("SPOOL", base + "/spool").set("BIN", base + "/bin").merge(c.extra);
        loadConfigurationAt(
            base, c.keys.base,
            s.text() +
                hosts.stanza(c.cm, "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
                hosts.stanza(c.schedd, "SCHEDD_HOST = true\nSTARTD = false\n") + stanzaOf(c, true) +
                stanzaOf(other, false),
            env(c));
    }
    std::vector<std::string> env(const Cluster& c) {
        return envOf(dir.file(c.name + "/Zorv.cfg"), dir.file(c.name + "/mail"));
    }
    // A job of the cluster's scheduler with one-node steps, owned by the test owner;
    // with a routing record when asked.
    void spoolJob(Cluster& c, int key, int steps, bool routing = false) {
        JobQueue q(
            dir.file(c.name + "/spool/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](void*, const char*) {},
            nullptr, 2);
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        job->queue_key_ = job->number_ = key;
        job->id_ = (c.schedd + "." + std::to_string(key)).c_str();
        job->submit_host_ = job->schedd_host_ = c.schedd.c_str();
        job->scheduler_id_ = "_Zorvaen_scheduler_ID_";
        auto* cred = new Credential();
        cred->user_name = users.owner.name.c_str();
        cred->uid = static_cast<int>(users.owner.uid);
        job->credential(*cred);
        if (routing) {
            auto* ci = new ClusterInfo();
            ci->submitting_cluster = ci->sending_cluster = c.name.c_str();
            job->clusterInfo(ci);
        }
        for (int i = 0; i < steps; ++i) {
            auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
            s->id_ = (std::string(job->id_.c_str()) + "." + std::to_string(i)).c_str();
            s->number_ = i;
            // Held by the system, so that the central manager never starts it.
            s->hold_flags_ = Step::HOLD_SYSTEM;
            auto* n = new Node();
            n->min = n->max = 1;
            n->addTask(new Task());
            s->addNode(n);
            job->addStep(s);
        }
        ASSERT_EQ(q.store(*job), 0);
        job->rel_ref("test");
    }
    std::unique_ptr<Child> in(const Cluster& c, const std::string& h, std::vector<std::string> argv,
                              const std::string& out) {
        return spawn(h, argv, dir.file(c.name + "/" + out), env(c));
    }
    void start(Cluster& c) {
        std::vector<std::string> e = env(c);
        c.rm = startFakeResMgr(c.cm, rmPort, dir.file(c.name + "/rm.rec"), dir.file(c.name + "/rm.out"), &e);
        c.negotiator = startNegotiator(c.cm, dir.file(c.name + "/cm"), dir.file(c.name + "/cm.rec"),
                                       dir.file(c.name + "/cm.out"), {}, &e);
        for (const char* f : {"cm.out", "rm.out"}) ASSERT_TRUE(ready(c.name + "/" + f)) << c.name << "/" << f;
        c.scheduler = startDaemon(c.schedd, "schedd/Zorv_schedd", dir.file(c.name + "/sch"),
                                  dir.file(c.name + "/sch.out"), {}, &e);
        ASSERT_TRUE(waitFor([&] { return log(c).find("ready: stream port") != std::string::npos; }))
            << c.name;
    }
    // Both clusters configured and started; the west scheduler's jobs known to its
    // central manager.
    void startBoth() {
        ASSERT_NO_FATAL_FAILURE(writeConfig(east, west));
        ASSERT_NO_FATAL_FAILURE(writeConfig(west, east));
        ASSERT_NO_FATAL_FAILURE(start(east));
        ASSERT_NO_FATAL_FAILURE(start(west));
    }
    std::string control(const Cluster& c, const std::string& line) {
        return zvtest::controlSocket(dir.file(c.name + "/cm/negotiator.ctl"), line);
    }
    std::string log(const Cluster& c) { return readFile(dir.file(c.name + "/log/SchedLog")); }
    std::string cmRec(const Cluster& c) { return readFile(dir.file(c.name + "/cm.rec")); }
    bool has(const Cluster& c, const std::string& file, const std::string& what, size_t times = 1) {
        return waitFor([&] { return occurrences(readFile(dir.file(c.name + "/" + file)), what) >= times; },
                       std::chrono::seconds(20));
    }

    struct Run {
        int status;
        std::string out;
    };
    // zvremote in the east scheduler's host as the user (root when none).
    Run zvremote(const std::vector<std::string>& args, const TestUser* as) {
        std::vector<std::string> argv{kBuild + "/platform/zvremote/zvremote", "-W", "30"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (as) {
            std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(as->uid),
                                             "--regid=" + std::to_string(as->gid), "--init-groups", "--"};
            full.insert(full.end(), argv.begin(), argv.end());
            argv = full;
        }
        std::string out = dir.file("east/zvremote." + std::to_string(++runs) + ".out");
        Child c(hosts.inHost(east.schedd, argv), env(east), out);
        int st = c.exitCode(std::chrono::seconds(60));
        return {st, readFile(out)};
    }

    zvtest::VirtualHosts& hosts = virtualHosts();
    zvtest::TestUsers users;
    Cluster east{"east", "ecm", "esc"}, west{"west", "wcm", "wsc"};
    int runs = 0;
};

}  // namespace zvtest
