// A running serial step whose task ignores SIGQUIT and SIGTERM (only SIGKILL ends
// it) and reports the signals it gets, and requests sent to its starter.
#pragma once

#include <signal.h>

#include <functional>

#include "frame/SingleThread.h"
#include "munge_fixture.h"
#include "process/StatusFile.h"
#include "serial_harness.h"
#include "stream/ZvStream.h"

namespace zvtest {

// What a request reads back.
enum Reply { NO_REPLY, INT_REPLY, EMPTY_REPLY };

// One request to the starter: body writes it; the reply is read as given.
class Request : public OutboundTransAction {
public:
    Request(int command, std::function<int(ZvStream&)> body, Reply answered)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), body_(std::move(body)), answered_(answered) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_STARTER;
    }
    void do_command() override {
        stream->encode();
        result = body_(*stream) && stream->endofrecord(TRUE);
        if (!result || answered_ == NO_REPLY) return;
        stream->decode();
        // An empty reply record is entered (skiprecord) and then read whole (skiprecord).
        result =
            stream->skiprecord() && (answered_ == EMPTY_REPLY ? stream->skiprecord() : stream->route(answer));
    }
    int reInit(int) override { return 0; }
    int answer = -1;

private:
    std::function<int(ZvStream&)> body_;
    Reply answered_;
};

inline int request(const std::string& path, int command, std::function<int(ZvStream&)> body,
                   Reply answered = NO_REPLY) {
    auto* t = new Request(command, std::move(body), answered);
    t->get_ref("test");
    SynchronousQueue q(path.c_str(), ZV_STREAM_SOCKET);
    q.send(t);
    int a = t->answer;
    t->rel_ref("test");
    return a;
}

struct RunningStep {
    Child* starter = nullptr;
    bool ok = false;
    std::string path, child;
};

class StepOrders : public SerialHarness {
protected:
    // The task reports the signals it gets into the trace directory and ignores
    // SIGQUIT and SIGTERM, so only SIGKILL ends it.
    RunningStep startRunning(const std::map<std::string, std::string>& settings = {},
                             const std::vector<std::string>& nodeOptions = {}) {
        std::string tr = dir.file("trace");
        std::string task =
            script("stubborn", "trap 'echo quit >> " + tr + "/signals' QUIT\n" + "trap 'echo term >> " + tr +
                                   "/signals' TERM\n" + "trap 'echo xcpu >> " + tr + "/signals' XCPU\n" +
                                   "echo started > " + tr + "/started\nwhile :; do sleep 0.05; done\n");
        configure("STARTER_EXIT_TIMER = 1\n");
        std::map<std::string, std::string> job = settings;
        job["exe"] = task;
        std::vector<std::string> opts = {"-J", jobFile(job)};
        opts.insert(opts.end(), nodeOptions.begin(), nodeOptions.end());
        startNodeDaemon(opts);
        RunningStep r;
        r.starter = &startStarter(stepArgs("west.12.0"));
        r.ok = waitFor([&] { return ::access(dir.file("trace/started").c_str(), F_OK) == 0; });
        r.path = comm() + "/." + std::to_string(r.starter->pid()) + "_startd_sun";
        r.child = comm() + "/.west.12.0_child_sun";
        return r;
    }
};

// Each order, by its transaction or its signal, leaves its state; the task gets
// SIGCONT and the order's signal, and SIGKILL at the exit timer since it ignores them.
// The orders, each with the state it leaves, what it says and the first signal the
// task sees.
struct OrderCase {
    const char* name;
    std::function<void(RunningStep&)> send;
    int state;
    const char* says;
    const char* signal;  // what the task saw first
};

inline const std::vector<OrderCase>& orderCases() {
    static const std::vector<OrderCase> cases = {
        {"kill (219, command 53, mode 3)",
         [](RunningStep& r) {
             request(
                 r.path, 219,
                 [](ZvStream& s) {
                     int sig = 3, cmd = 53, mode = 3, flag = 0;
                     string text("kill");
                     return s.route(sig) && s.route(text) && s.route(cmd) && s.route(mode) && s.route(flag);
                 },
                 EMPTY_REPLY);
         },
         13, "Received kill order, step will be terminated.", "quit"},
        {"remove (SIGINT)", [](RunningStep& r) { r.starter->signal(SIGINT); }, 13,
         "Received remove order, step will be terminated.", "term"},
        {"vacate (SIGTERM)", [](RunningStep& r) { r.starter->signal(SIGTERM); }, 15,
         "Received vacate order, step will be terminated.", "term"},
        {"reject (237)",
         [](RunningStep& r) {
             int ack = request(
                 r.path, 237,
                 [](ZvStream& s) {
                     string why("no room");
                     return s.route(why);
                 },
                 INT_REPLY);
             EXPECT_EQ(ack, 1);
         },
         12, "no room", "term"},
        {"complete (89)", [](RunningStep& r) { request(r.path, 89, [](ZvStream&) { return 1; }); }, 11, "",
         "term"},
        {"hard wall clock limit (78)",
         [](RunningStep& r) {
             request(r.path, 78, [](ZvStream& s) {
                 int kind = 2, resource = 18;
                 long long soft = 30, hard = 60;
                 return s.route(kind) && s.route(resource) && s.route(soft) && s.route(hard);
             });
         },
         13, "Hard wall clock limit exceeded. Soft limit 30, Hard limit 60", ""},
    };
    return cases;
}

// Runs one order against a running step whose task ignores it: the step ends in the
// order's state with its message, the task saw the order's signal first and the
// exit timer's SIGKILL ended it, and no process of the step is left.
class StepOrderTable : public StepOrders, public ::testing::WithParamInterface<int> {
protected:
    void checkOrder() {
        const OrderCase& c = orderCases()[static_cast<size_t>(GetParam())];
        SCOPED_TRACE(c.name);
        RunningStep r = startRunning();
        ASSERT_TRUE(r.ok) << events();
        c.send(r);
        EXPECT_EQ(r.starter->exitCode(), 0);
        EXPECT_EQ(finalState(), c.state) << events();
        EXPECT_NE(events().find(c.says), std::string::npos) << events();
        std::string seen = trace("signals");
        if (*c.signal) {
            EXPECT_EQ(seen.substr(0, seen.find('\n')), c.signal) << seen;
        }
        EXPECT_NE(starterLog(r.starter->pid()).find("Sending signal 9 to the serial process"),
                  std::string::npos)
            << "the exit timer ends a task that ignores the order";
        EXPECT_TRUE(waitFor([&] { return processesOf(users->owner) == 0; }))
            << "no process of the step is left\n"
            << psOf(users->owner);
    }
};

inline std::string orderCaseName(const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param); }

// The fake node daemon is the step's scheduler too: the master node's starter
// fetches the full job from it (SendJobStep 88 on the scheduler port).
class ParallelHarness : public StepOrders {
protected:
    void SetUp() override {
        StepOrders::SetUp();
        if (HasFatalFailure()) return;
        ZV_REQUIRE(munge.ok(), "munged for the scheduler's connections: " + munge.error());
        extraEnv.push_back(munge.envEntry());
    }
    void configure(const std::string& extra = "") {
        StepOrders::configure("SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n" + extra);
    }
    void startNodeDaemon(std::vector<std::string> opts) {
        opts.insert(opts.begin(), {"-S", std::to_string(scheddPort)});
        StepOrders::startNodeDaemon(opts);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(waitFor([&] { return acceptsOnLoopback(scheddPort); }));
    }

    MungeDaemon munge{false};
    int scheddPort = freePort();
};

}  // namespace zvtest
