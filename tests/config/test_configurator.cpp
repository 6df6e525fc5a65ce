// Runs the real Zorv_configurator against a private master configuration file and
// private segment keys, and reads the segment back from another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZvConfigToShm.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "config/ZvShmConfig.h"
#include "frame/NetProcess.h"
#include "net/Machine.h"
#include "shmguard.h"
#include "testsupport.h"

namespace {

// BIN is absent because SetUp() puts it in front, where globals belong. node1 does not set
// MAX_STARTERS itself, so the 2 that a test reads back for it has to come from the default stanza.
const char* kOneMachine = R"(ADMINISTRATORS = root
SPOOL = /var/tmp/zvtest/spool
LOG = $(SPOOL)/log
[machine default]
MAX_STARTERS = 2
[machine node1]
CENTRAL_MANAGER = true
SCHEDD_HOST = true
[class default]
PRIORITY = 10
[class short]
WALL_CLOCK_LIMIT_HARD = 600
[user default]
[group default]
[multicluster home]
LOCAL = true
)";

struct Result {
    int status = -1;
    std::string out, err;
};

// Gives each test its own directory, key range, master file and copy of the master program. The
// order of the fields matters: the paths are built from dir, and masterExe from bin, as the
// fixture is constructed.
class ConfiguratorTest : public ::testing::Test {
protected:
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    std::string master = dir.file("Zorv.cfg");
    std::string cfgFile = dir.file("Zorv_config");
    std::string bin = dir.file("masterbin");
    std::string masterExe = bin + "/Zorv_master";
    std::string extraEnv;

    void SetUp() override {
        writeMaster("");
        // A private copy of the stand-in master: the configurator finds the master by its
        // program path, and other test programs run masters of their own meanwhile.
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        std::filesystem::copy_file(std::string(ZV_FAKE_MASTER_DIR) + "/Zorv_master", masterExe);
        // The execute bit for others is needed as well, because one test starts this copy as the
        // user nobody.
        chmod(masterExe.c_str(), 0755);
        // Globals must come first: put BIN before the stanzas.
        zvtest::writeFile(cfgFile, "BIN = " + bin + "\n" + kOneMachine);
        setenv("ZORV_CONFIG", master.c_str(), 1);
        unsetenv("ZORV_SHM_KEY");
    }
    void TearDown() override { unsetenv("ZORV_CONFIG"); }

    // Names the configuration file without a directory; the fixture keeps it beside the master
    // file. The extra text goes last, which lets a test add a saved key or a comment line.
    void writeMaster(const std::string& extra) {
        char base[32];
        snprintf(base, sizeof base, "0x%08x", keys.base);
        zvtest::writeFile(
            master, std::string("ZorvUserid = zorv\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = ") +
                        base + "\n" + extra);
    }

    Result run(const std::vector<std::string>& args, uid_t asUser = 0,
               const std::string& exe = ZV_CONFIGURATOR) {
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            // An asUser of 0 means no switch. 99 sets a failed switch apart from the statuses the
            // configurator itself returns, and a caller can test for it.
            if (asUser && setuid(asUser) != 0) _exit(99);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        // The parent has to close its write ends, or the reads below would never see end of file,
        // even after the child has gone.
        close(out[1]);
        close(err[1]);
        Result r;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
        while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, n);
        close(out[0]);
        close(err[0]);
        int st = 0;
        // Waits only after reading: a child blocked on a full pipe would never exit.
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // Parses and refines the file inside the test process, without using the segment. This gives
    // the tests an independent result to compare with what a reader gets.
    std::unique_ptr<ZvConfig> parsed() {
        auto c = std::make_unique<ZvConfig>();
        c->parseFile(cfgFile.c_str());
        c->refineConfigObjects();
        return c;
    }

    // Without IPC_CREAT and with size 0 this only looks the key up. A negative result therefore
    // means that no segment can be found there, and nothing is created by asking.
    int segmentId(int key) { return shmget(key, 0, 0); }
    // Returns 0 when the snapshot cannot be read, so a test that compares two generations should
    // first make sure that the earlier one is not 0.
    uint32_t generation(int key) {
        ZvShmConfig s(key, ZvShmConfig::ATTACH_EXISTING);
        ZvShmConfig::Snapshot snap;
        return s.read(snap) ? snap.generation : 0;
    }
};

TEST_F(ConfiguratorTest, SecondProcessReadsEveryStanzaBack) {
    Result r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    struct shmid_ds ds;
    ASSERT_GE(shmctl(segmentId(keys.key(1)), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0744);

    // Another process reads the segment and reports whether it equals the parse.
    auto expect = parsed();
    pid_t pid = fork();
    if (pid == 0) {
        string why;
        auto got = ZvConfigReader::fromSegment(why);
        // _exit() also keeps the child from running the fixture's destructors, which would remove
        // the segment under the parent. The status is 0 only if the read works, the whole
        // configuration matches and node1 has the inherited 2.
        _exit(got && got->sameAs(*expect) &&
                      got->intValue(got->get_stanza("node1", ZV_MachineType), "MAX_STARTERS") == 2
                  ? 0
                  : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(ConfiguratorTest, CurrentSegmentIsNotRewrittenChangedSourceIs) {
    ASSERT_EQ(run({}).status, 0);
    int id = segmentId(keys.key(1));
    uint32_t g1 = generation(keys.key(1));
    // Two failed reads would both give 0 and look like an unchanged segment, so the first
    // generation must be a real one.
    ASSERT_NE(g1, 0u);
    ASSERT_EQ(run({}).status, 0);
    EXPECT_EQ(segmentId(keys.key(1)), id);
    EXPECT_EQ(generation(keys.key(1)), g1) << "an up-to-date segment was rewritten";

    // -p reads and checks but writes nothing to a current segment.
    ASSERT_EQ(run({"-p"}).status, 0);
    EXPECT_EQ(generation(keys.key(1)), g1);

    zvtest::writeFile(cfgFile, zvtest::readFile(cfgFile) + "[class added]\nPRIORITY = 1\n");
    ASSERT_EQ(run({}).status, 0);
    // A segment that cannot be read gives 0 and would pass here too. The read and the look-up of
    // the new class below show that the rewritten segment is usable.
    EXPECT_NE(generation(keys.key(1)), g1);
    string why;
    auto got = ZvConfigReader::fromSegment(why);
    ASSERT_TRUE(got) << why.c_str();
    EXPECT_TRUE(got->get_stanza("added", ZV_ClassType));
}

TEST_F(ConfiguratorTest, ReloadSeesOnlyRealChanges) {
    ASSERT_EQ(run({}).status, 0);
    string why;
    auto cur = ZvConfigReader::load(why, ZV_CONFIGURATOR);
    ASSERT_TRUE(cur) << why.c_str();
    EXPECT_FALSE(ZvConfigReader::reload(*cur, why));
    // reload() returned nothing, and the empty reason tells "no change" from a failure.
    EXPECT_TRUE(why.empty());
    zvtest::writeFile(cfgFile, zvtest::readFile(cfgFile) + "[user bob]\nMAXJOBS = 1\n");
    ASSERT_EQ(run({}).status, 0);
    auto next = ZvConfigReader::reload(*cur, why);
    ASSERT_TRUE(next) << why.c_str();
    EXPECT_TRUE(next->get_stanza("bob", ZV_UserType));
}

TEST_F(ConfiguratorTest, LoadBuildsAMissingSegment) {
    string why;
    // No configurator has run in this test, so load() has to get the segment built with the
    // program it is given.
    auto cfg = ZvConfigReader::load(why, ZV_CONFIGURATOR);
    ASSERT_TRUE(cfg) << why.c_str();
    EXPECT_TRUE(cfg->sameAs(*parsed()));
    EXPECT_GE(segmentId(keys.key(1)), 0);
}

TEST_F(ConfiguratorTest, RawBufferPipeRoundTrips) {
    ZvConfig cfg;
    cfg.configuratorPath = ZV_CONFIGURATOR;
    string why;
    // The object that starts the configurator is also the one that receives the buffers, so cfg
    // itself is compared with the parse below.
    ASSERT_EQ(cfg.runConfigurator(why), 0) << why.c_str();
    EXPECT_TRUE(cfg.sameAs(*parsed()));
    // The file holds $(SPOOL)/log, so this value shows that references are expanded in what came
    // through the pipe.
    EXPECT_STREQ(cfg.global("LOG").c_str(), "/var/tmp/zvtest/spool/log");
    // The segment is still built alongside, and -r on a current segment still sends.
    ASSERT_GE(segmentId(keys.key(1)), 0);
    ZvConfig again;
    again.configuratorPath = ZV_CONFIGURATOR;
    ASSERT_EQ(again.runConfigurator(why), 0) << why.c_str();
    EXPECT_TRUE(again.sameAs(cfg));
}

TEST_F(ConfiguratorTest, DeleteRemovesWhatItReports) {
    ASSERT_EQ(run({}).status, 0);
    // A second segment of the range (as left by an earlier key) and a segment without semaphore.
    { ZvShmConfig extra(keys.key(7), ZvShmConfig::ATTACH_CREATE); }
    {
        ZvShmConfig lost(keys.key(9), ZvShmConfig::ATTACH_CREATE);
        lost.lock();
        // Gives the segment real contents. Once its semaphore is gone, they are what sets it apart
        // from the foreign segment at key 11.
        lost.updateConfigSourceData({1, 2, 3}, {{4, 5}});
        lost.writeBuffer({4, 5}, ZV_ClassType);
        lost.unlock();
        // Comes after unlock(), which still belongs to the locked update above. The report
        // expected below counts key 9 under semaphores too, although this one is already removed:
        // keys 1, 7 and 9 make 3 and 3.
        ASSERT_EQ(semctl(lost.semId(), 0, IPC_RMID), 0);
    }
    // A segment of the range that is not ours (no semaphore, foreign bytes) stays.
    int alien = shmget(keys.key(11), 4096, IPC_CREAT | 0700);
    ASSERT_GE(alien, 0);
    void* p = shmat(alien, nullptr, 0);
    // A new segment is all zeros, so it is filled to look like another program's data rather than
    // an unused one.
    memset(p, 0x5A, 128);
    shmdt(p);
    // A segment outside the range must survive.
    zvtest::KeyRange other;
    // The destructor of the second key range removes this segment when the test ends. The one at
    // key 11 goes with the fixture's range.
    int foreign = shmget(other.key(1), 4096, IPC_CREAT | 0700);
    ASSERT_GE(foreign, 0);

    Result r = run({"-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    char host[256] = {0};
    // One byte less than the array, which starts zeroed, so the name is terminated even if it is
    // cut.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(
        r.out,
        std::string("zvctl: 3 Zorvane configuration semaphores and 3 Zorvane shared memory segments have "
                    "been removed from ") +
            host + ".\n");
    EXPECT_LT(segmentId(keys.key(1)), 0);
    EXPECT_LT(segmentId(keys.key(7)), 0);
    EXPECT_LT(segmentId(keys.key(9)), 0);
    EXPECT_GE(segmentId(keys.key(11)), 0);
    EXPECT_LT(semget(keys.key(1), 0, 0), 0);
    EXPECT_GE(shmget(other.key(1), 0, 0), 0);
}

TEST_F(ConfiguratorTest, BadConfigurationLeavesTheSegmentAlone) {
    ASSERT_EQ(run({}).status, 0);
    uint32_t g = generation(keys.key(1));
    zvtest::writeFile(cfgFile, zvtest::readFile(cfgFile) + "[printer lp]\n");
    Result r = run({});
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find(cfgFile + ", line "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unknown stanza type \"printer\""), std::string::npos) << r.err;
    // The same generation as before the bad file shows that the configuration is checked before
    // the segment is touched.
    EXPECT_EQ(generation(keys.key(1)), g);
    string why;
    EXPECT_TRUE(ZvConfigReader::fromSegment(why)) << why.c_str();

    unlink(master.c_str());
    r = run({});
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("Unable to obtain master configuration data"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(master), std::string::npos) << r.err;
}

TEST_F(ConfiguratorTest, OptionsUsageAndVersion) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* inErr;
        const char* inOut;
    };
    const Case cases[] = {
        {{"-x"}, 2, "Usage: Zorv_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", ""},
        {{"-u"}, 2, "This binary should only ever be invoked from a Zorvane process. \n", ""},
        {{"-v"}, 0, "", "Zorv_configurator "},
    };
    for (const auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    }
    Result bad = run({"-x"});
    // Searching backwards from position 0 can only match at the start, so the message must begin
    // with the program path as it was called, followed by the option.
    EXPECT_EQ(bad.err.rfind(std::string(ZV_CONFIGURATOR) + " -x \n", 0), 0u) << bad.err;
    Result v = run({"-v"});
    EXPECT_NE(v.out.find("  212\n"), std::string::npos) << v.out;
}

TEST_F(ConfiguratorTest, SignalsOnlyTheExactMaster) {
    std::string log = dir.file("master.log");
    std::string exe = masterExe;
    pid_t m = fork();
    if (m == 0) {
        execl(exe.c_str(), exe.c_str(), log.c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_TRUE(zvtest::waitFor([&] { return zvtest::readFile(log).find("READY") != std::string::npos; }));

    struct Case {
        const char* keyword;
        const char* out;
        const char* logged;
    };
    // "stop" has to stay last because it ends the master. The unknown keyword stands before it, so
    // a signal sent by mistake would show up in the log.
    const Case cases[] = {
        {"reconfig", "Sending SIGHUP(reconfig) to Zorv_master(%d)\n", "HUP\n"},
        {"recycle", "Sending SIGINT(recycle) to Zorv_master(%d) and other daemons\n", "INT\n"},
        {"nonsense", "", nullptr},
        {"stop", "Sending SIGTERM(shutdown) to Zorv_master(%d)\n", "TERM\n"},
    };
    std::string expectLog = "READY\n";
    for (const auto& c : cases) {
        // -s before -u is lost: the flag word becomes 32.
        Result r = run({"-s", "-u", c.keyword});
        EXPECT_EQ(r.status, 0) << r.err;
        char want[128];
        // The output must hold the pid of the process forked here. A format without %d leaves the
        // extra argument unused.
        snprintf(want, sizeof want, c.out, m);
        EXPECT_EQ(r.out, want);
        if (c.logged) {
            // The expected text grows with each case and is compared as a whole: after "recycle"
            // it is READY, HUP, INT. A repeated or unexpected signal would therefore fail the
            // test.
            expectLog += c.logged;
            ASSERT_TRUE(zvtest::waitFor([&] { return zvtest::readFile(log) == expectLog; }))
                << zvtest::readFile(log);
        }
    }
    // The stop ended it; a master that missed it is killed rather than waited for.
    bool ended = zvtest::waitFor([&] { return waitpid(m, nullptr, WNOHANG) == m; });
    // A successful wait has already reaped the child, so its pid must not be signalled again. The
    // expectation comes after this block, so that a failing test leaves no process behind.
    if (!ended) {
        kill(m, SIGKILL);
        waitpid(m, nullptr, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(zvtest::readFile(log), expectLog);
}

TEST_F(ConfiguratorTest, StopWithoutMasterRemovesTheSegment) {
    ASSERT_EQ(run({}).status, 0);
    // "-u stop -d": flag word 36, so the segment goes and nothing is signalled.
    Result r = run({"-u", "stop", "-d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 Zorvane configuration semaphores and 1 Zorvane shared memory segments"),
              std::string::npos);
    // The first half removed the segment, so it is built again for the second half to have
    // something to remove.
    ASSERT_EQ(run({}).status, 0);
    // A master program directory where no master runs.
    zvtest::writeFile(cfgFile, "BIN = " + dir.path() + "\n" + kOneMachine);
    // The configuration parses and BIN leads to a directory without a master, so stop may clean
    // up. The next test covers the other side: with an unreadable configuration the segment has to
    // stay.
    r = run({"-u", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(segmentId(keys.key(1)), 0);
}

TEST_F(ConfiguratorTest, UnreadableConfigurationRemovesNothingAndFails) {
    ASSERT_EQ(run({}).status, 0);
    ASSERT_GE(segmentId(keys.key(1)), 0);
    struct Case {
        const char* name;
        std::function<void()> breakIt;
    } cases[] = {
        {"configuration file that does not parse", [&] { zvtest::writeFile(cfgFile, "[machine\n"); }},
        {"configuration file gone", [&] { ::unlink(cfgFile.c_str()); }},
    };
    // Nothing is repaired between the cases: the first leaves a broken file, and the second
    // deletes that same file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        for (const char* keyword : {"reconfig", "recycle", "stop"}) {
            Result r = run({"-u", keyword});
            EXPECT_EQ(r.status, 8) << r.out << r.err;
            EXPECT_NE(r.err.find("Cannot find Zorv_master"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("no shared memory was removed"), std::string::npos) << r.err;
            EXPECT_GE(segmentId(keys.key(1)), 0) << keyword << ": the segment in use was removed";
        }
    }
}

TEST_F(ConfiguratorTest, MasterNotRunningAsRootIsNotSignalled) {
    ZV_REQUIRE(geteuid() == 0, "needs root to start a master as nobody");
    struct passwd* pw = getpwnam("nobody");
    ZV_REQUIRE(pw != nullptr, "needs the user nobody");
    // The fixture's copy of the master program, in a directory nobody can read.
    chmod(dir.path().c_str(), 0755);
    std::string log = dir.file("nobody-master.log");
    zvtest::writeFile(log, "");
    chmod(log.c_str(), 0666);
    pid_t m = fork();
    if (m == 0) {
        // The group has to change first, since after setuid() the process is no longer root and
        // may not change it.
        if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(99);
        execl(masterExe.c_str(), masterExe.c_str(), log.c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_TRUE(zvtest::waitFor([&] { return zvtest::readFile(log).find("READY") != std::string::npos; }))
        << "the master copy did not start as nobody";
    Result r = run({"-u", "reconfig"});
    EXPECT_EQ(r.out.find("Sending SIGHUP"), std::string::npos) << r.out;
    ::usleep(100 * 1000);
    // The pause above gives a wrongly sent signal time to reach the log, where it would add a line
    // after READY.
    EXPECT_EQ(zvtest::readFile(log), "READY\n") << "a master run by an ordinary user was signalled";
    // This master was never told to stop, so it is killed and then reaped.
    kill(m, SIGKILL);
    waitpid(m, nullptr, 0);
}

TEST_F(ConfiguratorTest, ShmKeyFromTheEnvironmentIsDecimal) {
    struct Case {
        std::string value;
        int key;
    } cases[] = {
        {"0" + std::to_string(keys.key(3)), keys.key(3)},  // a leading zero is not octal
        {"not a number", keys.key(1)},                     // treated as 0: a generated key
    };
    // With a key base of 0x40004000 the first value is 01073758211. Read as decimal it is key 3 of
    // the range; an octal reading would stop at the 8 and give a different key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("ZORV_SHM_KEY", c.value.c_str(), 1);
        Result r = run({});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GE(segmentId(c.key), 0);
        // Runs with the same ZORV_SHM_KEY, so each case clears up its own segment and the next one
        // starts without any.
        EXPECT_EQ(run({"-d"}).status, 0);
    }
    unsetenv("ZORV_SHM_KEY");
}

TEST_F(ConfiguratorTest, ForeignSegmentAtSavedKeyMovesToNextKeyAndSavesIt) {
    int foreign = shmget(keys.key(1), 8192, IPC_CREAT | 0600);
    ASSERT_GE(foreign, 0);
    void* p = shmat(foreign, nullptr, 0);
    ASSERT_NE(p, reinterpret_cast<void*>(-1));
    // Foreign bytes at the start keep the configurator from taking the segment for its own. It
    // must leave key 1 alone and go on to key 2.
    memset(p, 0xAB, 64);
    shmdt(p);
    // The extra comment line shows that saving the new key drops only the old key line and keeps
    // the rest of the file.
    writeMaster("ZorvConfigShmKey = " + std::to_string(keys.key(1)) + "\n# trailing comment\n");
    struct stat before;
    ASSERT_EQ(stat(master.c_str(), &before), 0);

    Result r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = zvtest::readFile(master);
    std::string line = "ZorvConfigShmKey = " + std::to_string(keys.key(2)) + "\n";
    EXPECT_EQ(text.find("ZorvConfigShmKey = " + std::to_string(keys.key(1))), std::string::npos) << text;
    EXPECT_EQ(text.size() - text.rfind(line), line.size()) << text;  // appended at the end
    EXPECT_NE(text.find("# trailing comment\n"), std::string::npos);
    struct stat after;
    ASSERT_EQ(stat(master.c_str(), &after), 0);
    // A rename puts a complete new file in place, so a reader opening the path finds either the
    // old or the new text, never a half-written one.
    EXPECT_NE(before.st_ino, after.st_ino) << "the key file must be replaced by rename";
    EXPECT_GE(segmentId(keys.key(2)), 0);
    string why;
    EXPECT_TRUE(ZvConfigReader::fromSegment(why)) << why.c_str();  // readers follow the saved key
}

TEST(LocalChangeBits, TheLocalMachinesOwnFieldsAreMarkedOnItAlone) {
    const int fields[] = {25033, 25005, 25053, 25073, 25086};
    // Has to be set before the look-ups below: machines created through it are ZvMachine objects,
    // which the dynamic casts need.
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    auto* other = dynamic_cast<ZvMachine*>(Machine::get_machine("other-node.example"));
    auto* local = dynamic_cast<ZvMachine*>(Machine::get_machine(ZvNetProcess::localHostName().c_str()));
    ASSERT_TRUE(other && local);
    // Starts from the opposite of the expected result, with the fields marked on the other machine
    // and none on the local one. The call then has to both clear and set marks to pass.
    for (int f : fields) other->markChanged(f);
    other->markChanged(25006);  // a field of every machine
    local->clearChanged();
    ZvConfigToShm cfg(1, -1);
    EXPECT_EQ(cfg.localChangeBits(), 0);
    for (int f : fields) {
        EXPECT_FALSE(other->isChanged(f)) << f;
        EXPECT_TRUE(local->isChanged(f)) << f;
    }
    // The field outside the list keeps its state on both machines, so only the listed fields are
    // moved.
    EXPECT_TRUE(other->isChanged(25006));
    EXPECT_FALSE(local->isChanged(25006));
}

TEST_F(ConfiguratorTest, SaveShmKeyReplacesTheLineOrReportsFailure) {
    ZvConfigToShm cfg(1, -1);
    // The last line has no newline on purpose. The saved file must end it before adding the key,
    // or the two would run together as one line.
    zvtest::writeFile(master, "A = 1\nZorvConfigShmKey = 5\nB = 2");
    chmod(master.c_str(), 0640);
    EXPECT_EQ(cfg.saveShmKey(77, string(master.c_str())), 0);
    EXPECT_EQ(zvtest::readFile(master), "A = 1\nB = 2\nZorvConfigShmKey = 77\n");
    struct stat st;
    ASSERT_EQ(stat(master.c_str(), &st), 0);
    // The saved file is a new one, so its mode has to be carried over from the old.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No directory to hold the temporary file: reported, nothing written.
    EXPECT_EQ(cfg.saveShmKey(78, string(dir.file("missing/Zorv.cfg").c_str())), -1);
}

// Adds a set-user-ID copy of the configurator to the fixture, so that an ordinary user can start
// it with root's rights.
class SetuidTest : public ConfiguratorTest {
protected:
    std::string copy;
    uid_t nobody = 0;
    void SetUp() override {
        ConfiguratorTest::SetUp();
        struct passwd* pw = getpwnam("nobody");
        ZV_REQUIRE(geteuid() == 0 && pw, "needs root and the user nobody");
        nobody = pw->pw_uid;
        copy = dir.file("Zorv_configurator");
        std::filesystem::copy_file(ZV_CONFIGURATOR, copy);
        // The bit is set after copying. The test runs as root, which owns the copy, so the program
        // gains root's effective user when nobody runs it.
        ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
        // The directory and files are opened to nobody, so that a refusal comes from the program's
        // own check and not from file permissions.
        chmod(dir.path().c_str(), 0755);
        chmod(master.c_str(), 0644);
        chmod(cfgFile.c_str(), 0644);
    }
};

TEST_F(SetuidTest, OrdinaryUserMayNotRemoveOrSignalNorSteerTheKey) {
    ASSERT_EQ(run({}).status, 0);
    for (const char* opt : {"-d", "-u"}) {
        std::vector<std::string> args{opt};
        if (std::string(opt) == "-u") args.push_back("stop");
        Result r = run(args, nobody, copy);
        // 99 comes from run() itself when setuid() fails, and says nothing about the configurator.
        ZV_REQUIRE(r.status != 99, "cannot switch to nobody");
        EXPECT_EQ(r.status, 1) << opt << r.err;
        EXPECT_NE(r.err.find("Only root or a Zorvane administrator may use the option"), std::string::npos)
            << r.err;
    }
    EXPECT_GE(segmentId(keys.key(1)), 0);
    // An untrusted ZORV_CONFIG must not steer the run: the default master file
    // (absent or elsewhere) is used instead of ours, so our segment stays untouched.
    uint32_t g = generation(keys.key(1));
    // Without a changed source the segment would stay the same anyway. With the change, a run that
    // followed our master file would have to rewrite it, so an equal generation proves that the
    // file was ignored.
    zvtest::writeFile(cfgFile, zvtest::readFile(cfgFile) + "[class changed]\n");
    run({}, nobody, copy);
    EXPECT_EQ(generation(keys.key(1)), g);
}

}  // namespace
