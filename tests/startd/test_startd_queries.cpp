// Commands on steps that neither start nor control them, on the real node daemon:
// queryJobs (31) answering the Job of each named step it holds, and the spool
// move (156) pointing a step and its starter at the scheduler that took the job
// over, or re-reporting a step that has ended here.
#include <unistd.h>

#include "process/StatusFile.h"
#include "startd_steps.h"

namespace zvtest {
namespace {

class StepQueries : public StartdSteps {
protected:
    // queryJobs with the flags and the step ids (comma separated): one line
    // "job <step id>" per Job answered, then "end" for the end marker.
    std::string query(unsigned flags, const std::string& ids) {
        Child c({build + "/tests/startd/zv_fakeschedd", "query", "-h", hostName(), "-p",
                 std::to_string(streamPort), "-f", std::to_string(flags), "-s", ids},
                env(), dir.file("query" + std::to_string(++queries_) + ".out"));
        c.exitCode();
        return readFile(dir.file("query" + std::to_string(queries_) + ".out"));
    }
    // MoveSpoolJobs as the scheduler on this host: the node's answer.
    int moveSpool(const std::string& step, long long when, const std::string& newHost) {
        Child c(
            {build + "/tests/startd/zv_fakeschedd", "cmd", "-h", hostName(), "-p", std::to_string(streamPort),
             "-c", "156", "-s", step, "-t", std::to_string(when), "-n", newHost},
            env(), dir.file("cmd.out"));
        c.exitCode();
        std::string o = readFile(dir.file("cmd.out"));
        size_t a = o.rfind("answer=");
        return a == std::string::npos ? -100 : std::atoi(o.c_str() + a + 7);
    }
    int queries_ = 0;
};

TEST_F(StepQueries, QueryAnswersTheHeldStepsThenTheEndMarker) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(jobStart(id, 1700000100), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running"));
    struct Case {
        unsigned flags;
        std::string ids;
        std::string answer;
    } cases[] = {
        {4, id + "," + host + ".9.0", "job " + id + "\nend\n"},  // the unknown id only logs its lookup
        {4 | 8, id, "end\n"},                                    // other bits: nothing selected
        {0x400, "1,77", "end\n"},                                // by process id: nothing found
    };
    for (const Case& c : cases) EXPECT_EQ(query(c.flags, c.ids), c.answer) << c.flags;
    EXPECT_TRUE(logHas("QUERY: Looking for stepid " + host + ".9.0."));
    EXPECT_TRUE(logHas("QUERY: Looking for pid 1.") && logHas("QUERY: Looking for pid 77."));
    // The machine's evaluation lists the starter table and counts the step's job.
    EXPECT_TRUE(logHas("Starter Table: \n"));
    EXPECT_TRUE(logHas(", user = root, State = ")) << log();
    EXPECT_TRUE(logHas(", sid = " + id + ", StateTimer = ")) << log();
    EXPECT_TRUE(logHas("Checking for RDMA resource. 1 known jobs")) << log();
}

TEST_F(StepQueries, SpoolMoveHandsARunningStepOverAndReportsAnEndedOneAgain) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string running = host + ".2.0", ended = host + ".3.0", stale = host + ".4.0";
    writeFile(dir.file("fakestarter." + ended + ".script"), "status 2;status 4;status 11;exit 0");
    ASSERT_EQ(jobStart(running, 1700000200), 1);
    ASSERT_EQ(jobStart(ended, 1700000300), 1);
    ASSERT_EQ(jobStart(stale, 1700000400), 1);
    ASSERT_TRUE(recHas("63 " + running + " Running"));
    ASSERT_TRUE(recHas("63 " + stale + " Running"));
    ASSERT_TRUE(recHas("63 " + ended + " Completed"));
    ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + ended); }));
    std::string me = hostName();
    struct Case {
        std::string step;
        long long when;
        std::string host;
        int answer;
    } cases[] = {
        {running, 1700000200, me, 1},        // held here: handed over, the starter told
        {running, 0, "elsewhere", 2},        // a scheduler moves spools only to itself
        {host + ".9.0", 1700000200, me, 2},  // not held here, no files
        {ended, 1700000301, me, 2},          // ended here, but another dispatch
        {ended, 1700000300, me, 3},          // ended here: its files take the new host
        {stale, 1700000999, me, 2},          // a stale dispatch: the step is ended here
    };
    for (const Case& c : cases)
        EXPECT_EQ(moveSpool(c.step, c.when, c.host), c.answer) << c.step << " " << c.host;
    EXPECT_TRUE(fileHas("fakestarter.log", "156 host=" + me));
    EXPECT_EQ(starterLog().find("156 host=elsewhere"), std::string::npos);
    // The ended step is reported again, and its status file names the new host.
    EXPECT_TRUE(recHas("63 " + ended + " Completed", 2)) << rec();
    std::string recorded;
    EXPECT_EQ(StatusFile(dir.file("execute/terminated/job_status." + ended)).restore(107, recorded), 0);
    EXPECT_EQ(recorded, me);
    // The stale one is killed by the node.
    ASSERT_TRUE(recHas("63 " + stale + " Removed")) << rec();
}

}  // namespace
}  // namespace zvtest
