// The spool lock: a running scheduler holds its spool; a second scheduler on the same
// spool exits before it touches the stores, and the lock is free again once the
// first has ended (the spool move takes a spool only then).
#include <sys/stat.h>

#include "schedd_cluster.h"
#include "store/SpoolLock.h"

namespace zvtest {
namespace {

TEST_F(ScheddCluster, SpoolIsHeldForTheSchedulersLife) {
    startPeers();
    startReady();
    string why;
    const string spool(dir.file("spool").c_str());
    EXPECT_EQ(zv_spool_lock(spool, why), -1);
    EXPECT_NE(std::string(why.c_str()).find("held by a running Zorv_schedd"), std::string::npos)
        << why.c_str();

    Child second({kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.path()}, env(), dir.file("second.out"));
    EXPECT_NE(second.exitCode(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(logHas("SPOOL ERROR: the spool " + dir.file("spool") + " is held by a running Zorv_schedd."));
    EXPECT_EQ(schedd->wait(std::chrono::milliseconds(100)), -1) << "the first runs on";

    ASSERT_EQ(schedd->signal(SIGKILL), 0);
    schedd->wait();
    int fd = zv_spool_lock(spool, why);
    EXPECT_GE(fd, 0) << why.c_str();
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace zvtest
