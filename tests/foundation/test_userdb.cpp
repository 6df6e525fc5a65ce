// Password look-ups of the foundation against real users, with entries longer than
// the buffer size the system suggests, and the test users' helper itself.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/UserDb.h"
#include "test_users.h"
#include "testsupport.h"

namespace {

TEST(UserDb, RootAndUnknown) {
    ZvPasswd pw;
    ASSERT_EQ(getpwuid_zv(0, pw), 0);
    EXPECT_STREQ(pw.name.c_str(), "root");
    EXPECT_EQ(pw.uid, 0u);
    EXPECT_NE(getpwuid_zv(static_cast<uid_t>(0x7ffffff0), pw), 0);
    EXPECT_NE(getpwnam_zv("no-such-user-zv", pw), 0);
    EXPECT_NE(getpwnam_zv("", pw), 0);
    EXPECT_NE(getpwnam_zv(nullptr, pw), 0);
    EXPECT_TRUE(userNameOf(static_cast<uid_t>(0x7ffffff0)).empty());
}

// An entry of several kilobytes: a fixed small buffer fails on it, the sized and
// growing one does not.
TEST(UserDb, LongEntryOfARealUser) {
    ZV_REQUIRE(::geteuid() == 0, "creating users needs root");
    std::string gecos(6000, 'g');
    zvtest::TestUsers users(gecos);
    ASSERT_TRUE(users.ok()) << users.why();
    ZvPasswd pw;
    ASSERT_EQ(getpwuid_zv(users.owner.uid, pw), 0);
    EXPECT_EQ(std::string(pw.name.c_str()), users.owner.name);
    EXPECT_EQ(pw.gid, users.owner.gid);
    ASSERT_EQ(getpwnam_zv(users.other.name.c_str(), pw), 0);
    EXPECT_EQ(pw.uid, users.other.uid);
    EXPECT_FALSE(groupsOf(users.admin.name.c_str(), users.admin.gid).empty());
    // What a 128-byte buffer gives for the same user.
    passwd p, *res = nullptr;
    char small[128];
    EXPECT_NE(getpwuid_r(users.owner.uid, &p, small, sizeof small, &res), 0);
}

TEST(TestUsers, CreatedDistinctRunnableAndRemoved) {
    ZV_REQUIRE(::geteuid() == 0, "creating users needs root");
    std::string name;
    {
        zvtest::TestUsers users;
        ASSERT_TRUE(users.ok()) << users.why();
        EXPECT_NE(users.owner.uid, users.other.uid);
        EXPECT_NE(users.owner.uid, users.admin.uid);
        name = users.other.name;
        zvtest::TempDir dir;
        auto c = zvtest::TestUsers::runAs(users.other, {"/usr/bin/id", "-u"}, {}, dir.file("id.out"));
        ASSERT_EQ(c->exitCode(), 0);
        EXPECT_EQ(zvtest::readFile(dir.file("id.out")), std::to_string(users.other.uid) + "\n");
        // A second set in the same process finds the users already there.
        zvtest::TestUsers again;
        EXPECT_TRUE(again.ok());
        EXPECT_EQ(again.other.uid, users.other.uid);
    }
    EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
}

}  // namespace
