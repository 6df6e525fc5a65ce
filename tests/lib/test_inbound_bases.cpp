/*
 * Checks which peers may run an inbound command, for the two base classes that decide by the
 * peer's credential. Each case sets peer_authenticated and peer_uid on an in-memory stream by
 * hand, then either drives a transaction through CommandDriver or calls the user command's own
 * checks. The outcome is read from return values, a run counter shared by the file and the
 * transaction counters of the peer Machine. The manager test has to name a manager with cmChange
 * on a live Frame before the first command arrives.
 */
#include <gtest/gtest.h>
#include <pwd.h>

#include "CommandDriver.h"
#include "frame/InboundBases.h"
#include "frame/NetProcess.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

class Frame : public ZvNetProcess {
public:
    Frame() : ZvNetProcess(1) {}
};

// Global because the tests hand CommandDriver only the type CmOnly and never hold an object to
// ask; it must be set to 0 before each run.
int g_runs = 0;
class CmOnly : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override { ++g_runs; }
};

class AsUser : public ZvUserCommand {
public:
    // A null user leaves user_name as the base constructor made it, which stands for a request
    // that names nobody.
    AsUser(ZvStream& s, Machine* m, const char* user) : ZvUserCommand(s, m) {
        if (user) user_name = user;
    }
    void do_command() override {}
};

}  // namespace

TEST(InboundBases, CentralManagerCommandsRunOnlyFromTheAuthenticatedCurrentManager) {
    Frame frame;
    frame.cmChange(string("cm.example"));
    Machine* cm = Machine::get_machine("cm.example");
    Machine* other = Machine::get_machine("node7.example");
    struct Case {
        Machine* peer;
        bool authenticated;
        unsigned uid;
        int runs;
        int arrivals;
    };
    // Each refused row differs from the first in one field only, so it shows that peer,
    // authentication and uid are each enough to refuse.
    const Case cases[] = {
        {cm, true, 0, 1, 1},
        {other, true, 0, 0, 1},
        {cm, false, 0, 0, 1},
        {cm, true, 65534, 0, 1},  // a user on the manager's host is not the manager
    };
    for (const auto& c : cases) {
        MemoryRecordStream s;
        s.peer_authenticated = c.authenticated;
        s.peer_uid = c.uid;
        g_runs = 0;
        // The counters live in the Machine and cm serves three cases, so only differences count: a
        // refused command still adds one to counter 2 and nothing to counter 3.
        int before = c.peer->transCounter().count(2);
        int failures = c.peer->transCounter().count(3);
        CommandDriver<CmOnly>::run(s, c.peer, nullptr);
        EXPECT_EQ(g_runs, c.runs) << c.peer->name().c_str() << " " << c.authenticated;
        EXPECT_EQ(c.peer->transCounter().count(2) - before, c.arrivals);
        EXPECT_EQ(c.peer->transCounter().count(3), failures) << "a refusal is no failure";
    }
    // The same peer was refused in the second row above, so the check must follow the manager of
    // the moment.
    frame.cmChange(string("node7.example"));
    MemoryRecordStream s;
    s.peer_authenticated = true;
    s.peer_uid = 0;
    g_runs = 0;
    CommandDriver<CmOnly>::run(s, other, nullptr);
    EXPECT_EQ(g_runs, 1) << "the new manager is honoured after a change";
}

TEST(InboundBases, UserCommandsActForTheAuthenticatedUserOnly) {
    // The uid of nobody differs between systems, so it is looked up; the assertion guards the
    // pw_uid reads below.
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Machine* m = Machine::get_machine("client.example");
    struct Case {
        unsigned uid;
        bool authenticated;
        const char* user;
        int valid;
    };
    const Case cases[] = {
        {nobody->pw_uid, true, "nobody", 1},
        {nobody->pw_uid, true, nullptr, 1},    // the name comes from the credential
        {nobody->pw_uid, true, "root", 0},     // a user cannot speak for another
        {0, true, "nobody", 1},                // root may
        {nobody->pw_uid, false, "nobody", 0},  // no credential, no user
        {0, true, "no-such-user-here", 0},
    };
    for (const auto& c : cases) {
        MemoryRecordStream s;
        s.peer_authenticated = c.authenticated;
        s.peer_uid = c.uid;
        AsUser t(s, m, c.user);
        EXPECT_EQ(t.initialize_for_usercommand(nullptr), c.valid)
            << (c.user ? c.user : "(none)") << " uid " << c.uid;
        // Only the row without a name gets here: uid alone must have produced "nobody".
        if (c.valid && !c.user) {
            EXPECT_STREQ(t.userName().c_str(), "nobody");
        }
    }
    MemoryRecordStream s;
    s.peer_authenticated = true;
    s.peer_uid = nobody->pw_uid;
    AsUser t(s, m, "nobody");
    string self("nobody"), other("root");
    EXPECT_EQ(t.check_permission(self, nullptr), 1);
    EXPECT_EQ(t.check_permission(other, nullptr), 0);
}
