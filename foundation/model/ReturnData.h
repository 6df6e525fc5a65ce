// Return data: what a command that was carried to another cluster gets back. It
// travels as RemoteReturnCmd (136) from the target cluster to the issuing cluster's
// forwarding scheduler, and from there to the waiting command process on its host
// and port (the command's "API" port). Each kind of answer adds its fields after the
// common ones.
//
// Wire form (XDR), bounded on decode:
//   int data kind (DataKind), int rc, string desthostname, string second host,
//   int socketport, int cmd, int type, int flags, int timestamp (32 bits, read
//   unsigned), string messages, then by kind:
//     MODIFY: int list, string list, string list;
//     MACHINES: string list of machines, string list of machine groups;
//     CLUSTERS: string list of cluster names, string list of their central managers;
//     CLASSES: string list of class names, int lists of maximum slots, free slots
//       and constraints, string list of the classes configured here;
//     JOBS: int count, that many routed jobs (elements);
//     MCLUSTER: int count, that many (string name, int flags), string version;
//     CKPT: string step id, int event, string text;
//     MOVE: string job id, string scheduler host.
#pragma once

#include <memory>
#include <vector>

#include "base/zvstring.h"

class ZvStream;
class Job;
struct CkptUpdateData;

class ReturnData {
public:
    enum DataKind {
        PLAIN = 0,
        MODIFY = 1,
        MACHINES = 2,
        CLUSTERS = 3,
        CLASSES = 4,
        JOBS = 5,
        MCLUSTER = 6,
        CKPT = 7,
        MOVE = 8
    };
    static constexpr int kMaxEntries = 1 << 16;
    // Jobs of one answer (a remote query of 10,000 jobs fits).
    static constexpr int kMaxJobs = 1 << 20;

    explicit ReturnData(int kind = PLAIN);
    virtual ~ReturnData();
    ReturnData(const ReturnData&) = delete;
    ReturnData& operator=(const ReturnData&) = delete;

    int kind() const { return kind_; }
    // Encodes (kind first) or decodes the rest once decode() read the kind.
    int route(ZvStream& s);
    // One record into new return data; null when short, out of bounds or of an
    // unknown kind.
    static std::shared_ptr<ReturnData> decode(ZvStream& s);
    // The same for a scheduler that only passes the data on: the common fields are
    // decoded, the jobs of a JOBS answer are kept as the bytes that came (raw) and
    // checked only for their count; other kinds are decoded whole.
    static std::shared_ptr<ReturnData> decodeToRelay(ZvStream& s);
    // Bytes of a relayed JOBS answer kept at most.
    static constexpr size_t kMaxRawBytes = size_t(1) << 30;
    // The fields as the trace line shows them.
    string describe() const;

    int rc = 1;
    string desthostname;
    string second_host;
    int socketport = -1;
    int cmd = -1;
    int type = 0;
    int flags = 0;
    long long timestamp = 0;
    string messages;

    // MODIFY.
    std::vector<int> int_list;
    std::vector<string> text_list, text_list2;
    // MACHINES.
    std::vector<string> machines, machine_groups;
    // CLUSTERS.
    std::vector<string> clusters, cluster_cms;
    // CLASSES.
    std::vector<string> class_names;
    std::vector<int> maximum_slots, free_slots, class_constraints;
    std::vector<string> local_classes;
    // JOBS: references held.
    std::vector<Job*> jobs;
    // JOBS taken by decodeToRelay: the count and the routed jobs as they came, sent
    // on in place of jobs.
    std::vector<char> raw;
    // MCLUSTER.
    struct MCluster {
        string name;
        int flags = 0;
    };
    std::vector<MCluster> mclusters;
    string version;
    // CKPT.
    string step_id;
    int event = 0;
    string text;
    // MOVE.
    string job_id;
    string schedd_host;

private:
    int routeKind(ZvStream& s);
    int routeCommon(ZvStream& s);
    int kind_;
};

using ReturnDataPtr = std::shared_ptr<ReturnData>;
