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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommandDriver.h"
#include "cmds/TreeCmds.h"
#include "dispatch_loop.h"
#include "munge_fixture.h"
#include "net/Hierarchical.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

// Checks tree messages at two depths: the HierShape tests compute places and encode bytes inside
// one process, while HierTest runs this binary again as separate node processes. There a message
// goes from rootSend to the nodes, whose HierarchicalMessageIn leads to TestPayload::deliver, and
// deliver leaves files in a directory the test reads. Failures end up in g_failures through
// reportFailure, either directly in the sending process or by way of the origin server. The port
// map must be filled before a node starts, and a node's ready file must exist before a message is
// sent.
extern char** environ;

namespace {

// TestPayload returns this number as its sub_type and the allocator is registered under it; the
// two must agree for a receiver to rebuild the payload.
constexpr int kPayloadType = 9101;

std::map<std::string, int>& portMap() {
    // Built on first use, so it is ready when maybeRunNode fills it before main.
    static std::map<std::string, int> m;
    return m;
}
// reportFailure can run on the origin server's thread while the test body polls g_failures, so
// both take this lock for that.
std::mutex g_m;
std::vector<std::pair<std::string, int>> g_failures;
// The test process sets it in SetUp, a node takes it from ZV_HIC_DIR; both then name the same
// directory.
std::string g_dir;

int resolveName(const string& name, string& host, int& port) {
    // Uses find and not operator[], which would add an unknown name with port 0 that mapText would
    // then pass on to the nodes.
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
    // One function serves both directions: the stream's mode decides whether text is written or
    // read.
    int route(ZvStream& s) override { return s.route(text); }
    // Leaves two traces per node: a line added to .all for each delivery, with the children's
    // names, and a .delivered file replaced each time, with the parent and level of the latest
    // one.
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& c) override {
        std::string me = c.destination(c.position()).c_str();
        std::string kids;
        for (const string& k : c.childNames()) kids += std::string(kids.empty() ? "" : ",") + k.c_str();
        std::ofstream(g_dir + "/" + me + ".all", std::ios::app)
            << text.c_str() << " children=" << kids << "\n";
        // Renamed into place: the test waits for the file and then reads it whole.
        std::string delivered = g_dir + "/" + me + ".delivered";
        zvtest::writeFile(delivered + ".tmp", std::string(text.c_str()) +
                                                  " parent=" + c.parentName().c_str() +
                                                  " level=" + std::to_string(c.level()));
        ::rename((delivered + ".tmp").c_str(), delivered.c_str());
        status = 3;
        // Posted after both files are written, so a waiter woken by it finds them in place.
        if (done) done->v();
    }
    void reportFailure() override {
        std::lock_guard<std::mutex> g(g_m);
        // One report can hold several machines; each becomes its own name and code pair.
        for (int i = 0; i < errorCount(); ++i) {
            string name;
            int code = getErrorMachine(i, name);
            g_failures.emplace_back(name.c_str(), code);
        }
    }
    string text;
};

// Reads back what mapText wrote. For "node1=5001,node2=5002" the first comma is at 10, which gives
// "node1=5001" and moves the start to 11; the second item has no comma and ends the loop. Null
// text adds nothing, and an item without '=' is skipped.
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

// Needed in the test process and in each node: the allocator, resolver and timeout are set per
// process, and a node started by execve inherits none of them.
void commonSetup() {
    ContextFactory::add_context_allocator(kPayloadType, []() -> Context* { return new TestPayload; });
    HierarchicalCommunique::setAddressResolver(resolveName);
    HierarchicalCommunique::setAnswerTimeout(5000);
}

// Child mode: serve command 103 as node "name" until killed.
int maybeRunNode() {
    // Not set in the process that runs the tests, so that one returns here and goes on to main.
    const char* node = std::getenv("ZV_HIC_NODE");
    if (!node) return 0;
    commonSetup();
    parseMap(std::getenv("ZV_HIC_MAP"));
    g_dir = std::getenv("ZV_HIC_DIR");
    // The node's own name must be in the map: a missing one would read as port 0, and the server
    // would then pick a port that no sender knows.
    zvtest::DispatchServer server(portMap()[node],
                                  {{CMD_HierarchicalMessageCmd, CommandDriver<HierarchicalMessageIn>::run}});
    // Leaves without a ready file, so the test's wait for this node fails. _exit also skips the
    // static destructors, as main has not started.
    if (!server.ok()) _exit(3);
    // Written once the server is up, so a sender may connect as soon as the file exists.
    zvtest::writeFile(g_dir + "/" + node + ".ready", "1");
    // pause returns after a handled signal, hence the loop; the node ends when the test kills it.
    for (;;) pause();
}
// Initialised before main, so a node never gets as far as running tests. It must stay below g_m,
// g_failures and g_dir: statics in one source file are built in the order they are defined, and
// the node code uses them.
const int g_node_mode = maybeRunNode();

// ---- tree shapes

TEST(HierShape, PlacesOfBothShapes) {
    // Parent -1 means a place at the top. With fan-out k, the rows fit a parent of (p - 1) / k
    // below one root and p / k - 1 below k top nodes: position 6 with k = 2 has parent 2 in both
    // shapes. Children past the count are left out, so {true, 3, 5, 1} has d4 alone.
    struct Case {
        bool oneRoot;
        int fanout, count, position;
        int parent, level;
        std::vector<std::string> children;
    } cases[] = {
        // k top nodes: 0 and 1 at the top, 2 and 3 below 0, 4 and 5 below 1.
        {false, 2, 7, 0, -1, 0, {"d2", "d3"}},
        {false, 2, 7, 1, -1, 0, {"d4", "d5"}},
        {false, 2, 7, 5, 1, 1, {}},
        {false, 2, 7, 6, 2, 2, {}},
        // One root: 0 alone at the top, 1 and 2 below it, 3 and 4 below 1, 5 and 6 below 2.
        {true, 2, 7, 0, -1, 0, {"d1", "d2"}},
        {true, 2, 7, 1, 0, 1, {"d3", "d4"}},
        {true, 2, 7, 2, 0, 1, {"d5", "d6"}},
        {true, 2, 7, 6, 2, 2, {}},
        {true, 3, 5, 0, -1, 0, {"d1", "d2", "d3"}},
        {true, 3, 5, 1, 0, 1, {"d4"}},
        {true, 3, 5, 4, 1, 2, {}},
        {true, 1, 3, 2, 1, 2, {}},
        {true, 2, 1, 0, -1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.oneRoot ? "one root" : "top nodes") + " k=" + std::to_string(c.fanout) +
                     " n=" + std::to_string(c.count) + " p=" + std::to_string(c.position));
        HierarchicalCommunique h(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 0);
        h.fanout(c.fanout);
        h.oneRoot(c.oneRoot);
        for (int i = 0; i < c.count; ++i) h.addDestination(string(("d" + std::to_string(i)).c_str()));
        // The second argument is the parent's name. "x" is not among the destinations, which shows
        // that parent, level and children follow from the position.
        h.setPlace(c.position, string("x"));
        EXPECT_EQ(h.parentOf(c.position), c.parent);
        EXPECT_EQ(h.level(), c.level);
        std::vector<std::string> kids;
        for (const string& k : h.childNames()) kids.push_back(k.c_str());
        EXPECT_EQ(kids, c.children);
    }
}

namespace wire {
std::vector<char> encodeOf(HierarchicalCommunique& c) {
    XdrMemStream s(1 << 16);
    s.encode();
    // An encoding that fails gives an empty vector, which the size checks in the test then catch.
    if (!c.route(s)) return {};
    return std::vector<char>(s.buffer(), s.buffer() + s.position());
}
// Builds expected bytes with the same stream encoding as the message. Ints come before strings
// within one call, so a field order that mixes them is put together from several calls.
std::vector<char> ints(std::initializer_list<int> v, const std::vector<std::string>& strings = {}) {
    XdrMemStream s(1 << 16);
    s.encode();
    for (int i : v) {
        // route takes a reference it may write to, and the elements of an initializer list are
        // const.
        int x = i;
        s.route(x);
    }
    for (const std::string& t : strings) {
        string x(t.c_str());
        s.route(x);
    }
    return std::vector<char>(s.buffer(), s.buffer() + s.position());
}
}  // namespace wire

// The fan-out shape keeps its bytes; the one-root shape sends the fan-out negated
// and its flags, and decodes back; flags it does not know are refused.
TEST(HierShape, WireFormOfTheShapes) {
    // Needed for decoding: back.route has to build a TestPayload from the bytes. This test has no
    // fixture that would register it.
    ContextFactory::add_context_allocator(kPayloadType, []() -> Context* { return new TestPayload; });
    auto make = [](bool oneRoot, bool deliverOnly) {
        auto c = std::make_unique<HierarchicalCommunique>(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 1);
        c->fanout(2);
        c->oneRoot(oneRoot);
        if (deliverOnly) c->deliverOnly({1});
        c->originator("o");
        c->originatorPort(7);
        for (const char* d : {"a", "b", "c"}) c->addDestination(d);
        c->setPlace(1, string("a"));
        auto* p = new TestPayload;
        p->text = "t";
        c->data(p);
        return c;
    };
    auto old = make(false, false);
    std::vector<char> bytes = wire::encodeOf(*old);
    // mode, originator, its port, fan-out, position, parent, the list: as before.
    std::vector<char> head = wire::ints({1}, {"o"});
    for (std::vector<char> part :
         {wire::ints({7, 2, 1}), wire::ints({}, {"a"}), wire::ints({3}, {"a", "b", "c"})})
        head.insert(head.end(), part.begin(), part.end());
    // Checked first so that the range below stays inside bytes. Only the leading fields are
    // compared; the payload after them is not.
    ASSERT_GE(bytes.size(), head.size());
    EXPECT_EQ(std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(head.size())), head);

    for (bool deliverOnly : {false, true}) {
        SCOPED_TRACE(deliverOnly ? "deliver only" : "one root");
        auto c = make(true, deliverOnly);
        std::vector<char> b = wire::encodeOf(*c);
        std::vector<char> start = wire::ints({1}, {"o"});
        // In order: originator port 7, the fan-out 2 negated, the flags and position 1. The
        // negative sign tells the shapes apart, since the other shape sends a plain 2 and no
        // flags; the flags are 1 for deliver only and otherwise 0.
        std::vector<char> fan = wire::ints({7, -2, deliverOnly ? 1 : 0, 1});
        start.insert(start.end(), fan.begin(), fan.end());
        ASSERT_GE(b.size(), start.size());
        EXPECT_EQ(std::vector<char>(b.begin(), b.begin() + static_cast<long>(start.size())), start);
        XdrMemStream in(b.data(), b.size());
        in.decode();
        HierarchicalCommunique back(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 0);
        ASSERT_TRUE(back.route(in));
        EXPECT_TRUE(back.oneRoot());
        EXPECT_EQ(back.fanout(), 2);
        EXPECT_EQ(back.deliversOnly(), deliverOnly);
        EXPECT_EQ(back.position(), 1);
        EXPECT_EQ(back.parentName(), "a");
        // Follows from the place: with one root and fan-out 2, position 1 hangs below position 0.
        EXPECT_EQ(back.level(), 1);
        // Unknown flags, and a fan-out that cannot be negated back, are refused.
        for (int at : {0, 1}) {
            std::vector<char> bad = b;
            // Two ints that replace the fan-out and flags: first a good fan-out of -2 with the
            // unknown flag 2, then a fan-out of -(1 << 30) with good flags.
            std::vector<char> field = wire::ints({at == 0 ? -2 : -(1 << 30), at == 0 ? 2 : 0});
            // Skips the mode, the originator "o" and the 4 bytes of its port, and so lands on the
            // fan-out; the 8 bytes copied there also cover the flags.
            size_t off = wire::ints({1}, {"o"}).size() + 4;
            std::copy(field.begin(), field.end(), bad.begin() + static_cast<long>(off));
            XdrMemStream bin(bad.data(), bad.size());
            bin.decode();
            HierarchicalCommunique refused(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 0);
            EXPECT_FALSE(refused.route(bin)) << at;
        }
    }
}

class HierTest : public ::testing::Test {
protected:
    // One daemon serves the whole suite; a node reaches it through the entry startNode adds to its
    // environment.
    static void SetUpTestSuite() { munge_ = std::make_unique<zvtest::MungeDaemon>(); }
    static void TearDownTestSuite() { munge_.reset(); }
    void SetUp() override {
        ZV_REQUIRE(munge_->ok(), munge_->error());
        commonSetup();
        g_dir = dir_.path();
        // The list is global and would otherwise carry reports from an earlier test into this one.
        g_failures.clear();
    }
    void TearDown() override {
        // Waiting for each node after its signal means none still writes into dir_ when that is
        // destroyed.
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
    // Starts this binary again in node mode, chosen by the environment and not by arguments. The
    // node gets the port map as it stands now, so a port added later never reaches it.
    void startNode(const std::string& name) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ZV_HIC_NODE=" + name);
        env.push_back("ZV_HIC_MAP=" + mapText());
        env.push_back("ZV_HIC_DIR=" + dir_.path());
        env.push_back(munge_->envEntry());
        std::vector<char*> envp;
        // envp points into the strings of env, so env must not change from here on.
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        // All strings and pointers are prepared before the fork: other threads may be running, so
        // the child does no more than execve or _exit.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execve("/proc/self/exe", argv, envp.data());
            // Reached only if execve failed; no ready file appears then, and the wait for the node
            // fails.
            _exit(127);
        }
        pids_.push_back(pid);
    }
    bool delivered(const std::string& name) {
        // Mode 0 asks only whether the file exists. That is enough, because deliver renames it
        // into place complete.
        return ::access((dir_.path() + "/" + name + ".delivered").c_str(), 0) == 0;
    }

    zvtest::TempDir dir_;
    std::vector<pid_t> pids_;
    static std::unique_ptr<zvtest::MungeDaemon> munge_;
};
std::unique_ptr<zvtest::MungeDaemon> HierTest::munge_;

TEST_F(HierTest, DeadNodeIsReportedToTheOriginatorAndItsSubtreeStillServed) {
    // Started first because its port goes into the map the nodes receive; node2 needs it to report
    // dead3 back.
    zvtest::DispatchServer origin(0,
                                  {{CMD_HierarchicalFailureCmd, CommandDriver<HierarchicalFailureIn>::run}});
    ASSERT_TRUE(origin.ok());
    portMap().clear();
    portMap()["origin"] = origin.port();
    // dead3 gets a port like the others, but no process is started for it, so connections there
    // find no listener.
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

    // The report comes from node2 on a connection of its own, after or before rootSend returns, so
    // it is polled for. node4's delivery is a separate event with its own wait.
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
    // With fan-out 1 the levels run 0, 1, 2, 3 along the chain. node4 keeps level 3 from its
    // place, but its parent reads node2, which served it instead of dead3.
    EXPECT_EQ(zvtest::readFile(dir_.path() + "/node4.delivered"), "order-1 parent=node2 level=3");

    // A dead node among the root's own children is reported at once by the root.
    g_failures.clear();
    auto* c2 = new HierarchicalCommunique(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 0);
    // With fan-out 2 both destinations are top nodes, so the root contacts dead3 itself.
    c2->fanout(2);
    c2->originator("origin");
    c2->addDestination("dead3");
    c2->addDestination("node1");
    auto* p2 = new TestPayload;
    p2->text = "cmd-2";
    c2->data(p2);
    // One child failed. The report is made in this process before rootSend returns, so the list is
    // read below without a wait.
    EXPECT_EQ(c2->rootSend(), 1);
    delete c2;
    std::lock_guard<std::mutex> g(g_m);
    ASSERT_EQ(g_failures.size(), 1u);
    EXPECT_EQ(g_failures[0].first, "dead3");
    EXPECT_EQ(g_failures[0].second, HIC_ERR_UNREACHABLE);
    // node1 now has position 1, a top place, so its level is 0 and origin is its parent; this
    // delivery replaced the file left by "order-1".
    EXPECT_EQ(zvtest::readFile(dir_.path() + "/node1.delivered"), "cmd-2 parent=origin level=0");
}

// Connections to the nodes are kept between messages: a node that was restarted
// meanwhile closed the kept one, and the next message goes on a new connection
// instead of reporting the node unreachable.
TEST_F(HierTest, KeptConnectionToARestartedNodeIsReplaced) {
    portMap().clear();
    portMap()["origin"] = zvtest::freePort();
    portMap()["node1"] = zvtest::freePort();
    // Builds a new message for each call and returns rootSend's count of failed children; what is
    // kept between calls is the connection, not the message.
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
        // Skipped in the first round, when no node runs yet. In the second the node is killed and
        // reaped, and its files are removed so that the waits and reads below see the new
        // process's files. The pid leaves pids_ so that TearDown does not signal it again.
        if (!pids_.empty()) {
            ::kill(pids_.back(), SIGKILL);
            ::waitpid(pids_.back(), nullptr, 0);
            pids_.pop_back();
            ::unlink(ready.c_str());
            ::unlink(got.c_str());
        }
        // The map has not changed, so the new process listens on the same port the kept connection
        // pointed to.
        startNode("node1");
        ASSERT_TRUE(zvtest::waitFor([&] { return ::access(ready.c_str(), 0) == 0; }));
        EXPECT_EQ(send(text), 0);
        // Read without a wait: the delivery must be finished when rootSend returns.
        EXPECT_EQ(zvtest::readFile(got), std::string(text) + " parent=origin level=0");
    }
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_TRUE(g_failures.empty());
}

// One root with fan-out 2 over six nodes: root1 alone at the top, dead2 and node3
// below it, node4 and node5 below dead2, node6 below node3. dead2 is down: root1
// serves node4 and node5, which still name dead2 as their parent (their place in
// the tree). A send that delivers only, to dead2's place, reaches it with its own
// parent and children and goes no further; while dead2 is still down it is
// reported and nothing else is sent.
TEST_F(HierTest, OneRootTreeKeepsEveryPlaceAndARetryDeliversOnlyWhereItWasMissed) {
    zvtest::DispatchServer origin(0,
                                  {{CMD_HierarchicalFailureCmd, CommandDriver<HierarchicalFailureIn>::run}});
    ASSERT_TRUE(origin.ok());
    portMap().clear();
    portMap()["origin"] = origin.port();
    // The order gives the places: with fan-out 2, positions 3 and 4 have parent (p - 1) / 2 = 1,
    // which is dead2, and position 5 has parent 2, which is node3.
    const std::vector<std::string> names = {"root1", "dead2", "node3", "node4", "node5", "node6"};
    for (const std::string& n : names) portMap()[n] = zvtest::freePort();
    for (const std::string& n : names)
        if (n != "dead2") startNode(n);
    auto allReady = [&](const std::vector<std::string>& which) {
        return zvtest::waitFor([&] {
            for (const std::string& n : which)
                if (::access((dir_.path() + "/" + n + ".ready").c_str(), 0) != 0) return false;
            return true;
        });
    };
    ASSERT_TRUE(allReady({"root1", "node3", "node4", "node5", "node6"}));
    // A null only sends to the whole tree; otherwise it lists the positions, not the names, that
    // are to get the message.
    auto send = [&](const char* text, const std::vector<int>* only) {
        auto* c = new HierarchicalCommunique(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 1);
        c->fanout(2);
        c->oneRoot(true);
        if (only) c->deliverOnly(*only);
        c->originator("origin");
        for (const std::string& n : names) c->addDestination(string(n.c_str()));
        auto* p = new TestPayload;
        p->text = text;
        c->data(p);
        int failed = c->rootSend();
        delete c;
        return failed;
    };
    // Reads the file that keeps a line for each delivery, while got reads the latest one alone;
    // the checks that nothing more arrived need the former.
    auto all = [&](const std::string& n) { return zvtest::readFile(dir_.path() + "/" + n + ".all"); };
    auto got = [&](const std::string& n) { return zvtest::readFile(dir_.path() + "/" + n + ".delivered"); };

    EXPECT_EQ(send("first", nullptr), 0);  // the root answered; dead2 is reported from below
    ASSERT_TRUE(
        zvtest::waitFor([&] { return delivered("node4") && delivered("node5") && delivered("node6"); }));
    ASSERT_TRUE(zvtest::waitFor([&] {
        std::lock_guard<std::mutex> g(g_m);
        return !g_failures.empty();
    }));
    EXPECT_EQ(got("root1"), "first parent=origin level=0");
    EXPECT_EQ(all("root1"), "first children=dead2,node3\n");
    EXPECT_EQ(got("node3"), "first parent=root1 level=1");
    EXPECT_EQ(all("node3"), "first children=node6\n");
    // The parent stays dead2 although root1 delivered the message, unlike the chain test above,
    // where node4 named the node that served it.
    for (const char* n : {"node4", "node5"}) EXPECT_EQ(got(n), "first parent=dead2 level=2") << n;
    EXPECT_EQ(got("node6"), "first parent=node3 level=2");
    {
        std::lock_guard<std::mutex> g(g_m);
        ASSERT_EQ(g_failures.size(), 1u);
        EXPECT_EQ(g_failures[0].first, "dead2");
        EXPECT_TRUE(g_failures[0].second & HIC_ERR_UNREACHABLE);
        g_failures.clear();
    }

    // Still down: the retry names it and serves nobody in its place.
    std::vector<int> missed = {1};
    // Position 1 is dead2, whose parent place is the root1 node, yet the failure comes back as
    // rootSend's own result of 1 and is in the list without a wait.
    EXPECT_EQ(send("again", &missed), 1);
    {
        std::lock_guard<std::mutex> g(g_m);
        ASSERT_EQ(g_failures.size(), 1u);
        EXPECT_EQ(g_failures[0].first, "dead2");
        g_failures.clear();
    }
    // It takes the port set aside for it at the start, which the running nodes already have in
    // their maps.
    startNode("dead2");
    ASSERT_TRUE(allReady({"dead2"}));
    EXPECT_EQ(send("late", &missed), 0);
    EXPECT_EQ(got("dead2"), "late parent=root1 level=1");
    // dead2 knows its children from its place even though it sends them nothing. The single line
    // also shows that "again" never reached it.
    EXPECT_EQ(all("dead2"), "late children=node4,node5\n");
    // Nothing went further: every other node saw only the first send.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A message that should not come cannot be waited for, so the pause before this gives a stray
    // one time to show up in the files.
    for (const std::string& n : names) {
        if (n == "dead2") continue;
        EXPECT_EQ(all(n).find("late"), std::string::npos) << n;
    }
    // Compared whole, so a second delivery of any text would fail; the list is empty because both
    // are leaves.
    for (const char* n : {"node4", "node5"}) EXPECT_EQ(all(n), "first children=\n") << n;
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_TRUE(g_failures.empty());
}

}  // namespace
