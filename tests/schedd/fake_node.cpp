// zv_fakenode: a node daemon for scheduler tests. It serves the tree messages (103)
// on STARTD_STREAM_PORT, records every start order and job command it is given
// ("103 JobStartOrder <step> dispatched=<time> from <originator>", "103 HierJobCmd
// <code> <step>") and direct commands, and sends status reports to the scheduler:
// with -a, each start order is followed by JobStatus (63) Running then Completed
// (exit status 0) for this machine; -h sends them as HierarchicalStatusCmd (158)
// instead. Options: the frame's, -o <record file>, -a, -h, -d <ms> between reports.
// On cue: the control socket "<communication directory>/node.ctl" takes lines
//   status <schedd> <step> <status code> <dispatch time> [h]   JobStatus 63 (158 with h)
//   acct <schedd> <step> [h]                                   AcctUpdate 60 (160 with h)
//   exec|jobstep|cred <schedd> <step>                          SendExecutable 59, SendJobStep 88,
//                                                              SendCredentials 81 (as a starter would)
//   ckpt <schedd> <step> <event> [result]                      CkptUpdate 93 (the node's report)
//   order <schedd> <step> <type> <kind> [user]                 CkptOrder 94, this node waiting for
//                                                              the outcome on its own port
//   movespool <answer>                                         the answer to MoveSpoolJobsCmd 156
// and answers "answer=<n>" or "failed" (no answer came). ExtendWallClockLimits (35)
// from the scheduler is recorded ("35 ExtendWallClockLimits <step> sec=<s> hard=<h>
// soft=<s>"). Like a node daemon it reports
// its machine to the central manager (StartdInfo 20: its group instance and machine
// names) at start-up and when the central manager asks (SendContextCmd 80). CkptOrder 94 and CkptUpdate
// 93 that reach the node are recorded ("94 CkptOrder <step> type=<t> kind=<k>",
// "93 CkptUpdate <step> event=<e> text=<text>"). It also takes CMtimeout (66)
// as a local master would (a test points MASTER_STREAM_PORT at it) and DrxEvent (29)
// as an interactive job's API process would (the job's API port is the node port).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

#include "CommandDriver.h"
#include "cmds/AdminCmds.h"
#include "cmds/CkptCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/ManagerCmds.h"
#include "cmds/StepCmds.h"
#include "cmds/TreeCmds.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"
#include "model/Checkpoint.h"
#include "model/Model.h"
#include "model/TreePayloads.h"
#include "net/Framing.h"
#include "net/Hierarchical.h"
#include "net/MachineGroup.h"
#include "net/NetFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

class FakeNode;
FakeNode* g_node = nullptr;

class FakeNode : public ZvNetProcess {
public:
    FakeNode() : ZvNetProcess(1) {
        Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    }
    int localOption(int argc, char** argv, int& i) override {
        const char* a = argv[i];
        if (std::strcmp(a, "-a") == 0) return auto_ = true, 1;
        if (std::strcmp(a, "-h") == 0) return hier_ = true, 1;
        if ((std::strcmp(a, "-o") == 0 || std::strcmp(a, "-d") == 0) && i + 1 < argc) {
            if (a[1] == 'o')
                record_ = argv[++i];
            else
                delay_ = std::atoi(argv[++i]);
            return 1;
        }
        return 0;
    }
    void initialize(int argc, char** argv) override;
    void set_sigs() override { registerSignal(SIGTERM); }
    void config() override {
        loadConfiguration(false);
        init_params();
    }
    int netprocessStreamPort() override { return configInt("STARTD_STREAM_PORT", 9611); }
    int negotiatorPort() override { return configInt("CENTRAL_MANAGER_PORT", 9614); }
    int collectorPort() override { return configInt("COLLECTOR_PORT", negotiatorPort()); }
    void reportMachine();
    const char* myName() override { return "zv_fakenode"; }
    void startThreads() override {
        ZvNetProcess::startThreads();
        openControl();
    }
    void openControl();
    void serveControl(int fd);
    std::string controlLine(const std::string& line);
    void listen() override {
        dprintfx(D_ALWAYS, "zv_fakenode %s ready on port %d\n", ownMachine()->name().c_str(),
                 netprocessStreamPort());
        reportMachine();
    }
    bool isClusterMachine(Machine* m) override {
        if (ZvNetProcess::isClusterMachine(m)) return true;
        ZvConfig* c = configuration();
        if (!c) return false;
        for (ZvStanza* s : c->stanzas(ZV_MachineType))
            if (!s->isDefault() && Machine::nameCompare(m, s->name().c_str()) == 0) return true;
        return false;
    }

    void record(const std::string& line) {
        dprintfx(D_ALWAYS, "%s\n", line.c_str());
        if (record_.empty()) return;
        int fd = ::open(record_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        std::string l = line + "\n";
        ssize_t n = ::write(fd, l.data(), l.size());
        (void)n;
        ::close(fd);
    }
    // The reports of one start order, on their own thread.
    void reportRun(const std::string& schedd, const std::string& step, long long dispatched);

    bool auto_ = false;
    bool hier_ = false;
    int delay_ = 100;
    std::string record_;
};

// One report: step id, dispatch time, the Status (63) or a list of this machine's
// Status (158); the answer, and after 99 the number of networks. As accounting
// (60, 160) the dispatch time is left out and the Status carries a usage.
class ReportOut : public OutboundTransAction {
public:
    ReportOut(bool hier, const std::string& step, long long dispatched, int code, bool acct = false)
        : OutboundTransAction(acct ? (hier ? 160 : 60) : (hier ? 158 : 63), ZV_STREAM_SOCKET),
          step_(step),
          time_(dispatched),
          code_(code),
          acct_(acct) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        result = 0;
        string id(step_.c_str());
        int t = static_cast<int>(static_cast<uint32_t>(time_));
        if (!stream->route(id) || (!acct_ && !stream->route(t))) return;
        auto fill = [this](Status* st) {
            st->state(code_);
            st->exitStatus(0);
            st->startTime(static_cast<long long>(std::time(nullptr)));
            if (acct_) {
                auto* u = new DispatchUsage();
                u->step_utime = 1500000;
                u->step_stime = 250000;
                st->dispatchUsage(u);
            }
        };
        int ok;
        if (command == 158 || command == 160) {
            MachineStatusList list;
            ZvMachine* me = dynamic_cast<ZvMachine*>(g_node->ownMachine());
            fill(list.append(me)->attribute);
            ok = Element::route_encode(*stream, &list);
        } else {
            auto* st = new Status();
            st->get_ref("ReportOut");
            fill(st);
            ok = Element::route_encode(*stream, st);
            st->rel_ref("ReportOut");
        }
        if (!ok || !stream->endofrecord(TRUE)) return;
        stream->decode();
        answer = -100;
        if (!stream->skiprecord() || !stream->route(answer)) return;
        if (answer == 99) {
            stream->encode();
            int networks = 1;
            if (!stream->route(networks) || !stream->endofrecord(TRUE)) return;
        }
        result = 1;
    }
    int answer = 0;

private:
    std::string step_;
    long long time_;
    int code_;
    bool acct_;
};

// One report on its own connection; the answer, or -100 when none came.
int sendReport(const std::string& schedd, int port, ReportOut& t) {
    return zv::runOnOwnConnection(t, schedd.c_str(), port, 1500) ? t.answer : -100;
}

void FakeNode::reportRun(const std::string& schedd, const std::string& step, long long dispatched) {
    int port = configInt("SCHEDD_STATUS_PORT", 9606);
    for (int code : {Status::RUNNING, Status::COMPLETED}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
        ReportOut t(hier_, step, dispatched, code);
        int a = sendReport(schedd, port, t);
        record(std::string(hier_ ? "158" : "63") + " " + Status::stateName(code) + " " + step +
               " answer=" + (a != -100 ? std::to_string(a) : std::string("failed")));
    }
}

// A starter's request: 59, 88 or 81 with the step id; what came back, as text.
class RequestOut : public OutboundTransAction {
public:
    RequestOut(int command, const std::string& step)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), step_(step) {
        senderType = ZV_ROUTE_STARTER;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        result = 0;
        string id(step_.c_str());
        if (!stream->route(id) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord()) return;
        if (command == 59) {
            int status = -1;
            if (!stream->route(status)) return;
            got = "status=" + std::to_string(status);
            if (status == 1) {
                int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                FileDesc out(fd, FileDesc::TCP);
                NetFile nf("executable", &out, *stream);
                if (!stream->skiprecord()) return;
                got += " bytes=" + std::to_string(nf.receive());
            }
        } else if (command == 88) {
            int a = -1;
            if (!stream->route(a)) return;
            got = "answer=" + std::to_string(a);
            if (a == 1) {
                Element* e = nullptr;
                if (!stream->skiprecord() || !Element::route_decode(*stream, e) || !e) return;
                if (Job* j = dynamic_cast<Job*>(e)) {
                    got += " steps=" + std::to_string(j->stepCount());
                    if (Step* s = j->getFirstStep()) got += std::string(" first=") + s->id().c_str();
                }
                e->deallocate();
                stream->encode();
                int ack = 1;
                if (!stream->route(ack) || !stream->endofrecord(TRUE)) return;
            }
        } else {
            Element* e = nullptr;
            if (!Element::route_decode(*stream, e) || !e) return;
            if (Credential* c = dynamic_cast<Credential*>(e))
                got = std::string("user=") + c->user_name.c_str();
            e->deallocate();
        }
        result = 1;
    }
    std::string got;

private:
    std::string step_;
};

class CkptIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        stream->decode();
        int cmd = static_cast<int>(stream->route_flag & 0xffffff);
        if (cmd == 94) {
            CkptParms p;
            if (!p.route(*stream)) return;
            g_node->record("94 CkptOrder " + std::string(p.step_id.c_str()) + " type=" +
                           std::to_string(p.ckpt_type) + " kind=" + std::to_string(p.command_type));
            return;
        }
        CkptUpdateData u;
        if (!u.route(*stream)) return;
        std::string text = u.text.c_str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        g_node->record("93 CkptUpdate " + std::string(u.step_id.c_str()) +
                       " event=" + std::to_string(u.event) + " text=" + text);
    }
};

// MoveSpoolJobsCmd (156) from a scheduler that took a job over: recorded as "156
// MoveSpoolJobs <step> host=<host> dispatched=<time|none>" and answered with the
// control socket's "movespool <answer>" (1 until set).
std::atomic<int> g_moveSpoolAnswer{1};
class MoveSpoolIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        stream->decode();
        string id, host;
        if (!stream->route(id) || !stream->route(host)) {
            result = 0;
            return;
        }
        int t = 0;
        bool when = stream->route(t) != 0;
        g_node->record(
            "156 MoveSpoolJobs " + std::string(id.c_str()) + " host=" + std::string(host.c_str()) +
            " dispatched=" + (when ? std::to_string(static_cast<unsigned>(t)) : std::string("none")));
        int a = g_moveSpoolAnswer;
        stream->encode();
        result = stream->route(a) && stream->endofrecord(TRUE);
    }
};

// One checkpoint record to the scheduler; 1 sent (and, for an update that asks,
// answered).
class CkptOut : public OutboundTransAction {
public:
    explicit CkptOut(int cmd) : OutboundTransAction(cmd, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        stream->encode();
        result = (command == 94 ? order.route(*stream) : update.route(*stream)) && stream->endofrecord(TRUE)
                     ? 1
                     : 0;
        if (result && command == 93 && update.reply_wanted) {
            stream->decode();
            result = stream->skiprecord() && stream->route(answer) ? 1 : 0;
        }
    }
    CkptParms order;
    CkptUpdateData update;
    int answer = -100;
};

std::string FakeNode::controlLine(const std::string& line) {
    std::stringstream ss(line);
    std::string verb, schedd, step, flag;
    ss >> verb >> schedd >> step;
    int port = configInt("SCHEDD_STATUS_PORT", 9606);
    int answer = -100;
    if (verb == "movespool") {
        g_moveSpoolAnswer = std::atoi(schedd.c_str());
        return "ok";
    }
    if (verb == "status") {
        int code = 0;
        long long when = 0;
        ss >> code >> when >> flag;
        ReportOut t(flag == "h", step, when, code);
        answer = sendReport(schedd, port, t);
    } else if (verb == "acct") {
        ss >> flag;
        ReportOut t(flag == "h", step, 0, Status::RUNNING, true);
        answer = sendReport(schedd, port, t);
    } else if (verb == "ckpt" || verb == "order") {
        CkptOut t(verb == "ckpt" ? 93 : 94);
        if (verb == "ckpt") {
            t.update.step_id = step.c_str();
            ss >> t.update.event >> t.update.result;
            t.update.reply_wanted = 1;
        } else {
            std::string user;
            t.order.step_id = step.c_str();
            ss >> t.order.ckpt_type >> t.order.command_type >> user;
            t.order.user_name = user.c_str();
            t.order.requester_port = netprocessStreamPort();
        }
        int to = verb == "ckpt" ? port : configInt("SCHEDD_STREAM_PORT", 9605);
        std::unique_ptr<NetRecordStream> s(zv::openStreamConnection(schedd.c_str(), to, 1500));
        int ok = s && t.executeCommand(s.get());
        if (ok) {
            EOTCmd eot(ZV_STREAM_SOCKET);
            eot.executeCommand(s.get());
        }
        t.stream = nullptr;
        std::string out = !ok ? "failed" : verb == "ckpt" ? "answer=" + std::to_string(t.answer) : "sent";
        record(line + " -> " + out);
        return out + "\n";
    } else if (verb == "exec" || verb == "jobstep" || verb == "cred") {
        RequestOut t(verb == "exec" ? 59 : verb == "jobstep" ? 88 : 81, step);
        std::unique_ptr<NetRecordStream> s(
            zv::openStreamConnection(schedd.c_str(), configInt("SCHEDD_STREAM_PORT", 9605), 1500));
        int ok = s && t.executeCommand(s.get());
        if (ok) {
            EOTCmd eot(ZV_STREAM_SOCKET);
            eot.executeCommand(s.get());
        }
        t.stream = nullptr;
        std::string out = ok ? t.got : "failed";
        record(line + " -> " + out);
        return out + "\n";
    } else {
        return "error\n";
    }
    std::string out = answer == -100 ? "failed" : "answer=" + std::to_string(answer);
    record(line + " -> " + out);
    return out + "\n";
}

void FakeNode::serveControl(int fd) {
    std::string buf;
    char chunk[1024];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        size_t eol;
        while ((eol = buf.find('\n')) != std::string::npos) {
            std::string reply = controlLine(buf.substr(0, eol));
            buf.erase(0, eol + 1);
            ssize_t w = ::write(fd, reply.data(), reply.size());
            (void)w;
        }
    }
    ::close(fd);
}

void FakeNode::openControl() {
    if (commDirectory().length() == 0) return;
    std::string path = std::string(commDirectory().c_str()) + "/node.ctl";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof un.sun_path) return;
    std::strcpy(un.sun_path, path.c_str());
    ::unlink(un.sun_path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::chmod(un.sun_path, 0600) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    std::thread([this, fd] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::thread([this, c] { serveControl(c); }).detach();
        }
    }).detach();
}

class FakeOrder : public JobStartOrder {
public:
    explicit FakeOrder(int v) : JobStartOrder(v) {}
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& c) override {
        long long when = 0;
        int svflags = 0;
        if (job())
            if (Step* s = job()->findStep(stepId)) {
                when = s->dispatch_time_;
                svflags = s->stepVars() ? s->stepVars()->flags : 0;
            }
        g_node->record("103 JobStartOrder " + std::string(stepId.c_str()) +
                       " dispatched=" + std::to_string(when) + " from " + c.originator().c_str() +
                       " steps=" + std::to_string(job() ? job()->stepCount() : 0) +
                       " svflags=" + std::to_string(svflags));
        status = 3;
        if (done) done->v();
        if (g_node->auto_) {
            std::string schedd = c.originator().c_str(), step = stepId.c_str();
            std::thread([schedd, step, when] { g_node->reportRun(schedd, step, when); }).detach();
        }
    }
};

class FakeJobCmd : public HierJobCmd {
public:
    void deliver(Semaphore* done, int& status, HierarchicalCommunique&) override {
        std::string skipped;
        for (const string& n : failedNodes) skipped += std::string(skipped.empty() ? "" : ",") + n.c_str();
        g_node->record("103 HierJobCmd " + std::to_string(code) + " " + stepId.c_str() +
                       " skipped=" + skipped);
        status = 3;
        if (done) done->v();
    }
};

// ExtendWallClockLimits (35), as the scheduler sends it to a running step's primary node
// daemon: "35 ExtendWallClockLimits <step> sec=<seconds> hard=<0|1> soft=<0|1>".
class ExtendWallClockIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string step;
        long long seconds = 0;
        int hard = 0, soft = 0;
        stream->decode();
        if (!stream->route(step) || !stream->route(seconds) || !stream->route(hard) || !stream->route(soft)) {
            result = 0;
            return;
        }
        g_node->record("35 ExtendWallClockLimits " + std::string(step.c_str()) +
                       " sec=" + std::to_string(seconds) + " hard=" + std::to_string(hard) +
                       " soft=" + std::to_string(soft));
    }
};

// CMtimeout (66), as the local master takes it: "66 CMtimeout <central manager>".
class CmTimeoutIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string cm;
        stream->decode();
        if (!stream->route(cm) || !stream->skiprecord()) {
            result = 0;
            return;
        }
        g_node->record("66 CMtimeout " + std::string(cm.c_str()));
    }
};

// DrxEvent (29), as an interactive job's API process takes it: "29 DrxEvent <job>
// <step> <state>"; answered 1.
class DrxEventIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string job, step;
        Element* e = nullptr;
        stream->decode();
        // The request record ends with the step; the frame moves past its end (a skip
        // here would take the next request on the connection with it).
        if (!stream->route(job) || !stream->route(step) || !Element::route_decode(*stream, e) || !e) {
            g_node->record("29 DrxEvent " + std::string(job.c_str()) + " " + step.c_str() + " undecodable");
            if (e) e->deallocate();
            result = 0;
            return;
        }
        Step* s = dynamic_cast<Step*>(e);
        g_node->record("29 DrxEvent " + std::string(job.c_str()) + " " + step.c_str() + " " +
                       (s ? Step::stateName(s->state()) : "?"));
        e->deallocate();
        int one = 1;
        stream->encode();
        result = stream->route(one) && stream->endofrecord(TRUE) ? 1 : 0;
    }
};

// StartdInfo (20) to the central manager: the machine group instance and the
// machine, each with its name only.
class MachineReportOut : public OutboundTransAction {
public:
    explicit MachineReportOut(const string& name) : OutboundTransAction(CMD_StartdInfo, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_CM;
        XdrMemStream mem(1 << 16);
        mem.encode();
        mem.setRouteFlag(zv_route_word(ZV_ROUTE_STARTD, ZV_ROUTE_CM, CMD_StartdInfo));
        ZvMachineGroupInstance group;
        group.name = name;
        ZvMachine machine;
        machine.set_startd_state("Idle");
        Element* g = &group;
        Element* m = &machine;
        if (mem.route(g) && mem.route(m)) buffer_.assign(mem.buffer(), mem.buffer() + mem.position());
    }
    void do_command() override {
        stream->encode();
        result = !buffer_.empty() && stream->routeBytes(buffer_) && stream->endofrecord(TRUE) ? 1 : 0;
    }
    int reInit(int) override { return 0; }

private:
    std::vector<char> buffer_;
};

void FakeNode::reportMachine() { queueCollector(new MachineReportOut(ownMachine()->name())); }

// SendContextCmd (80): the central manager asks for the machine's report.
class SendContextIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override { g_node->reportMachine(); }
};

void FakeNode::initialize(int argc, char** argv) {
    ZvNetProcess::initialize(argc, argv);
    JobStartOrder::_allocFcn = [](int v) -> JobStartOrder* { return new FakeOrder(v); };
    HierJobCmd::_allocFcn = []() -> HierJobCmd* { return new FakeJobCmd(); };
    zv::registerModelTypes();
    initCommandTable();
    static const CommandRow rows[] = {
        {CMD_HierarchicalMessageCmd, &CommandDriver<HierarchicalMessageIn>::run, SenderRule::ClusterDaemon},
        {CMD_CMtimeout, &CommandDriver<CmTimeoutIn>::run, SenderRule::ClusterDaemon},
        {CMD_JobModify, &CommandDriver<ExtendWallClockIn>::run, SenderRule::ClusterDaemon},
        {CMD_DrxEvent, &CommandDriver<DrxEventIn>::run, SenderRule::ClusterDaemon},
        {CMD_CkptOrder, &CommandDriver<CkptIn>::run, SenderRule::ClusterDaemon},
        {CMD_MoveSpoolJobsCmd, &CommandDriver<MoveSpoolIn>::run, SenderRule::ClusterDaemon},
        {CMD_CkptUpdate, &CommandDriver<CkptIn>::run, SenderRule::ClusterDaemon},
        {CMD_SendContextCmd, &CommandDriver<SendContextIn>::run, SenderRule::CentralManager},
    };
    registerCommands(rows);
}

}  // namespace

int main(int argc, char** argv) {
    auto* n = new FakeNode();
    g_node = n;
    int rc = n->main(argc, argv);
    delete n;
    return rc;
}
