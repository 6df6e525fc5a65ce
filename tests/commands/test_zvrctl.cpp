// zvrctl against the real Zorv_master (with the test daemon in every slot): start,
// the control orders and their answers, stop; the option and keyword errors; a
// second master on a virtual host started and stopped through the remote shell
// stand-in.
#include <sys/stat.h>

#include "../master/master_cluster.h"
#include "test_users.h"
#include "virtual_hosts.h"

namespace zvtest {
namespace {

const std::string kZvrctl = kBuild + "/commands/zvrctl/zvrctl";
const std::string kRsh = kBuild + "/platform/rsh/zv_rsh";

class Zvrctl : public MasterCluster {
protected:
    void SetUp() override {
        MasterCluster::SetUp();
        // The program directory holds the master and zvrctl, as an installation does.
        ::mkdir(dir.file("bin").c_str(), 0755);
        ASSERT_EQ(::symlink((kBuild + "/master/Zorv_master").c_str(), dir.file("bin/Zorv_master").c_str()),
                  0);
        ASSERT_EQ(::symlink(kZvrctl.c_str(), dir.file("bin/zvrctl").c_str()), 0);
    }
    std::string base(const std::string& extra = "", const std::string& rsh = kRsh,
                     const std::string& core = "") {
        return "BIN = " + dir.file("bin") + "\nZV_RSH_COMMAND = " + rsh + "\nCORE_DIR = " + core + "\n" +
               extra;
    }
    struct Run {
        int status;
        std::string out;
    };
    // zvrctl with args (as root, or as user when given; inside a virtual host when
    // prefix is given); its exit status and output.
    Run zvrctl(const std::vector<std::string>& args, const TestUser* user = nullptr,
               const std::vector<std::string>& prefix = {}, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(kZvrctl);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> e = extraEnv;
        for (const std::string& v : env()) {
            bool replaced = false;
            for (const std::string& x : extraEnv)
                replaced |= x.substr(0, x.find('=')) == v.substr(0, v.find('='));
            if (!replaced) e.push_back(v);
        }
        std::string out = dir.file("zvrctl.out");
        ::unlink(out.c_str());
        int st;
        if (user) {
            auto c = TestUsers::runAs(*user, argv, e, out);
            st = c->exitCode(std::chrono::seconds(30));
        } else {
            Child c(argv, e, out);
            st = c.exitCode(std::chrono::seconds(30));
        }
        return {st, readFile(out)};
    }
    // The master's argument vector from /proc.
    static std::string cmdline(pid_t pid) {
        std::string t = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& ch : t)
            if (ch == '\0') ch = ' ';
        return t;
    }
};

TEST_F(Zvrctl, OptionAndKeywordErrors) {
    writeConfig(base());
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    const std::string usage = "Usage: zvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>";
    const std::string full = "Where <keyword> is one of";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool asUser;
        int status;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
    } cases[] = {
        {"-g after -h", {"-h", host, "-g", "stop"}, false, 1, {"2512-039 The -g option", usage}, {full}},
        {"-h after -g", {"-g", "-h", host, "stop"}, false, 1, {"2512-039 The -h option", usage}, {full}},
        {"unknown keyword", {"halt"}, false, 1, {"2512-182 The keyword halt is not valid.", full}, {}},
        {"keyword with a stray word",
         {"stop", "now"},
         false,
         1,
         {"2512-182 The keyword stop is not valid."},
         {}},
        {"drain of an unknown daemon", {"drain", "kbdd"}, false, 1, {"2512-182"}, {}},
        {"capture without event",
         {"capture"},
         false,
         1,
         {"2512-185 No event name specified for capture. Command was not sent.", full},
         {}},
        {"no keyword", {}, false, 1, {usage, full}, {}},
        {"an option after the keyword", {"drain", "-x"}, false, 1, {full}, {}},
        {"a lone dash", {"-"}, false, 1, {full}, {}},
        {"unknown option letter", {"-x", "stop"}, false, 0, {usage}, {full}},
        {"-?", {"-?"}, false, 0, {usage}, {full}},
        {"-H", {"-H"}, false, 0, {usage, full, "drain [jobmgr]", "capture <eventname>"}, {}},
        {"-a", {"-a"}, false, 1, {usage, full}, {}},
        {"-q -s: the short usage only", {"-q", "-s"}, false, 1, {usage}, {full}},
        {"-v", {"-v"}, false, 0, {"zvrctl", "212"}, {usage}},
        {"a host name that is not one", {"-h", "a;b", "stop"}, false, 1, {"2512-040"}, {}},
        {"no master listening",
         {"stop"},
         false,
         1,
         {"2512-183 Error occurred sending stop command to " + host},
         {}},
        {"non-administrator: stop",
         {"stop"},
         true,
         1,
         {"2512-025 Only the Zorvane administrator is permitted to issue this command."},
         {}},
        {"non-administrator: drain", {"drain"}, true, 1, {"2512-025"}, {}},
        // start is open to anyone; the master itself refuses a user who is not root.
        {"non-administrator: start", {"start"}, true, 1, {"Not starting Zorvane on " + host}, {"2512-025"}},
    };
    for (const Case& c : cases) {
        Run r = zvrctl(c.args, c.asUser ? &users.owner : nullptr);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        for (const std::string& s : c.has)
            EXPECT_NE(r.out.find(s), std::string::npos) << c.what << ": " << s << "\n" << r.out;
        for (const std::string& s : c.hasNot)
            EXPECT_EQ(r.out.find(s), std::string::npos) << c.what << ": " << s << "\n" << r.out;
    }
}

TEST_F(Zvrctl, ConfigurationErrors) {
    // No master configuration file: 2512-034, except for rmshm, which reads none.
    Run r = zvrctl({"stop"}, nullptr, {}, {"ZORV_CONFIG=" + dir.file("missing.cfg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-034 File " + dir.file("missing.cfg") + " not found."), std::string::npos)
        << r.out;
    r = zvrctl({"rmshm"}, nullptr, {}, {"ZORV_CONFIG=" + dir.file("missing.cfg")});
    EXPECT_EQ(r.out.find("2512-034"), std::string::npos) << r.out;
    // The configurator rmshm runs is the build's; when it fails the command fails.
    struct stat st;
    if (::stat(ZV_RMSHM_EXPECT, &st) != 0) {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(std::string(ZV_RMSHM_EXPECT) + " -d"), std::string::npos) << r.out;
    }
    // A remote shell setting naming a missing program.
    writeConfig(base("", dir.file("no-rsh")));
    r = zvrctl({"stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("2512-629 The configuration keyword ZV_RSH_COMMAND is set to \"" + dir.file("no-rsh")),
        std::string::npos)
        << r.out;
    // No administrators.
    writeConfig(base() + "ADMINISTRATORS =\n");
    r = zvrctl({"drain"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-007"), std::string::npos) << r.out;
}

// What goes to the remote shell: the host, -n and the remote command, which carries
// -q and the keyword but never -g, -h or the host; its failure fails the host.
TEST_F(Zvrctl, RemoteShellCommandLines) {
    std::string rsh = dir.file("rsh.sh");
    writeFile(rsh, "#!/bin/sh\necho \"$@\" >> " + dir.file("rsh.args") + "\nexit ${ZV_RSH_STATUS:-0}\n");
    ::chmod(rsh.c_str(), 0755);
    writeConfig(base("", rsh));
    const std::string bin = dir.file("bin");
    struct Case {
        std::vector<std::string> args;
        std::string rshStatus;
        int status;
        std::string line;
    } cases[] = {
        {{"-q", "-h", "hx", "start"}, "0", 0, "hx -n " + bin + "/zvrctl -q start"},
        {{"-h", "hx", "-q", "start", "drained"}, "0", 0, "hx -n " + bin + "/zvrctl -q start drained"},
        {{"-hhx", "start"}, "0", 0, "hx -n " + bin + "/zvrctl start"},
        {{"-h", "hx", "start"}, "1", 1, "hx -n " + bin + "/zvrctl start"},
        {{"-h", "hx", "version"}, "0", 0, "hx -n LANG=C.UTF-8 " + bin + "/Zorv_master -E"},
        {{"-h", "hx", "ckconfig"}, "0", 0, "hx -n LANG=C.UTF-8 " + bin + "/Zorv_master -c"},
        {{"-h", "hx", "rmshm"}, "0", 0, "hx -n " + std::string(ZV_RMSHM_EXPECT) + " -d"},
        {{"-h", "hx", "rmshm"}, "3", 1, "hx -n " + std::string(ZV_RMSHM_EXPECT) + " -d"},
    };
    for (const Case& c : cases) {
        ::unlink(dir.file("rsh.args").c_str());
        Run r = zvrctl(c.args, nullptr, {}, {"ZV_RSH_STATUS=" + c.rshStatus, "LANG=C.UTF-8"});
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.out;
        EXPECT_EQ(readFile(dir.file("rsh.args")), c.line + "\n") << r.out;
        if (c.status) {
            EXPECT_NE(r.out.find("hx"), std::string::npos) << r.out;
        }
    }
}

// start, the control orders and stop, each reaching the real master and through it
// the daemons; the master gets no -C for an empty core directory.
TEST_F(Zvrctl, StartsControlsAndStopsTheMaster) {
    writeConfig(base());
    Run r = zvrctl({"start"});
    ASSERT_EQ(r.status, 0) << r.out << masterOut();
    EXPECT_NE(r.out.find("Attempting to start Zorvane on host " + host), std::string::npos) << r.out;
    ASSERT_TRUE(waitMasterPid());
    pid_t m = masterPid();
    EXPECT_EQ(cmdline(m).find(" -C"), std::string::npos) << cmdline(m);
    for (const char* d : {"Zorv_startd", "Zorv_schedd"}) ASSERT_TRUE(daemonReady(d)) << d;

    // A second start finds the ports taken: the master refuses, the command fails.
    r = zvrctl({"-q", "start"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Not starting Zorvane on " + host), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Attempting"), std::string::npos) << r.out;

    struct Order {
        std::vector<std::string> args;
        const char* daemon;
        const char* logged;
    } orders[] = {
        {{"drain"}, "Zorv_startd", "got 45"},
        {{"drain", "schedd"}, "Zorv_schedd", "got 45"},
        {{"resume"}, "Zorv_startd", "got 46"},
        {{"resume", "schedd"}, "Zorv_schedd", "got 46"},
        {{"drain", "startd", "short", "long"}, "Zorv_startd", "got 85"},
        {{"resume", "startd", "short"}, "Zorv_startd", "got 86"},
        {{"capture", "ev1"}, "Zorv_startd", "got 61"},
        {{"suspend"}, "Zorv_startd", "got 48"},
        {{"flush"}, "Zorv_negotiator", "got 47"},
        {{"reconfig"}, "Zorv_startd", "SIGHUP"},
    };
    for (const Order& o : orders) {
        r = zvrctl(o.args);
        EXPECT_EQ(r.status, 0) << o.args[0] << "\n" << r.out;
        EXPECT_NE(r.out.find("Sent " + o.args[0] + " command to host " + host), std::string::npos) << r.out;
        EXPECT_TRUE(daemonLogHas(o.daemon, o.logged)) << o.args[0] << "\n" << daemonLog(o.daemon);
    }
    EXPECT_TRUE(daemonLogHas("Zorv_startd", "code=7 class=short class=long")) << daemonLog("Zorv_startd");
    // -q: nothing but errors.
    r = zvrctl({"-q", "dumplogs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    // A non-administrator's order reaches the master, which would refuse it; zvrctl
    // refuses it first.
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    r = zvrctl({"stop"}, &users.owner);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(gone(m));

    // recycle: the master executes itself again (a new process id in its log).
    r = zvrctl({"recycle"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(masterLogHas("Zorv_master: process id", 2)) << masterLog();
    EXPECT_TRUE(daemonReady("Zorv_startd", 2)) << daemonLog("Zorv_startd");

    r = zvrctl({"stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    pid_t now = masterPid();
    EXPECT_TRUE(waitFor([&] { return gone(now); }, std::chrono::seconds(15)));
    for (const char* d : {"Zorv_startd", "Zorv_schedd", "Zorv_negotiator"})
        for (pid_t p : daemonPids(d)) EXPECT_TRUE(waitFor([&] { return gone(p); })) << d;
}

TEST_F(Zvrctl, CoreDirectoryAndDrainedStart) {
    ::mkdir(dir.file("core").c_str(), 0755);
    writeConfig(base("", kRsh, dir.file("core")));
    Run r = zvrctl({"start", "drained"});
    ASSERT_EQ(r.status, 0) << r.out << masterOut();
    ASSERT_TRUE(waitMasterPid());
    std::string args = cmdline(masterPid());
    EXPECT_NE(args.find(" -d"), std::string::npos) << args;
    EXPECT_NE(args.find(" -C " + dir.file("core")), std::string::npos) << args;
    ASSERT_TRUE(daemonReady("Zorv_startd"));
    EXPECT_NE(lastArgs("Zorv_startd").find("-d"), std::string::npos) << lastArgs("Zorv_startd");
    EXPECT_EQ(zvrctl({"-q", "stop"}).status, 0);
}

// A second machine: zvrctl on one virtual host starts the master of another through
// the remote shell, sends it orders over the network and stops it.
TEST_F(Zvrctl, RemoteMasterThroughTheRemoteShell) {
    VirtualHosts vh;
    ZV_REQUIRE(vh.ok(), vh.error());
    ASSERT_FALSE(vh.add("zvctla").empty()) << vh.error();
    ASSERT_FALSE(vh.add("zvctlb").empty()) << vh.error();
    // The local machine stanza (the fixture's) keeps the managers; b runs the node
    // daemon, so an order to its master has a receiver.
    writeConfig(base(vh.stanza("zvctla") + vh.stanza("zvctlb", "STARTD = true\n")),
                "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\n");
    std::vector<std::string> hostsFile = {"ZV_RSH_HOSTS=" + dir.file("rsh.hosts")};
    std::string holder = vh.inHost("zvctlb", {})[2];
    writeFile(dir.file("rsh.hosts"), "zvctlb " + holder + "\n");
    std::vector<std::string> inA = vh.inHost("zvctla", {});

    Run r = zvrctl({"-h", "zvctlb", "start"}, nullptr, inA, hostsFile);
    ASSERT_EQ(r.status, 0) << r.out << masterOut() << masterLog();
    EXPECT_NE(r.out.find("Attempting to start Zorvane on host zvctlb"), std::string::npos) << r.out;
    ASSERT_TRUE(waitMasterPid()) << masterLog();
    pid_t m = masterPid();
    ASSERT_TRUE(daemonReady("Zorv_startd")) << daemonLog("Zorv_startd");

    r = zvrctl({"-h", "zvctlb", "drain"}, nullptr, inA, hostsFile);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Sent drain command to host zvctlb"), std::string::npos) << r.out;
    EXPECT_TRUE(daemonLogHas("Zorv_startd", "got 45")) << daemonLog("Zorv_startd");

    // A host the remote shell cannot reach fails the command.
    r = zvrctl({"-h", "zvctlc", "start"}, nullptr, inA, hostsFile);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Not starting Zorvane on zvctlc"), std::string::npos) << r.out;

    r = zvrctl({"-h", "zvctlb", "stop"}, nullptr, inA, hostsFile);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(waitFor([&] { return gone(m); }, std::chrono::seconds(15))) << masterLog();
}

// reconfig with the machine list check on: the local machine that no name of the
// machine list matches gets the configuration count 0 (shown by the command's debug
// flags); a listed machine, another order or the check off leave it alone.
TEST_F(Zvrctl, ReconfigOutsideTheMachineListClearsTheConfigurationCount) {
    const std::string line =
        "No name of the machine list matches " + host + ": its configuration count is now 0.";
    struct Case {
        const char* what;
        std::string extra;
        bool listed;
        const char* keyword;
        bool marked;
    } cases[] = {
        {"not listed", "MACHINE_AUTHENTICATE = true\n", false, "reconfig", true},
        {"listed", "MACHINE_AUTHENTICATE = true\n", true, "reconfig", false},
        {"not listed, another order", "MACHINE_AUTHENTICATE = true\n", false, "dumplogs", false},
        {"not listed, no check", "", false, "reconfig", false},
    };
    for (const Case& c : cases) {
        writeConfig(base("ZV_COMMAND_DEBUG = 0x80000\n" + c.extra));
        if (!c.listed) {
            // Only another machine is in the list.
            std::string text = readFile(dir.file("Zorv_config"));
            size_t at = text.find("[machine " + host + "]");
            ASSERT_NE(at, std::string::npos);
            text.replace(at, host.size() + 10, "[machine elsewhere.invalid]");
            writeFile(dir.file("Zorv_config"), text);
        }
        Run r = zvrctl({c.keyword});
        EXPECT_EQ(r.out.find(line) != std::string::npos, c.marked) << c.what << "\n" << r.out;
    }
}

}  // namespace
}  // namespace zvtest
