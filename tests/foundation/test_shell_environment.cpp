// shellEnvironment against the machine's /bin/sh: for each given environment and
// working directory, what `sh -c "exec env"` hands to the program it executes and
// what shellEnvironment makes of the same environment must be the same entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process/LoginEnv.h"
#include "testsupport.h"

namespace {

// Runs body in a child in directory dir; its standard output, one entry a line.
template <class Body>
std::multiset<std::string> inChild(const std::string& dir, Body body) {
    int fds[2];
    // Without a pipe the result is empty, as it is when the child prints nothing.
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        // _exit leaves without running the exit handlers or flushing the stdio buffers that the
        // child copied from the test program.
        if (::chdir(dir.c_str()) != 0) ::_exit(3);
        // body is expected to exec or exit by itself; the _exit(4) after it catches an execve that
        // failed and returned.
        body();
        ::_exit(4);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // read reports the end only once every write end is closed, hence the close above. Reading
    // comes before waitpid because a child that filled the pipe would otherwise block while the
    // parent waited for it.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // The status is collected but not looked at: a child that failed shows only by the lines it
    // did not write.
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A multiset ignores the order of the entries but still counts an entry that appears twice.
    std::multiset<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.insert(l);
    return lines;
}

// The pointers lead into v's own strings, so v must outlive the array and stay unchanged. The null
// at the end is what execve needs to find the end.
std::vector<char*> arrayOf(std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(s.data());
    a.push_back(nullptr);
    return a;
}

TEST(ShellEnvironment, IsWhatTheShellPassesOn) {
    zvtest::TempDir tmp;
    char real[PATH_MAX];
    // With the temporary path resolved first, "/link" is the only symbolic link in the paths built
    // from dir.
    ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
    const std::string dir = real;
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
    struct Case {
        const char* what;
        std::vector<std::string> env;
    } cases[] = {
        {"no PWD: the physical path is added", {"A=1"}},
        {"a name given twice keeps its last value", {"A=1", "B=x", "A=2", "PWD=" + dir + "/sub"}},
        {"entries that are no shell names go", {"BAD-NAME=1", "1X=2", "=3", "noequals", "_ok=4", "A B=5"}},
        {"a symbolic link to the directory is kept", {"PWD=" + dir + "/link"}},
        {"an absolute path through .. to it is kept", {"PWD=" + dir + "/sub/../sub"}},
        {"a relative PWD is replaced", {"PWD=sub"}},
        {"a PWD of another directory is replaced", {"PWD=" + dir}},
        {"a PWD that does not exist is replaced", {"PWD=/nowhere/at/all"}},
        {"an empty value stays", {"EMPTY=", "PWD="}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char*> envp = arrayOf(c.env);
        // Both children start in dir/sub, so PWD=dir names another directory, while dir/link and
        // dir/sub/../sub lead to this one.
        auto shell = inChild(dir + "/sub", [&] {
            char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                            const_cast<char*>("exec /usr/bin/env"), nullptr};
            ::execve("/bin/sh", argv, envp.data());
        });
        auto ours = inChild(dir + "/sub", [&] {
            // Two slots more than the entries given, since a PWD may be added: {"A=1"} gets three.
            std::vector<char*> out(c.env.size() + 2);
            int n = shellEnvironment(envp.data(), out.data(), out.size());
            if (n < 0) ::_exit(5);
            for (int i = 0; i < n; ++i) std::printf("%s\n", out[static_cast<size_t>(i)]);
            // _exit does not flush stdio, so without this the printed entries would be lost.
            std::fflush(stdout);
            ::_exit(0);
        });
        // Two children that both failed would give equal empty sets and pass the comparison below.
        ASSERT_FALSE(shell.empty());
        EXPECT_EQ(ours, shell);
    }
}

}  // namespace
