// Administrative commands of Zorv_schedd over real connections: the accounting
// switches (113, 145) with their element value, their answer and their sender rule.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TransAction.h"
#include "cmds/AdminCmds.h"
#include "cmds/TreeCmds.h"
#include "net/MachineQueue.h"
#include "route/Element.h"
#include "schedd_cluster.h"
#include "stream/ZvStream.h"

namespace {

using zvtest::countOf;

// One control transaction: an element (or, for "bare", a plain XDR int as an old
// client would send), then the answer when one is awaited.
class ControlOut : public OutboundTransAction {
public:
    ControlOut(int command, const std::string& kind, int value, bool await)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), kind_(kind), value_(value), await_(await) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        int ok = 0;
        if (kind_ == "bare") {
            int v = value_;
            ok = stream->route(v);
        } else {
            Element* e = kind_ == "string" ? Element::allocate_string(std::to_string(value_).c_str())
                                           : Element::allocate_int(value_);
            ok = Element::route_encode(*stream, e);
            e->deallocate();
        }
        if (!ok || !stream->endofrecord(TRUE)) return;
        result = 1;
        if (!await_) return;
        stream->decode();
        int a = 0;
        if (stream->skiprecord() && stream->route(a)) answer = a;
    }
    int reInit(int) override { return 0; }
    int answer = -1;

private:
    std::string kind_;
    int value_;
    bool await_;
};

// Run in a child process (the sender may be another user): sends one control
// transaction and prints what came back.
TEST(ControlSender, DISABLED_Send) {
    const char* port = std::getenv("ZV_CTL_PORT");
    ASSERT_TRUE(port);
    int uid = std::atoi(std::getenv("ZV_CTL_UID"));
    if (uid > 0) {
        ASSERT_TRUE(::setgid(static_cast<gid_t>(uid)) == 0 && ::setuid(static_cast<uid_t>(uid)) == 0);
    }
    auto* t = new ControlOut(std::atoi(std::getenv("ZV_CTL_CMD")), std::getenv("ZV_CTL_KIND"),
                             std::atoi(std::getenv("ZV_CTL_VALUE")), std::getenv("ZV_CTL_AWAIT")[0] == '1');
    t->get_ref("test");
    MachineQueue* q = new MachineQueue("127.0.0.1", std::atoi(port), ZV_STREAM_SOCKET);
    q->enQueue(t);
    q->drain();
    q->rel_ref("test");
    std::printf("answer %d\n", t->answer);
    t->rel_ref("test");
}

class Admin : public zvtest::ScheddCluster {
protected:
    // The answer that came back, -1 for none.
    int send(int command, const char* kind, int value, bool await, int uid = 0) {
        std::string out = dir.file("ctl" + std::to_string(++sends_) + ".out");
        std::vector<std::string> e = env();
        e.push_back("ZV_CTL_PORT=" + std::to_string(streamPort));
        e.push_back("ZV_CTL_CMD=" + std::to_string(command));
        e.push_back(std::string("ZV_CTL_KIND=") + kind);
        e.push_back("ZV_CTL_VALUE=" + std::to_string(value));
        e.push_back(std::string("ZV_CTL_AWAIT=") + (await ? "1" : "0"));
        e.push_back("ZV_CTL_UID=" + std::to_string(uid));
        zvtest::Child c({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                         "--gtest_filter=ControlSender.DISABLED_Send"},
                        e, out);
        EXPECT_EQ(c.exitCode(), 0) << zvtest::readFile(out);
        std::string text = zvtest::readFile(out);
        size_t at = text.find("answer ");
        return at == std::string::npos ? -2 : std::atoi(text.c_str() + at + 7);
    }
    int sends_ = 0;
};

TEST_F(Admin, AccountingSwitchesReadAnElementAnswerOneAndAdmitOnlyAdministrators) {
    ZV_REQUIRE(::geteuid() == 0, "needs root to send as another user");
    writeConfig("SCHEDD_DEBUG = 0x20000000000\n");
    startPeers();
    startReady();
    const std::string offJob = "Request received to disable accounting\n";
    const std::string onJob = "Request received to resume accounting\n";
    const std::string offRes = "Request received to disable reservation accounting\n";
    const std::string onRes = "Request received to resume reservation accounting\n";
    struct Case {
        const char* name;
        int command;
        const char* kind;
        int value;
        int uid;
        int answer;
        std::string logged;  // the switch line, empty when the switch is left alone
    } cases[] = {
        {"job off", CMD_ControlAccounting, "int", 0, 0, 1, offJob},
        {"job on", CMD_ControlAccounting, "int", 7, 0, 1, onJob},
        {"reservations on with 5", CMD_ControlReservationAccounting, "int", 5, 0, 1, onRes},
        {"reservations off", CMD_ControlReservationAccounting, "int", 0, 0, 1, offRes},
        {"a string is answered and changes nothing", CMD_ControlAccounting, "string", 0, 0, 1, ""},
        {"an ordinary user is refused", CMD_ControlAccounting, "int", 0, 65534, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = log().size();
        EXPECT_EQ(send(c.command, c.kind, c.value, c.answer == 1, c.uid), c.answer);
        const char* arrival = c.command == CMD_ControlAccounting ? "@@@ ControlAccounting\n"
                                                                 : "@@@ ControlReservationAccounting\n";
        if (c.uid == 0) {
            ASSERT_TRUE(zvtest::waitFor([&] { return log().find(arrival, before) != std::string::npos; }));
        } else {
            ASSERT_TRUE(zvtest::waitFor([&] {
                return log().find("(ControlAccounting) from", before) != std::string::npos &&
                       log().find("refused: the sender must be", before) != std::string::npos;
            }));
            EXPECT_EQ(log().find(arrival, before), std::string::npos);
        }
        std::string after = log().substr(before);
        for (const std::string& line : {offJob, onJob, offRes, onRes})
            EXPECT_EQ(countOf(after, line), line == c.logged ? 1u : 0u) << line;
    }
    // A bare XDR int is not an element: no switch changes and no answer is sent.
    size_t before = log().size();
    send(CMD_ControlAccounting, "bare", 0, false);
    ASSERT_TRUE(zvtest::waitFor([&] {
        return log().find("Error routing control value for ControlAccountingCommand", before) !=
               std::string::npos;
    }));
    EXPECT_EQ(countOf(log().substr(before), offJob), 0u);
}

// The tree message's failure report (102) comes only from a daemon of the cluster:
// root on a configured machine runs it; a user on the same machine is refused
// before any transaction is made.
TEST_F(Admin, TreeFailureReportOnlyFromADaemonOfTheCluster) {
    ZV_REQUIRE(::geteuid() == 0, "needs root to send as another user");
    writeConfig("SCHEDD_DEBUG = 0x20000000000\n");
    startPeers();
    startReady();
    const std::string refusal = "refused: the sender must be a daemon of this cluster; the user is not root";
    struct Case {
        const char* name;
        int uid;
        int answer;  // the body answers 0 to a report it cannot read; a refused one gets none
    } cases[] = {{"a user", 65534, -1}, {"root", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = log().size();
        // A refused sender gets no answer: only the sender allowed waits for one.
        EXPECT_EQ(send(CMD_HierarchicalFailureCmd, "int", 0, c.uid == 0, c.uid), c.answer);
        ASSERT_TRUE(
            zvtest::waitFor([&] { return log().find("Received command 102", before) != std::string::npos; }));
        std::string after = log().substr(before);
        EXPECT_EQ(countOf(after, refusal), c.uid ? 1u : 0u) << after;
    }
}

}  // namespace
