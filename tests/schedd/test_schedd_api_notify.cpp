// The grid log file of interactive jobs: which steps ask for one, the state codes, and
// the append, done as the job's owner without following a symbolic link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ApiNotify.h"
#include "test_users.h"
#include "testsupport.h"

namespace {

TEST(GlobusLog, StateCodesFollowTheGridTable) {
    struct Case {
        int state, code;
    } cases[] = {{0, 1}, {1, 1}, {5, 1},  {7, 1}, {9, 1},   {11, 1},  {17, 1}, {18, 1}, {19, 1}, {2, 2},
                 {3, 2}, {4, 2}, {21, 2}, {8, 8}, {20, 16}, {22, 16}, {6, 4},  {10, 4}, {13, 4}, {99, 4}};
    for (const Case& c : cases) EXPECT_EQ(zv::globusStateCode(c.state), c.code) << c.state;
}

TEST(GlobusLog, AppendsAsTheOwnerAndNeverThroughALinkOrAsRoot) {
    ZV_REQUIRE(::geteuid() == 0, "needs root to take the owner's identity");
    zvtest::TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    zvtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::string own = dir.file("own");
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own.c_str(), users.owner.uid, users.owner.gid), 0);
    const int uid = static_cast<int>(users.owner.uid), gid = static_cast<int>(users.owner.gid);

    // Two lines appended, the file the owner's.
    std::string log = own + "/grid.log";
    EXPECT_EQ(zv::appendAsUser(log.c_str(), "001;1;a.1.0;2;0\n", uid, gid), 1);
    EXPECT_EQ(zv::appendAsUser(log.c_str(), "001;2;a.1.0;8;0\n", uid, gid), 1);
    EXPECT_EQ(zvtest::readFile(log), "001;1;a.1.0;2;0\n001;2;a.1.0;8;0\n");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, users.owner.uid);

    // A link to a file of root's is not followed, a directory of root's not written,
    // and root (or no identity) never writes.
    std::string target = dir.file("root.file");
    zvtest::writeFile(target, "keep\n");
    ::chmod(target.c_str(), 0666);
    std::string link = own + "/link.log";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(zv::appendAsUser(link.c_str(), "x\n", uid, gid), 0);
    EXPECT_EQ(zvtest::readFile(target), "keep\n");
    EXPECT_EQ(zv::appendAsUser(dir.file("new.log").c_str(), "x\n", uid, gid), 0);
    EXPECT_NE(::access(dir.file("new.log").c_str(), F_OK), 0);
    EXPECT_EQ(zv::appendAsUser(dir.file("root.log").c_str(), "x\n", 0, 0), 0);
    EXPECT_EQ(zv::appendAsUser(dir.file("none.log").c_str(), "x\n", -1, -1), 0);
    EXPECT_NE(::access(dir.file("root.log").c_str(), F_OK), 0);
}

}  // namespace
