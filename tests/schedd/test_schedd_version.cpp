#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

// -v prints the version line alone (stdout and stderr together) and exits 0.
TEST(ScheddVersion, VersionOptionPrintsOnlyTheLine) {
    std::string cmd = std::string(ZV_BUILD_DIR) + "/schedd/Zorv_schedd -v 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int st = pclose(p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(out, "Zorv_schedd      4.1.1.12  zv41112  2012/08/29  RHEL  5.0  212\n");
}
