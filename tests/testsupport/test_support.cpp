// The test helpers other tests lean on: ports that parallel runs never share, child
// programs, and prerequisites that fail under CI instead of skipping.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "testsupport.h"

namespace {

TEST(FreePort, TwoProcessesNeverDrawTheSamePort) {
    constexpr int kEach = 200;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::close(go[1]);
        std::vector<int> mine;
        for (int i = 0; i < kEach; ++i) mine.push_back(zvtest::freePort());
        (void)!::write(fds[1], mine.data(), mine.size() * sizeof(int));
        ::close(fds[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // hold the reservations until the parent has drawn its own
        ::_exit(0);
    }
    ::close(fds[1]);
    ::close(go[0]);
    std::vector<int> theirs(kEach);
    size_t got = 0;
    while (got < theirs.size() * sizeof(int)) {
        ssize_t n =
            ::read(fds[0], reinterpret_cast<char*>(theirs.data()) + got, theirs.size() * sizeof(int) - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    ASSERT_EQ(got, theirs.size() * sizeof(int));
    std::set<int> all(theirs.begin(), theirs.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kEach)) << "one process drew a port twice";
    for (int i = 0; i < kEach; ++i) {
        int p = zvtest::freePort();
        ASSERT_GT(p, 0);
        EXPECT_TRUE(all.insert(p).second) << "port " << p << " given to both processes";
    }
    ::close(go[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Run only as a child of the test below.
TEST(Require, DISABLED_MissingPrerequisite) { ZV_REQUIRE(false, "no such thing here"); }

TEST(Require, MissingPrerequisiteFailsUnderCiAndSkipsOutside) {
    zvtest::TempDir dir;
    struct Case {
        const char* ci;
        int code;
        const char* said;
    } cases[] = {
        {"CI=true", 1, "prerequisite missing under CI: no such thing here"},
        {"CI=", 0, "[  SKIPPED ]"},
        {"CI=false", 0, "[  SKIPPED ]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ci);
        std::string out = dir.file("out" + std::to_string(&c - cases));
        zvtest::Child child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                             "--gtest_filter=Require.DISABLED_MissingPrerequisite"},
                            {c.ci}, out);
        EXPECT_EQ(child.exitCode(), c.code) << zvtest::readFile(out);
        EXPECT_NE(zvtest::readFile(out).find(c.said), std::string::npos) << zvtest::readFile(out);
    }
}

// A program that cannot be started (missing, or being relinked) is a failure at
// once: its wait does not take the whole limit nor reap another child, and signals
// to it reach no process (a pid of -1 would reach every process).
TEST(ChildProcess, ProgramThatCannotStartFailsAtOnceAndTouchesNoOtherProcess) {
    zvtest::TempDir dir;
    zvtest::Child sibling({"/bin/sh", "-c", "trap '' TERM; exec sleep 30"}, {}, dir.file("sibling.out"));
    std::string comm = "/proc/" + std::to_string(sibling.pid()) + "/comm";
    ASSERT_TRUE(zvtest::waitFor([&] { return zvtest::readFile(comm) == "sleep\n"; }));
    std::unique_ptr<zvtest::Child> missing;
    EXPECT_NONFATAL_FAILURE(
        missing = std::make_unique<zvtest::Child>(std::vector<std::string>{dir.file("no-such-program")},
                                                  std::vector<std::string>{}, dir.file("missing.out")),
        "cannot start " + dir.file("no-such-program") + ": No such file or directory");
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(missing->wait(std::chrono::seconds(5)), -1);
    EXPECT_EQ(missing->exitCode(std::chrono::seconds(5)), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    ASSERT_GT(missing->pid(), 0) << "signals to it would reach other processes";
    EXPECT_EQ(missing->signal(SIGUSR1), -1);
    EXPECT_EQ(missing->signal(0), -1);
    // The sibling was neither signalled nor reaped by those waits.
    EXPECT_EQ(::kill(sibling.pid(), 0), 0);
    EXPECT_EQ(sibling.wait(std::chrono::milliseconds(50)), -1);
    sibling.signal(SIGKILL);
    int st = sibling.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

}  // namespace
