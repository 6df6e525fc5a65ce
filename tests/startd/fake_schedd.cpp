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
//                       [-N <node usage>] [-M <SMT request: 0 off, 1 on, 2 as is>]
//                       [-l <wall hard>,<wall soft>,<ckpt hard>,<ckpt soft>,<task cpu hard>[,<task cpu
//                       soft>]]
//                       [-T <tasks beside the master task> -W <network statements>]
//                       [-V <master virtual address>,<launcher host>]
//   -e gives the step a master task on the machine running the executable (the
//   step's checkpointing then off, so nothing is staged), -d and -o its directory
//   and output file (error file the same).
// "serve" also records CkptUpdate 93 ("93 <step> event=<e> result=<r> wall=<w>
// text=<text>") and CkptOrder 94 ("94 <step> type=<t> kind=<k> second=<f>
// hard=<h> soft=<s> origin=<host>"). "order" sends CkptOrder 94 to a node daemon (no answer):
//   zv_fakeschedd order -h <node host> -p <port> -s <step id>[,<step id>...] [-y <checkpoint type>]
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
//                      -m <machine>,... -a <name>=<address>,... [-c <code> | -P <port>,<host>]
//                      [-F <fan-out>] [-T <tasks per machine> -W <network statements>] [-R 1]
//                      [-O 1 (one root, as the scheduler sends a step with network statements)]
//                      [-D <position>,... (one root: those places only, forwarded to nobody)]
//   sends a step on all the machines down the node tree as a start order (or the
//   job command code, or the step's master port and host), and prints "sent at=<us> failed=<n> done at=<us>".
//   "serve" also records HierarchicalStatusCmd 158 ("158 <step> <machine>=<state>... at=<us>") and
//   HierarchicalAcctCmd 160 ("160 <step> <machine>..."). zv_fakeschedd hstatus -h <node host> -p <port> -s
//   <step id> -t <dispatch time>
//                         -m <machine> -c <state code>
//   sends HierarchicalStatusCmd (158) with one machine's status, as a node daemon
//   would to its parent, and prints "answer=<n>".
//                       [-T <tasks beside the master task> -W <network statements>]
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
#include "base/HostAddress.h"
#include "base/UserDb.h"
#include "cmds/QueryCmds.h"
#include "cmds/TreeCmds.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"
#include "model/Checkpoint.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/TreePayloads.h"
#include "model/Usage.h"
#include "net/Framing.h"
#include "net/Hierarchical.h"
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

// The reports of the node daemons: the step id and, for a status (63, 158), the
// dispatch time, then the element, then (for a status) an empty record of its own.
class ReportInBase : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;

protected:
    int command() const { return static_cast<int>(stream->route_flag & 0xffffff); }
    bool timed() const { return command() == 63 || command() == 158; }
    // 1 when the report was read into e (an undecodable one is recorded).
    int readReport(Element* e) {
        stream->decode();
        if (!stream->route(id) || (timed() && !stream->route(when))) return 0;
        if (!Element::route_decode(*stream, e) || (timed() && !stream->skiprecord())) {
            record(std::to_string(command()) + " " + id.c_str() + " undecodable");
            return 0;
        }
        return 1;
    }
    int answer(int a) {
        stream->encode();
        return stream->route(a) && stream->endofrecord(TRUE) ? 1 : 0;
    }
    string id;
    int when = 0;
};

// JobStatus 63 and AcctUpdate 60.
class ReportIn : public ReportInBase {
public:
    using ReportInBase::ReportInBase;
    void do_command() override {
        Status st;
        st.get_ref("ReportIn");
        if (!(result = readReport(&st))) return;
        int cmd = command();
        std::string line = std::to_string(cmd) + " " + id.c_str() + " " + Status::stateName(st.state());
        if (cmd == 63) line += " disp=" + std::to_string(when);
        if (DispatchUsage* u = st.dispatchUsage()) line += " utime=" + std::to_string(u->step_utime);
        for (const string& m : st.messages()) line += std::string(" msg=") + m.c_str();
        result = answer(g_answer);
        if (g_answer == 99 && cmd == 63) {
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
        record("93 " + std::string(u.step_id.c_str()) + " event=" + std::to_string(u.event) + " result=" +
               std::to_string(u.result) + " wall=" + std::to_string(u.wall_used) + " text=" + text);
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
class HierReportIn : public ReportInBase {
public:
    using ReportInBase::ReportInBase;
    void do_command() override {
        MachineStatusList list;
        list.get_ref("HierReportIn");
        if (!(result = readReport(&list))) return;
        std::string line = std::to_string(command()) + " " + id.c_str();
        MachineStatusList::cursor_t c = nullptr;
        while (auto* a = list.associations.next(c)) {
            line += std::string(" ") + a->object->name().c_str();
            if (command() == 158 && a->attribute) line += std::string("=") + a->attribute->stateName();
        }
        line += " at=" + std::to_string(nowMicros());
        result = answer(1);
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

// ---- the clients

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

long long longOf(const std::map<std::string, std::string>& o, const char* key, long long fallback) {
    auto it = o.find(key);
    return it == o.end() ? fallback : std::atoll(it->second.c_str());
}

std::string textOf(const std::map<std::string, std::string>& o, const char* key,
                   const std::string& fallback = "") {
    auto it = o.find(key);
    return it == o.end() ? fallback : it->second;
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

// Machines and model objects as a client of the node daemons needs them.
void clientModel() {
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    zv::registerModelTypes();
}

// One transaction on a connection of its own, then the end of transmission: 1 when
// it was carried out.
int sendOne(const std::string& host, int port, OutboundTransAction& t, int waitMs = 10000) {
    return zv::runOnOwnConnection(t, host.c_str(), port, waitMs);
}

// A job of the scheduler host with one step on the machines (its node counts as
// many), owned by the user (by its credential; no ids for an unknown user).
Job* oneStepJob(const std::string& step, long long when, const std::string& scheduler,
                const std::string& user, const std::vector<std::string>& machines, Node*& node,
                StepVars*& vars) {
    Job* j = Job::createNew();
    j->get_ref("oneStepJob");
    j->id_ = step.substr(0, step.rfind('.')).c_str();
    j->schedd_host_ = scheduler.c_str();
    auto* c = new Credential();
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
    node = new Node();
    node->min = node->max = static_cast<int>(machines.size());
    s->addNode(node);
    vars = new StepVars();
    vars->checkpoint = 2;
    s->stepVars(vars);
    for (const std::string& name : machines)
        if (auto* m = dynamic_cast<ZvMachine*>(Machine::get_machine(name.c_str()))) s->addMachine(m);
    j->addStep(s);
    return j;
}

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
        return command == 53 || command == 55 || command == 56 || command == 64 || command == 89 ||
               command == 156;
    }
    std::string id_;
    long long when_;
    std::string host_;
    int answer = -100;
};

int commandMain(int argc, char** argv) {
    auto o = pairs(argc, argv);
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    JobCommandOut t(intOf(o, "-c", 0), textOf(o, "-s"), longOf(o, "-t", 0), textOf(o, "-n"));
    int ok = sendOne(textOf(o, "-h"), intOf(o, "-p", 0), t, intOf(o, "-w", 10000));
    if (!ok)
        std::printf("failed\n");
    else if (t.answers())
        std::printf("answer=%d\n", t.answer);
    else
        std::printf("sent\n");
    std::fflush(stdout);
    return ok ? 0 : 1;
}

int startMain(int argc, char** argv) {
    auto o = pairs(argc, argv);
    std::string host = textOf(o, "-h"), step = textOf(o, "-s"), exe = textOf(o, "-e"), out = textOf(o, "-o");
    std::string machine = textOf(o, "-m", host), limits = textOf(o, "-l");
    clientModel();
    Node* n = nullptr;
    StepVars* sv = nullptr;
    // The node reports to the job's scheduler host: by default the node's own.
    Job* j = oneStepJob(step, longOf(o, "-t", 0), textOf(o, "-S", host), textOf(o, "-u", "root"), {machine},
                        n, sv);
    Step* s = j->getFirstStep();
    s->job_key_ = intOf(o, "-k", -1);
    s->job_type_ = intOf(o, "-y", 0);
    s->node_usage_ = intOf(o, "-N", 0);
    if (!exe.empty()) {
        sv->checkpoint = 0;
        sv->iwd = textOf(o, "-d").c_str();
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
    // A parallel step: -T <n> gives a master task and n more task instances on the
    // machine; -W its network statements.
    if (int tasks = intOf(o, "-T", 0); tasks > 0) {
        auto* master = new Task();
        master->task_type = 1;
        auto* mi = new TaskInstance();
        mi->task_id = -1;
        mi->machine_name = machine.c_str();
        master->addTaskInstance(mi);
        n->addTask(master);
        auto* t = new Task();
        t->task_type = 2;
        for (int i = 0; i < tasks; ++i) {
            auto* ti = new TaskInstance();
            ti->task_id = i;
            ti->machine_name = machine.c_str();
            t->addTaskInstance(ti);
        }
        n->addTask(t);
    }
    if (o.count("-W")) s->setRareText(&StepRare::network_usages, textOf(o, "-W").c_str());
    // -V <master virtual address>,<launcher host>: the step's virtual master.
    if (std::string v = textOf(o, "-V"); !v.empty()) {
        s->setVirtualInfo().master_address = v.substr(0, v.find(',')).c_str();
        s->setVirtualInfo().launcher_host = v.substr(v.find(',') + 1).c_str();
    }
    if (intOf(o, "-c", -1) >= 0) sv->checkpoint = intOf(o, "-c", -1);
    sv->flags |= intOf(o, "-x", 0);
    if (o.count("-f")) sv->setRareText(&StepVarsRare::ckpt_file, textOf(o, "-f").c_str());
    sv->smt = intOf(o, "-M", 2);
    if (!limits.empty()) {
        long long l[6] = {-1, -1, -1, -1, -1, -1};
        std::sscanf(limits.c_str(), "%lld,%lld,%lld,%lld,%lld,%lld", &l[0], &l[1], &l[2], &l[3], &l[4],
                    &l[5]);
        sv->setLimits().wall_hard = l[0];
        sv->setLimits().wall_soft = l[1];
        sv->setLimits().ckpt_hard = l[2];
        sv->setLimits().ckpt_soft = l[3];
        sv->setLimits().job_cpu_hard = l[4];
        sv->setLimits().job_cpu_soft = l[5];
    }
    JobStartOut t(j);
    int answer = sendOne(host, intOf(o, "-p", 0), t, intOf(o, "-w", 10000)) ? t.answer : -100;
    j->rel_ref("oneStepJob");
    std::printf("answer=%d\n", answer);
    std::fflush(stdout);
    return answer == -100 ? 1 : 0;
}

// One record to a node daemon (command cmd, no answer); prints "sent=<0|1>".
int sendTo(const std::string& host, int port, int cmd, const std::function<int(ZvStream&)>& body) {
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    class Out : public OutboundTransAction {
    public:
        Out(int cmd, const std::function<int(ZvStream&)>& b)
            : OutboundTransAction(cmd, ZV_STREAM_SOCKET), body_(b) {
            senderType = ZV_ROUTE_SCHEDD;
            receiverType = ZV_ROUTE_STARTD;
        }
        void do_command() override { result = body_(*stream) && stream->endofrecord(TRUE) ? 1 : 0; }
        const std::function<int(ZvStream&)>& body_;
    } t(cmd, body);
    int ok = sendOne(host, port, t);
    std::printf("sent=%d\n", ok);
    return ok ? 0 : 1;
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
    // Several ids, comma separated: one order each, one after the other, after
    // "first=<monotonic ns>" of the first send.
    std::string ids = textOf(o, "-s");
    if (ids.find(',') == std::string::npos)
        return sendTo(host, intOf(o, "-p", 0), 94, [&p](ZvStream& s) { return p.route(s); });
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("first=%lld\n", ts.tv_sec * 1000000000LL + ts.tv_nsec);
    int failed = 0;
    for (size_t at = 0; at <= ids.size();) {
        size_t comma = std::min(ids.find(',', at), ids.size());
        p.step_id = ids.substr(at, comma - at).c_str();
        failed |= sendTo(host, intOf(o, "-p", 0), 94, [&p](ZvStream& s) { return p.route(s); });
        at = comma + 1;
    }
    return failed;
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
                for (Step* s = j->getFirstStep(); s; s = j->getNextStep(s))
                    std::printf("job %s\n", s->id().c_str());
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

int treeMain(int argc, char** argv) {
    auto o = pairs(argc, argv);
    std::string origin = textOf(o, "-o"), step = textOf(o, "-s");
    long long when = longOf(o, "-t", 0);
    int code = intOf(o, "-c", 0);
    std::string masterPort = textOf(o, "-P");
    std::map<std::string, std::string> byName;
    for (const std::string& p : splitList(textOf(o, "-a")))
        if (p.find('=') != std::string::npos) byName[p.substr(0, p.find('='))] = p.substr(p.find('=') + 1);
    zv::setHostAddresses(byName);
    clientModel();
    zv::registerTreePayloads();
    std::vector<std::string> names = splitList(textOf(o, "-m"));
    HierarchicalCommunique c(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, code || !masterPort.empty() ? 0 : 1);
    for (const std::string& n : names) c.addDestination(string(n.c_str()));
    c.originator(string(origin.c_str()));
    c.port(intOf(o, "-p", 0));
    if (o.count("-F")) c.fanout(intOf(o, "-F", 2));
    if (intOf(o, "-O", 0)) c.oneRoot(true);
    if (o.count("-D")) {
        std::vector<int> only;
        for (const std::string& p : splitList(textOf(o, "-D"))) only.push_back(std::atoi(p.c_str()));
        c.deliverOnly(only);
    }
    Job* j = nullptr;
    if (!masterPort.empty()) {
        HierMasterPort* mp = HierMasterPort::allocate();
        mp->stepId = step.c_str();
        mp->masterPort = std::atoi(masterPort.c_str());
        mp->masterHost = masterPort.substr(masterPort.find(',') + 1).c_str();
        c.data(mp);
    } else if (code) {
        HierJobCmd* cmd = HierJobCmd::allocate();
        cmd->code = code;
        cmd->stepId = step.c_str();
        cmd->dispatchTime = when;
        // -R: a preempt (95) that takes the step's adapter windows too.
        cmd->preemptable = intOf(o, "-R", 0);
        c.data(cmd);
    } else {
        Node* n = nullptr;
        StepVars* sv = nullptr;
        j = oneStepJob(step, when, origin, "root", names, n, sv);
        // A parallel step: -T <n> task instances on every machine (a master task
        // on the first), -W its network statements.
        if (int tasks = intOf(o, "-T", 0); tasks > 0) {
            Step* s = j->getFirstStep();
            s->job_type_ = 1;
            s->setRareText(&StepRare::network_usages, textOf(o, "-W").c_str());
            auto* master = new Task();
            master->task_type = 1;
            auto* mi = new TaskInstance();
            mi->task_id = -1;
            mi->machine_name = names.front().c_str();
            master->addTaskInstance(mi);
            n->addTask(master);
            auto* t = new Task();
            t->task_type = 2;
            int id = 0;
            for (const std::string& m : names)
                for (int i = 0; i < tasks; ++i) {
                    auto* ti = new TaskInstance();
                    ti->task_id = id++;
                    ti->machine_name = m.c_str();
                    t->addTaskInstance(ti);
                }
            n->addTask(t);
        }
        JobStartOrder* order = JobStartOrder::allocate(0);
        order->setJob(j);
        order->stepId = step.c_str();
        c.data(order);
    }
    long long sent = nowMicros();
    int failed = c.rootSend();
    long long done = nowMicros();
    std::printf("sent at=%lld failed=%d done at=%lld\n", sent, failed, done);
    std::fflush(stdout);
    if (j) j->rel_ref("oneStepJob");
    return 0;
}

int queryMain(int argc, char** argv) {
    auto o = pairs(argc, argv);
    clientModel();
    QueryOut t;
    t.parms.flags = static_cast<unsigned>(std::strtoul(textOf(o, "-f", "0").c_str(), nullptr, 0));
    for (const std::string& id : splitList(textOf(o, "-s"))) t.parms.stepIds().push_back(string(id.c_str()));
    int ok = sendOne(textOf(o, "-h"), intOf(o, "-p", 0), t);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

int hierStatusMain(int argc, char** argv) {
    auto o = pairs(argc, argv);
    clientModel();
    HierStatusOut t;
    t.step = textOf(o, "-s");
    t.when = longOf(o, "-t", 0);
    t.list.get_ref("hstatus");
    if (auto* m = dynamic_cast<ZvMachine*>(Machine::get_machine(textOf(o, "-m").c_str())))
        t.list.append(m)->attribute->state(intOf(o, "-c", 4));
    int ok = sendOne(textOf(o, "-h"), intOf(o, "-p", 0), t);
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
