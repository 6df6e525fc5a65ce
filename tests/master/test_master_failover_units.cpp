// The managers' failover state machine with injected messages and a test clock:
// takeover one position per check, precedence of the candidates ahead, retiring,
// requests, time-out reports, invalid settings, hosts that only follow.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ManagerFailover.h"

namespace {

// Records what the failover asks of the master as text.
class FakeHost : public FailoverHost {
public:
    explicit FakeHost(std::string me, bool valid = true) : me_(std::move(me)), valid_(valid) {}
    bool isThisHost(const string& n) override { return me_ == n.c_str(); }
    bool sameHost(const string& a, const string& b) override { return a == b; }
    bool managerValid() override { return valid_; }
    bool managerRunning() override { return running; }
    void syncManager(bool restart) override { log.push_back(restart ? "restart" : "sync"); }
    void send(Message m, const string& host, const string& name) override {
        static const char* const words[] = {"heartbeat", "request", "retiring", "notify"};
        std::string s = std::string(words[m]) + " " + host.c_str();
        if (m == Notify) s += " " + std::string(name.c_str());
        log.push_back(s);
    }
    void notifyLocal(const string& name) override { log.push_back("local " + std::string(name.c_str())); }
    std::vector<string> followers() override { return followers_; }
    void recordManager(const string& name) override { log.push_back("record " + std::string(name.c_str())); }
    void forgetRecord() override {}
    void mail(const string&, const string& body, int lines) override {
        log.push_back("mail " + std::string(body.c_str()) + " " + std::to_string(lines));
    }
    void errorLog(unsigned, const string&) override {}
    void setTimerPeriod(int s) override { period = s; }
    void setScheddHostTimer(int ms) override { scheddTimer = ms; }

    bool has(const std::string& s) const {
        for (const std::string& l : log)
            if (l == s) return true;
        return false;
    }
    std::string me_;
    bool valid_;
    bool running = false;
    int period = -1;
    int scheddTimer = -1;
    std::vector<std::string> log;
    std::vector<string> followers_;
};

const std::vector<string> kThree = {"cm1", "cm2", "cm3"};

// The failover's clock counts milliseconds.
constexpr int64_t ms(int64_t seconds) { return seconds * 1000; }

struct Node {
    explicit Node(const std::string& me, ManagerFailover::Manager w = ManagerFailover::CentralManager,
                  bool valid = true)
        : host(me, valid), f(w, host) {}
    FakeHost host;
    ManagerFailover f;
};

TEST(ManagerFailoverTest, SetupGivesEachHostItsRoleAndPeriod) {
    struct Case {
        const char* me;
        bool valid;
        int state;
        int own;
        int period;
        int flags;
    } cases[] = {
        {"cm1", true, 2, 0, 1, 0x1},                                 // primary: active at once, period H
        {"cm2", true, 1, 1, 2, 0x40},                                // alternate: stand-by, period T
        {"cm3", true, 1, 2, 2, 0x40}, {"other", true, 0, -1, 0, 0},  // no candidate: the timer never runs
        {"cm2", false, 0, -1, 0, 0},  // an alternate that cannot serve only follows
    };
    for (const Case& c : cases) {
        Node n(c.me, ManagerFailover::CentralManager, c.valid);
        n.f.setup(kThree, 1, 2, ms(100));
        EXPECT_EQ(n.f.state(), c.state) << c.me;
        EXPECT_EQ(n.f.ownIndex(), c.own) << c.me;
        EXPECT_EQ(n.host.period, c.period) << c.me;
        EXPECT_EQ(n.f.flags(), c.flags) << c.me;
        EXPECT_EQ(n.f.lastKnown(), string("cm1")) << c.me;
        EXPECT_EQ(n.host.has("mail Machine is unable to serve as an alternate central manager 5"), !c.valid);
    }
    // The other managers' role bits.
    Node rm("cm2", ManagerFailover::ResourceManager), rg("cm1", ManagerFailover::RegionManager);
    rm.f.setup(kThree, 1, 2, ms(0));
    rg.f.setup(kThree, 1, 2, ms(0));
    EXPECT_EQ(rm.f.flags(), 0x1000);
    EXPECT_EQ(rg.f.flags(), 0x200);
}

TEST(ManagerFailoverTest, InvalidIntervalAndRetriesTakeTheDefaults) {
    struct Case {
        int64_t interval, retries, wantH, wantT;
    } cases[] = {{0, 2, 300, 600}, {-5, 0, 300, 1800}, {10, 0, 10, 60}, {4, 3, 4, 12}};
    for (const Case& c : cases) {
        Node n("cm1");
        n.f.setup(kThree, c.interval, c.retries, ms(0));
        EXPECT_EQ(n.f.interval(), c.wantH);
        EXPECT_EQ(n.f.timeoutSeconds(), c.wantT);
    }
}

TEST(ManagerFailoverTest, FirstAlternateTakesOverInTheFirstCheckThatFindsThePrimarySilent) {
    Node cm2("cm2"), cm3("cm3");
    cm2.f.setup(kThree, 1, 2, ms(0));
    cm3.f.setup(kThree, 1, 2, ms(0));
    // The primary's heartbeats keep both in stand-by.
    cm2.f.heartbeat("cm1", ms(1));
    cm3.f.heartbeat("cm1", ms(1));
    cm2.f.tick(ms(2));
    cm3.f.tick(ms(2));
    EXPECT_EQ(cm2.f.state(), 1);
    EXPECT_EQ(cm3.f.expectedIndex(), 0);
    // Then it falls silent: at 4 the last heartbeat (1) is 3 s old, beyond T = 2.
    cm2.host.log.clear();
    cm2.f.tick(ms(3));  // within T of the last check: nothing
    EXPECT_EQ(cm2.f.state(), 1);
    cm2.f.tick(ms(4));
    EXPECT_EQ(cm2.f.state(), 2);
    EXPECT_EQ(cm2.f.lastKnown(), string("cm2"));
    for (const char* s :
         {"record cm2", "heartbeat cm3", "mail Central manager recovery took place 20", "sync"})
        EXPECT_TRUE(cm2.host.has(s)) << s;
    EXPECT_EQ(cm2.host.period, 1);
    EXPECT_EQ(cm2.host.scheddTimer, 5000);
    // The third moves its expected index to the second and stays in stand-by.
    cm3.f.tick(ms(4));
    EXPECT_EQ(cm3.f.expectedIndex(), 1);
    EXPECT_EQ(cm3.f.state(), 1);
    cm3.f.heartbeat("cm2", ms(5));
    cm3.f.notify("cm2", ms(5));
    EXPECT_EQ(cm3.f.lastKnown(), string("cm2"));
    EXPECT_TRUE(cm3.host.has("local cm2"));
    cm3.f.tick(ms(6));
    EXPECT_EQ(cm3.f.state(), 1);
}

TEST(ManagerFailoverTest, SilenceIsMeasuredInMillisecondsNotInClockSeconds) {
    Node cm2("cm2");
    cm2.f.setup(kThree, 1, 2, 0);
    cm2.f.heartbeat("cm1", 1900);
    cm2.f.tick(2000);
    // 1.1 s after the last heartbeat, though its clock second is 2 behind: alive.
    cm2.f.heartbeat("cm1", 2950);
    cm2.f.tick(4050);
    EXPECT_EQ(cm2.f.state(), 1);
    EXPECT_EQ(cm2.f.expectedIndex(), 0);
    // 3.05 s of silence at the next check: the alternate takes over.
    cm2.f.tick(6000);
    EXPECT_EQ(cm2.f.state(), 2);
}

TEST(ManagerFailoverTest, ThirdTakesOverNoEarlierThanItsSecondCheckWhenBothAheadAreSilent) {
    Node cm3("cm3");
    cm3.f.setup(kThree, 1, 2, ms(0));
    cm3.f.tick(ms(2));
    EXPECT_EQ(cm3.f.state(), 1);
    EXPECT_EQ(cm3.f.expectedIndex(), 1);
    cm3.f.tick(ms(4));
    EXPECT_EQ(cm3.f.state(), 2);
    EXPECT_FALSE(cm3.host.has("heartbeat cm1"));  // the last candidate heartbeats nobody
}

TEST(ManagerFailoverTest, PrimaryReturningSendsTheAlternateBackToStandBy) {
    Node cm2("cm2"), cm1("cm1");
    cm2.f.setup(kThree, 1, 2, ms(0));
    cm2.f.tick(ms(2));
    ASSERT_EQ(cm2.f.state(), 2);
    cm2.host.log.clear();
    // The primary's first heartbeat after its return counts as its notification.
    cm2.f.heartbeat("cm1", ms(10));
    EXPECT_EQ(cm2.f.state(), 1);
    for (const char* s : {"retiring cm1", "record cm1", "local cm1", "sync",
                          "mail Alternate central manager returned to stand-by state 20"})
        EXPECT_TRUE(cm2.host.has(s)) << s;
    EXPECT_EQ(cm2.host.period, 2);
    EXPECT_EQ(cm2.host.scheddTimer, 0);
    EXPECT_EQ(cm2.f.expectedIndex(), 0);
    // A further heartbeat of a live primary is no news.
    cm2.host.log.clear();
    cm2.f.heartbeat("cm1", ms(11));
    EXPECT_TRUE(cm2.host.log.empty());

    // The primary restarts its negotiator on the retiring message only after H.
    cm1.f.setup(kThree, 1, 2, ms(100));
    cm1.f.retiring("cm2", ms(101));
    EXPECT_FALSE(cm1.host.has("restart"));
    cm1.f.retiring("cm2", ms(102));
    EXPECT_TRUE(cm1.host.has("restart"));
    // The primary never yields.
    cm1.f.heartbeat("cm2", ms(103));
    cm1.f.notify("cm2", ms(103));
    EXPECT_EQ(cm1.f.state(), 2);
    EXPECT_EQ(cm1.f.lastKnown(), string("cm1"));
}

TEST(ManagerFailoverTest, NotificationsOnlyFromCandidatesAheadCount) {
    Node cm2("cm2"), other("other");
    cm2.f.setup(kThree, 1, 2, ms(0));
    other.f.setup(kThree, 1, 2, ms(0));
    cm2.f.notify("cm3", ms(1));       // behind the alternate
    cm2.f.notify("intruder", ms(1));  // no candidate
    EXPECT_EQ(cm2.f.lastKnown(), string("cm1"));
    EXPECT_TRUE(cm2.host.log.empty());
    other.f.notify("intruder", ms(1));
    EXPECT_EQ(other.f.lastKnown(), string("cm1"));
    other.f.notify("cm3", ms(1));
    EXPECT_EQ(other.f.lastKnown(), string("cm3"));
    EXPECT_TRUE(other.host.has("local cm3"));
    // A host that is no candidate never checks nor heartbeats.
    other.host.log.clear();
    other.f.tick(ms(100));
    EXPECT_TRUE(other.host.log.empty());
}

TEST(ManagerFailoverTest, AnnouncementTellsCandidatesBehindLocalDaemonsAndFollowers) {
    Node cm2("cm2");
    cm2.host.followers_ = {"node1", "cm1", "node2"};
    cm2.f.setup(kThree, 1, 2, ms(0));
    cm2.f.tick(ms(2));
    cm2.host.log.clear();
    cm2.f.announce();
    std::vector<std::string> want = {"notify cm3 cm2", "local cm2", "notify node1 cm2", "notify node2 cm2"};
    EXPECT_EQ(cm2.host.log, want);
}

TEST(ManagerFailoverTest, RequestsAndTimeoutReports) {
    Node cm1("cm1"), cm2("cm2"), other("other");
    for (Node* n : {&cm1, &cm2, &other}) n->f.setup(kThree, 1, 2, ms(0));
    cm2.f.request("node");  // stand-by: no answer
    EXPECT_TRUE(cm2.host.log.empty());
    cm1.f.request("node");
    EXPECT_TRUE(cm1.host.has("notify node cm1"));

    // A report about an outdated manager only re-sends the current name locally.
    other.f.timeout("old");
    EXPECT_EQ(other.host.log, std::vector<std::string>{"local cm1"});
    // About the current one: every candidate is asked, this host included.
    other.host.log.clear();
    other.f.timeout("cm1");
    std::vector<std::string> want = {"request cm1", "request cm2", "request cm3"};
    EXPECT_EQ(other.host.log, want);
    // The active host with its manager running tells the administrators instead.
    cm1.host.log.clear();
    cm1.host.running = true;
    cm1.f.timeout("cm1");
    EXPECT_TRUE(
        cm1.host.has("mail A local Zorvane daemon was unable to connect to the central manager on cm1.\n 0"));
    cm1.host.running = false;
    cm1.host.log.clear();
    cm1.f.timeout("cm1");
    EXPECT_TRUE(cm1.host.has("request cm2"));
}

TEST(ManagerFailoverTest, ReconfigurationHandsAnActiveAlternateBack) {
    Node cm2("cm2"), cm1("cm1");
    cm2.f.setup(kThree, 1, 2, ms(0));
    cm1.f.setup(kThree, 1, 2, ms(0));
    cm1.f.leaveForReconfiguration(ms(5));
    EXPECT_EQ(cm1.f.state(), 2);
    cm2.f.tick(ms(2));
    ASSERT_EQ(cm2.f.state(), 2);
    cm2.f.leaveForReconfiguration(ms(5));
    EXPECT_EQ(cm2.f.state(), 1);
    EXPECT_TRUE(cm2.host.has("retiring cm1"));
}

TEST(ManagerFailoverTest, TimesBeyondThirtyTwoBits) {
    // 2^33 s: well beyond a 32-bit time.
    const int64_t t0 = int64_t{1} << 33;
    Node cm2("cm2");
    cm2.f.setup(kThree, 1, 2, ms(t0));
    cm2.f.heartbeat("cm1", ms(t0 + 1));
    cm2.f.tick(ms(t0 + 2));
    EXPECT_EQ(cm2.f.state(), 1);
    cm2.f.tick(ms(t0 + 4));
    EXPECT_EQ(cm2.f.state(), 2);
}

}  // namespace
