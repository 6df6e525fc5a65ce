// Pieces of the master that need no running daemon: the environment the daemons
// inherit, the administrator's start-up script identity, the daemon records (argument
// vectors, checks, restarts) over a stand-in of the master, and the log tail of the
// mails.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "DaemonProcess.h"
#include "Master.h"
#include "frame/SemaphoreConfig.h"
#include "testsupport.h"

namespace {

// Drives the master's helper functions directly and its daemon records through FakeHost, which
// answers a record's questions from fields and notes what the record reports back. The
// environment, script and mail tests pass plain arguments and compare results. The record tests
// follow one order: allocate a record for a slot, take a reference, validate, use the record,
// release the reference last. The script and restart tests need root, because they switch identity
// or start daemons.
std::vector<std::string> envOf(std::vector<std::string> in, bool realRoot) {
    std::vector<char*> p;
    // The pointers refer into the by-value copy of the input, so that vector must not grow or
    // shrink before the call below. The null entry ends the array, as in environ.
    for (std::string& s : in) p.push_back(s.data());
    p.push_back(nullptr);
    return masterDaemonEnvironment(p.data(), realRoot);
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    // Whole NAME=value entries are compared, so a variable passed on with another value counts as
    // missing.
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
    // The same input goes through twice: first for a caller who is not really root, then, at the
    // end, for one who is.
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
    // DefaultPath is a complete environment entry, and the comparison also fixes its place after
    // the caller's own entries.
    EXPECT_EQ(envOf({"HOME=/"}, true), (std::vector<std::string>{"HOME=/", DefaultPath}));
    // A PATH that is already there is kept as it is, and no second one is added.
    EXPECT_EQ(envOf({"PATH=/bin", "X=1"}, true), (std::vector<std::string>{"PATH=/bin", "X=1"}));
}

TEST(MasterStartupScript, RunsWithTheAdministratorsIdentityNeverRoot) {
    // Only root can switch to another user's identity, so the test stops here for anyone else.
    ASSERT_EQ(::geteuid(), 0u) << "runs as root";
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // The directory is opened to everyone because the script runs as nobody and has to create
    // id.out in it.
    zvtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    std::string out = dir.file("id.out");
    std::string script = dir.file("zvrc");
    // The first line of the output is the user id; the second lists the group ids separated by
    // spaces.
    zvtest::writeFile(script, "#!/bin/sh\nid -u > " + out + "\nid -G >> " + out + "\n");
    ::chmod(script.c_str(), 0755);
    // The result is a wait status, not an exit code, so it is taken apart with the WIFEXITED and
    // WEXITSTATUS macros.
    int st = runAsUserThroughShell(script.c_str(), pw->pw_uid, pw->pw_gid, pw->pw_name);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string ids = zvtest::readFile(out);
    EXPECT_EQ(ids.substr(0, ids.find('\n')), std::to_string(pw->pw_uid));
    // id -G prints the effective group first, so a supplementary group 0 inherited from root would
    // follow a space.
    EXPECT_EQ(ids.find(" 0"), std::string::npos) << "root's groups were kept: " << ids;
    // Root is never the identity it runs with.
    EXPECT_EQ(runAsUserThroughShell(script.c_str(), 0, 0, "root"), -1);
}

TEST(MasterMailTail, KeepsTheLastLinesOnly) {
    zvtest::TempDir dir;
    std::string f = dir.file("log");
    zvtest::writeFile(f, "one\ntwo\nthree\nfour\n");
    bool exists = false;
    // Asking for 2 of 4 lines gives the last two, oldest first and without their newlines; the
    // newline that ends the file does not count as a further empty line.
    std::vector<string> t = tailLines(f.c_str(), 2, &exists);
    ASSERT_TRUE(exists);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_STREQ(t[0].c_str(), "three");
    EXPECT_STREQ(t[1].c_str(), "four");
    // The flag still holds true from the first call, so finding it false afterwards shows that the
    // call itself writes it for a missing file.
    EXPECT_TRUE(tailLines(dir.file("none").c_str(), 5, &exists).empty());
    EXPECT_FALSE(exists);
}

// What a daemon record asks of the master, answered from fields.
class FakeHost : public DaemonHost {
public:
    // A key that is absent gives the same empty answer as a key set to an empty text, so a test
    // can leave a setting out or blank it. The key must not be null, since a std::string is built
    // from it for the search.
    string setting(const char* key) override {
        auto it = settings.find(key);
        return it == settings.end() ? string("") : string(it->second.c_str());
    }
    // The result is a reference, so both possible answers are members that live as long as the
    // host.
    const string& commDirectory() override { return refused ? none_ : comm_; }
    bool commDirectoryRefused() const override { return refused; }
    int restartsPerHour() const override { return restarts; }
    bool debugStartd() const override { return debug; }
    const std::vector<std::string>& environment() const override { return env; }
    SemaphoreConfig& configLock() override { return lock_; }
    // Name and raw wait status are joined into one text, so a test can compare the whole list at
    // once; the other two arguments are ignored.
    void obituary(int status, const string& name, const string&, const string&) override {
        obituaries.push_back(std::string(name.c_str()) + ":" + std::to_string(status));
    }
    void restartsExceeded(const string& name) override { exceeded.push_back(name.c_str()); }
    void daemonLost() override { ++lost; }

    std::map<std::string, std::string> settings;
    bool refused = false;
    bool debug = false;
    // The limit starts at 0, so a test about restarts has to set its own.
    int restarts = 0;
    std::vector<std::string> env{"PATH=/bin:/usr/bin"};
    std::vector<std::string> obituaries, exceeded;
    int lost = 0;

private:
    string comm_ = "/var/comm";
    string none_;
    SemaphoreConfig lock_;
};

// The vector stays empty unless validate answers 1, so a match with a non-empty vector also proves
// that the settings were accepted. The arguments are copied out before the reference is released,
// because the record may be gone after that.
std::vector<std::string> argumentsOf(int slot, FakeHost& host) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(slot, host);
    d->get_ref("test");
    std::vector<std::string> a;
    if (d->validate() == 1) a = d->arguments();
    d->rel_ref("test");
    return a;
}

TEST(MasterDaemonRecords, ArgumentVectorsBySlotFromTheMastersSettings) {
    zvtest::TempDir dir;
    std::string prog = dir.file("daemon");
    // The program is never run here, but validation wants an executable file, hence the script and
    // its mode.
    zvtest::writeFile(prog, "#!/bin/sh\n");
    ::chmod(prog.c_str(), 0755);
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        int slot;
        const char* prefix;
        const char* core;
        bool debug;
        V want;
    };
    const Case cases[] = {
        {"scheduler", DaemonSlot::SCHEDD, "SCHEDD", "/cores", false,
         V{"Zorv_schedd", "-f", "-c", "/var/comm", "-C", "/cores"}},
        {"no core directory: no -C", DaemonSlot::KBDD, "KBDD", "", false,
         V{"Zorv_kbdd", "-f", "-c", "/var/comm"}},
        {"node daemon: -d, -C before -c", DaemonSlot::STARTD, "STARTD", "/cores", true,
         V{"Zorv_startd", "-f", "-d", "-C", "/cores", "-c", "/var/comm"}},
        {"node daemon without -d", DaemonSlot::STARTD, "STARTD", "", false,
         V{"Zorv_startd", "-f", "-c", "/var/comm"}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.debug = c.debug;
        // The prefix forms the setting names: SCHEDD gives SCHEDD_PROGRAM, SCHEDD_LOG and
        // SCHEDD_COREDIR.
        std::string p(c.prefix);
        // The STARTER settings are present for all slots, though it is the node daemon that is
        // refused without a usable starter.
        host.settings = {{p + "_PROGRAM", prog},
                         {p + "_LOG", dir.file("log")},
                         {p + "_COREDIR", c.core},
                         {"STARTER_PROGRAM", prog},
                         {"STARTER_LOG", dir.file("slog")}};
        EXPECT_EQ(argumentsOf(c.slot, host), c.want) << c.what;
    }
}

TEST(MasterDaemonRecords, SettingsThatCannotServeAreRefused) {
    zvtest::TempDir dir;
    std::string prog = dir.file("daemon"), plain = dir.file("plain");
    zvtest::writeFile(prog, "#!/bin/sh\n");
    ::chmod(prog.c_str(), 0755);
    zvtest::writeFile(plain, "");
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        bool refused;
        int want;
    };
    // The first row is accepted; the others each spoil one thing in it, so a refusal points to
    // that one cause.
    const Case cases[] = {
        {"complete", {{"SCHEDD_PROGRAM", prog}, {"SCHEDD_LOG", "/tmp/l"}}, false, 1},
        {"no program", {{"SCHEDD_LOG", "/tmp/l"}}, false, -1},
        {"program not executable", {{"SCHEDD_PROGRAM", plain}, {"SCHEDD_LOG", "/tmp/l"}}, false, -1},
        {"no log", {{"SCHEDD_PROGRAM", prog}}, false, -1},
        {"communication directory refused", {{"SCHEDD_PROGRAM", prog}, {"SCHEDD_LOG", "/tmp/l"}}, true, -1},
    };
    for (const Case& c : cases) {
        // The host is passed by reference and declared before the record, so it outlives the
        // record's use.
        FakeHost host;
        host.settings = c.settings;
        host.refused = c.refused;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(DaemonSlot::SCHEDD, host);
        d->get_ref("test");
        EXPECT_EQ(d->validate(), c.want) << c.what;
        d->rel_ref("test");
    }
    // The node daemon is refused when its starter cannot serve.
    FakeHost host;
    // The starter has a log but no program, while the node daemon's own settings are complete, so
    // the refusal comes from the starter.
    host.settings = {{"STARTD_PROGRAM", prog}, {"STARTD_LOG", "/tmp/l"}, {"STARTER_LOG", "/tmp/s"}};
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(DaemonSlot::STARTD, host);
    d->get_ref("test");
    EXPECT_EQ(d->validate(), -1);
    d->rel_ref("test");
}

// A daemon that keeps dying is restarted up to the limit: the first death is
// reported to the master (obituary), passing the limit ends the master.
TEST(MasterDaemonRecords, DyingDaemonIsRestartedWithinTheLimitThenTheMasterEnds) {
    ZV_REQUIRE(::geteuid() == 0, "daemons are started as root");
    zvtest::TempDir dir;
    std::string prog = dir.file("daemon");
    // Exit code 3 becomes the wait status 3 << 8 = 768, which is the number expected in the
    // obituary.
    zvtest::writeFile(prog, "#!/bin/sh\nexit 3\n");
    ::chmod(prog.c_str(), 0755);
    FakeHost host;
    // With a limit of 1, the first death leads to a restart and the second one passes the limit.
    host.restarts = 1;
    host.settings = {{"KBDD_PROGRAM", prog}, {"KBDD_LOG", dir.file("log")}};
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(DaemonSlot::KBDD, host);
    d->get_ref("test");
    ASSERT_EQ(d->validate(), 1);
    // This second reference is for startDaemon to give up; the test releases just its own, and
    // needs that one to read the record after the call returns.
    d->get_ref("test thread");
    DaemonProcess::startDaemon(d);  // returns once the limit is passed
    // The daemon dies twice, yet the list holds one obituary, because the later death is not
    // reported this way.
    EXPECT_EQ(host.obituaries, std::vector<std::string>{"Zorv_kbdd:" + std::to_string(3 << 8)});
    EXPECT_EQ(host.exceeded, std::vector<std::string>{"Zorv_kbdd"});
    EXPECT_EQ(host.lost, 1);
    // The count includes the step that went past the limit, so it ends at 2 for a limit of 1.
    EXPECT_EQ(d->restartCount(), 2);
    d->rel_ref("test");
}

}  // namespace
