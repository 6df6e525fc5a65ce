// Jobs between clusters: RemoteJob (137) sent by an outbound scheduler to an inbound
// scheduler of the target cluster and received there, ForwardRemoteJob (138) handing
// a job to an outbound scheduler of this cluster, the user mapper exit, and the
// acceptance of a received job. docs/multicluster.md has the exchanges.
//
// RemoteJob wire (one connection): [distributing flag, peers above 179] job; reply
// 1, or a refusal 2 (no routing record), 3 (insertion failed), 4 (not found after
// insertion), 5 (not inbound for the sending cluster), 6 (drained); then the
// executables (unless distributing), the job command file; reply 0 or 1; the
// cluster input files (unless distributing; the user proxies' transfer records);
// [peers above 179: reply 0 processed, 1 not].
#pragma once

#include <sys/types.h>

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"

class ClusterInfo;
class Job;
class ScheddJob;
class ZmDaemon;

// The job-sending transactions' base: the schedulers to try, six sends to each, the
// clean-up of the local copy.
class RemoteJobOutboundTransaction : public OutboundTransAction {
public:
    RemoteJobOutboundTransaction(ZmDaemon& d, int command, ScheddJob* job, const std::vector<string>& schedds,
                                 const string& program);
    ~RemoteJobOutboundTransaction() override;

    int reInit(int) override;
    // Takes the next scheduler: 2 queued there, 0 none left.
    virtual int reQueueTx();
    // reason 0 after a successful send (the job now lives in the other cluster), -1
    // after a refusal or give-up (the submitter was told). A failed move gives the
    // job back to its scheduler (RemoveMovedJob -1, or the hold released here); a
    // moved job stays here while this is its scheduler (RemoveMovedJob removes it).
    // A distributed copy is never cleaned up.
    void cleanupJob(int reason);
    // A distributed copy that a cluster did not take: DistributeFail (183) to the
    // central manager with the job's first step; nothing for other transactions.
    void reportDistributeFail(const string& cluster, int reason);

    int attempts = 0;
    int attempt_limit = 5;
    size_t schedd_index = 0;
    std::vector<string> schedds;
    int distributing = 0;
    // The cluster a distributed copy goes to (the one DistributeFail names).
    string distribution_cluster;

protected:
    // Tells the submitter of a failure (final return data, status -1 unless given).
    void tellSubmitter(const string& text, int status = -1, int command = -2);
    string target() const;
    // The cluster the job goes to (the record's first requested one).
    string targetCluster() const;

    ZmDaemon& d_;
    ScheddJob* je_;
    Job* job_;
    ClusterInfo* info_;
    string program_;
    string message_;
    string job_id_;
    int return_command_;
    // Taken at creation: the job's scheduler host and whether it is being moved.
    string job_schedd_host_;
    bool moving_ = false;
    bool cleaned_ = false;
};

class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    int reQueueTx() override;

private:
    // A job the receiver took ends here on a thread of its own (the transaction's
    // reference held there), so that the queue's next job goes meanwhile; false when
    // no thread could be started.
    bool cleanupBehind();
};

// The hand-over when this scheduler is itself the chosen inbound scheduler of the
// target cluster: what the receiver of RemoteJob does, without a connection (the
// job is already in this scheduler's tree and spool). It runs on a thread of its
// own (start); the base's reQueueTx gives up, so it never goes elsewhere.
class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    RemoteOnLocalOutboundTransaction(ZmDaemon& d, ScheddJob* job, const string& program);
    void do_command() override;
    // Runs do_command on a thread of its own (the transaction's reference held
    // there); false when no thread could be started (the job is then cleaned up).
    bool startLocal();
};

class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    int reQueueTx() override;

private:
    void refuse();
};

class RemoteJobInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;

    // The ids of the jobs being received: a second reception of one id waits until
    // the first has ended (1-second steps).
    class InboundRemoteJobList {
    public:
        explicit InboundRemoteJobList(const string& id);
        ~InboundRemoteJobList();
        static bool tryAddJob(const string& id);
        static bool addJob(const string& id);
        static bool removeJob(const string& id);
        // The job entry is being received (not yet accepted: the central manager does
        // not hear of it); asked without the entry's lock, which the reception holds.
        static bool receiving(const void* entry);
        // The id is in the list (a job arriving here by a spool move is entered too).
        static bool contains(const string& id);
        static void markReceiving(const void* entry, bool on);

    private:
        string id_;
    };
};

namespace zv {
// A distributed copy of the job for cluster (RemoteJob 137 with the distributing flag,
// program "DistributeJob") to send to the inbound schedulers given, in order.
RemoteJobOutboundTransaction* distributedCopy(ZmDaemon& d, ScheddJob* job, const std::vector<string>& inbound,
                                              const string& cluster);
// Runs an installation exit as the administrator through "/bin/sh -c", each
// argument one word: answer is the first line of one read of at most 8192 bytes
// (got: the bytes read), its standard error goes to the log under caption. The wait
// status, or -1 with *err when it could not be started.
int runExit(ZmDaemon& d, const string& path, const std::vector<string>& args, const char* caption,
            string& answer, ssize_t& got, int* err);
// The signed exit code of a wait status; a signal reads as its negative number.
int exitCodeOf(int status);
// 0 when the exit can be run (exists, readable, executable); else the errno.
int exitUnusable(const string& path);
// Runs the user mapper exit (CLUSTER_USER_MAPPER) as the administrator with the user,
// the cluster and "1": 0 with mapped filled, -1 with msg filled. Any exit code other
// than 0, and a signal, fail the mapping.
int userMapperProcess(ZmDaemon& d, const string& user, const string& cluster, string& mapped, string& msg);
// Sets the job's credential: the submitting one without a mapper, the mapped local
// user's with one. False with error filled when the job cannot run here.
bool mapUserCredential(ZmDaemon& d, Job* job, int mapperResult, const string& mapped, const string& msg,
                       string& error);
}  // namespace zv
