// Hostile and careless configurations: the configurator refuses what a reader would
// refuse, bounded in time and memory, with a message naming the file (and the line
// where there is one). Parsing stays linear in the number of settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/ZvConfig.h"
#include "config/ZvConfigError.h"
#include "config/ZvConfigFile.h"
#include "shmguard.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
std::string raised(F f) {
    try {
        f();
    } catch (ZvError& e) {
        return e.explain().c_str();
    }
    return "";
}

// Each hostile case ends well under a second (sanitizer builds beside other tests: a few).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kQuick = 5.0;
#else
constexpr double kQuick = 1.0;
#endif

const std::string kMachine = "[machine node1]\nSCHEDD_HOST = true\n";

struct RunResult {
    int status = -1;
    std::string err;
    double seconds = 0;
};

class ConfigBounds : public ::testing::Test {
protected:
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    std::string master = dir.file("Zorv.cfg");

    void SetUp() override { unsetenv("ZORV_SHM_KEY"); }

    // Master file naming cfg (absolute), then one configurator run with a time limit.
    RunResult configure(const std::string& cfg, const std::string& extraMaster = "") {
        char base[32];
        snprintf(base, sizeof base, "0x%08x", keys.base);
        zvtest::writeFile(master,
                          "ZorvConfig = " + cfg + "\nZorvConfigShmKeyBase = " + base + "\n" + extraMaster);
        std::string errFile = dir.file("configurator.err");
        RunResult r;
        auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            setenv("ZORV_CONFIG", master.c_str(), 1);
            // A runaway configurator must not take the machine with it.
            alarm(20);
            execl(ZV_CONFIGURATOR, ZV_CONFIGURATOR, static_cast<char*>(nullptr));
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.seconds = secondsSince(t0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.err = zvtest::readFile(errFile);
        return r;
    }
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Sixteen levels, each twice the one before: 2^16 copies of a 64 KiB value.
std::string doublingBomb() {
    std::string t = "A0 = " + repeat('x', 64 * 1024) + "\n";
    for (int i = 1; i <= 16; ++i)
        t += "A" + std::to_string(i) + " = $(A" + std::to_string(i - 1) + ")$(A" + std::to_string(i - 1) +
             ")\n";
    return t + kMachine;
}

TEST_F(ConfigBounds, HostileFilesAreRefusedQuicklyNamingTheFile) {
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string subdir = dir.file("adir");
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    auto file = [&](const std::string& name, const std::string& text) {
        zvtest::writeFile(dir.file(name), text);
        return dir.file(name);
    };
    struct Case {
        const char* what;
        std::string path;
        std::string says;  // part of the message besides the file name
        bool line;         // the message names a line
    } cases[] = {
        {"stanza name of 1 MB", file("name", "[machine " + repeat('n', 1 << 20) + "]\n"), "longer than",
         true},
        {"keyword of 8 KB", file("key", repeat('K', 8192) + " = 1\n" + kMachine), "longer than", true},
        {"value over the string bound",
         file("value", "V = " + repeat('v', (16 << 20) + 16) + "\n" + kMachine), "longer than", true},
        {"doubling expansion", file("bomb", doublingBomb()), "expands to more than", true},
        {"NUL byte", file("nul", std::string("A = 1\n\0B = 2\n", 13) + kMachine), "NUL", true},
        {"FIFO", fifo, "not a regular file", false},
        {"directory", subdir, "not a regular file", false},
        {"/dev/zero", "/dev/zero", "not a regular file", false},
        {"/dev/urandom", "/dev/urandom", "not a regular file", false},
        {"read error", "/proc/self/mem", "read error", false},
        {"missing", dir.file("absent"), "No such file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = configure(c.path);
        EXPECT_EQ(r.status, 8) << r.err;
        EXPECT_LT(r.seconds, kQuick);
        EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err.substr(0, 400);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 400);
        EXPECT_EQ(r.err.find("no machine stanza"), std::string::npos) << r.err.substr(0, 400);
        if (c.line) {
            EXPECT_NE(r.err.find(", line "), std::string::npos) << r.err.substr(0, 400);
        }
        EXPECT_LT(r.err.size(), 4096u);  // the message quotes no megabytes
    }
}

TEST_F(ConfigBounds, WholeConfigurationAndExpandedValueBoundsAreSettings) {
    std::string cfg = dir.file("Zorv_config");
    zvtest::writeFile(cfg, "A = " + repeat('a', 3000) + "\nB = $(A)$(A)\n" + kMachine);
    EXPECT_EQ(configure(cfg).status, 0);
    RunResult r = configure(cfg, "ZorvConfigMaxValueSize = 4096\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("B expands to more than 4096 bytes"), std::string::npos) << r.err;
    r = configure(cfg, "ZorvConfigMaxSize = 2048\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("larger than 2048 bytes"), std::string::npos) << r.err;
    // Every expanded value counts towards the whole: 3000 + 6000 bytes.
    r = configure(cfg, "ZorvConfigMaxSize = 8192\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("more than 8192 bytes"), std::string::npos) << r.err;
    // A bound above what readers take is itself refused.
    r = configure(cfg, "ZorvConfigMaxValueSize = 99999999\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("ZorvConfigMaxValueSize"), std::string::npos) << r.err;
}

// Sanitizer builds, which CI runs beside every other test, are many times slower:
// there the bound only keeps out the quadratic parse (minutes), and the growth from
// 12,500 to 100,000 settings tells linear (8 times) from quadratic (64) either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 30.0;
#else
constexpr double kSlowdown = 1.0;
#endif

// CPU time of this thread: the growth check compares work, not the share of a busy host.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct ParseTimes {
    double wall, cpu;
};

ParseTimes parseTimes(int settings, ZvConfig& c) {
    std::string text;
    for (int i = 0; i < settings; ++i)
        text += "S" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
    text += "[machine node1]\n";
    for (int i = 0; i < 1000; ++i)
        text += "M" + std::to_string(i) + " = $(S" + std::to_string(i * 97 % settings) + ")\n";
    auto t0 = Clock::now();
    double cpu0 = threadCpuSeconds();
    c.parseText(text.c_str(), "/cfg/big");
    c.refineConfigObjects();
    return {secondsSince(t0), threadCpuSeconds() - cpu0};
}

TEST(ConfigParseScale, HundredThousandSettingsParseInUnderASecond) {
    // The faster of two runs each, so that a busy host does not pass for growth.
    ZvConfig c;
    double eighth = 1e9, took = 1e9, eighthCpu = 1e9, tookCpu = 1e9;
    for (int run = 0; run < 2; ++run) {
        ZvConfig small, big;
        ParseTimes s = parseTimes(12500, small), b = parseTimes(100000, run ? c : big);
        eighth = std::min(eighth, s.wall);
        took = std::min(took, b.wall);
        eighthCpu = std::min(eighthCpu, s.cpu);
        tookCpu = std::min(tookCpu, b.cpu);
    }
    std::printf("parse and refine of 12,500 settings: %.3f s (CPU %.3f s), of 100,000: %.3f s (CPU %.3f s)\n",
                eighth, eighthCpu, took, tookCpu);
    EXPECT_LT(took, 1.0 * kSlowdown);
    EXPECT_LT(tookCpu, 24 * eighthCpu + 0.05);  // linear: about 8 times; quadratic: 64
    EXPECT_EQ(c.global("S99999"), "value 99999");
    EXPECT_EQ(c.value(c.get_stanza("node1", ZV_MachineType), "m999"), "value 96903");
}

TEST(ConfigParseScale, LongReferenceChainFailsFast) {
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "R" + std::to_string(i) + " = $(R" + std::to_string(i + 1) + ")\n";
    text += "R100000 = end\n" + kMachine;
    ZvConfig c;
    auto t0 = Clock::now();
    std::string err = raised([&] {
        c.parseText(text.c_str(), "/cfg/chain");
        c.refineConfigObjects();
    });
    double took = secondsSince(t0);
    std::printf("100,000-reference chain refused after %.3f s\n", took);
    EXPECT_LT(took, 1.0 * kSlowdown);
    EXPECT_NE(err.find("/cfg/chain, line "), std::string::npos) << err;
    EXPECT_NE(err.find("nest too deeply"), std::string::npos) << err;
}

TEST(ConfigParseScale, ManyReferencesToOneEmptySettingStayCheap) {
    // Each level names the one below 200 times: 200^4 expansions without memory of
    // what was expanded, though every value is empty.
    std::string text = "E0 =\n";
    for (int i = 1; i <= 4; ++i) {
        text += "E" + std::to_string(i) + " =";
        for (int k = 0; k < 200; ++k) text += "$(E" + std::to_string(i - 1) + ")";
        text += "\n";
    }
    text += kMachine;
    ZvConfig c;
    auto t0 = Clock::now();
    c.parseText(text.c_str(), "/cfg/fan");
    c.refineConfigObjects();
    EXPECT_LT(secondsSince(t0), 1.0 * kSlowdown);  // without memory: minutes
}

}  // namespace
