// The local master's notices that a manager moved, on virtual hosts: the scheduler
// ("sch") starts with its managers on "cmh"; new ones come up on "n2".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dispatch_cluster.h"

namespace {

using zvtest::readFile;
using zvtest::waitFor;

class ManagerNotices : public zvtest::DispatchCluster {};

// CM_Notify (67) and RESD_Notify (193) from the local master (root on the scheduler's
// machine): the scheduler sends its machine (SendZvMachine 19) to the new manager at
// once. The same notice from root on another machine is refused and moves nothing.
TEST_F(ManagerNotices, NewManagersGetTheSchedulersMachineOnlyOnTheLocalMastersWord) {
    nodeHosts = {"n1"};
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(has("cm.rec", "22 ScheddReset from sch"));
    for (const char* d : {"n2x", "schx"}) ::mkdir(dir.file(d).c_str(), 0755);
    // The new managers, and a stand-in on the scheduler's machine that sends as root there.
    auto newCm = in("n2",
                    {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.file("n2x"), "-o",
                     dir.file("n2x/cm.rec")},
                    "n2x/out");
    auto newRm = in("n2",
                    {kBuild + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p", std::to_string(rmPort), "-o",
                     dir.file("n2x/rm.rec")},
                    "n2x/rm.out");
    auto local = in("sch", {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.file("schx")},
                    "schx/out");
    for (const char* f : {"n2x/out", "n2x/rm.out", "schx/out"})
        ASSERT_TRUE(waitFor([&] { return readFile(dir.file(f)).find("ready") != std::string::npos; })) << f;
    const std::string port = std::to_string(scheddPort);
    struct Case {
        const char* what;
        int command;
        const char* name;
    } cases[] = {{"central manager", 67, "CM_Notify"}, {"resource manager", 193, "RESD_Notify"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string send = "send " + std::to_string(c.command) + " sch " + port + " 2 0 s:n2";
        EXPECT_EQ(negotiatorControl(send), "sent " + std::to_string(c.command) + "\n");
        EXPECT_TRUE(has("log/SchedLog", std::string("(") + c.name +
                                            ") from cmh (uid 0) refused: the sender must be "
                                            "the local master"))
            << log();
        const std::string rec = c.command == 67 ? "n2x/cm.rec" : "n2x/rm.rec";
        EXPECT_EQ(readFile(dir.file(rec)).find("19 ScheddInfo"), std::string::npos)
            << "moved by a refused notice";
        EXPECT_EQ(control(dir.file("schx/negotiator.ctl"), send), "sent " + std::to_string(c.command) + "\n");
        // (The resource manager stand-in names its peers by address.)
        EXPECT_TRUE(has(rec, c.command == 67 ? "19 ScheddInfo from sch " : "19 ScheddInfo from "))
            << readFile(dir.file(rec)) << log();
    }
}

}  // namespace
