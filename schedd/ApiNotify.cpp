// Interactive jobs' API processes: the heartbeat, DrxEvent and APINotify (29), and
// the grid log file.
#include "ApiNotify.h"

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "ApiJobCommands.h"
#include "EntryQuestions.h"
#include "UserMail.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/HostAddress.h"
#include "base/dprintf.h"
#include "cmds/JobCmds.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {

// What the forced completion's thread gets.
struct LostApi {
    // Copied from the timer, so the thread can work without touching a HeartbeatTimer that may
    // have been destroyed by then.
    string jobId;
    long long submitted;
    // Read once when the loss is noticed; null means there is nobody to tell, and the thread then
    // only frees this record.
    ManagerLiaison* liaison;
};

// One TCP connection to host:port, closed at once; 1 when it was accepted.
int attemptConnection(Machine* m, int port) {
    // A missing machine or port counts as no answer, the same 0 as a refused connection.
    if (!m || port <= 0) return 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    string addr = zv::connectAddress(m->name().c_str());
    if (getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return 0;
    int ok = 0;
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
        // Non-blocking, so a silent host cannot hold the caller for the system's own connect
        // timeout; the poll below sets the limit instead.
        int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = 1;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // A socket turns writable when the connect fails as well as when it succeeds, so
            // SO_ERROR has to be read to tell the two apart. The wait is at most 5 seconds for
            // each address the name resolves to.
            if (::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                err == 0)
                ok = 1;
        }
        ::close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

// The result points into the job's own string, so it may be used only while the job lives and its
// host is unchanged.
const char* hostOf(Job* j) { return j ? j->submit_host_.c_str() : "unknown"; }

}  // namespace

// ---- heartbeat

int HeartbeatTimer::firstInterval() {
    // Unset, non-numeric, zero and negative values all fall back to 60000 ms; "5000" gives a beat
    // every 5 seconds.
    const char* v = std::getenv("ZV_HEARTBEAT_MS");
    int ms = v ? std::atoi(v) : 0;
    return ms > 0 ? ms : 60000;
}

// Each early return leaves jobId empty, and IntervalAction takes that as the sign that there is
// nothing to watch.
HeartbeatTimer::HeartbeatTimer(ScheddJob* job) : job_(job) {
    if (!job) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
        return;
    }
    if (!job->job) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
        return;
    }
    Machine* m =
        job->job->submit_host_.length() ? Machine::get_machine(job->job->submit_host_.c_str()) : nullptr;
    if (!m) {
        dprintfx(
            D_ALWAYS,
            "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
            job->job->submit_host_.c_str(), job->job->id_.c_str());
        return;
    }
    // The job's data are copied here, so a beat does not go through the ScheddJob to find its
    // target.
    apiMachine = m;
    jobId = job->job->id_;
    apiPort = job->job->frontend_port_;
    submissionTime = job->job->queue_date_;
}

// Interval 0 comes first because the retry wait in connectToAPI looks for it and gives up; the
// destructor then waits for a running beat, which still uses this object's fields.
HeartbeatTimer::~HeartbeatTimer() {
    update_interval(0);
    wait_till_inactive();
}

void HeartbeatTimer::IntervalAction() {
    if (interval() == 0) return;
    // Nothing was set up to watch, so the timer merely wakes once an hour (3600000 ms).
    if (jobId.length() == 0) {
        update_interval(3600000);
        return;
    }
    connectToAPI();
    ++beats;
    // The beats thin out as the job ages. With a first interval of 60 seconds, 15 beats take about
    // 15 minutes, the next 15 at 2 minutes about 30, and the next 12 at 5 minutes about an hour;
    // from beat 42 on the interval stays at 10 minutes.
    if (beats == 15) {
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
        update_interval(120000);
    } else if (beats == 30) {
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
        update_interval(300000);
    } else if (beats == 42) {
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
        update_interval(600000);
    }
}

// Returns 1 as soon as one of three attempts connects. After the third failure it hands the job to
// a thread that reports the API process lost, and returns 0. A stop during a wait also returns 0,
// but without reporting anything.
int HeartbeatTimer::connectToAPI() {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attemptConnection(apiMachine, apiPort)) return 1;
        if (attempt == 3) break;
        // The delay grows with the attempt: 1 second after the first failure, 2 after the second,
        // none after the third.
        int delay = attempt;
        dprintfx(D_ALWAYS | D_NLS, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n", "Zorv_schedd",
                 delay);
        // The wait ends early when the timer is stopped.
        for (int waited = 0; waited < delay * 1000; waited += 50) {
            // Checked every 50 ms, so stopping the timer is noticed quickly and a job whose
            // heartbeat was stopped on purpose is not completed by force.
            if (interval() == 0) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Trailing newlines are cut so that the message stays on one line.
    std::string when = usermail::timeText(submissionTime).c_str();
    while (!when.empty() && when.back() == '\n') when.pop_back();
    dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
             jobId.c_str(), when.c_str());
    // Ownership passes to forceCompleteThread, which deletes the record; only when the thread
    // cannot be started is it deleted here.
    auto* lost = new LostApi{jobId, submissionTime, liaison.load()};
    int rc = Thread::start(Thread::default_attrs, &HeartbeatTimer::forceCompleteThread, lost, nullptr, 0,
                           "forceCompleteThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n",
                 jobId.c_str(), rc);
        delete lost;
    } else {
        dprintfx(D_JOB, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n", rc,
                 jobId.c_str());
    }
    return 0;
}

void HeartbeatTimer::forceCompleteThread(void* lost, void*) {
    auto* l = static_cast<LostApi*>(lost);
    if (l->liaison) l->liaison->frontEndLost(l->jobId, l->submitted);
    delete l;
}

// ---- DrxEvent and APINotify

DrxEventOutboundTransaction::DrxEventOutboundTransaction(ScheddStep* e, ZmDaemon* d)
    : OutboundTransAction(CMD_DrxEvent, ZV_STREAM_SOCKET), step_(e), job_(e->job), daemon_(d) {
    static const char* const kFn =
        "DrxEventOutboundTransaction::DrxEventOutboundTransaction(ScheddStep*, ZmDaemon*)";
    // The step and, if there is one, its job stay referenced until the destructor, because the
    // transaction waits in a queue and uses both later.
    step_->get_stepRef(kFn);
    Job* j = zv::jobOf(e);
    host_ = hostOf(j);
    port_ = j ? j->frontend_port_ : -1;
    if (job_) {
        int n = job_->get_ref(kFn);
        dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n", kFn, j ? j->id_.c_str() : "",
                 n);
    }
}

DrxEventOutboundTransaction::~DrxEventOutboundTransaction() {
    static const char* const kFn = "virtual DrxEventOutboundTransaction::~DrxEventOutboundTransaction()";
    if (job_) {
        // The id is copied before the reference is given up, since job_ must not be touched
        // afterwards.
        string id = job_->job ? job_->job->id_ : string("");
        int n = job_->rel_ref(kFn);
        dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count decremented to %d.\n", kFn, id.c_str(), n);
    }
    step_->rel_stepRef(kFn);
}

// The step keeps a list of its queued transactions; dequeued undoes the two registrations in the
// reverse order.
void DrxEventOutboundTransaction::enqueued(MachineQueue* q) {
    OutboundTransAction::enqueued(q);
    step_->addTransaction(this);
}

void DrxEventOutboundTransaction::dequeued() {
    step_->dequeued(this);
    OutboundTransAction::dequeued();
}

void DrxEventOutboundTransaction::do_command() {
    static const char* const kFn = "virtual void DrxEventOutboundTransaction::do_command()";
    Job* j = zv::jobOf(step_);
    string jobId = j ? j->id_ : string("");
    string stepId = step_->stepId;
    stream->encode();
    if (!stream->route(jobId)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.c_str(), host_.c_str());
        result = 0;
        return;
    }
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", stepId.c_str(),
                 host_.c_str());
        result = 0;
        return;
    }
    // The lock keeps the step steady while it is encoded and is released before the wait for the
    // acknowledgement, so a slow API process does not block writers of the step.
    step_->ShareLock(kFn);
    bool ok = step_->step && Element::route_encode(*stream, step_->step) != 0;
    step_->UnLock(kFn);
    if (!ok) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", stepId.c_str(), host_.c_str());
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        result = 0;
        return;
    }
    dprintfx(D_JOB, "API_EVENT: Sent step %s to API on %s successfully.\n", stepId.c_str(), host_.c_str());
    // The integer's value is not looked at; only failing to receive it makes the transaction fail.
    int ack = 0;
    stream->decode();
    if (!stream->skiprecord() || !stream->route(ack)) result = 0;
}

// Returns 1 to try again and 0 to give up. With retryLimit 2, the first and second calls return 1
// and the third returns 0, which makes three sends in all.
int DrxEventOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n",
                 step_->stepId.c_str(), host_.c_str(), port_);
        return 1;
    }
    dprintfx(D_ALWAYS,
             "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n",
             step_->stepId.c_str(), host_.c_str(), port_);
    return 0;
}

// Runs before the base destructor, so the step and job references are still held here. It does not
// look at result: a notification that was given up removes the step just like a delivered one.
APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
    // Without a machine, or with one the step does not list, there is no index to remove and the
    // heartbeat is left running.
    int i = machine() ? step_->machineIndexOf(machine()) : -1;
    if (i < 0) return;
    if (job_) {
        job_->apiDone = 1;
        if (job_->heartbeatTimer) {
            // The heartbeat is stopped and any running beat waited for before the removal, so that
            // the API process going away is not taken for a loss.
            job_->heartbeatTimer->update_interval(0);
            job_->heartbeatTimer->wait_till_inactive();
        }
    }
    if (daemon_) daemon_->forceRemove(step_, i);
}

void ZmDaemon::tellAPI(ScheddStep* e) {
    if (!e) return;
    // A ScheddStep without its Step is logged as REMOVED; the state is used only in the messages
    // here, as the transaction encodes the step itself when it is sent.
    const char* state = Step::stateName(e->step ? e->step->state() : Step::REMOVED);
    Job* j = zv::jobOf(e);
    const char* host = hostOf(j);
    // A non-null m implies a non-null j, which the use of j's port below relies on.
    Machine* m = j && j->submit_host_.length() ? Machine::get_machine(host) : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state, host);
        return;
    }
    auto* t = new DrxEventOutboundTransaction(e, this);
    t->senderType = ZV_ROUTE_SCHEDD;
    t->receiverType = ZV_ROUTE_COMMAND;
    m->queueTransaction(j->frontend_port_, t, ZV_STREAM_SOCKET);
    dprintfx(D_JOB, "tellAPI: Sent state %s to %s.\n", state, host);
}

// Unlike tellAPI, the transaction queued here removes the step for its machine when it is
// destroyed. When no machine is found nothing is queued, so no removal follows from this call.
void ZmDaemon::tellISS(ScheddStep* e) {
    if (!e) return;
    Job* j = zv::jobOf(e);
    const char* host = hostOf(j);
    Machine* m = j && j->submit_host_.length() ? Machine::get_machine(host) : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host);
        return;
    }
    dprintfx(D_JOB, "tellISS: Sending APINotifyOutboundTx to %s.\n", host);
    m->queueTransaction(j->frontend_port_, new APINotifyOutboundTransaction(e, this), ZV_STREAM_SOCKET);
}

// ---- grid log file

namespace zv {

int globusStateCode(int state) {
    switch (state) {
        case 0:
        case 1:
        case 5:
        case 7:
        case 9:
        case 11:
        case 17:
        case 18:
        case 19:
            return 1;
        case 2:
        case 3:
        case 4:
        case 21:
            return 2;
        case 8:
            return 8;
        case 20:
        case 22:
            return 16;
        // States not listed above, such as 6 or 10, as well as unknown numbers, give 4.
        default:
            return 4;
    }
}

// The order of the entries matters: the switch must be entry 0, matched exactly, and the path
// entry 1.
string globusLogPath(ScheddStep* e) {
    StepVars* v = e && e->step ? e->step->stepVars() : nullptr;
    if (!v || v->environment.size() < 2 ||
        std::strcmp(v->environment[0].c_str(), "GLOBUS_NOTIFY_USER=YES") != 0)
        return string("");
    std::string second = v->environment[1].c_str();
    // Only the first "=" separates, so "X=/tmp/a=b" gives "/tmp/a=b"; the name before it is not
    // checked. "X=" gives an empty path, which the caller treats as no log wanted.
    size_t eq = second.find('=');
    if (eq == std::string::npos) return string("");
    return string(second.substr(eq + 1).c_str());
}

int appendAsUser(const string& path, const std::string& line, int uid, int gid) {
    // Uid 0 is refused along with negative ids, so the file is never written as root.
    if (uid <= 0 || gid < 0 || path.length() == 0) return 0;
    // A child takes the owner's identity, so the daemon's own threads keep theirs.
    pid_t pid = ::fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        gid_t g = static_cast<gid_t>(gid);
        // The groups must be changed before the uid, because after setuid the process no longer
        // has the privilege to change them. If any of the three fails, the child exits before
        // opening the file.
        if (::setgroups(1, &g) != 0 || ::setgid(g) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(1);
        // A short write counts as failure. The child leaves through _exit, so the daemon's exit
        // handlers and buffered output are not run or flushed a second time.
        ssize_t n = ::write(fd, line.data(), line.size());
        ::close(fd);
        ::_exit(n == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    int status = 0;
    pid_t r;
    // A signal can interrupt the wait; without the retry the child would stay unreaped and its
    // result unknown.
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

}  // namespace zv

void ScheddManagers::writeGlobusLogFile(ScheddStep* e, int state) {
    string path = zv::globusLogPath(e);
    if (path.length() == 0) return;
    Job* j = zv::jobOf(e);
    Credential* c = j ? j->credential() : nullptr;
    char line[512];
    // The last field is bits 8 to 15 of the completion code: 768 (0x300) gives 3, and a missing
    // step gives 0. State 20 with that code ends the line in ";16;3".
    std::snprintf(
        line, sizeof line, "001;%lld;%s;%d;%d\n", static_cast<long long>(std::time(nullptr)),
        e->stepId.c_str(), zv::globusStateCode(state),
        static_cast<int>(static_cast<unsigned char>((e->step ? e->step->completion_code_ : 0) >> 8)));
    // Without a credential there is no identity to write as, so the line is dropped and the same
    // message is logged as for a failed write.
    if (!c || !zv::appendAsUser(path, line, c->uid, c->gid))
        dprintfx(D_ALWAYS, "Cannot open globus Zorvane log file for %s.\n", e->stepId.c_str());
}
