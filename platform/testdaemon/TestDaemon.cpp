/*
 * Runs the frame with settings taken from the environment and the command line, and logs what
 * happens so that tests can follow it. The constructor reads the environment first, and
 * localOption then overwrites those values with options. initialize fills in a default socket path
 * and registers the test commands. Most start-up overrides trace their name, do their own part and
 * pass on to the frame, while set_sigs and listen do not call the frame's version.
 */
#include "TestDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TestCommands.h"
#include "base/dprintf.h"
#include "net/Machine.h"

namespace {
// Gives 0 for an unset variable and also for text that does not start with a number.
int envInt(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// Skips empty items: "a,,b" gives a and b, and an empty text gives an empty list.
std::vector<string> splitList(const char* text) {
    std::vector<string> out;
    std::string all(text);
    size_t at = 0;
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        if (comma > at) out.push_back(string(all.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    return out;
}
}  // namespace

bool TestDaemon::isClusterMachine(Machine* m) {
    // The flag tells a missing -M from one with an empty list: without -M the frame decides, while
    // -M "" admits no machine.
    if (!machines_given_) return ZvNetProcess::isClusterMachine(m);
    for (const string& name : machines_)
        if (machineIs(m, name.c_str())) return true;
    return false;
}

TestDaemon::TestDaemon() : ZvNetProcess(1) {
    tcp_port_ = envInt("ZV_TESTDAEMON_PORT");
    udp_port_ = envInt("ZV_TESTDAEMON_UDP");
    if (const char* s = std::getenv("ZV_TESTDAEMON_SOCKET")) unix_path_ = s;
    if (const char* s = std::getenv("ZV_TESTDAEMON_CM")) cm_host_ = s;
}

void TestDaemon::trace(const char* call) {
    if (trace_) dprintfx(D_ALWAYS, "CALL %s\n", call);
}

// Returns 1 when the option was taken and 0 when it is not one of these or lacks its value. i is
// moved on to the value, so the caller's scan continues after it.
int TestDaemon::localOption(int argc, char** argv, int& i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-t") == 0) {
        trace_ = true;
        return 1;
    }
    // The test for a lone "-" is needed because strchr also finds the terminating null, which
    // would let it pass as an option letter.
    if (a[0] != '-' || a[1] == '\0' || a[2] != '\0' || !std::strchr("pusmMAS", a[1]) || i + 1 >= argc)
        return 0;
    const char* v = argv[++i];
    switch (a[1]) {
        case 'p':
            tcp_port_ = std::atoi(v);
            break;
        case 'u':
            udp_port_ = std::atoi(v);
            break;
        case 's':
            unix_path_ = v;
            break;
        case 'm':
            cm_host_ = v;
            break;
        case 'M':
            machines_ = splitList(v);
            machines_given_ = true;
            break;
        case 'A':
            admins_ = splitList(v);
            break;
        case 'S':
            step_machines_ = splitList(v);
            break;
    }
    return 1;
}

void TestDaemon::initialize(int argc, char** argv) {
    // Looks ahead for -t, since the trace call below comes before the frame's initialize gets the
    // arguments.
    for (int i = 1; i < argc; ++i) trace_ = trace_ || std::strcmp(argv[i], "-t") == 0;
    trace("initialize");
    ZvNetProcess::initialize(argc, argv);
    // The default applies only if the path is still empty at this point, so one from the
    // environment or -s is kept.
    if (unix_path_.length() == 0 && commDirectory().length())
        unix_path_ = commDirectory() + "/testdaemon.sock";
    initCommandTable();
    registerTestCommands();
}

void TestDaemon::config() {
    trace("config");
    // No configuration: the connection limits come from the environment.
    zv::ConnectionLimits l;
    struct {
        const char* name;
        int* field;
    } vars[] = {
        {"ZV_TESTDAEMON_IDLE_LIMIT", &l.idleSeconds},
        {"ZV_TESTDAEMON_MAX_HANDSHAKES", &l.maxHandshakes},
        {"ZV_TESTDAEMON_MAX_CONNECTIONS", &l.maxConnections},
        {"ZV_TESTDAEMON_MAX_USER_CONNECTIONS", &l.maxUserConnections},
    };
    // Unset variables leave the defaults of ConnectionLimits in place; a set one replaces its
    // field, even with 0.
    for (auto& v : vars)
        if (std::getenv(v.name)) *v.field = envInt(v.name);
    setConnectionLimits(l);
    ZvNetProcess::config();
}

void TestDaemon::init_params() {
    trace("init_params");
    // The first call is start-up and logs nothing. The second finds the counter at 1, raises it to
    // 2 and logs "reconfig 1".
    if (reconfigs_++ > 0)
        dprintfx(D_ALWAYS, "reconfig %d: write hold %d, shared holds %d\n", reconfigs_ - 1,
                 configLock().writeHeldByThisThread() ? 1 : 0, configLock().sharedLocks());
    ZvNetProcess::init_params();
}

void TestDaemon::init_printer(int level) {
    trace("init_printer");
    if (const char* f = std::getenv("ZV_TESTDAEMON_DEBUG"))
        dprintf_set_flags(dprintf_flags() | std::strtoull(f, nullptr, 0));
    ZvNetProcess::init_printer(level);
}

void TestDaemon::set_sigs() {
    trace("set_sigs");
    registerSignal(SIGQUIT);
    // At this point this function has registered only SIGQUIT. The 200 ms pause leaves time for
    // SIGTERM to arrive before its own registration below.
    if (std::getenv("ZV_TESTDAEMON_SIGNAL_IN_SET_SIGS")) {
        // A termination request that arrives while the set is half registered.
        ::kill(::getpid(), SIGTERM);
        ::usleep(200 * 1000);
    }
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
}

void TestDaemon::startThreads() {
    trace("startThreads");
    ZvNetProcess::startThreads();
    // Walks the listeners after the frame's startThreads has returned, so the lines describe what
    // it set up.
    for (ListenInfo* l : listeners())
        dprintfx(D_ALWAYS, "listening on %s %s\n",
                 l->socketKind == ListenInfo::STREAM ? "stream" : "datagram", l->identity().c_str());
}

void TestDaemon::listen() {
    trace("listen");
    dprintfx(D_ALWAYS, "zv_testdaemon ready\n");
}

// Logs before passing on, so the line is written even if the frame's handler does not return.
void TestDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "handleSigterm\n");
    ZvNetProcess::handleSigterm();
}

void TestDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "handleSighup\n");
    ZvNetProcess::handleSighup();
}
