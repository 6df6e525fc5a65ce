// The dispatch fixture on four virtual hosts: "cmh" runs the central manager stand-in
// and the fake resource manager, "sch" the scheduler, "n1" and "n2" fake node
// daemons. spoolJob writes the scheduler's jobs before it starts; every log is
// printed when a test failed.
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
#include "model/Job.h"
#include "model/SpoolHooks.h"
#include "schedd_test_helpers.h"
#include "store/JobQueue.h"
#include "test_cluster.h"
#include "zm_spool.h"

namespace zvtest {

class DispatchCluster : public TestCluster {
protected:
    inline static const std::string kBuild = ZV_BUILD_DIR;

    void SetUp() override {
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        addHosts({"cmh", "sch", "n1", "n2"});
        if (HasFatalFailure()) return;
        ::chmod(dir.path().c_str(), 0711);
        makeDirs({"spool", "log", "mail", "cmh", "sch", "n1", "n2"});
        useZmSpool();
    }
    void TearDown() override {
        checkOutput({"sch/out", "log/SchedLog", "cmh/out", "cmh/rm.out", "n1/out", "n2/out", "schm/out"});
        if (HasFailure()) std::cerr << "---- cm.rec\n" << cmRec() << "----\n";
    }
    void writeConfig(const std::string& extra = std::string()) {
        Settings s = commonSettings();
        s.set("SPOOL", dir.file("spool")).merge(extra);
        loadConfiguration(
            s.text() +
            hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
            hosts.stanza("sch", "SCHEDD_HOST = true\nSTARTD = false\n") + hosts.stanza("n1") +
            hosts.stanza("n2"));
    }
    // A job of the scheduler "sch" with one step per entry, each with one node of
    // `nodes` machines and one task.
    void spoolJob(int key, const std::vector<int>& nodes, const char* owner = nullptr) {
        JobQueue q(
            dir.file("spool/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](void*, const char*) {}, nullptr,
            2);
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        job->queue_key_ = job->number_ = key;
        job->id_ = ("sch." + std::to_string(key)).c_str();
        job->submit_host_ = job->schedd_host_ = "sch";
        job->scheduler_id_ = "_Zorvaen_scheduler_ID_";
        if (apiPort) {
            job->job_type_ = 1;
            job->frontend_port_ = apiPort;
            job->queue_date_ = 1700000000 + key;
        }
        if (owner) {
            auto* c = new Credential();
            c->user_name = owner;
            c->uid = ownerUid;
            c->flags = credentialFlags;
            job->credential(*c);
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
            s->id_ = (std::string(job->id_.c_str()) + "." + std::to_string(i)).c_str();
            s->number_ = static_cast<int>(i);
            if (stepFlags.count(static_cast<int>(i))) s->hold_flags_ = stepFlags[static_cast<int>(i)];
            if (stepVarFlags.count(static_cast<int>(i))) {
                s->stepVars()->flags = stepVarFlags[static_cast<int>(i)];
                s->stepVars()->checkpoint = 1;
            }
            auto* n = new Node();
            n->min = n->max = nodes[i];
            n->addTask(new Task());
            s->addNode(n);
            if (shapeStep) shapeStep(s, static_cast<int>(i));
            job->addStep(s);
        }
        ASSERT_EQ(q.store(*job), 0);
        job->rel_ref("test");
    }
    std::unique_ptr<Child> in(const char* h, std::vector<std::string> argv, const std::string& out) {
        return spawn(h, argv, out);
    }
    // The fake node daemon of a virtual host.
    void startNode(const std::string& n, const std::vector<std::string>& nodeOptions) {
        std::vector<std::string> a{"-o", dir.file(n + "/rec")};
        a.insert(a.end(), nodeOptions.begin(), nodeOptions.end());
        nodes.push_back(startDaemon(n, "tests/schedd/zv_fakenode", dir.file(n), n + "/out", a));
    }
    void start(const std::vector<std::string>& nodeOptions = {"-a"}) {
        rm = startFakeResMgr("cmh", rmPort, dir.file("cmh/rm.rec"), "cmh/rm.out");
        for (const std::string& n : nodeHosts) startNode(n, nodeOptions);
        cm = startNegotiator("cmh", dir.file("cmh"), dir.file("cm.rec"), "cmh/out", cmOptions);
        std::vector<std::string> waits = {"cmh/out", "cmh/rm.out"};
        for (const std::string& n : nodeHosts) waits.push_back(n + "/out");
        if (masterStandIn) {
            // A fake node on the scheduler's machine takes the local master's commands.
            ::mkdir(dir.file("schm").c_str(), 0755);
            nodes.push_back(startDaemon("sch", "tests/schedd/zv_fakenode", dir.file("schm"), "schm/out",
                                        {"-o", dir.file("schm/rec")}));
            waits.push_back("schm/out");
        }
        for (const std::string& f : waits) ASSERT_TRUE(ready(f)) << f;
        schedd = startDaemon("sch", "schedd/Zorv_schedd", dir.file("sch"), "sch/out");
        ASSERT_TRUE(waitFor([&] { return log().find("ready: stream port") != std::string::npos; }))
            << "not ready";
    }
    std::string log() { return readFile(dir.file("log/SchedLog")); }
    // One line to a control socket; its answer line.
    std::string control(const std::string& path, const std::string& line) {
        return zvtest::controlSocket(path, line);
    }
    std::string nodeControl(const char* node, const std::string& line) {
        return control(dir.file(std::string(node) + "/node.ctl"), line);
    }
    std::string negotiatorControl(const std::string& line) {
        return control(dir.file("cmh/negotiator.ctl"), line);
    }
    std::string cmRec() { return readFile(dir.file("cm.rec")); }
    bool has(const std::string& file, const std::string& what, size_t times = 1) {
        return waitFor([&] { return occurrences(readFile(dir.file(file)), what) >= times; },
                       std::chrono::seconds(20));
    }
    // Ids of the history file's steps.
    std::vector<std::string> historySteps() {
        std::vector<std::string> out;
        for (const auto& j : zvtest::readHistory(dir.file("spool/history")))
            for (const auto& [id, state] : j.steps) out.push_back(id + "=" + state);
        return out;
    }

    zvtest::VirtualHosts& hosts = virtualHosts();
    std::unique_ptr<Child> rm, cm, schedd;
    std::vector<std::unique_ptr<Child>> nodes;
    // start() also runs a stand-in for the scheduler machine's master and API processes
    // (on the node port).
    bool masterStandIn = false;
    // Nonzero: spoolJob writes interactive jobs whose API process listens on this port.
    int apiPort = 0;
    // The uid and the credential flags of the owner spoolJob names.
    int ownerUid = 1001;
    int credentialFlags = 0;
    // Hold flag words spoolJob gives its steps, by index.
    std::map<int, int> stepFlags;
    // The virtual hosts whose fake node daemons start() starts, and more options
    // of the central manager stand-in.
    std::vector<std::string> nodeHosts = {"n1", "n2"};
    std::vector<std::string> cmOptions;
    // Called by spoolJob for each step (by index) before the job is stored.
    std::function<void(ZmStep*, int)> shapeStep;
    // The dispatch time in the step's start order recorded at node so far; "" while
    // there is none, or its record is still being written (the digits run to the end
    // of what was read).
    std::string startOrderTime(const std::string& node, const std::string& step) {
        std::string rec = readFile(dir.file(node + "/rec"));
        size_t at = rec.find("103 JobStartOrder " + step + " dispatched=");
        if (at == std::string::npos) return "";
        at = rec.find("dispatched=", at) + 11;
        size_t end = rec.find_first_not_of("0123456789", at);
        return end == std::string::npos || end == at ? "" : rec.substr(at, end - at);
    }
    // The start order of the step at n1 or n2 so far: the node and the dispatch time.
    bool startOrderAt(const std::string& step, std::string& node, std::string& when) {
        for (const char* n : {"n1", "n2"}) {
            when = startOrderTime(n, step);
            if (when.empty()) continue;
            node = n;
            return true;
        }
        return false;
    }
    bool startedOn(const std::string& step, std::string& node, std::string& when) {
        return waitFor([&] { return startOrderAt(step, node, when); }, std::chrono::seconds(20));
    }
    // Waits for the step's start order at node; its dispatch time, "" when none came.
    std::string dispatchedAt(const std::string& node, const std::string& step) {
        std::string when;
        waitFor([&] { return !(when = startOrderTime(node, step)).empty(); }, std::chrono::seconds(20));
        return when;
    }
    // Step variable flags by step place; such a step is also checkpointable.
    std::map<int, int> stepVarFlags;
};

}  // namespace zvtest
