// zv_fakestarter: a scriptable starter for the node daemon tests. It takes the
// starter's argument vector, listens on "<comm>/.<pid>_startd_sun" (JobStep 128,
// Ping 75, RejectJob 237, SendJob 88 asked by the node daemon) and "_pos_sun"
// (a 4-byte command and one descriptor), gets its step (SendJobStep 88 with -s,
// AvailableStarter 129 and then JobStep 128 without) and then runs its script.
// Every event is one line "<pid> <event>" in "<comm>/fakestarter.log".
//
// The script is "<comm>/fakestarter.<step id>.script" when it exists, else the
// environment's FAKE_STARTER_SCRIPT, else "status 2;status 4;status 11;exit 0".
// Words, separated by ';':
//   status N     JobStatus 63 with the local machine's status code N
//   garbage      JobStatus 63 with a datum that does not decode
//   tasks        UserTasksTerminated 117
//   swfail A W,W SwitchTableFailureCmd 92 for adapter A and those windows
//   sleep MS     pause
//   wait NAME    pause until "<comm>/NAME" exists
//   exit N       end with status N
//   hang         wait for a signal
//   task [stubborn|burn]  start the step's task: a child that waits for signals
//                (a stubborn one ignores SIGTERM, a burning one spins on the
//                CPU until it is ended); "task <pid>" is logged
//   ignore       from now on the orders that end a starter are logged only
//   unlisten     close the command socket: nothing the node sends there arrives
// SIGINT and SIGQUIT report REMOVED (13) and exit 0; SIGTERM exits 0; SIGTSTP
// (vacate) and SIGUSR2 (flush) report VACATED (15) and exit 0. Each end sends SIGTERM to the
// task first. SIGUSR1 stops the task (SIGSTOP), SIGCONT continues it; both are
// logged ("signal 10", "signal 18") and the script goes on.
// Commands logged with their fields: SignalJob 219 (its signal goes to the task;
// types 53 and 56 then end as SIGINT/SIGQUIT and SIGTSTP do), Preempt 95,
// Unpreempt 96, InitiateExec 64, CompleteJob 89 (reports COMPLETED, exits 0).
// CkptOrder (94): a checkpoint as the starter takes one: CkptUpdate (93) request,
// then, when the node agrees, start and (after FAKE_STARTER_CKPT_MS, default 100)
// end with result 0; "<comm>/fakestarter.ckpt_fail" makes the end event 2.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TransAction.h"
#include "VectorRoute.h"
#include "model/Checkpoint.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/StepDatum.h"
#include "model/Usage.h"
#include "net/FdPassing.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "test_server.h"

namespace {

std::string g_comm, g_step, g_host;
std::mutex g_job_m;
Job* g_job = nullptr;
std::atomic<int> g_signal{0};
// Signals and orders not yet handled, one bit each (kReject, kComplete: orders).
std::atomic<unsigned long long> g_pending{0};
const int kReject = 40, kComplete = 41;
std::atomic<int> g_task{0};
std::atomic<bool> g_ignore{false};
void post(int what) { g_pending |= 1ULL << what; }
pid_t g_parent = 0;

void event(const std::string& what) {
    std::string line = std::to_string(::getpid()) + " " + what;
    // FAKE_STARTER_STAMP: each line ends with " at=<microseconds since the epoch>".
    if (std::getenv("FAKE_STARTER_STAMP")) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        line += " at=" + std::to_string(ts.tv_sec * 1000000LL + ts.tv_nsec / 1000);
    }
    line += "\n";
    int fd = ::open((g_comm + "/fakestarter.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

// A starter whose node daemon is gone (killed by a test) does not stay behind.
void checkParent() {
    if (::getppid() != g_parent) {
        event("orphaned");
        ::_exit(0);
    }
}

int listenOn(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::listen(fd, 16) != 0)
        return -1;
    return fd;
}

Status* localStatus(Step* s) {
    for (ZvMachine* m : s->machines())
        if (m && Machine::nameCompare(m, g_host.c_str()) == 0) return s->getStatus(m);
    return nullptr;
}

Step* myStep() {
    std::lock_guard<std::mutex> g(g_job_m);
    return g_job ? g_job->getFirstStep() : nullptr;
}

// One transaction to the node daemon on a connection of its own.
class ToStartd : public OutboundTransAction {
public:
    explicit ToStartd(int cmd) : OutboundTransAction(cmd, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_STARTER;
        receiverType = ZV_ROUTE_STARTD;
    }
    std::function<int(ZvStream&)> body;
    void do_command() override { result = body(*stream); }
};

int sendToStartd(int cmd, const std::function<int(ZvStream&)>& body) {
    ToStartd t(cmd);
    t.body = body;
    return zv::runOnOwnConnection(t, (g_comm + "/startd_stream").c_str(), -1, 10000);
}

int askForStep() {
    Job* got = nullptr;
    int answer = -100;
    int ok = sendToStartd(88, [&](ZvStream& s) {
        string id(g_step.c_str());
        if (!s.route(id) || !s.endofrecord(TRUE)) return 0;
        s.decode();
        if (!s.skiprecord() || !s.route(answer)) return 0;
        if (answer != 1) return 1;
        Element* e = nullptr;
        s.setRouteFlag(0x45000058);
        if (!s.skiprecord() || !Element::route_decode(s, e) || !e) return 0;
        got = dynamic_cast<Job*>(e);
        s.encode();
        int ack = 1;
        return s.route(ack) && s.endofrecord(TRUE) ? 1 : 0;
    });
    event("88 answer=" + std::to_string(answer) + (got ? " job " + g_step : std::string()));
    if (!ok || !got) return 0;
    std::lock_guard<std::mutex> g(g_job_m);
    g_job = got;
    return 1;
}

void reportStatus(int code, bool garbage) {
    Step* st = myStep();
    std::vector<char> datum;
    if (garbage) {
        datum.assign(40, '\x7f');
    } else if (st) {
        if (Status* ls = localStatus(st)) {
            ls->state(code);
            ls->exitStatus(0);
            if (!ls->dispatchUsage()) ls->dispatchUsage(new DispatchUsage());
            ls->dispatchUsage()->step_utime = 1500000;
            ls->dispatchUsage()->starter_utime = 20000;
        }
        zv::encodeStatusDatum(st, datum);
    }
    int reply = -100;
    sendToStartd(63, [&](ZvStream& s) {
        string id(st ? st->id().c_str() : g_step.c_str());
        if (!s.route(id) || !s.routeBytes(datum) || !s.endofrecord(TRUE)) return 0;
        s.decode();
        return s.skiprecord() && s.route(reply) ? 1 : 0;
    });
    event("63 " + std::string(garbage ? "garbage" : std::to_string(code)) +
          " reply=" + std::to_string(reply));
}

// SwitchTableFailureCmd (92): a switch table whose windows could not be cleaned.
void switchTableFailure(const std::string& adapter, const std::string& windows) {
    int reply = -100;
    sendToStartd(92, [&](ZvStream& s) {
        string name(adapter.c_str());
        Vector<int> w;
        std::stringstream ws(windows);
        std::string n;
        while (std::getline(ws, n, ',')) w.insert(std::atoi(n.c_str()));
        if (!s.route(name) || !s.route(w) || !s.endofrecord(TRUE)) return 0;
        s.decode();
        return s.skiprecord() && s.route(reply) ? 1 : 0;
    });
    event("92 " + adapter + " reply=" + std::to_string(reply));
}

void tasksEnded() {
    int reply = -100;
    sendToStartd(117, [&](ZvStream& s) {
        string id(g_step.c_str());
        if (!s.route(id) || !s.endofrecord(TRUE)) return 0;
        s.decode();
        return s.skiprecord() && s.route(reply) ? 1 : 0;
    });
    event("117 reply=" + std::to_string(reply));
}

int sendUpdate(CkptUpdateData u, int* answer) {
    return sendToStartd(93, [&](ZvStream& s) {
        if (!u.route(s) || !s.endofrecord(TRUE)) return 0;
        if (!u.answered()) return 1;
        s.decode();
        return s.skiprecord() && s.route(*answer) ? 1 : 0;
    });
}

std::atomic<int> g_checkpoints{0};

// A checkpoint ordered by the node daemon (its own thread; the starter ends only once
// no checkpoint runs).
void checkpoint(CkptParms p) {
    CkptUpdateData u;
    u.step_id = p.step_id;
    u.event = CkptUpdateData::REQUEST;
    u.event_value = static_cast<int>(::time(nullptr));
    int answer = -100;
    sendUpdate(u, &answer);
    event("93 request answer=" + std::to_string(answer));
    if (answer != 1) return;
    u.event = CkptUpdateData::STARTED;
    sendUpdate(u, &answer);
    event("93 start");
    const char* ms = std::getenv("FAKE_STARTER_CKPT_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 100));
    struct stat st {};
    u.event = ::stat((g_comm + "/fakestarter.ckpt_fail").c_str(), &st) == 0 ? CkptUpdateData::FAILED_END
                                                                            : CkptUpdateData::ENDED;
    u.result = 0;
    sendUpdate(u, &answer);
    event("93 end event=" + std::to_string(u.event));
}

// The node daemon's commands on the command socket, each connection served on a
// thread of its own; the server lives as long as the process.
zvtest::TestServer* g_commands = nullptr;

// One command of the node daemon on the command socket; false ends the connection.
bool serveCommand(NetRecordStream& s, int cmd) {
    if (cmd == 128) {
        Element* e = nullptr;
        bool ok = Element::route_decode(s, e) && e && dynamic_cast<Job*>(e);
        std::string sid;
        if (ok)
            if (Step* st = static_cast<Job*>(e)->getFirstStep()) sid = st->id().c_str();
        event(std::string("128 ") + (ok ? "job " + sid : std::string("bad")));
        if (ok) {
            std::lock_guard<std::mutex> g(g_job_m);
            g_job = static_cast<Job*>(e);
            g_step = sid;
        }
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    } else if (cmd == 88) {
        // The node daemon, restarted, asks for the step back.
        std::lock_guard<std::mutex> g(g_job_m);
        event(std::string("88 asked") + (g_job ? "" : " (no job)"));
        if (!g_job) return false;
        s.encode();
        s.setRouteFlag(0x54000058);
        int pid = ::getpid();
        if (!Element::route_encode(s, g_job) || !s.route(pid) || !s.endofrecord(TRUE)) return false;
    } else if (cmd == 94) {
        CkptParms p;
        if (!p.route(s)) return false;
        event("94 type=" + std::to_string(p.ckpt_type) + " kind=" + std::to_string(p.command_type) +
              " step=" + p.step_id.c_str());
        ++g_checkpoints;
        std::thread([p] {
            checkpoint(p);
            --g_checkpoints;
        }).detach();
    } else if (cmd == 93) {
        CkptUpdateData u;
        if (!u.route(s)) return false;
        event("93 relayed event=" + std::to_string(u.event) + " result=" + std::to_string(u.result));
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    } else if (cmd == 78) {
        int type = -1, resource = 0;
        long long soft = 0, hard = 0;
        if (!s.route(type) || !s.route(resource) || !s.route(soft) || !s.route(hard)) return false;
        event("78 type=" + std::to_string(type) + " resource=" + std::to_string(resource) +
              " soft=" + std::to_string(soft) + " hard=" + std::to_string(hard));
    } else if (cmd == 75 || cmd == 237) {
        string msg;
        if (cmd == 237) s.route(msg);
        event(std::to_string(cmd) + (cmd == 237 ? std::string(" ") + msg.c_str() : std::string()));
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
        if (cmd == 237) post(kReject);
    } else if (cmd == 219) {
        int sig = 0, type = 0, term = 0, first = 0;
        string sid;
        bool ok = s.route(sig) && s.route(sid) && s.route(type) && s.route(term) && s.route(first);
        event("219 " + std::string(ok ? "" : "bad ") + "sig=" + std::to_string(sig) + " step=" + sid.c_str() +
              " type=" + std::to_string(type) + " term=" + std::to_string(term) +
              " first=" + std::to_string(first));
        if (!ok) return false;
        if (g_task.load() > 0) ::kill(g_task.load(), sig);
        if (type == 53) post(term == 3 ? SIGQUIT : SIGINT);
        if (type == 56) post(SIGTSTP);
    } else if (cmd == 95) {
        int flag = -1;
        s.route(flag);
        event("95 preemptable=" + std::to_string(flag));
    } else if (cmd == 89) {
        event("89");
        post(kComplete);
    } else if (cmd == 163) {
        int port = 0;
        string host;
        bool ok = s.route(port) && s.route(host);
        event("163 " + std::string(ok ? "" : "bad ") + "port=" + std::to_string(port) +
              " host=" + host.c_str());
    } else if (cmd == 156) {
        string h;
        bool ok = s.route(h);
        event("156 host=" + std::string(ok ? h.c_str() : "?"));
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    } else {
        event("command " + std::to_string(cmd));
    }
    return true;
}

void serveDescriptors(int lfd) {
    for (;;) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;
        }
        int cmd = 0;
        int got = -1;
        char data[2];
        if (::read(c, &cmd, sizeof cmd) == sizeof cmd && zv::recvFd(c, &got, data, sizeof data) == 2) {
            event("pos " + std::to_string(cmd) + " fd");
            const char hello[] = "starter";
            ssize_t n = ::write(got, hello, sizeof hello - 1);
            (void)n;
            ::close(got);
        } else {
            event("pos refused");
        }
        ::close(c);
    }
}

std::vector<std::string> script() {
    std::string text;
    std::ifstream f(g_comm + "/fakestarter." + g_step + ".script");
    if (f) {
        std::getline(f, text, '\0');
    } else if (const char* e = std::getenv("FAKE_STARTER_SCRIPT")) {
        text = e;
    } else {
        text = "status 2;status 4;status 11;exit 0";
    }
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string w;
    while (std::getline(ss, w, ';'))
        if (!w.empty()) out.push_back(w);
    return out;
}

void endTask() {
    if (g_task.load() > 0) ::kill(g_task.load(), SIGTERM);
}

// One signal or order: the starter ends, or goes on.
void handle(int sig) {
    switch (sig) {
        case SIGUSR1:
            event("signal 10");
            if (g_task.load() > 0) ::kill(g_task.load(), SIGSTOP);
            return;
        case SIGCONT:
            event("signal 18");
            if (g_task.load() > 0) ::kill(g_task.load(), SIGCONT);
            return;
        default:
            break;
    }
    event("signal " + std::to_string(sig == kReject ? 237 : sig == kComplete ? 89 : sig));
    if (g_ignore.load() && sig != kComplete && sig != kReject) return;
    switch (sig) {
        case SIGINT:
        case SIGQUIT:
        case kReject:
        case kComplete:
        case SIGUSR2:
        case SIGTSTP:
            endTask();
            reportStatus(sig == kReject                     ? 12
                         : sig == kComplete                 ? 11
                         : sig == SIGUSR2 || sig == SIGTSTP ? 15
                                                            : 13,
                         false);
            ::_exit(0);
        case SIGTERM:
            endTask();
            ::_exit(0);
        default:
            return;
    }
}

// Waits ms (-1: for ever), answering signals and orders as they come. A starter
// whose test is over (its communication directory gone) leaves with its task; one
// whose node daemon alone is gone stays, as recovery expects.
bool pause(int ms) {
    for (int waited = 0;; waited += 10) {
        unsigned long long p = g_pending.exchange(0);
        for (int sig = 1; sig < 64; ++sig)
            if (p & (1ULL << sig)) handle(sig);
        struct stat st {};
        if (waited % 500 == 0 && !g_comm.empty() && ::stat(g_comm.c_str(), &st) != 0 && errno == ENOENT) {
            endTask();
            ::_exit(0);
        }
        if (ms >= 0 && waited >= ms) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void startTask(const std::string& kind) {
    pid_t t = ::fork();
    if (t == 0) {
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGHUP, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_DFL);
        if (kind == "stubborn") ::signal(SIGTERM, SIG_IGN);
        if (kind == "burn") {
            volatile unsigned long n = 0;
            for (;;) n = static_cast<unsigned long>(n) + 1;
        }
        for (;;) ::pause();
    }
    g_task = t;
    event("task " + std::to_string(t));
}

void onSignal(int sig) {
    g_signal = sig;
    post(sig);
}

}  // namespace

int main(int argc, char** argv) {
    // Its own session, as the real starter: the node daemon finds by the session what
    // a starter that ended left behind.
    ::setsid();
    bool recovery = false;
    std::string proto;
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(i ? " " : "") + argv[i];
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-r")
            recovery = true;
        else if (a == "-p" && i + 1 < argc)
            proto = argv[++i];
        else if (a == "-s" && i + 1 < argc)
            g_step = argv[++i];
        else if (a == "-c" && i + 1 < argc)
            g_comm = argv[++i];
        else if (a == "-C" && i + 1 < argc)
            ++i;
    }
    if (proto != "213") return 2;
    char h[256] = {0};
    ::gethostname(h, sizeof h - 1);
    g_host = h;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGHUP, SIGUSR1, SIGUSR2, SIGCONT})
        ::signal(sig, onSignal);
    g_parent = ::getppid();
    ::signal(SIGPIPE, SIG_IGN);
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    zv::registerModelTypes();
    const char* mp = std::getenv("MP_CHECKPOINT");
    event("start uid=" + std::to_string(::geteuid()) + " mp=" + (mp ? mp : "") + " args=" + args);

    std::string base = g_comm + "/." + std::to_string(::getpid());
    const std::string cmdPath = base + "_startd_sun";
    zvtest::TestServer::Options co;
    co.kind = zvtest::TestServer::UNIX;
    co.path = cmdPath;
    co.handshake = false;
    co.readTimeoutMs = 0;
    co.threadPerConnection = true;  // as a starter serves its node daemon
    g_commands =
        new zvtest::TestServer(co, [](zvtest::Incoming& in) { return serveCommand(in.stream, in.command); });
    bool listening = g_commands->start();
    int posFd = listenOn(base + "_pos_sun");
    if (!listening || posFd < 0) return 3;
    std::thread(serveDescriptors, posFd).detach();

    if (g_step.empty()) {
        int me = ::getpid();
        int ok = sendToStartd(129, [me](ZvStream& s) {
            int pid = me;
            return s.route(pid) && s.endofrecord(TRUE) ? 1 : 0;
        });
        event(std::string("129 ") + (ok ? "sent" : "failed"));
        if (!ok) return 8;
        while (!myStep()) {
            if (g_signal.load() == SIGTERM) {
                event("signal 15");
                return 0;
            }
            checkParent();
            if (g_signal.load() == SIGHUP) {
                event("signal 1");
                g_signal = 0;
                g_pending &= ~(1ULL << SIGHUP);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else if (!recovery) {
        if (!askForStep()) return 7;
    } else {
        event("recovery " + g_step);
    }

    for (const std::string& w : script()) {
        std::stringstream ws(w);
        std::string verb;
        ws >> verb;
        int n = 0;
        ws >> n;
        if (verb == "status") {
            pause(0);
            reportStatus(n, false);
        } else if (verb == "garbage") {
            reportStatus(0, true);
        } else if (verb == "tasks") {
            tasksEnded();
        } else if (verb == "swfail") {
            std::string adapter, windows;
            std::stringstream ws2(w);
            ws2 >> verb >> adapter >> windows;
            switchTableFailure(adapter, windows);
        } else if (verb == "sleep") {
            pause(n);
        } else if (verb == "wait") {
            std::string name;
            std::stringstream ws2(w);
            ws2 >> verb >> name;
            struct stat st {};
            while (::stat((g_comm + "/" + name).c_str(), &st) != 0) pause(10);
        } else if (verb == "task") {
            std::string kind;
            std::stringstream ws2(w);
            ws2 >> verb >> kind;
            startTask(kind);
        } else if (verb == "ignore") {
            g_ignore = true;
        } else if (verb == "unlisten") {
            ::shutdown(g_commands->fd(), SHUT_RDWR);
            ::unlink(cmdPath.c_str());
            event("unlisten");
        } else if (verb == "hang") {
            pause(-1);
        } else if (verb == "exit") {
            while (g_checkpoints.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            event("exit " + std::to_string(n));
            return n;
        }
    }
    while (g_checkpoints.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    event("exit 0");
    return 0;
}
