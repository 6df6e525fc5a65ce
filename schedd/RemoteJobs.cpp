// RemoteJob (137) and ForwardRemoteJob (138): sending a job to another cluster,
// receiving one, accepting it; the user mapper exit.
#include "RemoteJobs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "ChildProcesses.h"
#include "ClusterDistribute.h"
#include "ClusterMoves.h"
#include "EntryQuestions.h"
#include "HeldStep.h"
#include "JobArrival.h"
#include "Multicluster.h"
#include "MulticlusterRemote.h"
#include "RouteWord.h"
#include "Spool.h"
#include "UserProxyProcess.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "cmds/JobCmds.h"
#include "model/Cluster.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/Machine.h"
#include "net/NetFile.h"
#include "store/JobQueue.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {

// These strings are log prefixes and also the tags of the Lock/UnLock and get_ref/rel_ref pairs
// below; a take and its release name the same string.
const char* const kSend = "virtual void SubmitRemoteJobOutboundTransaction::do_command()";
const char* const kForward = "virtual void ForwardRemoteJobOutboundTransaction::do_command()";
const char* const kReceive = "virtual void RemoteJobInboundTransaction::do_command()";
const char* const kBase =
    "RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int, SocketType, ScheddJob*, "
    "SimpleVector<ZvMachine*>&, string&)";

// The daemon's global thread control, taken only where the trees change.
class WithControl {
public:
    // had_ records whether the thread already held the control. A WithControl inside another one
    // therefore neither takes it again nor lets it go on leaving; the outermost does both. This
    // lets endLocalJob be called with or without the control held.
    WithControl() : had_(Thread::holdsControl() != 0) {
        if (!had_) Thread::gainControl();
    }
    ~WithControl() {
        if (!had_) Thread::loseControl();
    }
    WithControl(const WithControl&) = delete;
    WithControl& operator=(const WithControl&) = delete;

private:
    bool had_;
};

// Sends n as a record of its own and yields 1 when it went out, else 0. The receiver stores that
// value directly as its result.
int answer(ZvStream& s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(TRUE) ? 1 : 0;
}

// Reads one int reply as its own record; false when nothing came.
bool reply(ZvStream& s, int& v) {
    // The sender has been encoding up to here, so the stream is turned to reading before the next
    // record is opened.
    s.decode();
    return s.skiprecord() && s.route(v);
}

// An arrival's small files are written behind its record: they are in place before
// they are read to be sent on.
void settleSpoolFiles(ZmDaemon& d, int key) {
    if (d.spool().jobQueue) d.spool().jobQueue->settleFiles(key);
}

// One file of the spool as its own record; false when it cannot be read or sent.
bool sendSpoolFile(ZvStream& s, const string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "(VIDURU) Cannot open %s, errno = %d [%s].\n", path.c_str(), errno,
                 std::strerror(errno));
        return false;
    }
    FileDesc f(fd, FileDesc::PLAIN_FILE);
    s.encode();
    NetFile nf(path.c_str(), &f, s);
    return nf.send() >= 0;
}

// Sends files 0 to num_executables_ - 1 in order and stops at the first that fails. A job without
// executables sends nothing and counts as a success.
bool sendExecutablesFromSpool(ZmDaemon& d, Job* job, ZvStream& s) {
    string spool = d.spoolDirectory();
    settleSpoolFiles(d, job->queue_key_);
    for (int n = 0; n < job->num_executables_; ++n)
        if (!sendSpoolFile(s, ScheddSpool::executableName(spool, job->queue_key_, n))) return false;
    return true;
}

// The end of a job here for good: spool files, job queue, trees.
void endLocalJob(ZmDaemon& d, Job* job, const char* tag) {
    // The control comes first and the job entry's lock second, the order used throughout. A caller
    // that holds the entry's lock has to let it go before calling this.
    WithControl c;
    // findJob hands back a reference, which is released at the end; it keeps the entry valid for
    // UnLock after terminateJob has ended the job. When the tree has no such entry, the spool
    // files and the job are still removed, just without a lock.
    ScheddJob* je = d.findJob(job->id());
    if (je) je->Lock(tag);
    d.clearSpoolDirectory(job, 1);
    d.terminateJob(job);
    if (je) {
        je->UnLock(tag);
        je->rel_ref(tag);
    }
}

// One lock guards both lists: the ids, which make two receptions of the same job run one after the
// other, and the entry pointers, which answer receiving().
std::mutex g_receiving_lock;
std::list<std::string> g_receiving;
// The job entries in the tree whose reception has not ended.
std::vector<const void*> g_receiving_entries;

}  // namespace

// ---- RemoteJobOutboundTransaction

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(ZmDaemon& d, int command, ScheddJob* job,
                                                           const std::vector<string>& list,
                                                           const string& program)
    : OutboundTransAction(command, ZV_STREAM_SOCKET), schedds(list), d_(d), je_(job), program_(program) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_SCHEDD;
    // The transaction outlives the call that created it, so it holds a reference on the job entry
    // from here to the destructor.
    je_->get_ref(kBase);
    job_ = je_->job;
    info_ = job_ ? job_->clusterInfo() : nullptr;
    job_id_ = job_ ? job_->id() : string();
    // Only move_flag 1 makes the answers carry CMD_MoveJobCmd, while any non-zero value makes this
    // a move for cleanupJob. Both are fixed at construction, so they still hold while
    // RemoteOnLocal sets move_flag to 0 during the acceptance.
    return_command_ = info_ && info_->move_flag == 1 ? CMD_MoveJobCmd : CMD_JobArrived;
    moving_ = info_ && info_->move_flag != 0;
    // Copied now because RemoteOnLocal writes its own host into the job before the acceptance.
    // cleanupJob has to compare with the host the job had before that.
    job_schedd_host_ = job_ ? job_->schedd_host_ : string();
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() { je_->rel_ref(kBase); }

// Empty once schedd_index has run past the list, and also for RemoteOnLocal, which is built with
// an empty list.
string RemoteJobOutboundTransaction::target() const {
    return schedd_index < schedds.size() ? schedds[schedd_index] : string();
}

// A distributed copy goes to the cluster set by its creator; another job goes to the first cluster
// it requested, or to an empty name when it requested none.
string RemoteJobOutboundTransaction::targetCluster() const {
    if (distributing) return distribution_cluster;
    return info_ && !info_->requested_clusters.empty() ? info_->requested_clusters[0] : string();
}

// A command of -2 stands for return_command_. Other values pass through unchanged, such as the -1
// that the forwarding transaction gives.
void RemoteJobOutboundTransaction::tellSubmitter(const string& text, int status, int command) {
    d_.multiclusterPart().submitReturnData(job_, 1, 1, command == -2 ? return_command_ : command, status,
                                           text);
}

// Returns 1 for another attempt and 0 to give up on this scheduler. With an attempt_limit of 3 the
// first three calls return 1 and the fourth goes on to the next scheduler in the list. Only when
// there is none left is the submitter told and the job cleaned up.
int RemoteJobOutboundTransaction::reInit(int) {
    if (++attempts <= attempt_limit) return 1;
    dprintfx(
        D_ALWAYS,
        "(VIDURU) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
        job_id_.c_str(), target().c_str(), attempts);
    int rc = reQueueTx();
    if (rc != 0) return 0;  // a copy carries on on the next scheduler's queue
    message_ = string::format("%s: 2539-837 The job %s failed to connect to the remote Schedd.\n",
                              program_.c_str(), job_id_.c_str());
    dprintfx(D_ALWAYS, "(VIDURU) %s: %s", "virtual int RemoteJobOutboundTransaction::reInit(int)",
             message_.c_str());
    tellSubmitter(message_, -2);
    // The job entry of a distributed copy is the original, which stays here. So the failure goes
    // to the central manager and the job is not cleaned up.
    if (distributing) {
        dprintfx(D_FULLDEBUG, "SA: distributing scale across job failed\n");
        reportDistributeFail(distribution_cluster, 0);
    } else {
        cleanupJob(-1);
    }
    return 0;
}

// The base has no further scheduler to offer, and 0 sends reInit on to its failure path. The
// overrides return 2 once another transaction has taken the job over.
int RemoteJobOutboundTransaction::reQueueTx() { return 0; }

// Settles the local job after the transfer; reason 0 means it was sent, anything else that it
// failed. A job that is not a move is ended in both cases. For a move whose scheduler is this one,
// a failure releases the hold and the job stays. For a move whose scheduler is elsewhere, a
// failure first queues the order with -1 to that scheduler, and the copy here ends in both cases.
void RemoteJobOutboundTransaction::cleanupJob(int reason) {
    static const char* const fn = "void RemoteJobOutboundTransaction::cleanupJob(int)";
    // Works once per transaction, so a second failure path cannot end the job again. For a
    // distributed copy it does nothing, as the entry belongs to the original job.
    if (cleaned_ || distributing) return;
    cleaned_ = true;
    // A job without a recorded scheduler host does not count as being here.
    const bool here =
        job_schedd_host_.length() && (job_schedd_host_ == d_.localHostName() ||
                                      Machine::nameCompare(d_.ownMachine(), job_schedd_host_.c_str()) == 0);
    if (reason != 0 && moving_) {
        // The move failed: the job's scheduler keeps it and releases its hold.
        if (here) {
            WithControl c;
            giveBackMovedJob(d_, job_id_, fn);
        } else {
            queueRemoveMovedJob(d_, job_schedd_host_, job_id_, -1);
        }
    }
    // A moved job stays with its scheduler until RemoveMovedJob settles the move.
    if (moving_ && here) return;
    endLocalJob(d_, job_, fn);
}

void RemoteJobOutboundTransaction::reportDistributeFail(const string& cluster, int reason) {
    // Does nothing unless this is a distributed copy, which is why callers need not test that
    // first. The report names the job by its first step's id, so a job without steps sends none.
    if (!distributing || !job_) return;
    Step* first = job_->getFirstStep();
    if (!first) return;
    d_.queueNegotiator(new DistributeFailOutboundTransaction(first->id(), cluster, reason));
}

// ---- RemoteJob (137), sender

int SubmitRemoteJobOutboundTransaction::reQueueTx() {
    // The index is advanced before it is used, so the scheduler that just failed is not tried
    // again. Take the list A, B, C with A failing and B being this machine: an ordinary job is
    // handed over here and C is not tried, while a distributed copy skips B and goes to C.
    while (++schedd_index < schedds.size()) {
        const bool own = Machine::nameCompare(d_.ownMachine(), schedds[schedd_index].c_str()) == 0;
        if (own && distributing) continue;  // the job here is the original, not a copy to take over
        if (own) {
            // This scheduler is the next inbound scheduler: the job is handed over here.
            auto* local = new RemoteOnLocalOutboundTransaction(d_, je_, program_);
            // The answer can be ignored: when the thread does not start, startLocal tells the
            // submitter and cleans up itself. In both cases the job is taken care of and 2 is
            // right.
            local->startLocal();
            return 2;
        }
        // The next scheduler takes a fresh copy (the queue lets this one go).
        auto* next = new SubmitRemoteJobOutboundTransaction(d_, command, je_, schedds, program_);
        // The copy starts at the scheduler chosen here, so its own reQueueTx goes on behind it.
        // Both distributing fields must travel along, or the copy would be treated as an ordinary
        // job and end the original.
        next->schedd_index = schedd_index;
        next->distributing = distributing;
        next->distribution_cluster = distribution_cluster;
        d_.multiclusterPart().queueRemoteSchedd(schedds[schedd_index], targetCluster(), next,
                                                ScheddMulticluster::jobLane());
        return 2;
    }
    return 0;
}

// Holds the conversation that RemoteJobInboundTransaction answers: the job and a first reply, the
// executables and job command file and a second reply, the cluster input files, and above version
// 179 a third reply. The lambda only records the outcome in end. The switch acts on it after
// UnLock, because cleanupJob takes the thread control and then this same lock.
void SubmitRemoteJobOutboundTransaction::do_command() {
    result = 0;
    ZvStream& s = *stream;
    const string to = target();
    s.setRouteFlag(routeFlag());
    dprintfx(D_MUSTER | D_JOB, "(VIDURU) %s: Sending job %s to remote Schedd %s.\n", kSend, job_id_.c_str(),
             to.c_str());
    // Retry is the starting value, so a return caused by a broken connection or a missing reply
    // leaves result at 0 and the job untouched. The other outcomes set result to 1.
    enum class End { Retry, Refused, Sent, Failed } end = End::Retry;
    // What a distributed copy's refusal reports: 1 when the receiver could not insert
    // the job or is drained, else 0; unprocessed: the third reply was not 0.
    int failCode = 0;
    bool unprocessed = false;
    // Held across the whole exchange, network waits included, so that threads which honour this
    // lock do not change the job between its record and its files.
    je_->Lock(kSend);
    [&] {
        s.encode();
        // The receiver tests its peer's version against the same 179. The two tests must stay
        // alike, otherwise one side would read the start of the job as the flag. The flag shares
        // the job's record; no endofrecord comes between them.
        if (remoteVersion() > 179 && !s.route(distributing)) {
            dprintfx(D_ALWAYS, "SA:  %s: Error sending distributing %d to remote Schedd %s.\n", kSend,
                     distributing, to.c_str());
            return;
        }
        if (!Element::route_encode(s, job_)) {
            dprintfx(D_ALWAYS, "(VIDURU) %s: Error sending remote job %s to remote Schedd %s.\n", kSend,
                     job_id_.c_str(), to.c_str());
            return;
        }
        if (!s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "(VIDURU) %s: Error sending endofrecord.\n", kSend);
            return;
        }
        dprintfx(D_MUSTER, "%s: Receiving first ack.\n", kSend);
        int first = 0;
        if (!reply(s, first)) {
            dprintfx(D_ALWAYS,
                     "(VIDURU) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n",
                     kSend, job_id_.c_str());
            return;
        }
        // The numbers are the codes the receiver's refuse sends: 2 not valid, 3 not inserted, 4
        // not found after insertion, 5 not configured for this sender, 6 drained. A new code there
        // needs a case here, or it gets the general text.
        if (first != 1) {
            switch (first) {
                case 2:
                    message_ = string::format("%s: Remote Schedd %s received an invalid copy of Job %s.\n",
                                              program_.c_str(), to.c_str(), job_id_.c_str());
                    break;
                case 3:
                    message_ = string::format(
                        "%s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n",
                        program_.c_str(), to.c_str(), job_id_.c_str());
                    break;
                case 4:
                    message_ = string::format(
                        "%s: Remote Schedd %s was unable to find recently arrived job %s in its job tree.\n",
                        program_.c_str(), to.c_str(), job_id_.c_str());
                    break;
                case 5:
                    message_ = string::format(
                        "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this "
                        "cluster.\n",
                        "zvsubmit", to.c_str());
                    break;
                case 6:
                    message_ = string::format("%s: Remote Schedd %s is in the drained state.\n",
                                              program_.c_str(), to.c_str());
                    break;
                default:
                    message_ = string::format("%s: Remote Schedd %s refused job %s (reply %d).\n",
                                              program_.c_str(), to.c_str(), job_id_.c_str(), first);
            }
            dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kSend, message_.c_str());
            failCode = first == 3 || first == 6 ? 1 : 0;
            result = 1;
            end = End::Refused;
            return;
        }
        message_ =
            string::format("Job %1$s assigned to remote inbound Schedd %2$s.\n", job_id_.c_str(), to.c_str());
        // A distributed copy sends no executables and tells the submitter nothing. The receiver
        // skips its executables step under the same condition, so both sides have to change
        // together.
        if (!distributing) {
            d_.multiclusterPart().submitReturnData(job_, 1, 0, CMD_RemoteJobCmd, 0, message_);
            dprintfx(D_MUSTER, "%s: Sending executables.\n", kSend);
            if (!sendExecutablesFromSpool(d_, job_, s)) {
                message_ = string::format(
                    "%s: 2539-838 The remote Schedd %s cannot receive the executables from the outbound "
                    "Schedd for "
                    "job %s.\n",
                    program_.c_str(), to.c_str(), job_id_.c_str());
                dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kSend, message_.c_str());
                end = End::Failed;
                return;
            }
        }
        dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", kSend);
        // sendExecutablesFromSpool has already settled the files of an ordinary job, but a
        // distributed copy did not pass through it.
        settleSpoolFiles(d_, job_->queue_key_);
        if (!sendSpoolFile(s, ScheddSpool::jcfName(d_.spoolDirectory(), job_->queue_key_))) {
            message_ = string::format(
                "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd "
                "for job "
                "%s.\n",
                program_.c_str(), to.c_str(), job_id_.c_str());
            dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kSend, message_.c_str());
            end = End::Failed;
            return;
        }
        // This reply comes only after the receiver has stored the files, mapped the user and
        // re-parsed the job command file, so the wait includes two outside programs where a mapper
        // is configured.
        int second = 0;
        if (!reply(s, second)) {
            dprintfx(D_ALWAYS,
                     "(VIDURU) %s: Cannot receive acknowledgement for job %s executables from remote inbound "
                     "Schedd.\n",
                     kSend, job_id_.c_str());
            return;
        }
        if (second == 0) {
            // The receiver told its reason to the submitter itself.
            dprintfx(D_ALWAYS,
                     "(VIDURU) %s: Received an ack indicating the remote inbound Schedd encountered an error "
                     "during "
                     "routing of data for remote job %s.\n",
                     kSend, job_id_.c_str());
            result = 1;
            end = End::Refused;
            // message_ still holds the "assigned to" text from the first reply. Emptied, it keeps
            // the Refused case from sending that to the submitter as an error.
            message_ = "";
            return;
        }
        auto* zm = dynamic_cast<ZmJob*>(job_);
        if (!distributing && zm && !zm->cluster_input_files_.empty()) {
            dprintfx(D_MUSTER, "%s: Sending cluster input files.\n", kSend);
            string why;
            int rc = zm->sendClusterInputFiles(s, why);
            if (rc != 0) {
                dprintfx(D_ALWAYS, "%s: %s", kSend, why.c_str());
                // The job does not run without its input files: the submitter hears it
                // and the job ends here (also when the far side refused them).
                message_ = string::format(
                               "%s: The cluster input files of job %s could not be copied to the remote "
                               "Schedd %s.\n",
                               program_.c_str(), job_id_.c_str(), to.c_str()) +
                           why;
                result = 1;
                end = End::Failed;
                return;
            }
        }
        result = 1;
        end = End::Sent;
        // The outcome is Sent by now, since the receiver has taken the job over. A missing third
        // reply is only logged, and a non-zero one sets unprocessed, which has an effect just for
        // a distributed copy; for other jobs the receiver tells the submitter.
        if (remoteVersion() > 179) {
            dprintfx(D_FULLDEBUG, "%s: Receiving third ack.\n", kSend);
            int third = 0;
            if (!reply(s, third))
                dprintfx(D_ALWAYS,
                         "SA: %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n",
                         kSend, job_id_.c_str());
            else if (third != 0) {
                dprintfx(D_ALWAYS, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n", kSend,
                         to.c_str(), job_id_.c_str());
                unprocessed = true;
            }
        }
    }();
    je_->UnLock(kSend);
    switch (end) {
        case End::Retry:
            break;
        case End::Refused:
            // A refusal is not retried: a distributed copy's goes to the central manager;
            // otherwise the submitter is told and the local copy goes.
            reportDistributeFail(distribution_cluster, failCode);
            if (distributing) break;
            if (message_.length()) tellSubmitter(message_);
            cleanupJob(-1);
            break;
        case End::Failed:
            // A file that cannot be sent is a definite failure: not sent again. The
            // receiver still waits for it, so the connection goes (the queue opens a
            // new one for what follows).
            result = 1;
            if (s.get_fd() >= 0) ::shutdown(s.get_fd(), SHUT_RDWR);
            reportDistributeFail(distribution_cluster, 0);
            if (distributing) break;
            tellSubmitter(message_);
            cleanupJob(-1);
            break;
        case End::Sent:
            if (unprocessed) reportDistributeFail(distribution_cluster, 0);
            // cleanupBehind answers false when it started no thread; the cleanup then runs right
            // here.
            if (!cleanupBehind()) cleanupJob(0);
            break;
    }
}

namespace {
// Body of the thread started by cleanupBehind. The reference taken there is released as the last
// step, because the transaction may be gone afterwards.
void runCleanupBehind(void* arg) {
    auto* t = static_cast<SubmitRemoteJobOutboundTransaction*>(arg);
    t->cleanupJob(0);
    t->rel_ref("bool SubmitRemoteJobOutboundTransaction::cleanupBehind()");
}
}  // namespace

// Moves the removal of the sent job to a thread of its own, so this transaction can finish without
// waiting for it. A distributed copy or a move answers false, and cleanupJob then decides in the
// caller's thread.
bool SubmitRemoteJobOutboundTransaction::cleanupBehind() {
    static const char* const fn = "bool SubmitRemoteJobOutboundTransaction::cleanupBehind()";
    if (distributing || moving_) return false;
    // Taken before the thread starts, since the thread may run to its end and release it before
    // start returns.
    get_ref(fn);
    if (Thread::start(Thread::default_attrs, &runCleanupBehind, this, 0, "RemoteJobSent") > 0) return true;
    rel_ref(fn);
    return false;
}

// ---- RemoteOnLocal: the hand-over to this scheduler itself

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(ZmDaemon& d, ScheddJob* job,
                                                                   const string& program)
    : RemoteJobOutboundTransaction(d, CMD_RemoteJobCmd, job, {}, program) {}

namespace {
// Thread body for startLocal; it owns the reference taken there and releases it after the
// hand-over is complete.
void runRemoteOnLocal(void* arg) {
    auto* t = static_cast<RemoteOnLocalOutboundTransaction*>(arg);
    t->do_command();
    t->rel_ref("bool RemoteOnLocalOutboundTransaction::startLocal()");
}
}  // namespace

// Runs do_command on a new thread, so the caller does not wait for the mapper exit and the
// re-parse. False means no thread could be started; the submitter has then been told and the job
// cleaned up, so the caller has nothing left to do.
bool RemoteOnLocalOutboundTransaction::startLocal() {
    static const char* const fn = "bool RemoteOnLocalOutboundTransaction::startLocal()";
    get_ref(fn);
    if (Thread::start(Thread::default_attrs, &runRemoteOnLocal, this, 0, "RemoteOnLocal") > 0) return true;
    message_ = string::format("%s: 2539-837 The job %s failed to connect to the remote Schedd.\n",
                              program_.c_str(), job_id_.c_str());
    dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, message_.c_str());
    tellSubmitter(message_, -2);
    cleanupJob(-1);
    // Has to stay last: this may be the final reference, and no member may be used after it.
    rel_ref(fn);
    return false;
}

// Takes the receiver's part for a job that is already in this scheduler's trees. It maps the
// owner, checks the user, re-parses the job command file, copies the input files and has
// processRemoteJob accept the job. Nothing is inserted or transferred, as job and spool files are
// in place. The steps keep the receiver's order.
void RemoteOnLocalOutboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoteOnLocalOutboundTransaction::do_command()";
    ScheddMulticluster& mc = d_.multiclusterPart();
    result = 1;
    const string own = d_.localHostName();
    // The submitting credential is preferred because mapUserCredential replaces the job's own one;
    // that one serves only when no submitting credential is present.
    Credential* submitted = job_ && job_->submittingCredential() ? job_->submittingCredential()
                                                                 : (job_ ? job_->credential() : nullptr);
    const string user = submitted ? submitted->user_name : string();
    const string from = info_ ? info_->submitting_cluster : string();
    string mapped, mapMsg;
    int mapResult = 0;
    // Runs before the entry is locked, because it starts a program and waits for it. Without a
    // configured mapper mapResult stays 0 and the name is used as it is.
    if (d_.configString("CLUSTER_USER_MAPPER").length())
        mapResult = zv::userMapperProcess(d_, user, from, mapped, mapMsg);
    // Every refusal: the submitter told, the job given back (a move) or ended.
    auto fail = [&](const string& text) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str());
        tellSubmitter(text);
        cleanupJob(-1);
    };
    auto* job = dynamic_cast<ZmJob*>(job_);
    if (!job || !info_) {
        return fail(
            string::format("%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n", "",
                           job_id_.c_str(), own.c_str()));
    }
    string msg;
    je_->Lock(fn);
    info_->sending_schedd = own;
    string error;
    bool mappedOk = zv::mapUserCredential(d_, job, mapResult, mapped, mapMsg, error);
    bool admitted = mappedOk && mc.checkClusterUserExcludeInclude(job, msg) == 0;
    if (admitted) {
        // Only a scheduler that admits the job enters itself in the history.
        info_->schedd_history.push_back(own);
        job->resolveRemoteClusterFiles();
    }
    je_->UnLock(fn);
    // Both refusals wait until the lock is gone: fail reaches cleanupJob, which takes the thread
    // control before the entry's lock.
    if (!mappedOk) return fail(error);
    if (!admitted) return fail(msg);
    dprintfx(D_MUSTER, "(VIDURU) %s: Executing zvuserproxy to reparse user's JCF.\n", fn);
    UserProxyProcess* proxy = nullptr;
    ZvStream none;  // no peer: nothing is received
    int reparsed = job->startUserProxy(d_, none, msg, &proxy, string());
    // Released before reparsed is looked at, so success and failure both drop the reference. The
    // copying below passes nullptr instead of this proxy.
    if (proxy) proxy->rel_ref(fn);
    if (reparsed != 0) return fail(msg);
    // With a 0 answer msg holds information, not an error. It is passed on and emptied, so a later
    // step cannot report it again.
    if (msg.length()) {
        mc.submitReturnData(job, 1, 0, return_command_, 0, msg);
        msg = "";
    }
    if (!job->cluster_input_files_.empty()) {
        // Both names are here: the proxy copies them as the job's owner.
        dprintfx(D_MUSTER, "(VIDURU) %s: Copying local cluster input files.\n", fn);
        je_->Lock(fn);
        int copied = job->copyLocalClusterInputFiles(d_, nullptr, msg);
        je_->UnLock(fn);
        if (copied != 0) return fail(msg);
        if (msg.length()) {
            mc.submitReturnData(job, 1, 0, return_command_, 0, msg);
            msg = "";
        }
    }
    int accepted;
    {
        // processRemoteJob expects both the thread control and the entry's lock, taken in this
        // order.
        WithControl c;
        je_->Lock(fn);
        dprintfx(D_MUSTER, "(VIDURU) %s: Setting job's scheddHost to %s.\n", fn, own.c_str());
        job->schedd_host_ = own;
        // A job moved to a cluster of which this scheduler is an inbound scheduler does
        // not leave: it is taken as a submission, so no removal order follows it.
        if (moving_) info_->move_flag = 0;
        // processRemoteJob chooses its return command by move_flag, so with the flag at 0 a moved
        // job is reported as CMD_JobArrived.
        accepted = mc.processRemoteJob(je_, msg);
        // Refused: still a move, restored under the lock the other threads read it by.
        if (accepted != 0 && moving_) info_->move_flag = 1;
        je_->UnLock(fn);
    }
    if (accepted != 0) return fail(msg);
    // moving_ still tells that this was a move, although move_flag in the job is now 0. The lock
    // was released above, so the control can be taken afresh.
    if (moving_) {
        WithControl c;
        giveBackMovedJob(d_, job_id_, fn);
    }
    message_ =
        string::format("Job %1$s assigned to remote inbound Schedd %2$s.\n", job_id_.c_str(), own.c_str());
    dprintfx(D_MUSTER, "%s: %s", fn, message_.c_str());
    mc.submitReturnData(job, 1, 0, -1, 0, message_);
}

// ---- ForwardRemoteJob (138), sender

int ForwardRemoteJobOutboundTransaction::reQueueTx() {
    // This scheduler is skipped, since a job is forwarded only when this machine is not an
    // outbound scheduler itself. No target cluster is named to the queue, as the receiver belongs
    // to the local cluster.
    while (++schedd_index < schedds.size()) {
        if (Machine::nameCompare(d_.ownMachine(), schedds[schedd_index].c_str()) == 0) continue;
        auto* next = new ForwardRemoteJobOutboundTransaction(d_, command, je_, schedds, program_);
        next->schedd_index = schedd_index;
        d_.multiclusterPart().queueRemoteSchedd(schedds[schedd_index], string(), next,
                                                ScheddMulticluster::jobLane());
        return 2;
    }
    return 0;
}

// The common end for a receiver that said no and for data that could not be sent: one general text
// to the submitter, then the job is settled as a failure.
void ForwardRemoteJobOutboundTransaction::refuse() {
    message_ = string::format("%1$s: 2512-374 Error occured processing remote job %2$s.\n", program_.c_str(),
                              job_id_.c_str());
    dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kForward, message_.c_str());
    tellSubmitter(message_, -1, -1);
    cleanupJob(-1);
}

// Passes a submitted job to an outbound scheduler of the own cluster: the job and a first reply,
// the executables, a record holding 1, the job command file and a second reply. Until the first
// reply arrives, a failure leaves result at 0 and keeps the job. Once it has come, failures are
// final, except for a missing second reply.
void ForwardRemoteJobOutboundTransaction::do_command() {
    result = 0;
    ZvStream& s = *stream;
    const string to = target();
    dprintfx(D_MUSTER | D_JOB, "(VIDURU) ForwardRemoteJobOutboundTransaction: Job %s queued to Schedd %s.\n",
             job_id_.c_str(), to.c_str());
    s.setRouteFlag(routeFlag());
    s.encode();
    if (!Element::route_encode(s, job_)) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ForwardRemoteJobOutboundTransaction: Error sending remote job %s to Schedd %s.\n",
                 job_id_.c_str(), to.c_str());
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(VIDURU) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
        return;
    }
    int first = 0;
    if (!reply(s, first)) {
        dprintfx(
            D_ALWAYS,
            "(VIDURU) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s from "
            "Schedd.\n",
            job_id_.c_str());
        return;
    }
    result = 1;
    if (first != 1) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ForwardRemoteJobOutboundTransaction: Received ack %d indicating an error from the "
                 "Schedd.\n",
                 first);
        return refuse();
    }
    // From here on a failure leaves the receiver waiting for the rest: the
    // connection goes with the refusal.
    auto dropConnection = [&s] {
        if (s.get_fd() >= 0) ::shutdown(s.get_fd(), SHUT_RDWR);
    };
    if (!sendExecutablesFromSpool(d_, job_, s)) {
        dprintfx(D_ALWAYS, "(VIDURU) ForwardRemoteJobOutboundTransaction: Error routing executables.\n");
        dropConnection();
        return refuse();
    }
    // A record of its own between the executables and the job command file; the receiver has to
    // read it before the file.
    int one = 1;
    s.encode();
    if (!s.route(one) || !s.endofrecord(TRUE)) {
        dprintfx(
            D_ALWAYS,
            "(VIDURU) ForwardRemoteJobOutboundTransaction: Error sending users JCF status to Schedd %s.\n",
            to.c_str());
        dropConnection();
        return refuse();
    }
    dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", kForward);
    settleSpoolFiles(d_, job_->queue_key_);
    if (!sendSpoolFile(s, ScheddSpool::jcfName(d_.spoolDirectory(), job_->queue_key_))) {
        message_ = string::format(
            "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for "
            "job %s.\n",
            program_.c_str(), to.c_str(), job_id_.c_str());
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kForward, message_.c_str());
        dropConnection();
        tellSubmitter(message_, -1, -1);
        cleanupJob(-1);
        return;
    }
    int second = 0;
    if (!reply(s, second)) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s "
                 "executables "
                 "from remote inbound Schedd.\n",
                 job_id_.c_str());
        // Silence leaves open whether the receiver took the job. So result goes back to 0 and,
        // unlike after a reply of 0, the local job is neither reported as failed nor ended.
        result = 0;
        return;
    }
    if (second == 0) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ForwardRemoteJobOutboundTransaction: Received an ack indicating an error from the "
                 "remote "
                 "inbound Schedd.\n");
        return refuse();
    }
    // The outbound scheduler has the job: the local copy goes.
    cleanupJob(0);
}

// ---- the guard of the jobs being received

RemoteJobInboundTransaction::InboundRemoteJobList::InboundRemoteJobList(const string& id) : id_(id) {
    // Waits here while another reception of the same id is under way. The destructor takes the id
    // out again, so a return from the receiver at any point lets the next one in.
    addJob(id_);
}
RemoteJobInboundTransaction::InboundRemoteJobList::~InboundRemoteJobList() { removeJob(id_); }

// Search and insertion happen under one hold of the lock, so two receptions cannot both find the
// id missing.
bool RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(const string& id) {
    std::lock_guard<std::mutex> g(g_receiving_lock);
    for (const std::string& x : g_receiving)
        if (x == id.c_str()) return false;
    g_receiving.emplace_back(id.c_str());
    return true;
}

// Tries once a second, without a time limit, and sleeps without the lock so that the other
// reception can remove its id. The caller must not hold the thread control, which that reception
// needs to finish.
bool RemoteJobInboundTransaction::InboundRemoteJobList::addJob(const string& id) {
    while (!tryAddJob(id)) std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
}

bool RemoteJobInboundTransaction::InboundRemoteJobList::contains(const string& id) {
    std::lock_guard<std::mutex> g(g_receiving_lock);
    for (const std::string& x : g_receiving)
        if (x == id.c_str()) return true;
    return false;
}

// Compares addresses only and does not look into the entry, so an old pointer just gives false.
bool RemoteJobInboundTransaction::InboundRemoteJobList::receiving(const void* entry) {
    std::lock_guard<std::mutex> g(g_receiving_lock);
    return std::find(g_receiving_entries.begin(), g_receiving_entries.end(), entry) !=
           g_receiving_entries.end();
}

// Marking twice or unmarking an absent entry changes nothing, so the list holds an entry at most
// once.
void RemoteJobInboundTransaction::InboundRemoteJobList::markReceiving(const void* entry, bool on) {
    std::lock_guard<std::mutex> g(g_receiving_lock);
    auto it = std::find(g_receiving_entries.begin(), g_receiving_entries.end(), entry);
    if (on && it == g_receiving_entries.end()) g_receiving_entries.push_back(entry);
    if (!on && it != g_receiving_entries.end()) g_receiving_entries.erase(it);
}

// One match is enough, because tryAddJob does not let an id in twice. An absent id is no error;
// the answer is true either way.
bool RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(const string& id) {
    std::lock_guard<std::mutex> g(g_receiving_lock);
    for (auto it = g_receiving.begin(); it != g_receiving.end(); ++it)
        if (*it == id.c_str()) {
            g_receiving.erase(it);
            break;
        }
    return true;
}

// ---- RemoteJob (137), receiver

void RemoteJobInboundTransaction::do_command() {
    // Takes in a job from another cluster's outbound scheduler. Sender and configuration are
    // checked and the owner is mapped first, then the job goes into the trees and the first reply
    // is sent. Files, re-parse and second reply follow, then the input files and processRemoteJob.
    // Up to the first reply refuse ends a failed reception with a code; between the two replies
    // fail answers 0.
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ScheddMulticluster& mc = d.multiclusterPart();
    ZvStream& s = *stream;
    // Given up for the whole reception, which waits for the network, for programs and perhaps for
    // another reception of the same job that needs the control itself. Regain is declared before
    // the other guards and so is destroyed after them: the control comes back only when the
    // entry's lock is gone.
    Thread::loseControl();
    struct Regain {
        ~Regain() { Thread::gainControl(); }
    } regain;
    const string own = d.localHostName();
    const string from = peer ? peer->name() : string("?");
    dprintfx(D_MUSTER | D_JOB, "(VIDURU) %s: Receiving remote job from %s.\n", kReceive, from.c_str());
    s.decode();
    int distributing = 0;
    // Mirrors the sender, which writes the flag only above the same version. For an older peer
    // distributing stays 0 and the job is treated as an ordinary one.
    if (s.peer_version > 179 && !s.route(distributing)) {
        dprintfx(D_ALWAYS, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n", kReceive,
                 from.c_str());
        result = 0;
        return;
    }
    Element* e = nullptr;
    ZmJob* job = nullptr;
    if (Element::route_decode(s, e) && e) job = dynamic_cast<ZmJob*>(e);
    if (!job) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Cannot receive job from outbound Schedd %s.\n", kReceive,
                 from.c_str());
        // Something other than a ZmJob may have been decoded; it is given back here because no
        // reference has been taken on it.
        if (e) e->deallocate();
        result = 0;
        return;
    }
    // Each way out from here on releases this reference once. refuse and fail do it themselves; a
    // return that uses neither has to do it by hand.
    job->get_ref(kReceive);
    const string id = job->id();
    dprintfx(D_MUSTER | D_JOB, "RemoteJobCmd: job %s is received.\n", id.c_str());
    InboundRemoteJobList guard(id);
    dprintfx(D_MUSTER | D_JOB, "RemoteJobCmd: remote job submitting operation will be synchronized.\n");

    // The job entry's write lock while the job changes (the job is in the tree from
    // its insertion on, where others read it under that lock); let go around the
    // user proxy's start and before the job is ended.
    struct JobHold {
        // je stays null until the job is found in the tree, and until then lock and unlock do
        // nothing. held makes repeated calls harmless, so refuse can unlock at any stage.
        ScheddJob* je = nullptr;
        bool held = false;
        void lock() {
            if (je && !held) je->Lock(kReceive);
            held = je != nullptr;
        }
        void unlock() {
            if (held) je->UnLock(kReceive);
            held = false;
        }
        ~JobHold() { unlock(); }
    } hold;
    // A refusal before the first acknowledgement: the code, the submitter told.
    auto refuse = [&](int code, const string& text, bool inserted) {
        dprintfx(D_ALWAYS, "(VIDURU) %s %s", kReceive, text.c_str());
        // The order matters: the submitter's data is built from the job, so it goes out before the
        // job is ended, and the lock goes before endLocalJob takes the thread control. inserted
        // tells whether the trees know the job; if not, only the reference is dropped.
        result = answer(s, code);
        if (!distributing) mc.submitReturnData(job, 0, 1, -1, -1, text);
        hold.unlock();
        if (inserted) endLocalJob(d, job, kReceive);
        job->rel_ref(kReceive);
    };
    if (distributing) {
        // processRemoteJob tests the same bit to recognise a distributed copy and then keeps the
        // success text from the submitter.
        if (Step* first = job->getFirstStep()) first->stepVars()->flags |= 0x2000;
    }
    ClusterInfo* info = job->clusterInfo();
    if (!info) {
        return refuse(
            2,
            string::format("2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n",
                           id.c_str(), own.c_str()),
            false);
    }
    // The name of the connected peer replaces whatever the job brought along.
    info->sending_schedd = from;
    const int returnCommand = info->move_flag == 1 ? CMD_MoveJobCmd : CMD_JobArrived;
    const string prefix = returnCommand == CMD_MoveJobCmd ? "zvmovejob: " : "zvsubmit: ";
    // The job is taken only from an outbound scheduler of the cluster it names as its sender.
    if (!mc.isJoinedCluster(info->sending_cluster) || !mc.isOutboundScheddOf(info->sending_cluster, peer)) {
        return refuse(
            5,
            string::format("%s2539-845 The selected inbound Schedd %s is not configured to receive remote "
                           "jobs from cluster %s.\n",
                           prefix.c_str(), own.c_str(), info->sending_cluster.c_str()),
            false);
    }
    Step* firstStep = job->getFirstStep();
    // A submitted scale-across job that is not a distributed copy is taken only by the main
    // scale-across cluster. Moved jobs and distributed copies pass this check.
    if (returnCommand == CMD_JobArrived && firstStep && firstStep->stepVars()->isScaleAcross() &&
        !distributing && !ZvCluster::thisCluster()->isScaleAcrossMain()) {
        return refuse(2,
                      string::format("%1$s2539-895 Cluster %2$s and cluster %3$s do not have the same main "
                                     "scale-across cluster configured.\n",
                                     "", info->sending_cluster.c_str(), info->destination_cluster.c_str()),
                      false);
    }
    // The owner's mapping: the exit runs before the job goes into the tree.
    Credential* submitted = job->submittingCredential() ? job->submittingCredential() : job->credential();
    string user = submitted ? submitted->user_name : string();
    string mapped, mapMsg;
    int mapResult = 0;
    if (d.configString("CLUSTER_USER_MAPPER").length())
        mapResult = zv::userMapperProcess(d, user, info->submitting_cluster, mapped, mapMsg);

    // Read before the insertion but judged after it, when the entry is locked. That refusal
    // therefore has to take the job out of the trees again.
    int drainState = d.state();
    {
        WithControl c;
        if (d.insertJob(job, 0) != 0) {
            return refuse(
                3,
                string::format("%s2539-841 The Schedd cannot insert job %s into the Schedd BTrees.\n",
                               prefix.c_str(), id.c_str()),
                false);
        }
    }
    ScheddJob* je = nullptr;
    {
        // Only the lookup needs the control; the reference that comes with the entry keeps it
        // valid after that.
        WithControl c;
        je = d.findJob(id);
    }
    if (!je) {
        return refuse(
            4,
            string::format("%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. "
                           "No further processing of the job will occur.\n",
                           prefix.c_str(), id.c_str()),
            true);
    }
    // Declared after hold and so destroyed before it. Each return therefore has to unlock hold
    // itself, as refuse, fail and the other ways out do; hold's destructor then finds nothing left
    // to do.
    struct Release {
        ScheddJob* je;
        ~Release() { je->rel_ref(kReceive); }
    } release{je};
    // Out of the central manager's job list until this reception ends.
    struct Receiving {
        ScheddJob* je;
        explicit Receiving(ScheddJob* e) : je(e) { InboundRemoteJobList::markReceiving(je, true); }
        ~Receiving() { InboundRemoteJobList::markReceiving(je, false); }
    } receiving{je};
    hold.je = je;
    hold.lock();
    if (drainState == ZmDaemon::SCHEDD_DRAINED || drainState == ZmDaemon::SCHEDD_DRAINING) {
        return refuse(6,
                      string::format("%s2539-844 The selected inbound Schedd %s is in the drained state.\n",
                                     prefix.c_str(), own.c_str()),
                      true);
    }
    // Answers the same code 5 as the sender check above, but the job is in the trees by now, so it
    // is ended too. A distributed copy also needs this cluster to be a local scale-across cluster.
    if (!mc.amIInboundMachine(info->sending_cluster) ||
        (distributing && !ZvCluster::thisCluster()->isScaleAcrossLocal())) {
        return refuse(
            5,
            string::format("%s2539-845 The selected inbound Schedd %s is not configured to receive remote "
                           "jobs from cluster %s.\n",
                           prefix.c_str(), own.c_str(), info->sending_cluster.c_str()),
            true);
    }
    // Later failures answer 0 in the second acknowledgement's place.
    auto fail = [&](const string& text) {
        // The sender takes this 0 as its second reply and then tells its submitter nothing, so the
        // text has to go out from here.
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kReceive, text.c_str());
        result = answer(s, 0);
        if (!distributing && text.length()) mc.submitReturnData(job, 0, 1, returnCommand, -1, text);
        hold.unlock();
        endLocalJob(d, job, kReceive);
        job->rel_ref(kReceive);
    };
    dprintfx(D_MUSTER, "(VIDURU) %s: Sending first ack.\n", kReceive);
    // When the acknowledgement cannot be sent, the sender gets no reply and keeps its job. The
    // copy here is ended without a word to the submitter, so that a repeated send does not meet a
    // leftover of this one.
    if (!answer(s, 1)) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Error sending ack to outbound Schedd for remote job %s.\n", kReceive,
                 id.c_str());
        hold.unlock();
        endLocalJob(d, job, kReceive);
        job->rel_ref(kReceive);
        result = 0;
        return;
    }
    // The key the job had at the sender is replaced by a number of this scheduler. That has to
    // happen before the files come in, because the spool file names are built from the key.
    int key = d.nextJobNumber();
    if (key < 0)
        return fail(
            string::format("%s2512-373 Failure storing job %s in JobQueue.\n", prefix.c_str(), id.c_str()));
    job->queue_key_ = key;
    dprintfx(D_MUSTER, "(VIDURU) %s: Setting the jobqueue_key for job, %s, to %d.\n", kReceive, id.c_str(),
             key);
    string spool = d.spoolDirectory();
    SubmitSpool::ArrivalFiles files;
    if (!distributing) {
        dprintfx(D_MUSTER, "(VIDURU) %s: Receiving executables.\n", kReceive);
        s.decode();
        s.skiprecord();
        if (job->num_executables_ > 0 && !SubmitSpool::receiveSubmitExecutables(s, job, spool, files))
            return fail(
                string::format("%s2539-838 The remote Schedd %s cannot receive the executables from the "
                               "outbound Schedd for job %s.\n",
                               prefix.c_str(), own.c_str(), id.c_str()));
    }
    dprintfx(D_MUSTER, "(VIDURU) %s: Receiving users JCF.\n", kReceive);
    s.decode();
    s.skiprecord();
    if (!SubmitSpool::receiveSubmitUsersJCF(s, job, spool, files))
        return fail(
            string::format("%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
                           "Schedd for job %s.\n",
                           prefix.c_str(), own.c_str(), id.c_str()));
    // The files reach the spool with the job's record (the re-parse reads the job
    // command file there); a later failure removes both.
    JobQueue* queue = d.spool().jobQueue;
    // A missing queue or one in error is treated like a failed commit, and files is then not asked
    // to store anything.
    if (!queue || queue->error() || !files.commit(queue, job))
        return fail(
            string::format("%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", "zvsubmit", id.c_str()));
    dprintfx(D_MUSTER, "(VIDURU) %s: Calling mapUserCredential.\n", kReceive);
    string error;
    // The mapper already ran before the insertion; this uses its result. The exclude and include
    // check comes after it and so sees the job with its local owner.
    if (!zv::mapUserCredential(d, job, mapResult, mapped, mapMsg, error)) return fail(error);
    string msg;
    if (mc.checkClusterUserExcludeInclude(job, msg) != 0) return fail(msg);
    info->schedd_history.push_back(own);
    if (!distributing) job->resolveRemoteClusterFiles();
    dprintfx(D_MUSTER, "(VIDURU) %s: Executing zvuserproxy to reparse user's JCF.\n", kReceive);
    UserProxyProcess* proxy = nullptr;
    int reparsed;
    hold.unlock();
    {
        // The thread works as the own machine during the re-parse. The former value is put back
        // before reparsed is judged, so no return leaves it changed.
        Machine* was = Thread::current()->machine;
        Thread::current()->machine = d.ownMachine();
        reparsed = job->startUserProxy(d, s, msg, &proxy,
                                       job->cluster_input_files_.empty() ? string() : string("-w"));
        Thread::current()->machine = was;
    }
    // With input files the re-parse's proxy stays running to write them; the last
    // release ends it.
    struct ProxyRef {
        // release clears the pointer, so the explicit calls and the destructor together drop the
        // reference once. The failure paths release before ending the job, so the proxy's
        // reference is gone before the spool files are removed.
        UserProxyProcess* p;
        void release() {
            if (p) p->rel_ref(kReceive);
            p = nullptr;
        }
        ~ProxyRef() { release(); }
    } proxyRef{proxy};
    hold.lock();
    if (reparsed != 0) {
        if (distributing)
            dprintfx(D_ALWAYS, "%s: %s Job %s is not accepted on this cluster.\n", kReceive, msg.c_str(),
                     id.c_str());
        proxyRef.release();
        return fail(msg);
    }
    // The proxy's informational text.
    auto passOn = [&] {
        // Emptying msg keeps the text from being sent twice or turning up in a later error.
        if (!distributing && msg.length()) mc.submitReturnData(job, 0, 0, returnCommand, 0, msg);
        msg = "";
    };
    passOn();
    if (!distributing) {
        // A peer has no input file written here outside the job's initial directory.
        string outside = job->clusterFileOutside(true);
        if (outside.length()) {
            proxyRef.release();
            return fail(
                string::format("%sThe cluster input file %s of job %s lies outside the job's initial "
                               "directory %s; the job is not accepted.\n",
                               prefix.c_str(), outside.c_str(), id.c_str(),
                               job->getFirstStep() && job->getFirstStep()->stepVars()
                                   ? job->getFirstStep()->stepVars()->iwd.c_str()
                                   : ""));
        }
        // A distributed copy keeps the scheduler host it arrived with, as the original job stays
        // there.
        job->schedd_host_ = own;
    }
    dprintfx(D_MUSTER, "(VIDURU) %s: Sending second ack.\n", kReceive);
    // Once this reply is out, the sender ends its job as soon as the input files are through, so
    // later failures must be reported from here. If the reply cannot be sent, the sender keeps its
    // job and the copy here is ended.
    if (!answer(s, 1)) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Error sending ack to outbound Schedd for remote job %s.\n", kReceive,
                 id.c_str());
        proxyRef.release();
        hold.unlock();
        endLocalJob(d, job, kReceive);
        job->rel_ref(kReceive);
        result = 0;
        return;
    }
    if (!distributing && !job->cluster_input_files_.empty()) {
        dprintfx(D_MUSTER, "(VIDURU) %s: Receiving cluster input files.\n", kReceive);
        int rc = job->receiveClusterInputFiles(d, proxyRef.p, s, msg);
        proxyRef.release();
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kReceive, msg.c_str());
            // -1: the sender could not read them and tells the submitter itself.
            if (rc != -1) mc.submitReturnData(job, 0, 1, returnCommand, -1, msg);
            hold.unlock();
            endLocalJob(d, job, kReceive);
            job->rel_ref(kReceive);
            result = 0;
            return;
        }
        passOn();
    }
    proxyRef.release();
    msg = "";
    int accepted;
    {
        // The thread control before the job's lock.
        hold.unlock();
        WithControl c;
        hold.lock();
        accepted = mc.processRemoteJob(je, msg);
        // Done under the same control and lock as the acceptance, so a thread that waits for them
        // does not meet the accepted copy in between.
        if (accepted == 0 && distributing) {
            dprintfx(D_MUSTER, "SA: delete the distributing SA job %s\n", id.c_str());
            d.deleteJob(job);
        }
        hold.unlock();
    }
    // The second reply has already said 1, so the refusal cannot be sent as a 0 any more. The
    // submitter hears it from here, and a sender above version 179 gets it in the third reply.
    if (accepted != 0) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kReceive, msg.c_str());
        if (!distributing) mc.submitReturnData(job, 0, 1, returnCommand, -1, msg);
        endLocalJob(d, job, kReceive);
    }
    result = 1;
    if (s.peer_version > 179) {
        dprintfx(D_FULLDEBUG, "SA %s: Sending third ack.\n", kReceive);
        // The third reply turns the meaning round: 0 is success and 1 is a refusal, whereas 1
        // stood for success in the first two.
        result = answer(s, accepted == 0 ? 0 : 1);
    }
    job->rel_ref(kReceive);
}

// ---- the acceptance of a received job

int ScheddMulticluster::processRemoteJob(ScheddJob* je, string& msg) {
    // Returns 0, or -1 with the reason in msg; the caller must hold the thread control and the
    // entry's lock. The checks and the store in the job queue come before the submitter and the
    // managers hear of the job, so nothing is announced that was refused or not stored. On success
    // msg has already been sent, and callers must not send it again.
    static const char* const fn = "int ZmDaemon::processRemoteJob(ScheddJob*, string&)";
    Job* job = je->job;
    Step* first = job->getFirstStep();
    bool copy = first && (first->stepVars()->flags & 0x2000);
    dprintfx(D_MUSTER | D_JOB, "(VIDURU) processRemoteJob: Checking job %s for submission.\n",
             job->id().c_str());
    string cluster = localClusterName();
    ClusterInfo* info = job->clusterInfo();
    int command = info && info->move_flag == 1 ? CMD_MoveJobCmd : CMD_JobArrived;
    if (checkClusterClassExcludeInclude(job, msg) != 0) return -1;
    if (checkClusterGroupExcludeInclude(job, msg) != 0) return -1;
    // The class checks of this cluster, as for a local submission.
    string why = classRefusal(job, d_.configuration());
    if (why.length()) {
        msg = why;
        return -1;
    }
    JobQueue* queue = d_.spool().jobQueue;
    if (!queue || queue->error() || queue->update(*job) < 0) {
        dprintfx(
            D_ALWAYS,
            "(VIDURU) processRemoteJob: Cannot store job %s in JobQueue. No further processing will occur.\n",
            job->id().c_str());
        msg = string::format("%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", "zvsubmit",
                             job->id().c_str());
        return -1;
    }
    msg = string::format("Job %1$s has been submitted to cluster \"%2$s\"\n", job->id().c_str(),
                         cluster.c_str());
    if (!copy)
        submitReturnData(job, 0, 1, command, 0, msg);
    else
        dprintfx(D_FULLDEBUG, "SA: Job %s has been submitted to cluster \"%s\"\n", job->id().c_str(),
                 cluster.c_str());
    // The caller holds the thread control and the job entry's lock.
    HeldStep held;
    if (first) held = HeldStep(d_, first, fn);
    if (held) held.lock({});
    if (isLocalJob(job)) d_.managers().jobArrived(je, false);
    return 0;
}

// ---- sending a submitted job on

int ScheddMulticluster::sendRemoteJob(ScheddJob* je, const string& program) {
    // Starts the transfer and returns 0 once it is under way; success or failure then reaches the
    // submitter through the transaction. Non-zero means nothing was started: 1 without a cluster
    // to go to, else the code of the inbound scheduler lookup.
    static const char* const fn = "int ZmDaemon::sendRemoteJob(ClusterInfo*, ScheddJob*, string&)";
    Job* job = je->job;
    ClusterInfo* info = job ? job->clusterInfo() : nullptr;
    if (!info || info->requested_clusters.empty()) {
        dprintfx(D_ALWAYS,
                 "(VIDURU)sendRemoteJob: %s: Internal error, job does not have a clusterInfo object.  Cannot "
                 "process "
                 "it as a remote job.\n",
                 program.c_str());
        return 1;
    }
    string target = info->requested_clusters[0];
    dprintfx(D_MUSTER, "(VIDURU)Received request to send job to cluster %s\n", target.c_str());
    info->outbound_schedd_history.push_back(d_.localHostName());
    std::vector<string> list;
    string error;
    int rc = getRemoteInboundScheddList(target, list, error);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, error.c_str());
        submitReturnData(job, 1, 1, -1, -4, error);
        return rc;
    }
    string text = string::format("Job %1$s assigned to local outbound Schedd %2$s.\n", job->id().c_str(),
                                 d_.localHostName().c_str());
    // Only the first scheduler is compared here. If this one stands further down the list,
    // reQueueTx finds it when the earlier ones have failed.
    if (Machine::nameCompare(d_.ownMachine(), list[0].c_str()) == 0) {
        // This scheduler is the target cluster's first inbound scheduler: no connection.
        auto* local = new RemoteOnLocalOutboundTransaction(d_, je, program);
        // Sent before the thread starts, because the hand-over may otherwise send its own messages
        // first. The remote case below keeps the same order.
        submitReturnData(job, 1, 0, -1, 0, text);
        local->startLocal();
        return 0;
    }
    auto* t = new SubmitRemoteJobOutboundTransaction(d_, CMD_RemoteJobCmd, je, list, program);
    if (program == "DistributeJob") t->distributing = 1;
    submitReturnData(job, 1, 0, -1, 0, text);
    queueRemoteSchedd(list[0], target, t, jobLane());
    return 0;
}

int ScheddMulticluster::routeSubmittedJob(ScheddJob* je, string& msg) {
    // Decides the way of a job submitted here for another cluster; the job must carry cluster info
    // with at least one requested cluster. An outbound scheduler sends it itself, another one
    // forwards it to an outbound scheduler. 0 means the job is on its way, -1 that msg holds the
    // reason.
    Job* job = je->job;
    ClusterInfo* info = job->clusterInfo();
    if (!configured()) {
        msg = "zvsubmit: Multi-cluster processing is not configured on this machine.\n";
        return -1;
    }
    string target = info->requested_clusters[0];
    if (!isJoinedCluster(target)) {
        msg = string::format("zvsubmit: Cluster \"%s\" is not a cluster of the multicluster configuration.\n",
                             target.c_str());
        return -1;
    }
    // The receiving cluster checks sending_cluster against its joined clusters and against the
    // scheduler that connects, so it has to be set before the job leaves.
    info->submitting_cluster = info->sending_cluster = localClusterName();
    // The cluster files' names are read and written where the job's directory says.
    job->resolveRemoteClusterFiles();
    // An already recorded submitting user is kept; only an empty one is filled from the
    // credential.
    if (info->submitting_user.length() == 0 && job->credential())
        info->submitting_user = job->credential()->user_name;
    if (amIOutboundMachine()) {
        if (sendRemoteJob(je, string("zvsubmit")) == 0) return 0;
        msg = string::format("%1$s: 2512-374 Error occured processing remote job %2$s.\n", "zvsubmit",
                             job->id().c_str());
        return -1;
    }
    std::vector<string> out;
    for (const string& h : localOutboundSchedds())
        if (Machine::nameCompare(d_.ownMachine(), h.c_str()) != 0) out.push_back(h);
    // Tested after this scheduler's own name has been dropped, so a list that held nothing else
    // counts as no outbound scheduler.
    if (out.empty()) {
        msg = string::format("%1$s: 2512-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                             "zvsubmit", target.c_str());
        return -1;
    }
    auto* t =
        new ForwardRemoteJobOutboundTransaction(d_, CMD_ForwardRemoteJobCmd, je, out, string("zvsubmit"));
    queueRemoteSchedd(out[0], string(), t, jobLane());
    return 0;
}

// ---- return data to the submitter

void ScheddMulticluster::submitReturnData(Job* job, int returnType, int dataType, int command, int status,
                                          const string& text) {
    dprintfx(D_ALWAYS, "RETURN_DATA: job %s type %d data %d command %d status %d: %s%s",
             job ? job->id().c_str() : "", returnType, dataType, command, status, text.c_str(),
             text.length() && text[text.length() - 1] == '\n' ? "" : "\n");
    // The hook and its argument are copied as a pair under the shared lock and called without it,
    // so a slow hook does not hold up a thread that wants to set a new one.
    ReturnHook hook;
    void* arg;
    {
        std::shared_lock<std::shared_mutex> g(m_);
        hook = return_hook_;
        arg = return_arg_;
    }
    if (hook) hook(arg, job, returnType, dataType, command, status, text);
    mcreturn::sendSubmitReturnData(d_, job, returnType, dataType, command, status, text);
}

// ---- the user mapper exit

namespace zv {

RemoteJobOutboundTransaction* distributedCopy(ZmDaemon& d, ScheddJob* job, const std::vector<string>& inbound,
                                              const string& cluster) {
    // The transaction is returned without being queued. Both fields are set first, because
    // do_command and the failure reports depend on them.
    auto* t =
        new SubmitRemoteJobOutboundTransaction(d, CMD_RemoteJobCmd, job, inbound, string("DistributeJob"));
    t->distributing = 1;
    t->distribution_cluster = cluster;
    return t;
}

namespace {
// The administrator's account name (the daemon's user).
string administrator(ZmDaemon& d) {
    // Empty when the daemon's user cannot be determined or has no account entry.
    uid_t uid;
    gid_t gid;
    ZvPasswd pw;
    if (d.daemonUser(uid, gid) && getpwuid_zv(uid, pw) == 0) return pw.name;
    return string();
}

// 0 usable; else errno.
int unusable(const string& path) {
    // Existence is asked first, so a missing file is reported as such and not as a lack of
    // permission.
    if (::access(path.c_str(), F_OK) != 0) return errno;
    if (::access(path.c_str(), R_OK) != 0) return errno;
    if (::access(path.c_str(), X_OK) != 0) return errno;
    return 0;
}
}  // namespace

// Runs an installation exit as the administrator through the shell, each argument
// one word: the first line of one read of at most 8192 bytes of its output, its
// standard error into the log under caption. -1 when it could not be started (errno
// in *err); else the wait status.
int runExit(ZmDaemon& d, const string& path, const std::vector<string>& args, const char* caption,
            string& answer, ssize_t& got, int* err) {
    // Starting at -1 lets the error path close just the descriptors that were opened: if the
    // second pipe fails, only the first one's two ends are closed.
    int out[2] = {-1, -1}, errp[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
        *err = errno;
        for (int f : {out[0], out[1], errp[0], errp[1]})
            if (f >= 0) ::close(f);
        return -1;
    }
    ViduruZorvProcess p(administrator(d));
    int fds[3] = {-1, out[1], errp[1]};
    // A failed start comes back as a negative errno, and an administrator account that is not
    // known is turned into -EPERM, so both share the error path below.
    int pid = p.known() ? p.spawnShell(nullptr, 3, fds, path, args) : -EPERM;
    ::close(out[1]);
    ::close(errp[1]);
    // The write ends were closed above for a reason: while this process kept one open, the read
    // loop on standard error would not see the end of the stream.
    if (pid < 0) {
        *err = -pid;
        ::close(out[0]);
        ::close(errp[0]);
        return -1;
    }
    // One byte more than is read, and all zero, so even a full read of 8192 bytes ends in a
    // terminator for strchr.
    char buf[8193] = {};
    got = ::read(out[0], buf, 8192);
    ::close(out[0]);
    std::string errText;
    char eb[4096];
    ssize_t en;
    while ((en = ::read(errp[0], eb, sizeof eb)) > 0) errText.append(eb, static_cast<size_t>(en));
    ::close(errp[0]);
    if (!errText.empty()) dprintfx(D_ALWAYS, "%s: %s\n", caption, errText.c_str());
    // Standard error is read to its end before the wait. The other way round, an exit that fills
    // the pipe would block while this side waits for it.
    int status = p.wait();
    // The output "bob", a newline and more text gives "bob". With no output, answer keeps what the
    // caller passed in.
    if (got > 0) {
        if (char* nl = std::strchr(buf, '\n')) *nl = '\0';
        answer = string(buf);
    }
    return status;
}

// The signed exit code of a wait status; a signal counts as its negative number.
int exitUnusable(const string& path) { return unusable(path); }

// A status of 0x0100 gives 1, and 0xff00 holds 255 and gives -1. Signal 9 gives -9. 128 stays as
// it is, while 129 becomes -127. A negative status, where no exit code is known, gives -1.
int exitCodeOf(int status) {
    if (status < 0) return -1;
    if (status & 0x7f) return -(status & 0x7f);
    int code = (status >> 8) & 0xff;
    return code > 128 ? code - 256 : code;
}

// Runs the configured mapper for one user of one cluster. 0 comes with the local name in mapped,
// -1 with the text for the submitter in msg. Callers ask only when a mapper is configured, as an
// empty path would fail the access check.
int userMapperProcess(ZmDaemon& d, const string& user, const string& cluster, string& mapped, string& msg) {
    static const char* const fn = "int ZmDaemon::userMapperProcess(string&, string&, string&, string&)";
    string path = d.configString("CLUSTER_USER_MAPPER");
    if (int err = unusable(path)) {
        msg = string::format(
            "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", "",
            "cluster_user_mapper", path.c_str(), err, std::strerror(err));
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, msg.c_str());
        return -1;
    }
    dprintfx(D_MUSTER, "(VIDURU) userMapperProcess: Invoking user mapper installation exit: %s \n",
             path.c_str());
    ssize_t n = 0;
    int err = 0;
    int status = runExit(d, path, {user, cluster, string("1")}, "Cluster User Mapper", mapped, n, &err);
    // Together these mean that the exit did not start: runExit then leaves n at 0 and puts the
    // reason in err. A -1 that comes from waiting for a started exit goes on to the checks below.
    if (status == -1 && n == 0 && err != 0) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn,
                 path.c_str(), err, std::strerror(err));
        msg = string::format(
            "%s2539-830 User mapping was requested for user name %s on cluster %s, but an error "
            "occurred invoking the user mapper installation exit.\n",
            "", user.c_str(), cluster.c_str());
        return -1;
    }
    int code = exitCodeOf(status);
    dprintfx(D_MUSTER,
             "(VIDURU) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             path.c_str(), status >= 0 ? (status & 0x7f) : 0, status >= 0 ? (status & 0x80) : 0, code);
    int rc = -1;
    // Missing output is reported ahead of the exit code, so an exit that fails without writing a
    // name gets this text. An empty first line counts as no name too; the code itself is in the
    // log line above.
    if (n <= 0 || mapped.length() == 0) {
        msg = string::format(
            "%s2539-831 The Schedd did not receive the mapped user name from the user mapper program "
            "%s.\n",
            "", path.c_str());
    } else if (code != 0) {
        // Any non-zero exit or a signal fails the mapping.
        msg = string::format("%s2539-832 The user mapper program %s failed with rc = %d.\n", "", path.c_str(),
                             code);
    } else {
        dprintfx(D_MUSTER,
                 "(VIDURU) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user "
                 "name %s.\n",
                 user.c_str(), cluster.c_str(), mapped.c_str());
        rc = 0;
    }
    if (rc != 0) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, msg.c_str());
    return rc;
}

bool mapUserCredential(ZmDaemon& d, Job* job, int mapperResult, const string& mapped, const string& msg,
                       string& error) {
    static const char* const fn = "string* ZmDaemon::mapUserCredential(ScheddJob*, int, string, string)";
    Credential* submitted = job->submittingCredential() ? job->submittingCredential() : job->credential();
    string name = submitted ? submitted->user_name : string();
    // The configuration test is the one the callers made before running the mapper, so
    // mapperResult and mapped count only if there is a mapper. Without one, the submitted name
    // itself must exist here.
    if (d.configString("CLUSTER_USER_MAPPER").length() > 0) {
        if (mapperResult != 0) {
            error = msg;
            return false;
        }
        dprintfx(D_MUSTER, "(VIDURU) %s: mapped user name is %s, message is %s, rc = %d\n", fn,
                 mapped.c_str(), msg.c_str(), mapperResult);
        name = mapped;
    }
    // The owner runs here as the local user of that name, with its own ids and groups.
    ZvPasswd pw;
    if (name.length() == 0 || getpwnam_zv(name.c_str(), pw) != 0) {
        error = string::format(
            "%s2539-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n", "",
            name.c_str(), job->id().c_str(), d.multiclusterPart().localClusterName().c_str());
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, error.c_str());
        return false;
    }
    // Name, ids, home directory and groups come from this machine's account data, because the
    // numbers of the submitting cluster may belong to someone else here. Only the flags are
    // carried over from the submitted credential.
    auto* c = new Credential();
    c->user_name = pw.name;
    c->uid = static_cast<int>(pw.uid);
    c->gid = static_cast<int>(pw.gid);
    c->home_dir = pw.dir;
    for (gid_t g : groupsOf(pw.name.c_str(), pw.gid)) c->groups.push_back(static_cast<int>(g));
    if (submitted) c->flags = submitted->flags;
    job->credential(*c);
    return true;
}

}  // namespace zv
