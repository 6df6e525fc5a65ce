// Shared test helpers: temporary directories, polling, free loopback ports.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zvtest {

// A fresh directory under /tmp, removed with its contents on destruction; with
// ZV_KEEP_TEST_DIRS set (not empty, not 0) it is kept and named on standard error
// (the fault drivers in bench/ read the daemons' logs in it).
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls cond every few milliseconds until it holds or the timeout passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback port free for both TCP and UDP and reserved for the rest of this process:
// every test process on the machine draws from one range below the ephemeral ports and
// holds an abstract-socket lock per port it got, so parallel tests (several ctest -j
// runs, several checkouts) never get the same port while their daemons start.
int freePort();
// True when something accepts TCP connections on the loopback port.
bool acceptsOnLoopback(int port);

// True under CI (CI set and not "false" or "0"): a missing prerequisite fails there.
bool underCI();

}  // namespace zvtest

// A prerequisite of the test (root, munged, a driver): skips without it, but fails the
// test under CI, where a machine set up wrong must not pass green. Usable in a test body
// or SetUp.
#define ZV_REQUIRE(cond, why)                                       \
    if (cond) {                                                     \
    } else if (::zvtest::underCI())                                 \
        GTEST_FAIL() << "prerequisite missing under CI: " << (why); \
    else                                                            \
        GTEST_SKIP() << (why)

namespace zvtest {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// The master file of a test cluster run as root: the configuration file beside it and
// the cluster's shared-memory key base.
void writeMasterFile(const std::string& path, unsigned keyBase);

// The bytes of a hex text (white space and anything else not a lower-case hex digit
// skipped).
std::vector<char> fromHex(const std::string& hex);

// How often what stands in text.
size_t occurrences(const std::string& text, const std::string& what);

// One line to a daemon's Unix-domain control socket and all it answers until it
// closes; "no control socket" when nothing listens at path.
std::string controlSocket(const std::string& path, const std::string& line);
// The first line of what controlSocket answers, without its line end.
std::string controlLine(const std::string& path, const std::string& line);

}  // namespace zvtest
