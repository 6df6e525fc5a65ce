// The scheduler's multicluster part: the clusters of the multicluster stanzas, their
// inbound and outbound schedulers, the scale-across roles and up states, the
// include and exclude lists of the local cluster, and the queue between clusters'
// schedulers. It implements the job tree's Multicluster neighbour and is the one
// place the multicluster transactions ask which cluster a peer belongs to.
//
// Configuration (each [multicluster NAME] stanza; see docs/multicluster.md):
//   LOCAL, INBOUND_SCHEDD_HOSTS, OUTBOUND_SCHEDD_HOSTS, SCHEDD_STREAM_PORT,
//   SCALE_ACROSS (main | yes | no), INCLUDE_USERS / EXCLUDE_USERS,
//   INCLUDE_GROUPS / EXCLUDE_GROUPS, INCLUDE_CLASSES / EXCLUDE_CLASSES,
//   HOST_ADDRESSES (host=address words for the other clusters' hosts).
// A host word of the local stanza's INBOUND_SCHEDD_HOSTS may be qualified with the
// clusters it takes jobs from: "host(east)" serves east only, "host" every cluster.
//
// Locks: the part's own configuration lock (leaf; taken shared by every query and
// exclusively by load), then a cluster's cluster_cm_lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Neighbours.h"
#include "TransAction.h"
#include "base/zvstring.h"

class Job;
class Machine;
class ScheddJob;
class ZvStream;

class ZmDaemon;
class ZvConfig;
class ZvMCluster;

class ScheddMulticluster : public Multicluster {
public:
    struct Cluster {
        string name;
        bool local = false;
        // Host names; for the local stanza's inbound hosts, the clusters each one
        // serves (empty: every cluster).
        std::vector<string> inbound, outbound;
        std::vector<std::vector<string>> inboundFor;
        int scheddPort = 0;  // 0: this cluster's scheduler stream port
        int flags = 0;       // ZvMCluster::FLAG_MAIN / FLAG_SCALE_ACROSS from SCALE_ACROSS
        std::vector<string> includeUsers, excludeUsers, includeGroups, excludeGroups, includeClasses,
            excludeClasses;
    };

    // Installs the carrier of the scheduler's remote mail (RemoteMailer).
    explicit ScheddMulticluster(ZmDaemon& d);
    ~ScheddMulticluster() override;

    // Reads the multicluster stanzas of c (at start-up and at each reconfiguration):
    // registers every cluster's ZvMCluster (keeping the up bit of a known one),
    // joins the remote ones to the local description and sets the process's local
    // cluster (ZvCluster::thisCluster). Without a stanza marked LOCAL multicluster is
    // not configured.
    void load(ZvConfig& c);
    // Multicluster is configured (a LOCAL stanza exists) and not disabled.
    bool configured();
    // Turns multicluster processing off (a failed secure set-up), or on again.
    void disable(bool off);

    // ---- clusters ------------------------------------------------------------------
    string localClusterName();
    // Whether name is a joined (remote) cluster of the configuration.
    bool isJoinedCluster(const string& name);
    std::vector<string> joinedClusters();
    // A copy of the cluster's settings; false when it is not configured.
    bool cluster(const string& name, Cluster& out);
    // The registered description (a reference of the caller's), or null.
    ZvMCluster* mcluster(const string& name);

    // ---- scheduler lists (configuration order) ----------------------------------------
    // The inbound schedulers of a cluster: 0 with the list filled, else non-zero with
    // a message (the cluster is unknown or lists none).
    int getRemoteInboundScheddList(const string& cluster, std::vector<string>& out, string& error);
    // The inbound and outbound schedulers of a cluster, inbound first, each once:
    // where mail and output files for that cluster go. 0 found, 1 none.
    int getRemoteScheddList(const string& cluster, std::vector<string>& out);
    // The outbound schedulers of the local cluster.
    std::vector<string> localOutboundSchedds();
    // The port of the cluster's schedulers.
    int scheddPort(const string& cluster);

    // ---- this machine ------------------------------------------------------------------
    // Inbound for jobs from the named cluster (the local stanza's inbound list).
    bool amIInboundMachine(const string& cluster) override;
    bool amIOutboundMachine();
    // In the local stanza's inbound or outbound list.
    bool amIGatewayMachine();

    // ---- peers ---------------------------------------------------------------------------
    // The peer machine is an inbound or an outbound scheduler host of the cluster.
    bool isInboundScheddOf(const string& cluster, Machine* peer);
    bool isOutboundScheddOf(const string& cluster, Machine* peer);
    bool isScheddOf(const string& cluster, Machine* peer);
    // The joined cluster the peer is a scheduler host of ("" when none).
    string clusterOfSchedd(Machine* peer);
    // The peer is a scheduler host of some joined cluster (the sender rule's plain form).
    bool isJoinedClusterScheduler(Machine* peer);

    // ---- include and exclude checks of the local cluster --------------------------------
    // 0 admitted; -1 refused with the reason in msg. A name on the exclude list is
    // refused; with an include list, only names on it are admitted.
    int checkClusterUserExcludeInclude(Job* job, string& msg);
    int checkClusterGroupExcludeInclude(Job* job, string& msg);
    int checkClusterClassExcludeInclude(Job* job, string& msg);

    // ---- the queue between clusters' schedulers ---------------------------------------
    // Queues t to the scheduler on host (of cluster, for its port; "" the local one's)
    // over the plain stream port, on the machine's queue of that lane (Machine::queueFor:
    // jobs go on lanes of their own, so that one job's reception there does not hold
    // up the next). The queue takes over t; false (t released) when the host has no
    // machine object.
    bool queueRemoteSchedd(const string& host, const string& cluster, OutboundTransAction* t, int lane = 0);
    // Lanes of the jobs sent to other schedulers (RemoteJob, ForwardRemoteJob), taken in
    // turn: 1 to kJobLanes.
    static constexpr int kJobLanes = 4;
    static int jobLane();
    // The hook the secure transport sets: when it returns true it has queued t itself.
    using QueueHook = bool (*)(void* arg, Machine* m, int port, OutboundTransAction* t, int lane);
    void setQueueHook(QueueHook hook, void* arg);

    // ---- jobs between clusters (RemoteJobs.cpp) --------------------------------------
    // A job submitted here for another cluster (its routing record names it): sent
    // on when this is an outbound scheduler, else forwarded (138) to one. 0 under
    // way; -1 with msg (the caller ends the job).
    int routeSubmittedJob(ScheddJob* je, string& msg);
    // RemoteJob (137) to the first inbound scheduler of the job's first requested
    // cluster: 0 queued; non-zero when the job or the cluster cannot be sent to.
    int sendRemoteJob(ScheddJob* je, const string& program);
    // A job with a metric request: the cluster metric exit (CLUSTER_METRIC) chooses
    // its cluster on a thread of its own, then the job is routed as a submission.
    // 0 started; 3 with msg when it cannot be (the caller ends the job).
    int processClusterMetric(ScheddJob* je, string& msg);
    // Accepts a received job: the cluster's class and group filters, the class
    // checks, the spool (with the received files) and the central manager. 0, or -1
    // with msg.
    int processRemoteJob(ScheddJob* je, string& msg);
    // RemoteMail (139) to the schedulers of a joined cluster: 0 queued, -1 none known.
    int carryRemoteMail(const string& cluster, const string& user, const string& host, const string& subject,
                        const string& message);
    // Return data to the job's submitter: logged, handed to the hook, and sent to the
    // port the submitter waits on (mcreturn::sendSubmitReturnData).
    void submitReturnData(Job* job, int returnType, int dataType, int command, int status,
                          const string& text);
    using ReturnHook = void (*)(void* arg, Job* job, int returnType, int dataType, int command, int status,
                                const string& text);
    void setReturnHook(ReturnHook hook, void* arg);

    // ---- cluster up and down -------------------------------------------------------------
    void clusterDown(ZvMCluster* c);
    void clusterUp(ZvMCluster* c);

    // ---- the job tree's neighbour ----------------------------------------------------------
    // A job from another cluster whose steps have all ended: its output files go
    // home as CopyOutputFiles (1: that transaction ends the job); a job submitted
    // here has them copied locally (0: the caller ends it). ClusterFiles.cpp.
    int clusterOutputFiles(ScheddJob* job) override;
    string scaleAcrossMainCluster() override;
    bool isScaleAcrossMain() override;
    void requestRemoteCMContacts() override;

private:
    ZmDaemon& d_;
    std::shared_mutex m_;
    bool disabled_ = false;
    string local_;
    std::map<std::string, Cluster> clusters_;
    std::vector<std::string> order_;
    QueueHook queue_hook_ = nullptr;
    void* queue_arg_ = nullptr;
    ReturnHook return_hook_ = nullptr;
    void* return_arg_ = nullptr;

    const Cluster* find(const string& name) const;
    bool hostIn(const std::vector<string>& hosts, Machine* peer);
    bool thisHostIn(const std::vector<string>& hosts, std::vector<size_t>* at = nullptr);
};
