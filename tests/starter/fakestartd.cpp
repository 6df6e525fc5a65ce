// zv_fakestartd: the node daemon's side of the starter's start-up, for the starter
// tests. It listens on the node daemon's Unix socket and serves the starter's first
// transaction: SendJobStep 88 (answers with a job, refuses, or drops the connection)
// and AvailableStarter 129 (optionally assigning a job with JobStepCmd 128 on the
// starter's own socket). Every event is appended as one line to the events file.
//   zv_fakestartd -f -s <socket> -e <events> [-c <comm dir>] [-j job|none|drop]
//                 [-i <job id>] [-k <step id>] [-t <job type>] [-n <nodes>] [-a]
//                 [-J <job file>]
// The job file describes the step's user and settings, one "key=value" a line:
//   user uid gid iwd in out err shell umask exe args class flags checkpoint
//   notification notify state env (repeatable, "env=NAME=value") tasks master
//   limit (repeatable, "limit=<name>,<soft>,<hard>" with the names of the step's
//   process limits: file cpu data stack core rss nproc nofile memlock as locks)
//   origin ("origin=<submitting cluster>,<submitting user>,<requested cluster>":
//   the job's multicluster routing record), groups (the credential's group list,
//   comma-separated)
// A job file gives the step one node with a master task and one instance on this
// machine, this machine's status (state from "state", default 1) and the user's
// credential (its flags from "credflags"). The starter's status reports (63) and
// the end of its tasks (117) are answered and logged as events: "status <state>
// exit=<wait status> msg=<messages>".
// With -S <port> it is also the step's scheduler on that TCP port (peers
// authenticated as the frame does): SendCredentials 81 answers the job file's
// credential ("credentials <step>"); SendExecutable 59 answers each request with
// the next entry of -X <list> (comma-separated; the last one repeats): "none"
// (not found), "<file>" (the file), "cut:<file>" (the file's size and its first
// half, then the connection ends): "executable <step> <entry>". ForwardMail 149
// is answered with 1: "forward-mail cluster=<c> user=<u> host=<h> subject=<s>
// text=<message, line ends as |>". MpichReady 164 and MpichTerminateStep 166 are
// logged ("mpich-ready <step> <port>", "mpich-terminate <step> <message>").
// CkptUpdate 93 is logged as "ckpt-update event=<e> result=<r> text=<text, line
// ends as |>" and answered with 1, or a request with 0 under -K deny.
// SendJobStep 88 on the scheduler port fetches the full job: "fulljob <step>", then
// "fulljob ack <n>"; with -F refuse it is answered 0.
// Client mode: zv_fakestartd query <child socket>: QueryJob 31 on a step's child
// socket; prints "job=<job id> step=<step id> end=<end marker>" or "refused".
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "base/dprintf.h"
#include "cmds/CkptCmds.h"
#include "cmds/ClusterCmds.h"
#include "cmds/ParallelCmds.h"
#include "cmds/QueryCmds.h"
#include "cmds/StepCmds.h"
#include "frame/SingleThread.h"
#include "model/Checkpoint.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/Node.h"
#include "model/Status.h"
#include "net/Machine.h"
#include "net/NetFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

class FakeStartd : public ZvSingleNetProcess {
public:
    FakeStartd() : ZvSingleNetProcess(2) {}
    const char* myName() override { return "zv_fakestartd"; }
    const char* netprocessUnixPath() override { return socket_.c_str(); }
    int netprocessStreamPort() override { return schedd_port_; }
    void initialize(int argc, char** argv) override;
    int localOption(int argc, char** argv, int& i) override;

    void event(const std::string& line) {
        int fd = ::open(events_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        std::string l = line + "\n";
        ssize_t n = ::write(fd, l.data(), l.size());
        (void)n;
        ::close(fd);
    }
    // The job the fake hands out (one reference for the caller).
    Job* makeJob() {
        Job* j = Job::createNew();
        j->id_ = job_id_.c_str();
        const char* dot = std::strrchr(job_id_.c_str(), '.');
        j->number_ = dot ? std::atoi(dot + 1) : 0;
        Step* s = Step::allocate();
        s->id(string(step_id_.c_str()));
        s->job_type_ = job_type_;
        if (job_file_.empty()) {
            for (int i = 0; i < nodes_; ++i) {
                auto* n = new Node();
                n->min = n->max = 1;
                s->addNode(n);
            }
        } else {
            describe(j, s);
        }
        j->addStep(s);
        j->get_ref("fakestartd");
        return j;
    }

    // The job file's settings (see the head of this file).
    void describe(Job* j, Step* s) {
        std::multimap<std::string, std::string> kv;
        std::ifstream in(job_file_);
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) kv.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        auto get = [&](const char* k, const char* d = "") {
            auto it = kv.find(k);
            return it == kv.end() ? std::string(d) : it->second;
        };
        // A value's comma-separated fields.
        auto fields = [](const std::string& text) {
            std::vector<std::string> out(1);
            for (char c : text)
                if (c == ',')
                    out.emplace_back();
                else
                    out.back() += c;
            return out;
        };
        auto* c = new Credential();
        c->user_name = get("user").c_str();
        if (passwd* pw = ::getpwnam(c->user_name.c_str())) {
            c->uid = static_cast<int>(pw->pw_uid);
            c->gid = static_cast<int>(pw->pw_gid);
            c->home_dir = pw->pw_dir;
        }
        if (!get("uid").empty()) c->uid = std::atoi(get("uid").c_str());
        if (!get("gid").empty()) c->gid = std::atoi(get("gid").c_str());
        c->flags = std::atoi(get("credflags", "0").c_str());
        for (const std::string& g : fields(get("groups")))
            if (!g.empty()) c->groups.push_back(std::atoi(g.c_str()));
        j->credential(*c);
        j->submit_host_ = ZvNetProcess::localHostName();
        j->schedd_host_ = j->submit_host_;
        j->name_ = "fakejob";
        StepVars* sv = s->stepVars();
        sv->iwd = get("iwd").c_str();
        sv->input = get("in", "/dev/null").c_str();
        sv->output = get("out", "/dev/null").c_str();
        sv->error = get("err", "/dev/null").c_str();
        sv->shell = get("shell").c_str();
        sv->setRareText(&StepVarsRare::umask, get("umask").c_str());
        sv->class_name = get("class", "small").c_str();
        sv->flags = std::atoi(get("flags", "0").c_str());
        sv->checkpoint = std::atoi(get("checkpoint", "0").c_str());
        sv->setRareText(&StepVarsRare::ckpt_dir, get("ckpt_dir").c_str());
        sv->setRareText(&StepVarsRare::ckpt_file, get("ckpt_file").c_str());
        sv->notification = std::atoi(get("notification", "3").c_str());
        sv->notify_user = get("notify").c_str();
        struct LimitName {
            const char* name;
            long long StepLimits::*soft;
            long long StepLimits::*hard;
        };
        static const LimitName kLimits[] = {{"file", &StepLimits::file_soft, &StepLimits::file_hard},
                                            {"cpu", &StepLimits::cpu_soft, &StepLimits::cpu_hard},
                                            {"data", &StepLimits::data_soft, &StepLimits::data_hard},
                                            {"stack", &StepLimits::stack_soft, &StepLimits::stack_hard},
                                            {"core", &StepLimits::core_soft, &StepLimits::core_hard},
                                            {"rss", &StepLimits::rss_soft, &StepLimits::rss_hard},
                                            {"nproc", &StepLimits::nproc_soft, &StepLimits::nproc_hard},
                                            {"nofile", &StepLimits::nofile_soft, &StepLimits::nofile_hard},
                                            {"memlock", &StepLimits::memlock_soft, &StepLimits::memlock_hard},
                                            {"as", &StepLimits::as_soft, &StepLimits::as_hard},
                                            {"locks", &StepLimits::locks_soft, &StepLimits::locks_hard}};
        auto limits = kv.equal_range("limit");
        for (auto it = limits.first; it != limits.second; ++it) {
            std::vector<std::string> f = fields(it->second);
            for (const LimitName& l : kLimits)
                if (f.size() == 3 && f[0] == l.name) {
                    sv->setLimits().*l.soft = std::atoll(f[1].c_str());
                    sv->setLimits().*l.hard = std::atoll(f[2].c_str());
                }
        }
        if (!get("origin").empty()) {
            std::vector<std::string> f = fields(get("origin"));
            f.resize(3);
            auto* ci = new ClusterInfo();
            ci->submitting_cluster = f[0].c_str();
            ci->submitting_user = f[1].c_str();
            if (!f[2].empty()) ci->requested_clusters.push_back(string(f[2].c_str()));
            j->clusterInfo(ci);
        }
        auto range = kv.equal_range("env");
        for (auto it = range.first; it != range.second; ++it)
            sv->environment.push_back(string(it->second.c_str()));
        auto* n = new Node();
        n->name = ZvNetProcess::localHostName();
        auto* t = new Task();
        t->task_type = 1;
        auto* tv = t->taskVars();
        tv->executable = get("exe", "/bin/true").c_str();
        tv->arguments = get("args").c_str();
        auto* ti = new TaskInstance();
        ti->task_id = 0;
        ti->machine_name = n->name;
        t->addTaskInstance(ti);
        // A parallel step: "tasks=<n>" more instances (ids 0 to n-1) of one task on
        // this machine, the master task's instance then id -1; "master=0" leaves the
        // master task out (a node that does not run it).
        int tasks = std::atoi(get("tasks", "0").c_str());
        if (tasks > 0) {
            ti->task_id = -1;
            auto* pt = new Task();
            pt->task_type = 2;
            pt->taskVars()->executable = tv->executable;
            for (int i = 0; i < tasks; ++i) {
                auto* pi = new TaskInstance();
                pi->task_id = i;
                pi->index = i;
                pi->machine_name = n->name;
                pt->addTaskInstance(pi);
            }
            if (get("master", "1") != "0")
                n->addTask(t);
            else
                delete t;
            n->addTask(pt);
        } else {
            n->addTask(t);
        }
        s->addNode(n);
        if (auto* m = dynamic_cast<ZvMachine*>(Machine::get_machine(ZvNetProcess::localHostName().c_str()))) {
            Status* st = s->addMachine(m);
            if (st) st->state_ = std::atoi(get("state", "1").c_str());
        }
    }

    std::string socket_, events_, mode_ = "job", job_id_ = "west.12", step_id_ = "west.12.0", job_file_;
    int job_type_ = 0, nodes_ = 1, schedd_port_ = 0;
    std::vector<std::string> executables_;
    size_t executable_at_ = 0;
    bool assign_ = false;
    bool deny_ckpt_ = false;
    bool refuse_full_job_ = false;
    int starter_pid_ = 0;
};

FakeStartd* fake() { return static_cast<FakeStartd*>(ZvNetProcess::theZvNetProcess); }

int FakeStartd::localOption(int argc, char** argv, int& i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-a") == 0) {
        assign_ = true;
        return 1;
    }
    if (a[0] != '-' || a[1] == '\0' || a[2] != '\0' || !std::strchr("sejiktnJSXKF", a[1]) || i + 1 >= argc)
        return 0;
    std::string v = argv[++i];
    switch (a[1]) {
        case 's':
            socket_ = v;
            break;
        case 'e':
            events_ = v;
            break;
        case 'j':
            mode_ = v;
            break;
        case 'i':
            job_id_ = v;
            break;
        case 'k':
            step_id_ = v == "-" ? std::string() : v;
            break;
        case 't':
            job_type_ = std::atoi(v.c_str());
            break;
        case 'n':
            nodes_ = std::atoi(v.c_str());
            break;
        case 'J':
            job_file_ = v;
            break;
        case 'S':
            schedd_port_ = std::atoi(v.c_str());
            break;
        case 'F':
            refuse_full_job_ = v == "refuse";
            break;
        case 'K':
            deny_ckpt_ = v == "deny";
            break;
        case 'X':
            for (size_t at = 0; at <= v.size();) {
                size_t comma = v.find(',', at);
                if (comma == std::string::npos) comma = v.size();
                executables_.push_back(v.substr(at, comma - at));
                at = comma + 1;
            }
            break;
    }
    return 1;
}

// JobStepCmd 128 to a prestarted starter: the job, then the starter's one-int answer.
class AssignJob : public OutboundTransAction {
public:
    explicit AssignJob(Job* j) : OutboundTransAction(CMD_JobStepCmd, ZV_STREAM_SOCKET), job_(j) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_STARTER;
    }
    void do_command() override {
        stream->encode();
        result = Element::route_encode(*stream, job_) && stream->endofrecord(TRUE);
        if (!result) return;
        stream->decode();
        result = stream->skiprecord() && stream->route(answer);
    }
    int reInit(int attempts) override { return attempts < 3; }
    Job* job_;
    int answer = -1;
};

void assignLater(void*) {
    FakeStartd* f = fake();
    std::string path =
        std::string(f->commDirectory().c_str()) + "/." + std::to_string(f->starter_pid_) + "_startd_sun";
    Job* j = f->makeJob();
    auto* t = new AssignJob(j);
    t->get_ref("assign");
    SynchronousQueue q(path.c_str(), ZV_STREAM_SOCKET);
    int ok = q.send(t);
    f->event("assigned " + std::to_string(f->starter_pid_) + " delivered=" + std::to_string(ok) +
             " answer=" + std::to_string(t->answer));
    t->rel_ref("assign");
    j->rel_ref("fakestartd");
}

class AvailableIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        stream->decode();
        int pid = 0;
        result = stream->route(pid);
        FakeStartd* f = fake();
        f->event("available " + std::to_string(result ? pid : -1));
        if (result && f->assign_) {
            f->starter_pid_ = pid;
            SingleThread::add_timer(1, &assignLater, nullptr);
        }
    }
};

// A request that begins with the step id: read it and log "<what> <step id>".
class StepRequestIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;

protected:
    bool readStep(const char* what) {
        stream->decode();
        if (!(result = stream->route(id))) return false;
        fake()->event(std::string(what) + " " + id.c_str());
        return true;
    }
    // The one-int answer 1.
    void ackOne() {
        stream->encode();
        int one = 1;
        result = stream->route(one) && stream->endofrecord(TRUE);
    }
    string id;
};

class SendJobStepIn : public StepRequestIn {
public:
    using StepRequestIn::StepRequestIn;
    void do_command() override {
        FakeStartd* f = fake();
        // On the scheduler port (a TCP connection) the request is the full job's.
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        bool scheduler = ::getsockname(stream->get_fd(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                         (local.ss_family == AF_INET || local.ss_family == AF_INET6);
        const char* what = scheduler ? "fulljob" : "sendjobstep";
        if (!readStep(what)) return;
        if (!scheduler && f->mode_ == "drop") {
            result = 0;
            return;
        }
        stream->encode();
        int answer = scheduler ? (f->refuse_full_job_ ? 0 : 1) : f->mode_ == "job" ? 1 : 0;
        result = stream->route(answer) && stream->endofrecord(TRUE);
        if (!result || answer == 0) return;
        stream->setRouteFlag(scheduler ? 0x25000058 : 0x45000058);
        Job* j = f->makeJob();
        int routed = Element::route_encode(*stream, j);
        result = routed && stream->endofrecord(TRUE);
        j->rel_ref("fakestartd");
        if (!result) {
            f->event(routed ? "sendjobstep job not sent" : "sendjobstep job not routed");
            return;
        }
        stream->decode();
        int ack = 0;
        result = stream->skiprecord() && stream->route(ack);
        f->event(std::string(what) + " ack " + std::to_string(result ? ack : -1));
    }
};

// JobStatus 63: the step id, the step's bytes; answered with 1.
class JobStatusIn : public StepRequestIn {
public:
    using StepRequestIn::StepRequestIn;
    void do_command() override {
        FakeStartd* f = fake();
        stream->decode();
        std::vector<char> bytes;
        result = stream->route(id) && stream->routeBytes(bytes);
        if (!result) return;
        std::string line = "status";
        MemoryRecordStream m(bytes.data(), bytes.size());
        m.decode();
        m.setRouteFlag(0x5400003F);
        Step* step = Step::allocate();
        step->get_ref("fakestartd");
        Element* e = step;
        if (m.skiprecord() && Element::route_decode(m, e) && e == step) {
            Status* st = nullptr;
            for (ZvMachine* mach : step->machines())
                if (Machine::nameCompare(mach, ZvNetProcess::localHostName().c_str()) == 0)
                    st = step->getStatus(mach);
            if (st) {
                line += " ";
                line += std::to_string(st->state());
                line += " exit=";
                line += std::to_string(st->exitStatus());
                line += " msg=";
                for (const string& msg : st->messages()) line += std::string(msg.c_str()) + "|";
            } else {
                line += " nostatus";
            }
            for (Node* n : step->nodes())
                for (Task* t : n->tasks())
                    for (TaskInstance* ti : t->taskInstances())
                        line += " task=" + std::to_string(ti->state());
        } else {
            line += " undecodable";
        }
        step->rel_ref("fakestartd");
        for (char& c : line)
            if (c == '\n') c = ' ';
        f->event(line);
        ackOne();
    }
};

// UserTasksTerminated 117: the step id; answered with 1.
class TasksTerminatedIn : public StepRequestIn {
public:
    using StepRequestIn::StepRequestIn;
    void do_command() override {
        if (readStep("tasks-terminated")) ackOne();
    }
};

// SendCredentials 81, as the step's scheduler: the step id; the credential back.
class CredentialsIn : public StepRequestIn {
public:
    using StepRequestIn::StepRequestIn;
    void do_command() override {
        if (!readStep("credentials")) return;
        Job* j = fake()->makeJob();
        uint32_t saved = stream->routeFlag();
        stream->setRouteFlag(0x25000051u);
        stream->encode();
        result = Element::route_encode(*stream, j->credential()) && stream->endofrecord(TRUE);
        stream->setRouteFlag(saved);
        j->rel_ref("fakestartd");
    }
};

// MpichReady 164 and MpichTerminateStep 166, as the step's scheduler: the step id
// and the master port, or the message: "mpich-ready <step> <port>",
// "mpich-terminate <step> <message>". Nothing is answered.
class MpichReadyIn : public StepRequestIn {
public:
    using StepRequestIn::StepRequestIn;
    void do_command() override {
        stream->decode();
        int port = 0;
        if (!(result = stream->route(id) && stream->route(port))) return;
        fake()->event(std::string("mpich-ready ") + id.c_str() + " " + std::to_string(port));
    }
};

class MpichTerminateIn : public StepRequestIn {
public:
    using StepRequestIn::StepRequestIn;
    void do_command() override {
        stream->decode();
        string text;
        if (!(result = stream->route(id) && stream->route(text))) return;
        std::string t(text.c_str());
        std::replace(t.begin(), t.end(), '\n', '|');
        fake()->event(std::string("mpich-terminate ") + id.c_str() + " " + t);
    }
};

// SendExecutable 59, as the step's scheduler: the next scripted answer.
class ExecutableIn : public StepRequestIn {
public:
    using StepRequestIn::StepRequestIn;
    void do_command() override {
        FakeStartd* f = fake();
        stream->decode();
        if (!(result = stream->route(id))) return;
        std::string entry = f->executables_.empty()
                                ? std::string("none")
                                : f->executables_[std::min(f->executable_at_, f->executables_.size() - 1)];
        ++f->executable_at_;
        f->event("executable " + std::string(id.c_str()) + " " + entry);
        bool cut = entry.rfind("cut:", 0) == 0;
        std::string path = cut ? entry.substr(4) : entry;
        int fd = entry == "none" ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int found = fd >= 0 ? 1 : 0;
        stream->encode();
        if (!(result = stream->route(found) && stream->endofrecord(TRUE)) || !found) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (!cut) {
            FileDesc file(fd, FileDesc::TCP);
            NetFile nf(path.c_str(), &file, *stream);
            result = nf.send() >= 0;
            return;
        }
        // The size of the whole file, half of it, and the end of the connection.
        std::vector<char> bytes;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
        ::close(fd);
        long long size = static_cast<long long>(bytes.size());
        bytes.resize(bytes.size() / 2);
        stream->route(size) && stream->routeBytes(bytes) && stream->endofrecord(TRUE);
        result = 0;
    }
};

// CkptUpdate 93 from the starter: logged and answered.
class CkptUpdateIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        stream->decode();
        CkptUpdateData u;
        if (!(result = u.route(*stream))) return;
        std::string text = u.text.c_str();
        for (char& c : text)
            if (c == '\n') c = '|';
        fake()->event("ckpt-update event=" + std::to_string(u.event) + " result=" + std::to_string(u.result) +
                      " text=" + text);
        int answer = u.event == CkptUpdateData::REQUEST && fake()->deny_ckpt_ ? 0 : 1;
        stream->encode();
        result = stream->route(answer) && stream->endofrecord(TRUE);
    }
};

// ForwardMail 149, as the step's scheduler: five texts, answered with 1.
class ForwardMailIn : public StepRequestIn {
public:
    using StepRequestIn::StepRequestIn;
    void do_command() override {
        stream->decode();
        string cluster, user, host, subject, text;
        if (!(result = stream->route(cluster) && stream->route(user) && stream->route(host) &&
                       stream->route(subject) && stream->route(text)))
            return;
        std::string body = text.c_str();
        for (char& c : body)
            if (c == '\n') c = '|';
        fake()->event(std::string("forward-mail cluster=") + cluster.c_str() + " user=" + user.c_str() +
                      " host=" + host.c_str() + " subject=" + subject.c_str() + " text=" + body);
        ackOne();
    }
};

// QueryJob 31 on a step's child socket (client mode).
class QueryOut : public OutboundTransAction {
public:
    QueryOut() : OutboundTransAction(CMD_Query, ZV_STREAM_SOCKET) {}
    void do_command() override {
        stream->encode();
        QueryParms parms(0);
        if (!(result = parms.route(*stream) && stream->endofrecord(TRUE))) return;
        stream->decode();
        stream->setRouteFlag(0x5100001F);
        job = Job::createNew();
        job->get_ref("query");
        Element* e = job;
        Element* end = nullptr;
        result =
            stream->skiprecord() && Element::route_decode(*stream, e) && Element::route_decode(*stream, end);
        if (result && end) endMarker = end->to_int();
        if (end) end->deallocate();
    }
    int reInit(int) override { return 0; }
    Job* job = nullptr;
    int endMarker = -1;
};

int queryMain(const char* path) {
    zv::registerModelTypes();
    auto* t = new QueryOut();
    t->get_ref("query");
    SynchronousQueue q(path, ZV_STREAM_SOCKET);
    int ok = q.send(t);
    Step* s = t->job ? t->job->getFirstStep() : nullptr;
    if (ok && t->job)
        std::printf("job=%s step=%s end=%d\n", t->job->id().c_str(), s ? s->id().c_str() : "", t->endMarker);
    else
        std::printf("refused\n");
    if (t->job) t->job->rel_ref("query");
    t->rel_ref("query");
    return ok ? 0 : 1;
}

void FakeStartd::initialize(int argc, char** argv) {
    ZvSingleNetProcess::initialize(argc, argv);
    if (std::getenv("ZV_FAKESTARTD_DEBUG"))
        dprintf_set_flags(std::strtoull(std::getenv("ZV_FAKESTARTD_DEBUG"), nullptr, 0));
    static const CommandRow rows[] = {
        {CMD_AvailableStarterCmd, &CommandDriver<AvailableIn>::run, SenderRule::Anyone},
        {CMD_SendJobStep, &CommandDriver<SendJobStepIn>::run, SenderRule::Anyone},
        {CMD_JobStatus, &CommandDriver<JobStatusIn>::run, SenderRule::Anyone},
        {CMD_UserTasksTerminatedTx, &CommandDriver<TasksTerminatedIn>::run, SenderRule::Anyone},
        {CMD_SendCredentials, &CommandDriver<CredentialsIn>::run, SenderRule::Anyone},
        {CMD_SendExecutable, &CommandDriver<ExecutableIn>::run, SenderRule::Anyone},
        {CMD_ForwardMailCmd, &CommandDriver<ForwardMailIn>::run, SenderRule::Anyone},
        {CMD_CkptUpdate, &CommandDriver<CkptUpdateIn>::run, SenderRule::Anyone},
        {CMD_MpichReadyCmd, &CommandDriver<MpichReadyIn>::run, SenderRule::Anyone},
        {CMD_MpichTerminateStepCmd, &CommandDriver<MpichTerminateIn>::run, SenderRule::Anyone},
    };
    initCommandTable();
    registerCommands(rows);
}

}  // namespace

int main(int argc, char** argv) {
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    if (argc == 3 && std::strcmp(argv[1], "query") == 0) return queryMain(argv[2]);
    auto* d = new FakeStartd();
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
