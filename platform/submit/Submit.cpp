#include "Submit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "RouteWord.h"
#include "TransAction.h"
#include "base/UserDb.h"
#include "base/version.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "net/NetFile.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

extern char** environ;

namespace zvsubmit {

namespace {

const char* const kSchedulerId = "_Zorvaen_scheduler_ID_";

std::vector<std::string> environmentOf(const StepSpec& s) {
    std::vector<std::string> out;
    if (s.copyEnvironment) {
        for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
        return out;
    }
    for (const std::string& item : s.environment) {
        if (item.find('=') != std::string::npos) {
            out.push_back(item);
        } else if (const char* v = std::getenv(item.c_str())) {
            out.push_back(item + "=" + v);
        }
    }
    return out;
}

std::string absolute(const std::string& p, const std::string& base) {
    if (p.empty() || p[0] == '/') return p;
    return base + "/" + p;
}

std::string cwd() {
    std::vector<char> b(4096);
    while (!::getcwd(b.data(), b.size())) {
        if (errno != ERANGE) return ".";
        b.resize(b.size() * 2);
    }
    return b.data();
}

// Sends one file as its own record; false when it could not be read or sent.
bool sendFile(ZvStream& s, const std::string& path, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    FileDesc f(fd, FileDesc::PLAIN_FILE);
    NetFile nf(path.c_str(), &f, s);
    long long n = nf.send();
    if (n < 0) {
        why = "cannot send " + path + ": " + std::strerror(static_cast<int>(-n));
        return false;
    }
    return true;
}

class SubmitTransaction : public OutboundTransAction {
public:
    SubmitTransaction(const JobSpec& spec, const SubmitOptions& o, SubmitResult& r)
        : OutboundTransAction(CMD_GetJobid, ZV_STREAM_SOCKET), spec_(spec), o_(o), r_(r) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    int reInit(int) override { return 0; }

    void do_command() override {
        result = 0;
        ZvStream& s = *stream;
        if (!s.endofrecord(TRUE)) return fail("cannot send GetJobid");
        s.decode();
        string host;
        int number = -1;
        if (!s.skiprecord() || !s.route(host) || !s.route(number)) return fail("no job number from the scheduler");
        if (number < 0) {
            return fail(host == "Drained" ? "the scheduler is drained and takes no jobs"
                                          : "the scheduler could not give a job number");
        }
        Job* job = buildJob(spec_, host.c_str(), number, o_.jcfPath);
        job->get_ref("zvsubmit");
        if (o_.alterJob) o_.alterJob(job);
        r_.jobId = job->id().c_str();
        int version = o_.protocolVersion > 0 ? o_.protocolVersion : ZV_PROTOCOL_VERSION;
        unsigned word = zv_route_word(senderType, receiverType, o_.arrivalCommand > 0 ? o_.arrivalCommand : CMD_JobArrived);
        s.encode();
        s.setRouteFlag(word);
        bool sent = s.route(version) && s.route(word) && Element::route_encode(s, job) && s.endofrecord(TRUE);
        job->rel_ref("zvsubmit");
        if (!sent) return fail("cannot send the job");
        s.decode();
        int first = -1;
        if (!s.skiprecord() || !s.route(first)) return fail("no answer to the job");
        r_.firstAnswer = first;
        if (first != 1) return fail("the scheduler refused the job (see its log)");
        if (o_.beforeFiles) o_.beforeFiles();
        std::string why;
        int n = 0;
        for (const StepSpec& st : spec_.steps) {
            if (n++ == o_.abortExecutable) {
                long long size = 1 << 20;
                std::vector<char> part(100, 'x');
                s.encode();
                s.route(size);
                s.routeBytes(part);
                s.endofrecord(TRUE);
                return fail("transfer broken off");
            }
            if (!sendFile(s, st.executable, why)) return fail(why);
        }
        if (version > 99) {
            int flag = o_.jcfPath.empty() ? 0 : 1;
            s.encode();
            if (!s.route(flag) || !s.endofrecord(TRUE)) return fail("cannot send the job command file flag");
            if (flag && !sendFile(s, o_.jcfPath, why)) return fail(why);
        }
        s.decode();
        int second = -1;
        if (!s.skiprecord() || !s.route(second)) {
            // The scheduler may have stored the job before it could answer.
            r_.mayBeQueued = true;
            return fail("no answer after the files: the job may have been queued; check with zvq");
        }
        r_.secondAnswer = second;
        if (second == 2) {
            string text;
            s.route(text);
            r_.message = text.c_str();
            return;
        }
        if (second != 1) return fail("the scheduler could not take the job's files (see its log)");
        r_.ok = true;
        result = 1;
    }

private:
    void fail(const std::string& why) {
        if (r_.message.empty()) r_.message = why;
        result = 0;
    }
    const JobSpec& spec_;
    const SubmitOptions& o_;
    SubmitResult& r_;
};

}  // namespace

Job* buildJob(const JobSpec& spec, const std::string& hostText, int number, const std::string& jcfPath) {
    Job* job = Job::createNew();
    std::string here = cwd();
    auto* c = new Credential();
    c->uid = static_cast<int>(::getuid());
    c->gid = static_cast<int>(::getgid());
    ZvPasswd pw;
    if (getpwuid_zv(::getuid(), pw) == 0) {
        c->user_name = pw.name;
        c->home_dir = pw.dir;
    }
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) == n)
        for (gid_t g : groups) c->groups.push_back(static_cast<int>(g));
    job->credential(*c);
    std::string id = hostText + "." + std::to_string(number);
    job->id_ = id.c_str();
    job->number_ = number;
    job->queue_key_ = number;
    job->name_ = (spec.name.empty() ? id : spec.name).c_str();
    job->submit_host_ = ZvNetProcess::localHostName();
    job->schedd_host_ = hostText.c_str();
    job->scheduler_id_ = kSchedulerId;
    job->queue_date_ = static_cast<long long>(::time(nullptr));
    job->num_executables_ = static_cast<int>(spec.steps.size());
    job->cmd_file_ = absolute(jcfPath, here).c_str();
    int place = 0;
    for (const StepSpec& st : spec.steps) {
        Step* s = Step::allocate();
        s->id(string((id + "." + std::to_string(place)).c_str()));
        s->name_ = st.name.c_str();
        s->tracker_ = st.tracker.c_str();
        s->number_ = place++;
        StepVars* v = s->stepVars();
        v->class_name = st.jobClass.c_str();
        v->account = st.account.c_str();
        std::string iwd = st.iwd.empty() ? here : absolute(st.iwd, here);
        v->iwd = iwd.c_str();
        v->input = absolute(st.input, iwd).c_str();
        v->output = absolute(st.output, iwd).c_str();
        v->error = absolute(st.error, iwd).c_str();
        v->shell = (st.shell.empty() ? pw.shell : string(st.shell.c_str()));
        for (const std::string& e : environmentOf(st)) v->environment.push_back(string(e.c_str()));
        v->notification = spec.notification;
        v->notify_user = spec.notifyUser.c_str();
        v->wall_hard = st.wallHard;
        v->wall_soft = st.wallSoft;
        v->cpu_hard = st.cpuHard;
        v->cpu_soft = st.cpuSoft;
        auto* node = new Node();
        node->min = node->max = st.nodes;
        auto* task = new Task();
        // The steps are serial: their one task is the master task, which the starter runs.
        task->task_type = 1;
        task->instances_per_node = st.tasksPerNode;
        task->taskVars()->executable = absolute(st.executable, here).c_str();
        task->taskVars()->arguments = st.arguments.c_str();
        node->addTask(task);
        s->addNode(node);
        job->addStep(s);
    }
    return job;
}

SubmitResult submit(const JobSpec& spec, const SubmitOptions& options) {
    SubmitResult r;
    auto* t = new SubmitTransaction(spec, options, r);
    t->get_ref("zvsubmit");
    SynchronousQueue q(options.host.c_str(), options.port, ZV_STREAM_SOCKET);
    q.send(t);
    t->rel_ref("zvsubmit");
    if (!r.ok && r.message.empty()) r.message = "cannot reach the scheduler at " + options.host + " port " +
                                                std::to_string(options.port);
    return r;
}

}  // namespace zvsubmit
