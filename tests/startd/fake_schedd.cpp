// zv_fakeschedd: the scheduler's side of a node daemon's steps, for the node daemon
// tests. "serve" listens on SCHEDD_STATUS_PORT for JobStatus 63 and AcctUpdate 60
// and records one line each in the record file ("63 <step> <state> disp=<t> ..."),
// answering -a <n> (default 1; 99 then reads the node's network count).
// "start" sends JobStart 3 with a one-step job to a node daemon and prints
// "answer=<n>":
//   zv_fakeschedd serve <frame options> -o <record> [-a <answer>]
//   zv_fakeschedd start -h <node host> -p <port> -s <step id> -t <dispatch time>
//                       [-u <user>] [-k <job key>] [-y <job type>] [-m <machine>]
//                       [-w <ms to wait for the answer>]
//                       [-e <executable> -d <initial directory> -o <output file>]
//                       [-c <checkpoint mode>] [-x <step variable flags>]
//                       [-l <wall hard>,<wall soft>,<ckpt hard>,<ckpt soft>,<task cpu hard>]
// "serve" also records CkptUpdate 93 ("93 <step> event=<e> result=<r> wall=<w>
// text=<text>"). "order" sends CkptOrder 94 to a node daemon (no answer):
//   zv_fakeschedd order -h <node host> -p <port> -s <step id> [-y <checkpoint type>]
//                       [-k <command kind>] [-o <origin host>]
// "update" sends CkptUpdate 93 to a node daemon as a master would (no answer):
//   zv_fakeschedd update -h <node host> -p <port> -s <step id> -e <event> [-r <result>]
//   zv_fakeschedd cmd -h <node host> -p <port> -c <command> -s <step id>
//                     [-t <dispatch time>] [-w <ms to wait>]
//   sends one job command (17, 35, 53, 55, 56, 64, 89, 95, 96) and prints
//   "answer=<n>" for those that answer (55 carries the dispatch time, 35 adds one
//   second to both wall clock limits), "sent" for the others.
//   -e gives the step a master task on the machine running the executable (the
//   step's checkpointing then off, so nothing is staged), -d and -o its directory
//   and output file (error file the same).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "CommandDriver.h"
#include "base/UserDb.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"
#include "model/Checkpoint.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/Node.h"
#include "model/Usage.h"
#include "net/Framing.h"
#include "stream/ZvStream.h"

namespace {

std::string g_record;
int g_answer = 1;

void record(const std::string& line) {
    int fd = ::open(g_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

class ReportIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int cmd = static_cast<int>(stream->route_flag & 0xffffff);
        string id;
        int when = 0;
        stream->decode();
        if (!stream->route(id) || (cmd == 63 && !stream->route(when))) {
            result = 0;
            return;
        }
        Status st;
        st.get_ref("ReportIn");
        Element* t = &st;
        // JobStatus ends with an empty record of its own; AcctUpdate does not.
        if (!Element::route_decode(*stream, t) || (cmd == 63 && !stream->skiprecord())) {
            record(std::to_string(cmd) + " " + id.c_str() + " undecodable");
            result = 0;
            return;
        }
        std::string line = std::to_string(cmd) + " " + id.c_str() + " " + Status::stateName(st.state());
        if (cmd == 63) line += " disp=" + std::to_string(when);
        if (DispatchUsage* u = st.dispatchUsage()) line += " utime=" + std::to_string(u->step_utime);
        for (const string& m : st.messages()) line += std::string(" msg=") + m.c_str();
        stream->encode();
        int a = g_answer;
        if (!stream->route(a) || !stream->endofrecord(TRUE)) result = 0;
        if (a == 99 && cmd == 63) {
            stream->decode();
            int n = -1;
            if (stream->skiprecord() && stream->route(n)) line += " networks=" + std::to_string(n);
        }
        record(line);
    }
};

class CkptUpdateIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        stream->decode();
        CkptUpdateData u;
        if (!u.route(*stream)) {
            record("93 undecodable");
            result = 0;
            return;
        }
        std::string text = u.text.c_str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        record("93 " + std::string(u.step_id.c_str()) + " event=" + std::to_string(u.event) +
               " result=" + std::to_string(u.result) + " wall=" + std::to_string(u.wall_used) + " text=" + text);
        if (u.reply_wanted) {
            stream->encode();
            int one = 1;
            if (!stream->route(one) || !stream->endofrecord(TRUE)) result = 0;
        }
    }
};

class FakeSchedd : public ZvNetProcess {
public:
    FakeSchedd() : ZvNetProcess(1) {
        Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    }
    int localOption(int argc, char** argv, int& i) override {
        if ((std::strcmp(argv[i], "-o") == 0 || std::strcmp(argv[i], "-a") == 0) && i + 1 < argc) {
            if (argv[i][1] == 'o')
                g_record = argv[++i];
            else
                g_answer = std::atoi(argv[++i]);
            return 1;
        }
        return 0;
    }
    void initialize(int argc, char** argv) override {
        ZvNetProcess::initialize(argc, argv);
        zv::registerModelTypes();
        initCommandTable();
        static const CommandRow rows[] = {
            {63, &CommandDriver<ReportIn>::run, SenderRule::ClusterDaemon},
            {60, &CommandDriver<ReportIn>::run, SenderRule::ClusterDaemon},
            {93, &CommandDriver<CkptUpdateIn>::run, SenderRule::ClusterDaemon},
        };
        registerCommands(rows);
    }
    void config() override {
        loadConfiguration(false);
        init_params();
    }
    void set_sigs() override { registerSignal(SIGTERM); }
    int netprocessStreamPort() override { return configInt("SCHEDD_STATUS_PORT", 9606); }
    const char* myName() override { return "zv_fakeschedd"; }
    void listen() override { dprintfx(D_ALWAYS, "zv_fakeschedd ready on port %d\n", netprocessStreamPort()); }
    bool isClusterMachine(Machine*) override { return true; }
};

// JobStart (3) with a one-step job.
class JobStartOut : public OutboundTransAction {
public:
    JobStartOut(Job* j) : OutboundTransAction(3, ZV_STREAM_SOCKET), job(j) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        result = Element::route_encode(*stream, job) && stream->endofrecord(TRUE);
        if (!result) return;
        stream->decode();
        result = stream->skiprecord() && stream->route(answer);
    }
    Job* job;
    int answer = -100;
};

// One job command about a step.
class JobCommandOut : public OutboundTransAction {
public:
    JobCommandOut(int cmd, const std::string& id, long long when)
        : OutboundTransAction(cmd, ZV_STREAM_SOCKET), id_(id), when_(when) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        string id(id_.c_str());
        result = stream->route(id);
        if (result && command == 55) {
            int t = static_cast<int>(when_);
            result = stream->route(t);
        }
        if (result && command == 35) {
            long long inc = 1;
            int hard = 1, soft = 1;
            result = stream->route(inc) && stream->route(hard) && stream->route(soft);
        }
        result = result && stream->endofrecord(TRUE);
        if (!result || !answers()) return;
        stream->decode();
        result = stream->skiprecord() && stream->route(answer);
    }
    bool answers() const { return command == 53 || command == 55 || command == 56 || command == 64 || command == 89; }
    std::string id_;
    long long when_;
    int answer = -100;
};

int commandMain(int argc, char** argv) {
    std::string host, step;
    int port = 0, cmd = 0, wait = 10000;
    long long when = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "-h") host = v;
        else if (a == "-p") port = std::atoi(v);
        else if (a == "-c") cmd = std::atoi(v);
        else if (a == "-s") step = v;
        else if (a == "-t") when = std::atoll(v);
        else if (a == "-w") wait = std::atoi(v);
    }
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    std::unique_ptr<NetRecordStream> st(zv::openStreamConnection(host.c_str(), port, wait));
    int rc = 1;
    if (st) {
        JobCommandOut t(cmd, step, when);
        if (t.executeCommand(st.get())) {
            if (t.answers())
                std::printf("answer=%d\n", t.answer);
            else
                std::printf("sent\n");
            rc = 0;
            EOTCmd eot(ZV_STREAM_SOCKET);
            eot.executeCommand(st.get());
        } else {
            std::printf("failed\n");
        }
        t.stream = nullptr;
    }
    std::fflush(stdout);
    return rc;
}

int startMain(int argc, char** argv) {
    std::string host, step, user = "root", machine, exe, iwd, out, limits;
    int port = 0, key = -1, type = 0, wait = 10000, ckpt = -1, svflags = 0;
    long long when = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "-h") host = v;
        else if (a == "-p") port = std::atoi(v);
        else if (a == "-s") step = v;
        else if (a == "-t") when = std::atoll(v);
        else if (a == "-u") user = v;
        else if (a == "-k") key = std::atoi(v);
        else if (a == "-y") type = std::atoi(v);
        else if (a == "-m") machine = v;
        else if (a == "-e") exe = v;
        else if (a == "-d") iwd = v;
        else if (a == "-o") out = v;
        else if (a == "-w") wait = std::atoi(v);
        else if (a == "-c") ckpt = std::atoi(v);
        else if (a == "-x") svflags = std::atoi(v);
        else if (a == "-l") limits = v;
    }
    if (machine.empty()) machine = host;
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    zv::registerModelTypes();
    Job* j = Job::createNew();
    j->get_ref("start");
    j->id_ = step.substr(0, step.rfind('.')).c_str();
    j->schedd_host_ = host.c_str();
    Credential* c = new Credential();
    c->user_name = user.c_str();
    ZvPasswd pw;
    if (getpwnam_zv(user.c_str(), pw) == 0) {
        c->uid = static_cast<int>(pw.uid);
        c->gid = static_cast<int>(pw.gid);
    }
    j->credential(*c);
    Step* s = Step::allocate();
    s->id(string(step.c_str()));
    s->dispatch_time_ = when;
    s->job_key_ = key;
    s->job_type_ = type;
    auto* n = new Node();
    n->min = n->max = 1;
    s->addNode(n);
    auto* sv = new StepVars();
    sv->checkpoint = 2;
    if (!exe.empty()) {
        sv->checkpoint = 0;
        sv->iwd = iwd.c_str();
        sv->input = "/dev/null";
        sv->output = out.empty() ? "/dev/null" : out.c_str();
        sv->error = sv->output;
        auto* t = new Task();
        t->task_type = 1;
        t->taskVars()->executable = exe.c_str();
        auto* ti = new TaskInstance();
        ti->task_id = 0;
        ti->machine_name = machine.c_str();
        t->addTaskInstance(ti);
        n->addTask(t);
    }
    if (ckpt >= 0) sv->checkpoint = ckpt;
    sv->flags |= svflags;
    if (!limits.empty()) {
        long long l[5] = {-1, -1, -1, -1, -1};
        std::sscanf(limits.c_str(), "%lld,%lld,%lld,%lld,%lld", &l[0], &l[1], &l[2], &l[3], &l[4]);
        sv->wall_hard = l[0];
        sv->wall_soft = l[1];
        sv->ckpt_hard = l[2];
        sv->ckpt_soft = l[3];
        sv->job_cpu_hard = l[4];
    }
    s->stepVars(sv);
    ZvMachine* m = dynamic_cast<ZvMachine*>(Machine::get_machine(machine.c_str()));
    if (m) s->addMachine(m);
    j->addStep(s);
    std::unique_ptr<NetRecordStream> st(zv::openStreamConnection(host.c_str(), port, wait));
    int answer = -100;
    if (st) {
        JobStartOut t(j);
        if (t.executeCommand(st.get())) {
            answer = t.answer;
            EOTCmd eot(ZV_STREAM_SOCKET);
            eot.executeCommand(st.get());
        }
        t.stream = nullptr;
    }
    std::printf("answer=%d\n", answer);
    std::fflush(stdout);
    return answer == -100 ? 1 : 0;
}

// One record to a node daemon (command cmd, no answer); prints "sent=<0|1>".
int sendTo(const std::string& host, int port, int cmd, const std::function<int(ZvStream&)>& body) {
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    std::unique_ptr<NetRecordStream> st(zv::openStreamConnection(host.c_str(), port, 10000));
    if (!st) return 1;
    class Out : public OutboundTransAction {
    public:
        Out(int cmd, const std::function<int(ZvStream&)>& b) : OutboundTransAction(cmd, ZV_STREAM_SOCKET), body_(b) {
            senderType = ZV_ROUTE_SCHEDD;
            receiverType = ZV_ROUTE_STARTD;
        }
        void do_command() override { result = body_(*stream) && stream->endofrecord(TRUE) ? 1 : 0; }
        const std::function<int(ZvStream&)>& body_;
    } t(cmd, body);
    int ok = t.executeCommand(st.get());
    if (ok) {
        EOTCmd eot(ZV_STREAM_SOCKET);
        eot.executeCommand(st.get());
    }
    t.stream = nullptr;
    std::printf("sent=%d\n", ok);
    return ok ? 0 : 1;
}

// The "-x value" pairs after the subcommand.
std::map<std::string, std::string> pairs(int argc, char** argv) {
    std::map<std::string, std::string> o;
    for (int i = 2; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
    return o;
}

int intOf(const std::map<std::string, std::string>& o, const char* key, int fallback) {
    auto it = o.find(key);
    return it == o.end() ? fallback : std::atoi(it->second.c_str());
}

std::string textOf(const std::map<std::string, std::string>& o, const char* key, const std::string& fallback = "") {
    auto it = o.find(key);
    return it == o.end() ? fallback : it->second;
}

// CkptOrder (94) to a node daemon.
int orderMain(int argc, char** argv) {
    auto o = pairs(argc, argv);
    CkptParms p;
    std::string host = textOf(o, "-h");
    p.step_id = textOf(o, "-s").c_str();
    p.ckpt_type = intOf(o, "-y", CkptParms::CKPT);
    p.command_type = intOf(o, "-k", CkptParms::KIND_SCHEDD);
    p.origin_host = textOf(o, "-o", host).c_str();
    return sendTo(host, intOf(o, "-p", 0), 94, [&p](ZvStream& s) { return p.route(s); });
}

// CkptUpdate (93) to a node daemon.
int updateMain(int argc, char** argv) {
    auto o = pairs(argc, argv);
    CkptUpdateData u;
    u.step_id = textOf(o, "-s").c_str();
    u.event = intOf(o, "-e", CkptUpdateData::REQUEST);
    u.result = intOf(o, "-r", 0);
    u.event_value = static_cast<int>(::time(nullptr));
    return sendTo(textOf(o, "-h"), intOf(o, "-p", 0), 93, [&u](ZvStream& s) { return u.route(s); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "start") == 0) return startMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "order") == 0) return orderMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "update") == 0) return updateMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "cmd") == 0) return commandMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) {
        argv[1] = argv[0];
        auto* d = new FakeSchedd();
        int rc = d->main(argc - 1, argv + 1);
        delete d;
        return rc;
    }
    std::fprintf(stderr, "usage: zv_fakeschedd serve|start|cmd ...\n");
    return 2;
}
