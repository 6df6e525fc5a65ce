// CkptOrder (94) at the master: the checkpoint of a step that its node daemon
// delegates here. The master runs the component's checkpoint program as the job's
// user on a thread of its own and reports the start (event 1) and the result
// (event 3) to the requesting node daemon with CkptUpdate (93); an unusable order is
// reported as event 4. An abort order (kind 6) interrupts the running program of
// that step with SIGINT. The running programs are kept in the user-process list,
// from which the abort and the master's shutdown reach them.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "CommandDriver.h"
#include "Master.h"
#include "MasterCheckpoints.h"
#include "MasterCommandBodies.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/CkptCmds.h"
#include "frame/FrameThread.h"
#include "model/Checkpoint.h"
#include "net/Machine.h"
#include "process/Process.h"
#include "stream/ZvStream.h"

// The environment of this process, which POSIX leaves to the program to declare. runCkptProcess
// copies it for the checkpoint program.
extern char** environ;

namespace {
// Looked for in the directory of STARTER_PROGRAM, and also used as the program's name in messages.
const char* const kProgram = "zv_pelk-checkpoint";
}  // namespace

// One program the master runs for a user: type 1 is the checkpoint program.
class MasterUserProcess : public Process {
public:
    // The step id is the key by which an abort order finds the running program.
    MasterUserProcess(const string& program, const string& step) : program_name(program), step_id(step) {}
    // abort() passes over entries whose type is not 1, so a plain MasterUserProcess is never
    // interrupted by a checkpoint abort.
    virtual int type() const { return 0; }
    // In the child: its own pid at the end of the log variable (when there is one).
    void initialize() override {
        // Without an added log variable there is no place to write to, and the environment stays
        // as it was copied.
        if (!log_pid_) return;
        char digits[16];
        // The digits come out last one first and are then written back in reverse: pid 4711 is
        // stored as 1, 1, 7, 4 and written as "4711". The work is done by hand because a child
        // forked from a process with several threads should not call functions that may allocate
        // or lock. The bound of 15 matches the room reserved in the environment entry.
        int n = 0;
        for (long v = ::getpid(); v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
        char* out = log_pid_;
        while (n > 0) *out++ = digits[--n];
        *out = '\0';
    }
    // The program could not be executed (the spawn reports it to the parent).
    void exec_failure() override { exec_failed = true; }
    bool exec_failed = false;
    // The place in an environment entry where the child's pid goes (room for 15).
    void logPidAt(char* where) { log_pid_ = where; }
    // The name given at construction, not the full path that is executed.
    string program_name;
    string step_id;
    // Set by an abort that the node daemon sent because the soft limit passed.
    std::atomic<int> soft_limit{0};

private:
    // Points into a string owned by the caller, which must stay alive and unmoved until the child
    // has been started.
    char* log_pid_ = nullptr;
};

namespace {

// The type that abort() looks for.
class MasterUserPelkCheckpointProcess : public MasterUserProcess {
public:
    using MasterUserProcess::MasterUserProcess;
    int type() const override { return 1; }
};

// CkptUpdate (93) to the node daemon of the requesting machine; no answer.
class MasterCkptUpdateOut : public OutboundTransAction {
public:
    // Keeps its own copy of the update, since the sender's object is a local variable that is gone
    // before the transaction runs.
    MasterCkptUpdateOut(Master& m, const CkptUpdateData& u)
        : OutboundTransAction(CMD_CkptUpdate, ZV_STREAM_SOCKET), master_(m), data_(u) {
        senderType = ZV_ROUTE_MASTER;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        stream->encode();
        // The result is 1 only if the data and the end of the record were both sent; if the data
        // fails, the record is not ended.
        result = data_.route(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
        if (!result)
            dprintfx(D_ALWAYS, "CKPT: Cannot send CkptUpdate(%s) for step %s to Startd.\n",
                     CkptUpdateData::eventName(data_.event), data_.step_id.c_str());
    }
    // Allows another try for attempts 0, 1 and 2 and refuses from 3 on, or at once when the master
    // is shutting down.
    int reInit(int attempts) override { return !master_.shuttingDown() && attempts < 3 ? 1 : 0; }

private:
    Master& master_;
    CkptUpdateData data_;
};

// Builds the transaction, gives it its target and puts it in that machine's queue. The caller does
// not wait for the sending and gets no word of its outcome. startd must not be null.
void queueUpdate(Master& m, Machine* startd, const CkptUpdateData& u) {
    auto* t = new MasterCkptUpdateOut(m, u);
    t->setMachine(startd);
    startd->queueTransaction(m.configInt("STARTD_STREAM_PORT"), t);
}

// What the checkpoint thread needs of the order.
struct CkptRun {
    // A copy of the order that belongs to the run, because the inbound transaction may be gone
    // while the program is still at work.
    CkptParms order;
    Machine* startd = nullptr;
    // Sent as the event value of both the start and the end update, so the two carry the same
    // number.
    int start_time = 0;
    uid_t uid = 0;
};

string strerrorText(int e) {
    char buf[128];
    // This is the GNU form of strerror_r, which may return a fixed text and leave buf unused, so
    // the returned pointer is what counts. It is copied into a string before buf goes out of
    // scope.
    const char* t = ::strerror_r(e, buf, sizeof buf);
    return string(t);
}

// Reads the program's standard output and error until both end; the error text
// is kept (at most 8 KiB), the output is read and dropped.
string drainOutput(int out, int err) {
    string text;
    // Both pipes are watched together. Reading one to its end first could hang, with the program
    // blocked on the other pipe once that is full.
    struct pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buf[512];
    while (open > 0) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll() skips entries with a negative descriptor, so a finished pipe is marked with
            // -1 below. A hang-up also leads to a read, which fetches what is left before it
            // answers 0.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of file and a read error both finish this pipe; the loop ends when both are
            // finished. The descriptors themselves are closed by the caller.
            if (n <= 0) {
                p[i].fd = -1;
                --open;
            } else if (i == 1 && text.length() < 8192) {
                // Only index 1, the error pipe, is kept. Once 8192 characters are held, further
                // text is still read but dropped, so the program cannot block on a full pipe.
                text += string(buf, static_cast<size_t>(n));
            }
        }
    }
    return text;
}

// Body of the checkpoint thread: builds the command line and environment, starts the program as
// the job's user, waits for its end and queues the ENDED update. That update also goes out when
// the program could not be started, with the negative code as its result. The shared run keeps the
// order alive for the whole time.
void runCkptProcess(MasterCheckpoints& part, const std::shared_ptr<CkptRun>& run) {
    Master* m = &part.master();
    const CkptParms& o = run->order;
    string base = o.ckpt_file;
    int tag = getKavrelCkptTag(base);
    // The target switches between two names: tag 0 selects ckpt_1 and any other tag ckpt_0.
    string file = base + "/ckpt_" + (tag == 0 ? "1" : "0");
    string starter = m->configString("STARTER_PROGRAM");
    int slash = starter.rfind('/');
    // "/opt/bin/starter" gives "/opt/bin", "/starter" gives "/" and a name without a slash gives
    // ".".
    string dir = slash < 0 ? string(".") : starter.substr(0, slash == 0 ? 1 : slash);
    string path = dir + "/" + kProgram;
    std::vector<std::string> args{path.c_str(), o.kavrel_job_id.c_str(), file.c_str()};
    // Each type other than 0 and 1 adds -k. Abort orders do not get here, as do_command handles
    // them without a thread.
    bool terminate = o.ckpt_type != 0 && o.ckpt_type != 1;
    if (terminate) args.push_back("-k");
    string joined;
    // Joined only for the trace. The program gets its arguments one by one, so a blank in a file
    // name does not split it.
    for (size_t i = 1; i < args.size(); ++i) joined += string(i > 1 ? " " : "") + args[i].c_str();
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", (path + " " + joined).c_str());

    CkptUpdateData end;
    end.event = CkptUpdateData::ENDED;
    end.step_id = o.step_id;
    end.event_value = run->start_time;

    // The environment is the master's, with the checkpoint log under checkpoint traces.
    std::vector<std::string> env;
    bool hasLog = false;
    for (char** e = environ; e && *e; ++e) {
        env.push_back(*e);
        // The 12 characters compared include the equals sign, so a longer variable name is not
        // taken for this one. A value that is already set is kept.
        if (std::strncmp(*e, "ZV_PELK_LOG=", 12) == 0) hasLog = true;
    }
    size_t logEntry = 0, pidAt = 0;
    if (!hasLog && dprintf_flag_is_set(D_CKPT)) {
        std::string v = "ZV_PELK_LOG=" + std::string(m->configString("LOG").c_str()) + "/ckptlog.";
        // The offset of the pid within the entry; 0 stands for no entry added. With LOG as
        // /var/log the text is "ZV_PELK_LOG=/var/log/ckptlog.", so pidAt is 29.
        pidAt = v.size();
        logEntry = env.size();
        // The 15 null characters reserve the room that the child fills in place, so the string
        // need not grow after its address was taken.
        env.push_back(v + std::string(15, '\0'));
    }
    // These arrays point into args and env, so neither vector may change from here until the
    // program has been started.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto p = std::make_shared<MasterUserPelkCheckpointProcess>(string(kProgram), o.step_id);
    // Taken only now that env is complete: a later push_back could move the strings and leave this
    // pointer dangling.
    if (pidAt) p->logPidAt(env[logEntry].data() + pidAt);
    // In a group of its own the program does not receive signals sent to the master's process
    // group.
    p->setProcessGroup(Process::Group::Own);
    int fds[3] = {-1, -1, -1};
    // open() is called only after runAsUser() answered 0, so the program is not started if the
    // change of user could not be arranged.
    int rc = p->runAsUser(o.cred_user.c_str());
    if (rc == 0) rc = p->open(nullptr, fds, path.c_str(), argv.data(), envp.data());
    if (rc < 0) {
        int e = p->lastError();
        end.result = rc;
        // Tells a program that could not be executed from a process that could not be created; the
        // two get different messages.
        if (p->exec_failed) {
            end.text = dprintfToBuf(0, 0, "%s: Unable to exec. errno=%d [%s].\n", m->myName(), e,
                                    strerrorText(e).c_str());
            dprintfx(D_ALWAYS, "%s", end.text.c_str());
        } else {
            end.text =
                dprintfToBuf(19, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                             m->myName(), kProgram, static_cast<long>(e), strerrorText(e).c_str());
        }
    } else {
        // From here on an abort order or the master's shutdown can find the program and signal it.
        part.track(p);
        ::close(fds[0]);
        string err = drainOutput(fds[1], fds[2]);
        ::close(fds[1]);
        ::close(fds[2]);
        // The wait comes after the pipes are drained; the other way round, a program with much
        // output would block and never end.
        int status = p->wait();
        int soft = part.untrack(p);
        // Splits the wait status: 0x0100 gives code 1 and no signal, 0x0002 gives signal 2, and
        // 0x008b gives signal 11 with a core dump.
        int code = (status >> 8) & 0xff, sig = status & 0x7f, core = status & 0x80 ? 1 : 0;
        dprintfx(D_CKPT, "CKPT: %s exits with rc=%d, termsig=%d, coredump=%d.\n", kProgram, code, sig, core);
        // The signal is tested first because the exit code means nothing for a program that was
        // killed; the result is then -1.
        if (sig != 0) {
            end.result = -1;
            end.text =
                dprintfToBuf(6, 16,
                             "%1$s: 2512-841 Checkpoint operation failed because the process initiating the "
                             "checkpoint terminated abnormally (exit code = %2$d signal = %3$d).\n",
                             m->myName(), code, sig);
        } else if (code == 1 && soft) {
            end.result = 1;
            end.text = dprintfToBuf(19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                                    m->myName(), "CHECKPOINT TIME", o.step_limit.soft, o.step_limit.hard);
        } else {
            end.result = code;
            end.text = err;
        }
    }
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             CkptUpdateData::eventName(end.event), run->startd->name().c_str());
    queueUpdate(*m, run->startd, end);
}

// Checks the order in a fixed sequence, where the first failure sets the reason. A good abort
// order is carried out at once; any other good order queues the STARTED update and leaves the
// program to a thread, so the command does not wait for the checkpoint.
class MasterCkptOrderInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master* m = masterOf(opaque);
        MasterCheckpoints& part = m->checkpoints();
        dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
        dprintfx(D_TRANSARRIVAL, "@@@ CkptOrder\n");
        // Shared because the thread's lambda holds a copy, which keeps the order alive after this
        // method has returned.
        auto run = std::make_shared<CkptRun>();
        CkptParms& o = run->order;
        stream->decode();
        const char* reason = nullptr;
        int line = 0;
        Machine* startd = nullptr;
        if (!o.route(*stream)) {
            reason = "Unable to receive CkptParms object.";
            line = __LINE__;
            // A partly read order may hold a step id already. Clearing it makes fail() log the
            // error instead of sending an update.
            o.step_id = "";
        } else if (o.step_id.length() == 0) {
            reason = "Unable to receive job step id.";
            line = __LINE__;
        } else if (o.origin_host.length() == 0 || !(startd = Machine::get_machine(o.origin_host.c_str()))) {
            reason = "Unable to receive requesting machine.";
            line = __LINE__;
        } else if (!m->machineIs(peer, o.origin_host.c_str()) &&
                   Machine::nameCompare(peer, o.origin_host.c_str())) {
            // The updates go to the requesting machine: only its own node daemon names it.
            reason = "Unable to receive requesting machine.";
            line = __LINE__;
            // With no target left, fail() only logs, and no update goes to a machine that the
            // sender merely named.
            startd = nullptr;
        } else if (o.kavrel_job_id.length() == 0) {
            reason = "Unable to receive KavRel jobid.";
            line = __LINE__;
        } else if (o.ckpt_type != CkptParms::CKPT_ABORT && !userOf(o, *run)) {
            reason = "Unable to receive the job's credential.";
            line = __LINE__;
        }
        if (reason) {
            fail(*m, o, startd, reason, line);
            return;
        }
        dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s.\n", o.step_id.c_str(), startd->name().c_str());
        if (o.ckpt_type == CkptParms::CKPT_ABORT) {
            // No update is queued here. When the interrupted program ends, its own thread reports
            // ENDED.
            part.abort(o.step_id, o.limit_mark != 0);
            return;
        }
        run->startd = startd;
        run->start_time = static_cast<int>(::time(nullptr));
        CkptUpdateData started;
        started.step_id = o.step_id;
        started.event = CkptUpdateData::STARTED;
        started.event_value = run->start_time;
        dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
                 CkptUpdateData::eventName(started.event), startd->name().c_str());
        // Queued before the thread exists, so the start is in the queue ahead of the end.
        queueUpdate(*m, startd, started);
        int rc = zv::startFrameThread("MasterCkptOrderInboundTransaction::ckptProcessThread",
                                      [&part, run] { runCkptProcess(part, run); });
        if (rc < 0 && rc != -99)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     "MasterCkptOrderInboundTransaction::do_command", 0, strerrorText(-rc).c_str());
    }

private:
    // The job's user as the order names it: a known user whose uid is the order's,
    // never root.
    static bool userOf(const CkptParms& o, CkptRun& run) {
        ZvPasswd pw;
        // An empty user name or one unknown to the user database refuses the order.
        if (o.cred_user.length() == 0 || getpwnam_zv(o.cred_user.c_str(), pw) != 0) return false;
        // The name and the number must agree: an order with uid 501 for a user whose account has
        // 502 is refused, and uid 0 is refused in any case.
        if (pw.uid == 0 || static_cast<int>(pw.uid) != o.cred_uid) return false;
        run.uid = pw.uid;
        return true;
    }
    // Reports an unusable order as START_FAILED if both the step and the target are known, and
    // otherwise only in the log. The line number comes from the caller, so the message points to
    // the check that failed.
    static void fail(Master& master, const CkptParms& o, Machine* startd, const char* reason, int line) {
        Master* m = &master;
        bool known = o.step_id.length() > 0;
        string msg =
            dprintfToBuf(6, 30,
                         "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error "
                         "(\"%3$s\", File: %4$s, Line: %5$d).\n",
                         m->myName(), known ? o.step_id.c_str() : "<unknown>", reason, __FILE__, line);
        // An abort has no checkpoint start that could be reported as failed.
        if (o.ckpt_type == CkptParms::CKPT_ABORT) return;
        if (known && startd) {
            CkptUpdateData u;
            u.step_id = o.step_id;
            u.event = CkptUpdateData::START_FAILED;
            u.text = msg;
            queueUpdate(master, startd, u);
            dprintfx(D_ALWAYS,
                     "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
                     CkptUpdateData::eventName(u.event), startd->name().c_str(), msg.c_str());
            return;
        }
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s",
                 msg.c_str());
    }
};

}  // namespace

MasterCheckpoints::MasterCheckpoints(Master& master) : master_(master) {}

MasterCheckpoints::~MasterCheckpoints() = default;

// The list shares ownership with the checkpoint thread and is changed only under the exclusive
// lock.
void MasterCheckpoints::track(const std::shared_ptr<MasterUserProcess>& p) {
    std::unique_lock<std::shared_mutex> g(lock_);
    processes_.push_back(p);
}

int MasterCheckpoints::untrack(const std::shared_ptr<MasterUserProcess>& p) {
    std::unique_lock<std::shared_mutex> g(lock_);
    // Read under the exclusive lock, while abort() sets the mark under the shared one. An abort
    // has therefore either finished, and its mark is seen, or it no longer finds the entry.
    int soft = p->soft_limit.load();
    for (auto it = processes_.begin(); it != processes_.end(); ++it)
        if (*it == p) {
            processes_.erase(it);
            break;
        }
    return soft;
}

// Signals the first checkpoint program found for the step and answers true, or false if none is
// listed. The shared lock keeps the entry in the list until the signal has been sent.
bool MasterCheckpoints::abort(const string& step, bool softLimit) {
    std::shared_lock<std::shared_mutex> g(lock_);
    for (auto& p : processes_) {
        if (p->type() != 1 || !(p->step_id == step)) continue;
        dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", step.c_str(),
                 static_cast<int>(p->getpid()));
        // Set before the signal, so that the mark is there when the program ends because of it.
        if (softLimit) p->soft_limit = 1;
        p->kill(SIGINT);
        return true;
    }
    return false;
}

// Sends SIGTERM to the listed programs but neither waits for them nor removes them; each
// checkpoint thread takes its own entry out after its wait.
void MasterCheckpoints::terminateUserProcesses() {
    std::shared_lock<std::shared_mutex> g(lock_);
    for (auto& p : processes_) {
        dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", "void Master::terminateUserProcesses()",
                 static_cast<long long>(p->getpid()));
        p->kill(SIGTERM);
    }
}

ZV_MASTER_COMMAND_BODY(ckptOrder, MasterCkptOrderInboundTransaction)
