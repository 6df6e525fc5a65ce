// Scale-across dispatch: a step that runs on machines of several clusters. The main
// cluster's central manager names the clusters (ScaleAcrossDispatch 110), each
// chosen cluster's central manager grants machines (LocalResources 109), and the
// step starts once every remaining cluster has granted machines with the step's
// dispatch time; a step whose clusters do not answer in time, or answer with another
// dispatch time, is vacated. The bodies are ScheddDispatch's (ScaleAcross.cpp).
//
// The clusters are the configuration's multicluster stanzas: each is registered by
// name (so step cluster lists decode to it) with its central manager (the stanza's
// CENTRAL_MANAGER host and CENTRAL_MANAGER_PORT, default this cluster's port).
#pragma once

#include <map>
#include <mutex>

#include "TransAction.h"
#include "base/zvstring.h"

class Machine;
class OutboundTransAction;
class ZvConfig;

class ScaleAcrossClusters {
public:
    // Registers the clusters of c and records their central managers (replacing
    // what an earlier configuration said). defaultPort: this cluster's central
    // manager port.
    static void load(ZvConfig& c, int defaultPort);
    // The central manager of a configured cluster: false when the cluster is not
    // configured or names no central manager.
    static bool centralManager(const string& cluster, string& host, int& port);
    // Whether m is the central manager of a configured cluster.
    static bool isClusterCentralManager(Machine* m);
    // Queues t to the cluster's central manager; t is released when there is none.
    static bool queueCM(const string& cluster, OutboundTransAction* t);

private:
    struct Manager {
        string host;
        int port;
    };
    static std::mutex m_;
    static std::map<std::string, Manager> managers_;
};

// LocalResources (109) from a cluster's central manager: step id, cluster name,
// dispatch time (32 bits), the step with the granted machines; one int answer.
class LocalResourcesInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
