// Control of the running node daemon by its local master and its central manager:
// drain, resume, flush and suspend with the state the next report names, the
// sender rules, the context request, class drain and manager changes.
#include "startd_node.h"

namespace zvtest {
namespace {

class StartdControl : public StartdNode {
protected:
    void SetUp() override {
        StartdNode::SetUp();
        // Reports after the first come only from forced updates.
        writeConfig("POLLS_PER_UPDATE = 1000\n", "CLASS = short(2) long\n");
        startPeers();
        startReady();
        ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo"));
    }
    size_t reports() { return countOf(cmRec(), "20 StartdInfo"); }
    // The daemon control program's parameters: code, user, uid, classes, event.
    static std::vector<std::string> classes(std::vector<std::string> names) {
        std::vector<std::string> a{"i:0", "s:root", "i:0", "i:" + std::to_string(names.size())};
        for (auto& n : names) a.push_back("s:" + n);
        a.push_back("s:");
        return a;
    }
    // Sends command and waits for the report it forces; answers that report.
    std::string sendAndReport(int command, std::vector<std::string> args = {}) {
        size_t before = reports();
        EXPECT_EQ(send(command, args), 0) << command;
        EXPECT_TRUE(fileHas("cm.rec", "20 StartdInfo", before + 1)) << command;
        return lastContext("cm.rec");
    }
};

TEST_F(StartdControl, StateWordAndItsNameInTheNextReport) {
    struct Step {
        int command;
        const char* state;
    } steps[] = {{45, "Drain"}, {47, "Flush"},   {48, "Suspend"}, {45, "Suspend"},
                 {46, "Idle"},  {48, "Suspend"}, {47, "Suspend"}, {46, "Idle"}};
    for (const Step& s : steps) {
        if (s.command == 45 && std::string(s.state) == "Suspend") {
            // A drain on a node that is drained already forces no report.
            ASSERT_EQ(send(45), 0);
            continue;
        }
        std::string ctx = sendAndReport(s.command);
        EXPECT_NE(ctx.find(std::string(" 25091=") + s.state + " "), std::string::npos)
            << s.command << ": " << ctx;
    }
    EXPECT_TRUE(logHas("Already drained. DRAIN command ignored."));
    EXPECT_TRUE(logHas("Got SUSPEND command.", 2));
    EXPECT_TRUE(logHas("Got FLUSH command.", 2));
    EXPECT_TRUE(logHas("Got RESUME command.", 2));
}

TEST_F(StartdControl, CommandsFromOtherSendersAreRefused) {
    // Not root: neither the local master nor a daemon on the central manager.
    for (int command : {45, 48, 80, 85}) {
        send(command, command == 85 ? classes({"short"}) : std::vector<std::string>{}, 65534);
    }
    EXPECT_TRUE(logHas("refused: the sender must be", 4)) << log();
    EXPECT_EQ(log().find("Got DRAIN command"), std::string::npos);
    EXPECT_EQ(log().find("Got SUSPEND command"), std::string::npos);
    EXPECT_EQ(reports(), 1u);
}

TEST_F(StartdControl, ContextRequestReportsAtOnce) {
    std::string ctx = sendAndReport(80);
    EXPECT_NE(ctx.find(" 25091=Idle"), std::string::npos) << ctx;
    EXPECT_TRUE(logHas("@@@ SendContextCmd"));
}

TEST_F(StartdControl, ClassDrainAndResume) {
    // A configured name and an unknown one: only the configured class.
    std::string ctx = sendAndReport(85, classes({"short", "nosuch"}));
    EXPECT_NE(ctx.find("25034=[1,0,0,0,[[short,2,0,2],[long,1,0,0]]]"), std::string::npos) << ctx;
    // "allclasses" first: every class, whatever follows.
    ctx = sendAndReport(85, classes({"allclasses", "short"}));
    EXPECT_NE(ctx.find("[[short,2,0,2],[long,1,0,2]]"), std::string::npos) << ctx;
    ctx = sendAndReport(86, classes({"long"}));
    EXPECT_NE(ctx.find("[[short,2,0,2],[long,1,0,0]]"), std::string::npos) << ctx;
    // Resuming a class that is not drained still reports at once.
    ctx = sendAndReport(86, classes({"long"}));
    EXPECT_NE(ctx.find("[[short,2,0,2],[long,1,0,0]]"), std::string::npos) << ctx;
    // An empty list changes nothing.
    EXPECT_EQ(send(85, classes({})), 0);
    EXPECT_TRUE(logHas("Startd: No drain class list specified, command not executed."));
}

TEST_F(StartdControl, CentralManagerNotifySendsAdaptersAndContextAtOnce) {
    size_t adapters = countOf(cmRec(), "120 SendAllAdapters");
    sendAndReport(67, {"s:" + hostName()});
    EXPECT_TRUE(fileHas("cm.rec", "120 SendAllAdapters", adapters + 1));
    EXPECT_TRUE(logHas("CM_NOTIFY: Received new central manager " + hostName()));
    size_t rmAdapters = countOf(rmRec(), "120 SendAllAdapters");
    EXPECT_EQ(send(193, {"s:" + hostName()}), 0);
    EXPECT_TRUE(fileHas("resmgr.rec", "120 SendAllAdapters", rmAdapters + 1));
}

TEST_F(StartdControl, ReconfigurationReportsAgain) {
    size_t adapters = countOf(cmRec(), "120 SendAllAdapters");
    size_t before = reports();
    ASSERT_EQ(startd->signal(SIGHUP), 0);
    EXPECT_TRUE(logHas("reconfiguration 1 completed."));
    EXPECT_TRUE(fileHas("cm.rec", "120 SendAllAdapters", adapters + 1));
    EXPECT_TRUE(fileHas("cm.rec", "20 StartdInfo", before + 1));
    EXPECT_TRUE(
        logHas("no region defined, so I will not send SendAllAdapter transaction to region manager."));
}

}  // namespace
}  // namespace zvtest
