// Tree messages across real processes: this test binary started again as node
// daemons on loopback ports; one destination is down. The failure report must reach
// the originator with the unreachable bit, and the nodes past the dead one still get
// the message. A node restarted between two messages still gets the second.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CommandDriver.h"
#include "Commands.h"
#include "dispatch_loop.h"
#include "munge_fixture.h"
#include "net/Hierarchical.h"
#include "testsupport.h"

extern char** environ;

namespace {

constexpr int kPayloadType = 9101;

std::map<std::string, int>& portMap() {
    static std::map<std::string, int> m;
    return m;
}
std::mutex g_m;
std::vector<std::pair<std::string, int>> g_failures;
std::string g_dir;

int resolveName(const string& name, string& host, int& port) {
    auto it = portMap().find(name.c_str());
    if (it == portMap().end()) return 0;
    host = "127.0.0.1";
    port = it->second;
    return 1;
}

class TestPayload : public HierarchicalData {
public:
    int type() const override { return ZV_CONTEXT; }
    int sub_type() const override { return kPayloadType; }
    int route(ZvStream& s) override { return s.route(text); }
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& c) override {
        std::string me = c.destination(c.position()).c_str();
        zvtest::writeFile(g_dir + "/" + me + ".delivered",
                          std::string(text.c_str()) + " parent=" + c.parentName().c_str() +
                              " level=" + std::to_string(c.level()));
        status = 3;
        if (done) done->v();
    }
    void reportFailure() override {
        std::lock_guard<std::mutex> g(g_m);
        for (int i = 0; i < errorCount(); ++i) {
            string name;
            int code = getErrorMachine(i, name);
            g_failures.emplace_back(name.c_str(), code);
        }
    }
    string text;
};

void parseMap(const char* text) {
    // "name=port,name=port"
    std::string s = text ? text : "";
    size_t at = 0;
    while (at < s.size()) {
        size_t comma = s.find(',', at);
        std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t eq = item.find('=');
        if (eq != std::string::npos) portMap()[item.substr(0, eq)] = std::atoi(item.c_str() + eq + 1);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
}

void commonSetup() {
    ContextFactory::add_context_allocator(kPayloadType, []() -> Context* { return new TestPayload; });
    HierarchicalCommunique::setAddressResolver(resolveName);
    HierarchicalCommunique::setAnswerTimeout(5000);
}

// Child mode: serve command 103 as node "name" until killed.
int maybeRunNode() {
    const char* node = std::getenv("ZV_HIC_NODE");
    if (!node) return 0;
    commonSetup();
    parseMap(std::getenv("ZV_HIC_MAP"));
    g_dir = std::getenv("ZV_HIC_DIR");
    zvtest::DispatchServer server(portMap()[node],
                                  {{CMD_HierarchicalMessageCmd, CommandDriver<HierarchicalMessageIn>::run}});
    if (!server.ok()) _exit(3);
    zvtest::writeFile(g_dir + "/" + node + ".ready", "1");
    for (;;) pause();
}
const int g_node_mode = maybeRunNode();

class HierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { munge_ = std::make_unique<zvtest::MungeDaemon>(); }
    static void TearDownTestSuite() { munge_.reset(); }
    void SetUp() override {
        ZV_REQUIRE(munge_->ok(), munge_->error());
        commonSetup();
        g_dir = dir_.path();
        g_failures.clear();
    }
    void TearDown() override {
        for (pid_t p : pids_) {
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
        if (HasFailure()) std::fprintf(stderr, "munged log:\n%s\n", munge_->log().c_str());
    }
    std::string mapText() {
        std::string t;
        for (auto& kv : portMap()) t += (t.empty() ? "" : ",") + kv.first + "=" + std::to_string(kv.second);
        return t;
    }
    void startNode(const std::string& name) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ZV_HIC_NODE=" + name);
        env.push_back("ZV_HIC_MAP=" + mapText());
        env.push_back("ZV_HIC_DIR=" + dir_.path());
        env.push_back(munge_->envEntry());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execve("/proc/self/exe", argv, envp.data());
            _exit(127);
        }
        pids_.push_back(pid);
    }
    bool delivered(const std::string& name) { return ::access((dir_.path() + "/" + name + ".delivered").c_str(), 0) == 0; }

    zvtest::TempDir dir_;
    std::vector<pid_t> pids_;
    static std::unique_ptr<zvtest::MungeDaemon> munge_;
};
std::unique_ptr<zvtest::MungeDaemon> HierTest::munge_;

TEST_F(HierTest, DeadNodeIsReportedToTheOriginatorAndItsSubtreeStillServed) {
    zvtest::DispatchServer origin(0, {{CMD_HierarchicalFailureCmd, CommandDriver<HierarchicalFailureIn>::run}});
    ASSERT_TRUE(origin.ok());
    portMap().clear();
    portMap()["origin"] = origin.port();
    for (const char* n : {"node1", "node2", "dead3", "node4"}) portMap()[n] = zvtest::freePort();
    startNode("node1");
    startNode("node2");
    startNode("node4");
    ASSERT_TRUE(zvtest::waitFor([&] {
        for (const char* n : {"node1", "node2", "node4"})
            if (::access((dir_.path() + "/" + n + ".ready").c_str(), 0) != 0) return false;
        return true;
    }));

    // Chain (fan-out 1): origin -> node1 -> node2 -> dead3 -> node4. node2 finds dead3
    // down, serves node4 itself and reports dead3 to the originator.
    auto* c = new HierarchicalCommunique(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 1);
    c->fanout(1);
    c->originator("origin");
    for (const char* n : {"node1", "node2", "dead3", "node4"}) c->addDestination(n);
    auto* p = new TestPayload;
    p->text = "order-1";
    p->get_ref("test");
    c->data(p);
    p->rel_ref("test");
    EXPECT_EQ(c->rootSend(), 0);  // the root's own child answered
    delete c;

    ASSERT_TRUE(zvtest::waitFor([&] {
        std::lock_guard<std::mutex> g(g_m);
        return !g_failures.empty();
    }));
    ASSERT_TRUE(zvtest::waitFor([&] { return delivered("node4"); }));
    {
        std::lock_guard<std::mutex> g(g_m);
        ASSERT_EQ(g_failures.size(), 1u);
        EXPECT_EQ(g_failures[0].first, "dead3");
        EXPECT_TRUE(g_failures[0].second & HIC_ERR_UNREACHABLE);
    }
    EXPECT_TRUE(delivered("node1"));
    EXPECT_TRUE(delivered("node2"));
    EXPECT_EQ(zvtest::readFile(dir_.path() + "/node2.delivered"), "order-1 parent=node1 level=1");
    EXPECT_EQ(zvtest::readFile(dir_.path() + "/node4.delivered"), "order-1 parent=node2 level=3");

    // A dead node among the root's own children is reported at once by the root.
    g_failures.clear();
    auto* c2 = new HierarchicalCommunique(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 0);
    c2->fanout(2);
    c2->originator("origin");
    c2->addDestination("dead3");
    c2->addDestination("node1");
    auto* p2 = new TestPayload;
    p2->text = "cmd-2";
    c2->data(p2);
    EXPECT_EQ(c2->rootSend(), 1);
    delete c2;
    std::lock_guard<std::mutex> g(g_m);
    ASSERT_EQ(g_failures.size(), 1u);
    EXPECT_EQ(g_failures[0].first, "dead3");
    EXPECT_EQ(g_failures[0].second, HIC_ERR_UNREACHABLE);
    EXPECT_EQ(zvtest::readFile(dir_.path() + "/node1.delivered"), "cmd-2 parent=origin level=0");
}

// Connections to the nodes are kept between messages: a node that was restarted
// meanwhile closed the kept one, and the next message goes on a new connection
// instead of reporting the node unreachable.
TEST_F(HierTest, KeptConnectionToARestartedNodeIsReplaced) {
    portMap().clear();
    portMap()["origin"] = zvtest::freePort();
    portMap()["node1"] = zvtest::freePort();
    auto send = [&](const char* text) {
        auto* c = new HierarchicalCommunique(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 0);
        c->originator("origin");
        c->addDestination("node1");
        auto* p = new TestPayload;
        p->text = text;
        c->data(p);
        int failed = c->rootSend();
        delete c;
        return failed;
    };
    const std::string ready = dir_.path() + "/node1.ready", got = dir_.path() + "/node1.delivered";
    for (const char* text : {"first", "after-restart"}) {
        SCOPED_TRACE(text);
        if (!pids_.empty()) {
            ::kill(pids_.back(), SIGKILL);
            ::waitpid(pids_.back(), nullptr, 0);
            pids_.pop_back();
            ::unlink(ready.c_str());
            ::unlink(got.c_str());
        }
        startNode("node1");
        ASSERT_TRUE(zvtest::waitFor([&] { return ::access(ready.c_str(), 0) == 0; }));
        EXPECT_EQ(send(text), 0);
        EXPECT_EQ(zvtest::readFile(got), std::string(text) + " parent=origin level=0");
    }
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_TRUE(g_failures.empty());
}

}  // namespace
