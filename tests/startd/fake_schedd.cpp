// zv_fakeschedd: the scheduler's side of a node daemon's steps, for the node daemon
// tests. "serve" listens on SCHEDD_STATUS_PORT for JobStatus 63 and AcctUpdate 60
// and records one line each in the record file ("63 <step> <state> disp=<t> ..."),
// answering -a <n> (default 1; 99 then reads the node's network count).
// "start" sends JobStart 3 with a one-step job to a node daemon and prints
// "answer=<n>":
//   zv_fakeschedd serve <frame options> -o <record> [-a <answer>]
//   zv_fakeschedd start -h <node host> -p <port> -s <step id> -t <dispatch time>
//                       [-u <user>] [-k <job key>] [-y <job type>] [-m <machine>]
//                       [-w <ms to wait for the answer>] [-S <the job's scheduler host>]
//                       [-e <executable> -d <initial directory> -o <output file>]
//                       [-c <checkpoint mode>] [-x <step variable flags>] [-f <checkpoint file>]
//                       [-l <wall hard>,<wall soft>,<ckpt hard>,<ckpt soft>,<task cpu hard>]
//   -e gives the step a master task on the machine running the executable (the
//   step's checkpointing then off, so nothing is staged), -d and -o its directory
//   and output file (error file the same).
// "serve" also records CkptUpdate 93 ("93 <step> event=<e> result=<r> wall=<w>
// text=<text>") and CkptOrder 94 ("94 <step> type=<t> kind=<k> second=<f>
// hard=<h> soft=<s> origin=<host>"). "order" sends CkptOrder 94 to a node daemon (no answer):
//   zv_fakeschedd order -h <node host> -p <port> -s <step id> [-y <checkpoint type>]
//                       [-k <command kind>] [-o <origin host>]
//                       [-j <KavRel job id> -f <checkpoint file> -U <user> -I <uid>]
// "update" sends CkptUpdate 93 to a node daemon as a master would (no answer):
//   zv_fakeschedd update -h <node host> -p <port> -s <step id> -e <event> [-r <result>]
//   zv_fakeschedd cmd -h <node host> -p <port> -c <command> -s <step id>
//                     [-t <dispatch time>] [-w <ms to wait>]
//   sends one job command (17, 35, 53, 55, 56, 64, 89, 95, 96, 156) and prints
//   "answer=<n>" for those that answer (55 carries the dispatch time, 35 adds one
//   second to both wall clock limits, 156 the new scheduler host -n <host> and the
//   dispatch time), "sent" for the others.
//   zv_fakeschedd query -h <node host> -p <port> -f <flags> -s <id>[,<id>...]
//   sends queryJobs (31) and prints "job <step id>" for each Job answered, then
//   "end" for the end marker.
//   zv_fakeschedd tree -o <originator> -p <node port> -s <step id> -t <dispatch time>
//                      -m <machine>,... -a <name>=<address>,... [-c <code>]
//   sends a step on all the machines down the node tree as a start order (or the
//   job command code), and prints "sent at=<us> failed=<n> done at=<us>". "serve"
//   also records HierarchicalStatusCmd 158 ("158 <step> <machine>=<state>...
//   at=<us>") and HierarchicalAcctCmd 160 ("160 <step> <machine>...").
//   zv_fakeschedd hstatus -h <node host> -p <port> -s <step id> -t <dispatch time>
//                         -m <machine> -c <state code>
//   sends HierarchicalStatusCmd (158) with one machine's status, as a node daemon
//   would to its parent, and prints "answer=<n>".
//   -e gives the step a master task on the machine running the executable (the
//   step's checkpointing then off, so nothing is staged), -d and -o its directory
//   and output file (error file the same).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "net/Hierarchical.h"
#include "model/TreePayloads.h"
#include "base/HostAddress.h"
#include "base/UserDb.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"
#include "model/Checkpoint.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/Node.h"
#include "model/Status.h"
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

// CkptOrder (94) from a node daemon (its checkpoint-and-flush): recorded, no answer.
class CkptOrderIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        stream->decode();
        CkptParms p;
        if (!p.route(*stream)) {
            record("94 undecodable");
            result = 0;
            return;
        }
        record("94 " + std::string(p.step_id.c_str()) + " type=" + std::to_string(p.ckpt_type) +
               " kind=" + std::to_string(p.command_type) + " second=" + std::to_string(p.second_flag) +
               " hard=" + std::to_string(p.limit.hard) + " soft=" + std::to_string(p.limit.soft) +
               " origin=" + p.origin_host.c_str());
    }
};

long long nowMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// HierarchicalStatusCmd (158) and HierarchicalAcctCmd (160) from the node tree.
class HierReportIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int cmd = static_cast<int>(stream->route_flag & 0xffffff);
        string id;
        int when = 0;
        stream->decode();
        if (!stream->route(id) || (cmd == 158 && !stream->route(when))) {
            result = 0;
            return;
        }
        MachineStatusList list;
        list.get_ref("HierReportIn");
        Element* t = &list;
        if (!Element::route_decode(*stream, t) || (cmd == 158 && !stream->skiprecord())) {
            record(std::to_string(cmd) + " " + id.c_str() + " undecodable");
            result = 0;
            return;
        }
        std::string line = std::to_string(cmd) + " " + id.c_str();
        MachineStatusList::cursor_t c = nullptr;
        while (auto* a = list.associations.next(c)) {
            line += std::string(" ") + a->object->name().c_str();
            if (cmd == 158 && a->attribute) line += std::string("=") + a->attribute->stateName();
        }
        line += " at=" + std::to_string(nowMicros());
        stream->encode();
        int answer = 1;
        if (!stream->route(answer) || !stream->endofrecord(TRUE)) result = 0;
        record(line);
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
            {158, &CommandDriver<HierReportIn>::run, SenderRule::ClusterDaemon},
            {160, &CommandDriver<HierReportIn>::run, SenderRule::ClusterDaemon},
            {93, &CommandDriver<CkptUpdateIn>::run, SenderRule::ClusterDaemon},
            {94, &CommandDriver<CkptOrderIn>::run, SenderRule::ClusterDaemon},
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
    JobCommandOut(int cmd, const std::string& id, long long when, const std::string& newHost = "")
        : OutboundTransAction(cmd, ZV_STREAM_SOCKET), id_(id), when_(when), host_(newHost) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        string id(id_.c_str());
        result = stream->route(id);
        if (result && command == 156) {
            string h(host_.c_str());
            result = stream->route(h);
        }
        if (result && (command == 55 || command == 156)) {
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
    bool answers() const {
        return command == 53 || command == 55 || command == 56 || command == 64 || command == 89 || command == 156;
    }
    std::string id_;
    long long when_;
    std::string host_;
    int answer = -100;
};

int commandMain(int argc, char** argv) {
    std::string host, step, newHost;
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
        else if (a == "-n") newHost = v;
    }
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    std::unique_ptr<NetRecordStream> st(zv::openStreamConnection(host.c_str(), port, wait));
    int rc = 1;
    if (st) {
        JobCommandOut t(cmd, step, when, newHost);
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
    std::string host, step, user = "root", machine, exe, iwd, out, limits, scheduler, ckptFile;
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
        else if (a == "-S") scheduler = v;
        else if (a == "-c") ckpt = std::atoi(v);
        else if (a == "-x") svflags = std::atoi(v);
        else if (a == "-l") limits = v;
        else if (a == "-f") ckptFile = v;
    }
    if (machine.empty()) machine = host;
    // The node reports to the job's scheduler host: by default the node's own.
    if (scheduler.empty()) scheduler = host;
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    zv::registerModelTypes();
    Job* j = Job::createNew();
    j->get_ref("start");
    j->id_ = step.substr(0, step.rfind('.')).c_str();
    j->schedd_host_ = scheduler.c_str();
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
    if (!ckptFile.empty()) sv->ckpt_file = ckptFile.c_str();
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
    // The KavRel part, as a node daemon sends it to a master.
    if (o.count("-j")) {
        p.kavrel = 1;
        p.kavrel_job_id = textOf(o, "-j").c_str();
        p.ckpt_file = textOf(o, "-f", "/tmp").c_str();
        p.cred_user = textOf(o, "-U").c_str();
        p.cred_uid = intOf(o, "-I", -1);
    }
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


// queryJobs (31): the query parameters, then the node's Jobs up to the end marker.
class QueryOut : public OutboundTransAction {
public:
    QueryOut() : OutboundTransAction(CMD_Query, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        result = parms.route(*stream) && stream->endofrecord(TRUE);
        if (!result) return;
        stream->decode();
        result = stream->skiprecord();
        while (result) {
            Element* e = nullptr;
            if (!Element::route_decode(*stream, e) || !e) {
                std::printf("undecodable\n");
                result = 0;
                return;
            }
            if (e->sub_type() == ZV_INT) {
                std::printf("end\n");
                e->deallocate();
                return;
            }
            if (Job* j = dynamic_cast<Job*>(e))
                for (Step* s = j->getFirstStep(); s; s = j->getNextStep(s)) std::printf("job %s\n", s->id().c_str());
            e->deallocate();
        }
    }
    QueryParms parms;
};

// HierarchicalStatusCmd (158) with one machine's status.
class HierStatusOut : public OutboundTransAction {
public:
    HierStatusOut() : OutboundTransAction(CMD_HierarchicalStatusCmd, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        string id(step.c_str());
        int t = static_cast<int>(when);
        stream->setRouteFlag(routeFlag());
        result = stream->route(id) && stream->route(t) && Element::route_encode(*stream, &list) &&
                 stream->endofrecord(TRUE) && stream->endofrecord(TRUE);
        if (!result) return;
        stream->decode();
        result = stream->skiprecord() && stream->route(answer);
    }
    std::string step;
    long long when = 0;
    MachineStatusList list;
    int answer = -100;
};

int sendOne(const std::string& host, int port, OutboundTransAction& t) {
    std::unique_ptr<NetRecordStream> st(zv::openStreamConnection(host.c_str(), port, 10000));
    int ok = st && t.executeCommand(st.get());
    if (ok) {
        EOTCmd eot(ZV_STREAM_SOCKET);
        eot.executeCommand(st.get());
    }
    t.stream = nullptr;
    return ok;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string one = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!one.empty()) out.push_back(one);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

int treeMain(int argc, char** argv) {
    std::string origin, step, machines, addresses;
    int port = 0, code = 0;
    long long when = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "-o") origin = v;
        else if (a == "-p") port = std::atoi(v);
        else if (a == "-s") step = v;
        else if (a == "-t") when = std::atoll(v);
        else if (a == "-m") machines = v;
        else if (a == "-a") addresses = v;
        else if (a == "-c") code = std::atoi(v);
    }
    std::map<std::string, std::string> byName;
    for (const std::string& p : splitList(addresses))
        if (p.find('=') != std::string::npos) byName[p.substr(0, p.find('='))] = p.substr(p.find('=') + 1);
    zv::setHostAddresses(byName);
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    zv::registerModelTypes();
    zv::registerTreePayloads();
    std::vector<std::string> names = splitList(machines);
    HierarchicalCommunique c(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, code ? 0 : 1);
    for (const std::string& n : names) c.addDestination(string(n.c_str()));
    c.originator(string(origin.c_str()));
    c.port(port);
    Job* j = nullptr;
    if (code) {
        HierJobCmd* cmd = HierJobCmd::allocate();
        cmd->code = code;
        cmd->stepId = step.c_str();
        cmd->dispatchTime = when;
        c.data(cmd);
    } else {
        j = Job::createNew();
        j->get_ref("tree");
        j->id_ = step.substr(0, step.rfind('.')).c_str();
        j->schedd_host_ = origin.c_str();
        auto* cr = new Credential();
        cr->user_name = "root";
        cr->uid = 0;
        cr->gid = 0;
        j->credential(*cr);
        Step* s = Step::allocate();
        s->id(string(step.c_str()));
        s->dispatch_time_ = when;
        auto* n = new Node();
        n->min = n->max = static_cast<int>(names.size());
        s->addNode(n);
        auto* sv = new StepVars();
        sv->checkpoint = 2;
        s->stepVars(sv);
        for (const std::string& name : names)
            if (auto* m = dynamic_cast<ZvMachine*>(Machine::get_machine(name.c_str()))) s->addMachine(m);
        j->addStep(s);
        JobStartOrder* o = JobStartOrder::allocate(0);
        o->setJob(j);
        o->stepId = step.c_str();
        c.data(o);
    }
    long long sent = nowMicros();
    int failed = c.rootSend();
    long long done = nowMicros();
    std::printf("sent at=%lld failed=%d done at=%lld\n", sent, failed, done);
    std::fflush(stdout);
    if (j) j->rel_ref("tree");
    return 0;
}

int queryMain(int argc, char** argv) {
    std::string host, ids;
    int port = 0;
    unsigned flags = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "-h") host = v;
        else if (a == "-p") port = std::atoi(v);
        else if (a == "-f") flags = static_cast<unsigned>(std::strtoul(v, nullptr, 0));
        else if (a == "-s") ids = v;
    }
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    zv::registerModelTypes();
    QueryOut t;
    t.parms.flags = flags;
    size_t at = 0;
    while (at <= ids.size()) {
        size_t comma = ids.find(',', at);
        std::string one = ids.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!one.empty()) t.parms.stepIds().push_back(string(one.c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    int ok = sendOne(host, port, t);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

int hierStatusMain(int argc, char** argv) {
    std::string host, machine;
    int port = 0, code = 4;
    HierStatusOut t;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "-h") host = v;
        else if (a == "-p") port = std::atoi(v);
        else if (a == "-s") t.step = v;
        else if (a == "-t") t.when = std::atoll(v);
        else if (a == "-m") machine = v;
        else if (a == "-c") code = std::atoi(v);
    }
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    zv::registerModelTypes();
    t.list.get_ref("hstatus");
    if (auto* m = dynamic_cast<ZvMachine*>(Machine::get_machine(machine.c_str()))) t.list.append(m)->attribute->state(code);
    int ok = sendOne(host, port, t);
    std::printf("answer=%d\n", ok ? t.answer : -100);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "start") == 0) return startMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "order") == 0) return orderMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "update") == 0) return updateMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "cmd") == 0) return commandMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "query") == 0) return queryMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "tree") == 0) return treeMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "hstatus") == 0) return hierStatusMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) {
        argv[1] = argv[0];
        auto* d = new FakeSchedd();
        int rc = d->main(argc - 1, argv + 1);
        delete d;
        return rc;
    }
    std::fprintf(stderr, "usage: zv_fakeschedd serve|start|cmd|order|update|query|hstatus|tree ...\n");
    return 2;
}
