// Pieces of the master that need no running daemon: the environment the daemons
// inherit, the administrator's start-up script identity, the daemon argument
// vectors, and the log tail of the mails.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Master.h"
#include "testsupport.h"

namespace {

std::vector<std::string> envOf(std::vector<std::string> in, bool realRoot) {
    std::vector<char*> p;
    for (std::string& s : in) p.push_back(s.data());
    p.push_back(nullptr);
    return masterDaemonEnvironment(p.data(), realRoot);
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    for (const std::string& e : v)
        if (e == s) return true;
    return false;
}

TEST(MasterEnvironment, LoaderAndShellVariablesReachRootDaemonsOnlyFromRoot) {
    const std::vector<std::string> in = {"HOME=/root",           "LD_PRELOAD=/tmp/evil.so",
                                         "LD_LIBRARY_PATH=/tmp", "BASH_ENV=/tmp/rc",
                                         "ENV=/tmp/rc",          "IFS=x",
                                         "QRYHELPER=/tmp/qh",    "LANG=C",
                                         "PATH=/usr/bin"};
    std::vector<std::string> fromUser = envOf(in, false);
    for (const char* dropped : {"LD_PRELOAD=/tmp/evil.so", "LD_LIBRARY_PATH=/tmp", "BASH_ENV=/tmp/rc",
                                "ENV=/tmp/rc", "IFS=x", "QRYHELPER=/tmp/qh"})
        EXPECT_FALSE(has(fromUser, dropped)) << dropped;
    for (const char* kept : {"HOME=/root", "LANG=C", "PATH=/usr/bin"})
        EXPECT_TRUE(has(fromUser, kept)) << kept;
    // A real root keeps the whole environment, in order.
    EXPECT_EQ(envOf(in, true), in);
}

TEST(MasterEnvironment, DefaultPathIsAddedWhenThereIsNone) {
    EXPECT_EQ(envOf({"HOME=/"}, true), (std::vector<std::string>{"HOME=/", DefaultPath}));
    EXPECT_EQ(envOf({"PATH=/bin", "X=1"}, true), (std::vector<std::string>{"PATH=/bin", "X=1"}));
}

TEST(MasterStartupScript, RunsWithTheAdministratorsIdentityNeverRoot) {
    ASSERT_EQ(::geteuid(), 0u) << "runs as root";
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    zvtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    std::string out = dir.file("id.out");
    std::string script = dir.file("zvrc");
    zvtest::writeFile(script, "#!/bin/sh\nid -u > " + out + "\nid -G >> " + out + "\n");
    ::chmod(script.c_str(), 0755);
    int st = runAsUserThroughShell(script.c_str(), pw->pw_uid, pw->pw_gid, pw->pw_name);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string ids = zvtest::readFile(out);
    EXPECT_EQ(ids.substr(0, ids.find('\n')), std::to_string(pw->pw_uid));
    EXPECT_EQ(ids.find(" 0"), std::string::npos) << "root's groups were kept: " << ids;
    // Root is never the identity it runs with.
    EXPECT_EQ(runAsUserThroughShell(script.c_str(), 0, 0, "root"), -1);
}

TEST(MasterMailTail, KeepsTheLastLinesOnly) {
    zvtest::TempDir dir;
    std::string f = dir.file("log");
    zvtest::writeFile(f, "one\ntwo\nthree\nfour\n");
    bool exists = false;
    std::vector<string> t = tailLines(f.c_str(), 2, &exists);
    ASSERT_TRUE(exists);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_STREQ(t[0].c_str(), "three");
    EXPECT_STREQ(t[1].c_str(), "four");
    EXPECT_TRUE(tailLines(dir.file("none").c_str(), 5, &exists).empty());
    EXPECT_FALSE(exists);
}

}  // namespace
