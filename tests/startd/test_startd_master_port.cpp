// The master port of a parallel step down the node tree (one node here): the node
// passes port and host to the step's starter (163); a port for a step it does not
// hold is only logged, one from another than the step's scheduler is refused; a
// starter that cannot be reached has its step vacated.
#include "startd_steps.h"

namespace zvtest {
namespace {

class StartdMasterPort : public StartdSteps {
protected:
    // A communique from the scheduler (this host) down the one-node tree.
    void tree(const std::string& id, const std::vector<std::string>& more = {},
              const std::string& origin = "") {
        std::vector<std::string> a{build + "/tests/startd/zv_fakeschedd",
                                   "tree",
                                   "-o",
                                   origin.empty() ? host : origin,
                                   "-p",
                                   std::to_string(streamPort),
                                   "-s",
                                   id,
                                   "-t",
                                   "1700000000",
                                   "-m",
                                   host,
                                   "-a",
                                   host + "=127.0.0.1"};
        a.insert(a.end(), more.begin(), more.end());
        Child c(a, env(), dir.file("tree.out"));
        EXPECT_EQ(c.exitCode(), 0) << readFile(dir.file("tree.out"));
    }
};

TEST_F(StartdMasterPort, PortReachesTheStarterOfItsStepOnly) {
    startWith("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0", other = host + ".9.0";
    tree(id);
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    tree(id, {"-P", "4711,mhost"});
    ASSERT_TRUE(fileHas("fakestarter.log", "163 port=4711 host=mhost")) << starterLog();
    tree(other, {"-P", "4712,mhost"});
    ASSERT_TRUE(
        logHas("H_SENDPORT: Unable to locate job data for step " + other + ". Can't contact starter."));
    // Only the step's scheduler gives its master port.
    tree(id, {"-P", "4713,elsewhere"}, "elsewhere.invalid");
    ASSERT_TRUE(logHas("H_SENDPORT: Order for step " + id + " from elsewhere.invalid refused"));
    EXPECT_EQ(countOf(starterLog(), "163 "), 1u) << starterLog();
    writeFile(dir.file("stop"), "");
    ASSERT_TRUE(recHas("60 " + id + " Completed")) << rec();
}

TEST_F(StartdMasterPort, StarterThatCannotBeReachedHasItsStepVacated) {
    startWith("status 2;status 4;unlisten;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    tree(id);
    ASSERT_TRUE(fileHas("fakestarter.log", "unlisten")) << starterLog();
    tree(id, {"-P", "4711,mhost"});
    ASSERT_TRUE(logHas("Unable to pass Master port and host to starter for step " + id + ". Vacating step."));
    ASSERT_TRUE(recHas("63 " + id + " Vacated")) << rec();
}

}  // namespace
}  // namespace zvtest
