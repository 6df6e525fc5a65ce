// checkParentDirectory: whether a file to be created can be, by its directory.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/FileCheck.h"
#include "testsupport.h"

namespace zvtest {
namespace {

TEST(CheckParentDirectory, AnswersByTheDirectory) {
    TempDir d;
    ::mkdir(d.file("sub").c_str(), 0755);
    ::mkdir(d.file("closed").c_str(), 0555);
    writeFile(d.file("file"), "x");
    writeFile(d.file("closed/kept"), "x");
    ::chmod(d.file("closed").c_str(), 0555);
    struct Case {
        std::string path;
        int root;  // as root
        int user;  // as an unprivileged uid
    } cases[] = {
        {d.file("sub/new"), 0, EACCES},  // 0755 root-owned: the user may not write
        {d.file("missing/new"), ENOENT, ENOENT},
        {d.file("file/new"), ENOTDIR, ENOTDIR},
        {d.file("closed/kept"), 0, 0},  // an existing file needs no new entry
        {d.file("sub"), EISDIR, EISDIR},
        {"", ENOENT, ENOENT},
        {"/" + std::string(5000, 'a'), ENAMETOOLONG, ENAMETOOLONG},
    };
    ::chmod(d.path().c_str(), 0755);
    for (const Case& c : cases) {
        EXPECT_EQ(checkParentDirectory(c.path.c_str(), 0666), c.root) << c.path;
        if (::geteuid() != 0) continue;
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(200);
            ::_exit(checkParentDirectory(c.path.c_str(), 0666));
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st)) << c.path;
        EXPECT_EQ(WEXITSTATUS(st), c.user) << c.path;
    }
}

}  // namespace
}  // namespace zvtest
