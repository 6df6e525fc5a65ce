// Zorv_kbdd against a real X server: Xvfb and the watcher run in network and mount
// namespaces of their own (a tmpfs on the X socket directory), so ":0" is the test's;
// the test binds the node daemon's datagram socket in a private communication
// directory and counts the XEvent datagrams, each checked as wrapped by root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "../../helpers/kbdd/Kbdd.h"
#include "../commands/admin_fixture.h"
#include "munge_fixture.h"
#include "net/Auth.h"

namespace zvtest {
namespace {

const std::string kKbdd = kAdminBuild + "/helpers/kbdd/Zorv_kbdd";

bool haveProgram(const char* p) {
    std::string c = std::string("command -v ") + p + " >/dev/null 2>&1";
    return std::system(c.c_str()) == 0;
}

class Watcher : public AdminConfig {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "namespaces need root");
        ZV_REQUIRE(haveProgram("Xvfb") && haveProgram("xdotool") && haveProgram("unshare"),
                   "Xvfb, xdotool, unshare");
        ASSERT_TRUE(munge.ok()) << munge.error();
        comm = dir.file("comm");
        ::mkdir(comm.c_str(), 0755);
        if (!ownSocket()) return;
        sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = comm + "/startd_dgram";
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        reader = std::thread([this] { receive(); });
    }
    void TearDown() override {
        if (child) {
            touch("stop");
            child->wait(std::chrono::seconds(10));
        }
        quit = true;
        if (reader.joinable()) reader.join();
        if (sock >= 0) ::close(sock);
        if (HasFailure())
            std::cerr << "---- KbdLog\n"
                      << readFile(dir.file("log/KbdLog")) << "\n---- run\n"
                      << readFile(dir.file("ns.out")) << "\n";
    }
    std::vector<std::string> env() override {
        return {"ZORV_CONFIG=" + dir.file("Zorv.cfg"), munge.envEntry()};
    }
    // The test binds the node daemon's datagram socket itself (false: a real node
    // daemon does).
    virtual bool ownSocket() const { return true; }
    void receive() {
        char buf[65536];
        while (!quit) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(sock, buf, sizeof buf, 0);
            if (n <= 0) continue;
            zv::PeerIdentity who;
            string body;
            if (zv::auth::unwrapDatagram(buf, static_cast<int>(n), who, body) == 0 && who.uid == 0)
                ++rootEvents;
            else
                ++otherDatagrams;
        }
    }
    void touch(const std::string& name) { writeFile(dir.file(name), ""); }
    // The watcher (and Xvfb when x) in namespaces of their own; the script presses
    // a key each time the file "press" appears, and ends at "stop" (or "killx" ends
    // Xvfb alone).
    void start(bool x) {
        std::string d = dir.path();
        std::string script =
            "set -u\nmount -t tmpfs tmpfs /tmp/.X11-unix 2>/dev/null || { mkdir -p /tmp/.X11-unix && mount "
            "-t tmpfs "
            "tmpfs /tmp/.X11-unix; }\n";
        if (x)
            script += "Xvfb :0 -nolock -nolisten tcp >" + d +
                      "/xvfb.out 2>&1 &\nX=$!\n"
                      "for i in $(seq 600); do DISPLAY=:0 xdotool getmouselocation >/dev/null 2>&1 && break; "
                      "sleep 0.05; done\n";
        script += kKbdd + " -f -c " + comm + " &\nK=$!\necho $K > " + d +
                  "/kbdd.pid\necho started\n"
                  "while [ ! -e " +
                  d +
                  "/stop ]; do\n"
                  "  if [ -e " +
                  d + "/press ]; then rm -f " + d + "/press; DISPLAY=:0 xdotool key a; touch " + d +
                  "/pressed; fi\n"
                  "  if [ -e " +
                  d + "/killx ]; then rm -f " + d +
                  "/killx; kill -9 $X; fi\n"
                  "  if ! kill -0 $K 2>/dev/null; then wait $K; echo \"kbdd exit $?\"; break; fi\n"
                  "  sleep 0.02\ndone\n"
                  "if kill -0 $K 2>/dev/null; then kill -TERM $K; wait $K; echo \"kbdd exit $?\"; fi\n"
                  "[ -n \"${X:-}\" ] && kill $X 2>/dev/null; wait\n";
        writeFile(dir.file("ns.sh"), script);
        child = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--propagation", "private",
                                     "/bin/sh", dir.file("ns.sh")},
            env(), dir.file("ns.out"));
        // The script itself waits up to 30 s for a slow X server before it starts the watcher.
        ASSERT_TRUE(
            waitFor([&] { return contains(readFile(dir.file("log/KbdLog")), "ZORV_KBDD STARTING UP"); },
                    std::chrono::seconds(60)))
            << readFile(dir.file("ns.out"));
    }
    // Waits until no event came for quietMs; the count then.
    int settle(int quietMs = 1500) {
        int last = -1;
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(quietMs)) {
            if (rootEvents.load() != last) {
                last = rootEvents.load();
                since = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return last;
    }

    MungeDaemon munge;
    std::string comm;
    int sock = -1;
    std::thread reader;
    std::atomic<bool> quit{false};
    std::atomic<int> rootEvents{0}, otherDatagrams{0};
    std::unique_ptr<Child> child;
};

TEST_F(Watcher, KeyPressSendsOneRootDatagramPerActivePoll) {
    writeConfig("POLLING_FREQENCY = 1\n");
    start(true);
    ASSERT_TRUE(
        waitFor([&] { return contains(readFile(dir.file("log/KbdLog")), "Connection completed on ':0'"); },
                std::chrono::seconds(30)));
    std::string log = readFile(dir.file("log/KbdLog"));
    EXPECT_TRUE(contains(log, "Set POLLING_FREQENCY to 1")) << log;
    EXPECT_TRUE(contains(log, "Set POLLS_PER_UPDATE to 24")) << log;
    // A display unused for longer than the interval: nothing more is sent.
    int quiet = settle();
    for (int press = 1; press <= 2; ++press) {
        ::unlink(dir.file("pressed").c_str());
        touch("press");
        ASSERT_TRUE(waitFor([&] { return ::access(dir.file("pressed").c_str(), F_OK) == 0; }));
        // Reported at the next poll: within one interval (and some slack for a loaded
        // machine).
        ASSERT_TRUE(waitFor([&] { return rootEvents.load() > quiet; }, std::chrono::milliseconds(2000)))
            << "a key press is reported within one interval";
        int now = settle();
        // One poll sees the press (two when the press fell just before a poll that
        // ran early); never a stream of them.
        EXPECT_GE(now - quiet, 1);
        EXPECT_LE(now - quiet, 3);
        quiet = now;
    }
    EXPECT_EQ(otherDatagrams.load(), 0);
    touch("stop");
    EXPECT_EQ(child->exitCode(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(contains(readFile(dir.file("ns.out")), "kbdd exit 0")) << readFile(dir.file("ns.out"));
    EXPECT_TRUE(contains(readFile(dir.file("log/KbdLog")), "Received SIGTERM. Exiting Keybdd."));
}

TEST_F(Watcher, NoDisplayIsRetriedEveryPollsPerUpdateAndSendsNothing) {
    writeConfig("POLLING_FREQENCY = 1\nPOLLS_PER_UPDATE = 2\n");
    start(false);
    ASSERT_TRUE(waitFor([&] {
        return occurrences(readFile(dir.file("log/KbdLog")), "Attempting to connect to X server on ':0'") >=
               2;
    }));
    std::string log = readFile(dir.file("log/KbdLog"));
    EXPECT_TRUE(contains(log, "Could not open display")) << log;
    EXPECT_EQ(rootEvents.load(), 0);
    // Attempts at the first poll and then every second one, not at each poll: over
    // six more polls three more attempts (one more for a poll that ran late).
    size_t before = occurrences(readFile(dir.file("log/KbdLog")), "Attempting to connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    size_t attempts = occurrences(readFile(dir.file("log/KbdLog")), "Attempting to connect") - before;
    EXPECT_GE(attempts, 2u) << readFile(dir.file("log/KbdLog"));
    EXPECT_LE(attempts, 4u) << readFile(dir.file("log/KbdLog"));
}

TEST_F(Watcher, LostDisplayEndsTheProcess) {
    writeConfig("POLLING_FREQENCY = 1\n");
    start(true);
    ASSERT_TRUE(
        waitFor([&] { return contains(readFile(dir.file("log/KbdLog")), "Connection completed on ':0'"); },
                std::chrono::seconds(30)));
    touch("killx");
    ASSERT_TRUE(waitFor([&] { return contains(readFile(dir.file("ns.out")), "kbdd exit "); }))
        << readFile(dir.file("ns.out"));
    EXPECT_FALSE(contains(readFile(dir.file("ns.out")), "kbdd exit 0"));
    EXPECT_TRUE(contains(readFile(dir.file("log/KbdLog")), "Got X I/O Error, errno = "))
        << readFile(dir.file("log/KbdLog"));
}

// SIGHUP re-reads the settings: a new POLLING_FREQENCY changes the poll interval and
// the idle threshold at once.
TEST_F(Watcher, HangUpTakesTheNewPollingFrequency) {
    writeConfig("POLLING_FREQENCY = 10\nKBDD_DEBUG = 0x20000\n");
    start(true);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(dir.file("log/KbdLog")), "screen saver idle time"); },
                        std::chrono::seconds(30)));
    // The display was used less than 10 s ago: the first poll reports it.
    ASSERT_TRUE(waitFor([&] { return rootEvents.load() >= 1; }));
    size_t polls = occurrences(readFile(dir.file("log/KbdLog")), "screen saver idle time");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(occurrences(readFile(dir.file("log/KbdLog")), "screen saver idle time"), polls)
        << "10 s interval";
    writeConfig("POLLING_FREQENCY = 1\nKBDD_DEBUG = 0x20000\n");
    int events = rootEvents.load();
    pid_t pid = std::atoi(readFile(dir.file("kbdd.pid")).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    ASSERT_TRUE(
        waitFor([&] { return contains(readFile(dir.file("log/KbdLog")), "Set POLLING_FREQENCY to 1\n"); }));
    EXPECT_TRUE(contains(readFile(dir.file("log/KbdLog")), "SIGHUP received: rereading config files."));
    polls = occurrences(readFile(dir.file("log/KbdLog")), "screen saver idle time");
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_GE(occurrences(readFile(dir.file("log/KbdLog")), "screen saver idle time"), polls + 2)
        << "1 s interval";
    // The display has been idle for more than a second: at the 1 s threshold nothing
    // more is sent.
    EXPECT_EQ(rootEvents.load(), events);
}

// The real node daemon takes the watcher's datagrams: its machine reports to the
// central manager stand-in show the keyboard idle time (25029) drop after a key
// press. The daemon reads its terminals below a root of the test's with an empty
// login record, so only the watcher's events can lower the idle time.
class WatcherToNode : public Watcher {
protected:
    bool ownSocket() const override { return false; }
    void TearDown() override {
        Watcher::TearDown();
        for (Child* c : {startd.get(), cm.get()})
            if (c) {
                c->signal(SIGTERM);
                c->wait(std::chrono::seconds(20));
            }
        if (HasFailure())
            std::cerr << "---- StartLog\n"
                      << readFile(dir.file("log/StartLog")) << "\n---- cm.out\n"
                      << readFile(dir.file("cm.out")) << "\n";
    }
    // The idle times in the node daemon's reports so far.
    std::vector<long> idleTimes() {
        std::vector<long> v;
        std::string rec = readFile(dir.file("cm.rec"));
        for (size_t p = rec.find("20 StartdInfo"); p != std::string::npos;
             p = rec.find("20 StartdInfo", p + 1)) {
            size_t f = rec.find(" 25029=", p), eol = rec.find('\n', p);
            if (f != std::string::npos && f < eol) v.push_back(std::atol(rec.c_str() + f + 7));
        }
        return v;
    }
    std::unique_ptr<Child> cm, startd;
};

TEST_F(WatcherToNode, NodeDaemonReportsTheKeyboardIdleTimeDropAfterAKeyPress) {
    std::string root = dir.file("root");
    for (const char* d : {"root", "root/var", "root/var/run", "execute"}) ::mkdir(dir.file(d).c_str(), 0755);
    writeFile(root + "/var/run/utmp", "");
    for (const char* l : {"proc", "dev", "tmp"})
        ::symlink(("/" + std::string(l)).c_str(), (root + "/" + l).c_str());
    writeFile(dir.file("starter"), "#!/bin/sh\nexit 0\n");
    ::chmod(dir.file("starter").c_str(), 0755);
    int cmPort = freePort();
    writeConfig(
        "POLLING_FREQENCY = 1\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nADMINISTRATORS = root\n"
        "CENTRAL_MANAGER_PORT = " +
            std::to_string(cmPort) + "\nCOLLECTOR_PORT = " + std::to_string(cmPort) +
            "\nSTARTD_STREAM_PORT = " + std::to_string(freePort()) + "\nSTARTD_DGRAM_PORT = " +
            std::to_string(freePort()) + "\nRESOURCE_MGR_PORT = " + std::to_string(freePort()) +
            "\nEXECUTE = " + dir.file("execute") + "\nSTARTER_PROGRAM = " + dir.file("starter") +
            "\nRELEASEDIR = " + dir.path() + "\nMACHINE_READER_ROOT = " + root + "\n",
        "", "CENTRAL_MANAGER = true\nSTARTD = true\nPRESTARTED_STARTERS = 0\n");
    cm =
        std::make_unique<Child>(std::vector<std::string>{kAdminBuild + "/platform/negotiator/Zorv_negotiator",
                                                         "-f", "-c", dir.path(), "-o", dir.file("cm.rec")},
                                env(), dir.file("cm.out"));
    ASSERT_TRUE(waitFor([&] { return contains(readFile(dir.file("cm.out")), "ready"); }));
    startd = std::make_unique<Child>(
        std::vector<std::string>{kAdminBuild + "/startd/Zorv_startd", "-f", "-c", comm}, env(),
        dir.file("startd.out"));
    ASSERT_TRUE(waitFor([&] { return idleTimes().size() >= 2; }, std::chrono::seconds(30)))
        << readFile(dir.file("cm.rec"));
    // Unused since the node daemon started: a day and more.
    EXPECT_GE(idleTimes().back(), 86400) << readFile(dir.file("cm.rec"));
    start(true);
    ASSERT_TRUE(
        waitFor([&] { return contains(readFile(dir.file("log/KbdLog")), "Connection completed on ':0'"); },
                std::chrono::seconds(30)));
    size_t reports = idleTimes().size();
    touch("press");
    ASSERT_TRUE(waitFor([&] { return ::access(dir.file("pressed").c_str(), F_OK) == 0; }));
    ASSERT_TRUE(waitFor(
        [&] {
            std::vector<long> v = idleTimes();
            return v.size() > reports && v.back() < 60;
        },
        std::chrono::seconds(20)))
        << readFile(dir.file("cm.rec"));
    // Taken as the watcher's (root on this machine), none refused.
    EXPECT_FALSE(contains(readFile(dir.file("log/StartLog")), "Command 28 (XEvent) from"));
}

TEST(KbddThreshold, UsedOnlyBelowTheInterval) {
    struct Case {
        long idle;
        int interval;
        bool used;
    } cases[] = {{0, 5000, true},
                 {4999, 5000, true},
                 {5000, 5000, false},
                 {5001, 5000, false},
                 {2147483647, 1000, false}};
    for (const Case& c : cases)
        EXPECT_EQ(kbddActive(c.idle, c.interval), c.used) << c.idle << " " << c.interval;
}

}  // namespace
}  // namespace zvtest
