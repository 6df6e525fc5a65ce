// CopyOutputFiles (58) and the local copy of a job's cluster output files.
#include "ClusterFiles.h"

#include "Multicluster.h"
#include "RouteWord.h"
#include "Spool.h"
#include "UserProxyProcess.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "frame/NetProcess.h"
#include "model/Cluster.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/Machine.h"
#include "store/JobQueue.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {

// The literals spell out function signatures because they serve both as log prefixes and as the
// lock and reference tags passed to Lock, UnLock, get_ref and rel_ref.
const char* const kSend = "virtual void CopyOutputFilesOutboundTx::do_command()";
const char* const kReceive = "virtual void CopyOutputFilesInboundTx::do_command()";

// Sends one int as a whole record. The 1 or 0 returned is whether it went out, not what it said,
// so a refusal that reaches the peer still gives its transaction result 1.
int answer(ZvStream& s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(TRUE) ? 1 : 0;
}

// Skips to the next record before reading, since the stream was last used for sending or for file
// data. On false, v keeps the value the caller gave it.
bool reply(ZvStream& s, int& v) {
    s.decode();
    return s.skiprecord() && s.route(v);
}

// A proxy for one file operation of the job, released when the operation returns.
template <class F>
int withProxy(UserProxyProcess* p, F op) {
    // The reference spans the operation, and dropping it ends the use of a proxy passed straight
    // from new. Callers must not touch the proxy after this helper returns.
    p->get_ref("withProxy");
    int rc = op(*p);
    p->rel_ref("withProxy");
    return rc;
}

}  // namespace

// ---- names inside the job's directory

namespace zv {

// Splits the path at slashes and rebuilds it from a stack of components. "/a/./b//../c" pushes a,
// skips ".", pushes b, skips the empty part, pops b for ".." and pushes c, giving "/a/c". An empty
// or relative path gives "".
string normalisedPath(const string& path) {
    const char* p = path.c_str();
    if (path.length() == 0 || p[0] != '/') return string();
    std::vector<std::string> parts;
    std::string cur;
    auto take = [&] {
        if (cur.empty() || cur == ".") {
        } else if (cur == "..") {
            // A ".." with nothing left to pop stays at the root, so "/../x" becomes "/x".
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (const char* c = p; *c; ++c) {
        if (*c == '/')
            take();
        else
            cur += *c;
    }
    // The last component has no slash after it, so the loop has not taken it yet.
    take();
    std::string out;
    for (const std::string& s : parts) out += "/" + s;
    // No components left means the path was the root itself, which must not come out as "" because
    // that stands for a relative path.
    return string(out.empty() ? "/" : out.c_str());
}

// Compares the normalised forms by prefix and then demands a slash at the boundary. "/home/user/f"
// is not inside "/home/u": the first seven characters match, but the next one is "s".
bool pathInside(const string& path, const string& dir) {
    string p = normalisedPath(path), d = normalisedPath(dir);
    // A relative name or an unknown directory counts as outside, so callers refuse when in doubt.
    if (p.length() == 0 || d.length() == 0) return false;
    // The root is the one normalised path that ends in a slash. The boundary test below would look
    // at the "e" of "/etc" and wrongly reject it.
    if (d == "/") return true;
    std::string ps = p.c_str(), ds = d.c_str();
    return ps == ds || (ps.size() > ds.size() && ps.compare(0, ds.size(), ds) == 0 && ps[ds.size()] == '/');
}

}  // namespace zv

// ---- the job's cluster file operations

namespace {

std::vector<ClusterFile> clusterFiles(const std::vector<string>& entries) {
    std::vector<ClusterFile> out;
    for (const string& e : entries) out.push_back(ClusterFile::parse(e));
    return out;
}

// Bit 0x2 or 0x4 set and, for a job with a job queue record (bit 0x1), written there.
bool markCopies(ZmDaemon& d, ZmJob& job, long long bit) {
    // The bit is set in memory before the update so that the record written below carries it. On
    // false it is still set, and a caller that must not keep it clears it itself.
    job.clusterFileFlags |= bit;
    // A job without a queue record has nothing to write, so the bit in memory is enough.
    if (!(job.clusterFileFlags & 0x1)) return true;
    JobQueue* q = d.spool().jobQueue;
    return q && !q->error() && q->update(job) >= 0;
}

}  // namespace

// Returns the first name that lies outside the job's initial directory, or "" when all are inside.
// The name judged is the one this side would write: the remote name for input, the local name for
// output.
string ZmJob::clusterFileOutside(bool input) {
    Step* first = getFirstStep();
    // Without a first step or its variables the directory is "", and pathInside then rejects every
    // name.
    string dir = first && first->stepVars() ? first->stepVars()->iwd : string();
    for (const ClusterFile& f : clusterFiles(input ? cluster_input_files_ : cluster_output_files_)) {
        const string& name = input ? f.remote : f.local;
        // An empty name is returned as a pair of quotes, since callers take a result of length
        // zero to mean that nothing is outside.
        if (!zv::pathInside(name, dir)) return name.length() ? name : string("\"\"");
    }
    return string();
}

int ZmJob::copyLocalClusterInputFiles(ZmDaemon& d, UserProxyProcess* proxy, string& message) {
    if (cluster_input_files_.empty()) return 0;
    dprintfx(D_MUSTER, "(VIDURU) %s: copies of input files exist for the local job.\n", id_.c_str());
    // The bit is recorded before anything is copied, so deleteClusterFiles will cover the copies
    // even when the copying stops halfway. If it cannot be recorded, nothing is copied and the bit
    // is taken back.
    if (!markCopies(d, *this, 0x2)) {
        message = string::format("Cannot update job %s in JobQueue.\n", id_.c_str());
        clusterFileFlags &= ~0x2LL;
        return -2;
    }
    if (proxy) return withProxy(proxy, [](UserProxyProcess& p) { return p.copyInputFiles(0); });
    return withProxy(new UserProxyProcess("-rw", this, message),
                     [](UserProxyProcess& p) { return p.copyInputFiles(1); });
}

// Reads the files through a proxy opened on the job's own connection. Bit 0x2 is not touched,
// because sending creates no copies on this side.
int ZmJob::sendClusterInputFiles(ZvStream& s, string& message) {
    if (cluster_input_files_.empty()) return 0;
    return withProxy(new UserProxyProcess(&s, "-r", this, message, -1),
                     [](UserProxyProcess& p) { return p.sendInputFiles(); });
}

int ZmJob::receiveClusterInputFiles(ZmDaemon& d, UserProxyProcess* proxy, ZvStream& s, string& message) {
    (void)s;  // the proxy carries the job's connection
    if (cluster_input_files_.empty()) return 0;
    // The names are checked before the bit is set and before any transfer, so one bad name refuses
    // the whole set and leaves nothing to clean up.
    string outside = clusterFileOutside(true);
    if (outside.length()) {
        message = string::format(
            "The cluster input file %s of job %s lies outside the job's initial directory; it is "
            "not written.\n",
            outside.c_str(), id_.c_str());
        return -2;
    }
    // This operation cannot make its own proxy, unlike the local copy; the caller must have
    // started one on the connection.
    if (!proxy) {
        message = string::format("%s2539-876 The Schedd on %s cannot start the zvuserproxy process.\n", "",
                                 ZvNetProcess::localHostName().c_str());
        return -2;
    }
    dprintfx(D_MUSTER, "(VIDURU) %s: copies of input files exist for the remote job.\n", id_.c_str());
    // Marked ahead of the transfer for the same reason as in the local copy. When the mark fails,
    // bit 0x2 is cleared so that the clean-up does not delete files this job never wrote.
    if (!markCopies(d, *this, 0x2)) {
        message = string::format("Cannot update job %s in JobQueue.\n", id_.c_str());
        clusterFileFlags &= ~0x2LL;
        return -2;
    }
    std::vector<string> names;
    // The names are collected before withProxy runs, while the proxy and the job it holds are
    // still there to be read.
    for (const ClusterFile& f : clusterFiles(proxy->job()->cluster_input_files_)) names.push_back(f.remote);
    int rc = withProxy(proxy, [&names](UserProxyProcess& p) { return p.receiveFiles(names, 0); });
    // A transfer that broke off leaves names this side never wrote (the owner's own
    // files may stand there): the clean-up deletes none of them.
    if (rc != 0) clusterFileFlags &= ~0x2LL;
    return rc;
}

// Sends the output files and only then sets bit 0x4, so output that did not get through is not
// deleted by deleteClusterFiles.
int ZmJob::sendClusterOutputFiles(ZmDaemon& d, ZvStream& s, string& message) {
    if (cluster_output_files_.empty()) return 0;
    int rc = withProxy(new UserProxyProcess(&s, "-r", this, message, -1),
                       [](UserProxyProcess& p) { return p.sendOutputFiles(); });
    if (rc != 0) return rc;
    // The files have already gone, so a failed queue update is only logged and the send still
    // counts as done.
    if (!markCopies(d, *this, 0x4)) dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", id_.c_str());
    return 0;
}

// The proxy is made for this job, so the caller must have set the credential the files are to be
// written under before calling.
int ZmJob::receiveClusterOutputFiles(ZvStream& s, string& message) {
    if (cluster_output_files_.empty()) return 0;
    return withProxy(new UserProxyProcess(&s, "-w", this, message, -1),
                     [](UserProxyProcess& p) { return p.receiveOutputFiles(); });
}

// Handles a job submitted on this cluster, with no connection involved. As with sending, bit 0x4
// follows only after a successful copy.
int ZmJob::copyLocalClusterOutputFiles(ZmDaemon& d, string& message) {
    if (cluster_output_files_.empty()) return 0;
    int rc = withProxy(new UserProxyProcess("-rw", this, message),
                       [](UserProxyProcess& p) { return p.copyOutputFiles(); });
    if (rc != 0) return rc;
    if (!markCopies(d, *this, 0x4)) dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", id_.c_str());
    return 0;
}

int ZmJob::deleteClusterFiles(string& message) {
    // Both conditions count: the bit says that copies were made here, the list says which. Input
    // files that were only sent from here carry no bit and are left alone.
    bool in = (clusterFileFlags & 0x2) && !cluster_input_files_.empty();
    bool out = (clusterFileFlags & 0x4) && !cluster_output_files_.empty();
    if (!in && !out) return 0;
    int rc = withProxy(new UserProxyProcess("-d", this, message),
                       [](UserProxyProcess& p) { return p.deleteFiles(); });
    // Cleared whatever the proxy returned, so a second call does nothing. Flags of 0x7 become 0x1,
    // which keeps the mark of the job queue record.
    clusterFileFlags &= ~0x6LL;
    return rc;
}

// ---- the job's end

int ScheddMulticluster::clusterOutputFiles(ScheddJob* je) {
    static const char* const fn = "int ScheddMulticluster::clusterOutputFiles(ScheddJob*)";
    // The return value decides who ends the job. 1 means a transaction was queued and will end it
    // through cleanupJob; 0 means nothing is pending here.
    Job* job = je ? je->job : nullptr;
    ClusterInfo* info = job ? job->clusterInfo() : nullptr;
    if (!info || job->cluster_output_files_.empty() || !configured()) return 0;
    string home = info->submitting_cluster;
    string msg;
    if (home.length() == 0 || home == localClusterName()) {
        // Submitted here: the files are copied from their remote names locally.
        int rc = je->job->copyLocalClusterOutputFiles(d_, msg);
        // A failed local copy is logged and still returns 0, so it does not keep the job from
        // ending.
        if (rc != 0) dprintfx(D_ALWAYS, "%s: %s", fn, msg.c_str());
        return 0;
    }
    std::vector<string> schedds;
    // With no scheduler to send to, the owner is told by mail and 0 is returned, as no transaction
    // will do it later.
    if (getRemoteScheddList(home, schedds) != 0) {
        string text = string::format(
            "The transaction to copy output files for job %s failed to connect to a remote Schedd for "
            "cluster %s.\n",
            job->id().c_str(), home.c_str());
        dprintfx(D_ALWAYS, "%s: %s", fn, text.c_str());
        d_.jobControlNeighbour().sendRemoteMail(info->submitting_user, job->submit_host_, job->id(), text,
                                                &home);
        return 0;
    }
    // The transaction starts at index 0, which must match the scheduler it is queued to. The whole
    // list goes along so that reInit can move on to the others.
    queueRemoteSchedd(schedds[0], home, new CopyOutputFilesOutboundTx(d_, je, schedds));
    return 1;
}

// ---- CopyOutputFiles (58), sender

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ZmDaemon& d, ScheddJob* je,
                                                     const std::vector<string>& schedds)
    : OutboundTransAction(CMD_CopyOutputFilesCmd, ZV_STREAM_SOCKET), d_(d), je_(je), schedds_(schedds) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_SCHEDD;
    // Keeps the job entry alive while the transaction waits in a queue; the destructor gives the
    // reference back.
    je_->get_ref(
        "CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob*, SimpleVector<ZvMachine*>&)");
    // The id is copied because the entry can lose its job while the transaction lives, and later
    // messages still need to name it.
    job_id_ = je_->job ? je_->job->id() : string();
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx() {
    je_->rel_ref("CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()");
}

// Reads the recipient from the job itself, so it has to run before cleanupJob. Without a routing
// record there is nobody to address and no mail goes out.
void CopyOutputFilesOutboundTx::mailOwner(const string& text) {
    Job* job = je_->job;
    ClusterInfo* info = job ? job->clusterInfo() : nullptr;
    if (!info) return;
    string home = info->submitting_cluster;
    d_.jobControlNeighbour().sendRemoteMail(info->submitting_user, job->submit_host_, job->id(), text, &home);
}

void CopyOutputFilesOutboundTx::cleanupJob() {
    // Makes a second call harmless, so the job is terminated once per transaction.
    if (cleaned_) return;
    cleaned_ = true;
    const char* fn = "void CopyOutputFilesOutboundTx::cleanupJob()";
    // Control is taken before the job lock, and only if this thread does not hold it already; it
    // is given back only in that case, so the caller's own hold survives.
    bool had = Thread::holdsControl() != 0;
    if (!had) Thread::gainControl();
    je_->Lock(fn);
    if (je_->job) {
        // The spool is cleared while the job is still in place. After terminateJob nothing here
        // reads the job again.
        d_.clearSpoolDirectory(je_->job, 1);
        d_.terminateJob(je_->job);
    }
    je_->UnLock(fn);
    if (!had) Thread::loseControl();
}

void CopyOutputFilesOutboundTx::do_command() {
    result = 0;
    ZvStream& s = *stream;
    Job* job = je_->job;
    ClusterInfo* info = job ? job->clusterInfo() : nullptr;
    const string to = index < schedds_.size() ? schedds_[index] : string();
    const string here = d_.multiclusterPart().localClusterName();
    const string home = info ? info->submitting_cluster : string();
    dprintfx(D_MUSTER | D_JOB, "(VIDURU) %s: Sending job %s to remote Schedd %s.\n", kSend, job_id_.c_str(),
             to.c_str());
    // Retry is the starting value, so each early return below means the send did not complete and
    // leaves result at 0. Done and Failed are both final: the owner is mailed and the job ends
    // here.
    enum class End { Retry, Done, Failed } end = End::Retry;
    string text, msg;
    je_->Lock(kSend);
    // The exchange runs in a lambda so that its many early returns all pass the single UnLock
    // below. The job lock is held throughout, file transfer included.
    [&] {
        s.setRouteFlag(routeFlag());
        s.encode();
        if (!job || !Element::route_encode(s, job)) {
            dprintfx(D_ALWAYS, "(VIDURU) %s: Error sending remote job %s to remote Schedd %s.\n", kSend,
                     job_id_.c_str(), to.c_str());
            return;
        }
        if (!s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "(VIDURU) %s: Error sending endofrecord.\n", kSend);
            return;
        }
        int first = 0;
        if (!reply(s, first)) {
            dprintfx(D_ALWAYS,
                     "(VIDURU) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", kSend,
                     job_id_.c_str(), to.c_str());
            return;
        }
        // The peer has answered, so from here a failure is final and is not tried at another
        // scheduler. The one exception is a missing second reply.
        result = 1;
        if (first != 1) {
            text = string::format(
                "All output files for job %s have not been copied from cluster %s to cluster %s "
                "Schedd %s.\n",
                job_id_.c_str(), here.c_str(), home.c_str(), to.c_str());
            end = End::Failed;
            return;
        }
        int rc = static_cast<ZmJob*>(job)->sendClusterOutputFiles(d_, s, msg);
        if (rc != 0) {
            // The files did not all go: the owner hears it (also when the transfer broke).
            text = string::format(
                       "All output files for job %s have not been copied from cluster %s to cluster %s "
                       "Schedd %s.\n",
                       job_id_.c_str(), here.c_str(), home.c_str(), to.c_str()) +
                   msg;
            end = End::Failed;
            return;
        }
        int second = 0;
        if (!reply(s, second)) {
            dprintfx(D_ALWAYS,
                     "(VIDURU) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", kSend,
                     job_id_.c_str(), to.c_str());
            // Without the second reply it is unknown whether the files were written, so the whole
            // exchange, files included, is to be repeated.
            result = 0;
            return;
        }
        if (second == 0) {
            dprintfx(D_ALWAYS,
                     "(VIDURU) %s: Received an ack indicating the remote Schedd %s is not able to copy files "
                     "for job "
                     "%s.\n",
                     kSend, to.c_str(), job_id_.c_str());
            text = string::format(
                "All output files for job %s have not been copied from cluster %s to cluster %s "
                "Schedd %s.\n",
                job_id_.c_str(), here.c_str(), home.c_str(), to.c_str());
            end = End::Failed;
            return;
        }
        text = string::format(
            "The output files for job %s have been successfully copied from cluster %s to cluster %s Schedd "
            "%s.\n",
            job_id_.c_str(), here.c_str(), home.c_str(), to.c_str());
        dprintfx(D_MUSTER, "(VIDURU) %s: %s", kSend, text.c_str());
        end = End::Done;
    }();
    je_->UnLock(kSend);
    if (end == End::Retry) return;
    if (end == End::Failed) dprintfx(D_ALWAYS, "%s: %s", kSend, text.c_str());
    // The mail goes first because it reads the job that cleanupJob terminates.
    mailOwner(text);
    cleanupJob();
}

// Returns 1 to send again and 0 when this transaction is finished. With a limit of 5, failures one
// to five are repeated and the sixth moves on to the next scheduler.
int CopyOutputFilesOutboundTx::reInit(int) {
    if (++retries <= retry_limit) return 1;
    dprintfx(D_ALWAYS, "(VIDURU) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n",
             "virtual int CopyOutputFilesOutboundTx::reInit(int)", job_id_.c_str(),
             index < schedds_.size() ? schedds_[index].c_str() : "", retries);
    Job* job = je_->job;
    ClusterInfo* info = job ? job->clusterInfo() : nullptr;
    string home = info ? info->submitting_cluster : string();
    if (index + 1 < schedds_.size()) {
        // The successor takes its own reference on the job entry before this transaction lets go
        // of its own, and starts with a fresh retry count.
        auto* next = new CopyOutputFilesOutboundTx(d_, je_, schedds_);
        // Set before queueing, because do_command picks the scheduler's name by index.
        next->index = index + 1;
        d_.multiclusterPart().queueRemoteSchedd(schedds_[next->index], home, next);
        // The job is not cleaned up here; it now belongs to the successor, which still needs it
        // and its output files.
        return 0;
    }
    string text = string::format(
        "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster "
        "%s.\n",
        job_id_.c_str(), home.c_str());
    dprintfx(D_ALWAYS, "%s: %s", "virtual int CopyOutputFilesOutboundTx::reInit(int)", text.c_str());
    mailOwner(text);
    cleanupJob();
    return 0;
}

// ---- CopyOutputFiles (58), receiver

void CopyOutputFilesInboundTx::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ScheddMulticluster& mc = d.multiclusterPart();
    ZvStream& s = *stream;
    const string from = peer ? peer->name() : string("?");
    dprintfx(D_MUSTER | D_JOB, "(VIDURU) %s: Receiving remote job from %s.\n", kReceive, from.c_str());
    s.decode();
    Element* e = nullptr;
    ZmJob* job = nullptr;
    // The cast yields null when the peer sent some other kind of element, and that is treated like
    // a failed decode.
    if (Element::route_decode(s, e) && e) job = dynamic_cast<ZmJob*>(e);
    if (!job) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Cannot receive job from Schedd %s.\n", kReceive, from.c_str());
        // No reference has been taken on the element yet, so it is disposed of directly.
        if (e) e->deallocate();
        result = 0;
        return;
    }
    job->get_ref(kReceive);
    // Gives back the reference on the decoded job at every return below. The routing record is
    // part of that job, so info must not be used beyond this function.
    struct Release {
        ZmJob* j;
        ~Release() { j->rel_ref(kReceive); }
    } release{job};
    ClusterInfo* info = job->clusterInfo();
    // Only for a job submitted here, from a scheduler of the cluster it was sent to.
    string ran = info && !info->requested_clusters.empty() ? info->requested_clusters[0] : string();
    // All three must hold: a routing record, this cluster as the submitting one, and a peer that
    // is a scheduler of the cluster the job was sent to. Otherwise the answer is 2 and no file is
    // read.
    if (!info || !(info->submitting_cluster == mc.localClusterName()) || !mc.isScheddOf(ran, peer)) {
        dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n",
                 job->id().c_str(), d.localHostName().c_str());
        result = answer(s, 2);
        return;
    }
    // The executing cluster writes nothing here outside the job's initial directory.
    if (string outside = job->clusterFileOutside(false); outside.length()) {
        dprintfx(D_ALWAYS,
                 "%s: The cluster output file %s of job %s from Schedd %s lies outside the job's initial "
                 "directory; no output file is written.\n",
                 kReceive, outside.c_str(), job->id().c_str(), from.c_str());
        result = answer(s, 2);
        return;
    }
    // This 1 makes the sender start on the files, so every check that can refuse the job has to
    // come before it.
    if (!answer(s, 1)) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Error sending ack to outbound Schedd for remote job %s.\n", kReceive,
                 job->id().c_str());
        result = 0;
        return;
    }
    // The files are written as the user who submitted the job here.
    if (Credential* c = job->submittingCredential()) job->credential(*c);
    string msg;
    int rc = job->receiveClusterOutputFiles(s, msg);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: %s", kReceive, msg.c_str());
        // A return of -1 is logged but not mailed from this side; other failures are mailed with
        // the proxy's text.
        if (rc != -1) {
            string home = mc.localClusterName();
            d.jobControlNeighbour().sendRemoteMail(info->submitting_user, job->submit_host_, job->id(), msg,
                                                   &home);
        }
        result = 0;
        return;
    }
    // Sent only after all files are written, because the sender then mails success and terminates
    // its copy of the job.
    result = answer(s, 1);
}
