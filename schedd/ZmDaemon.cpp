// The scheduler daemon object: construction, command line, configuration accessors,
// the manager addresses and the small locked members.
#include "ZmDaemon.h"

#include <cstdlib>
#include <cstring>

#include "FairShare.h"
#include "ResMgrEvents.h"
#include "ScaleAcross.h"
#include "Spool.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "config/ZvConfig.h"
#include "net/Machine.h"

// Builds the scheduler daemon's single object, wires its parts into the core it inherits, and
// answers the frame's questions about ports, intervals and peers. The constructor installs the
// model and dispatch factories before it makes the spool, so that records read later become the
// scheduler's own classes. The accessors keep no copies and look a setting up at each call.
// Cluster state changes and the job key base are handled by the multicluster and dispatch members.
ZmDaemon::ZmDaemon(int kind) : ZvNetProcess(kind), ScheddCore(ScheddNeighbours{this, this}) {
    installZmFactories();
    ScheddDispatch::installFactories();
    setNodeTree(&dispatch_);
    setManagers(&managers_);
    setJobControl(&job_control_);
    setCheckpoint(&checkpoint_);
    setMulticluster(&multicluster_);
    ScheddDispatch::setForRecords(&dispatch_);
    zv_schedd_give_up_to(this);
    initSpool();
    status_listener.listenType = 0;
    ssl_listener.listenType = 4;
}

// The timers stop before the spool is finished, so that no tick works on a store being taken down.
ZmDaemon::~ZmDaemon() {
    stopTimers();
    finishSpool();
    status_listener.close();
    ssl_listener.close();
    zv_schedd_give_up_to(nullptr);
}

void ZmDaemon::initialize(int argc, char** argv) {
    ZvNetProcess::initialize(argc, argv);
    initCommandTable();
    registerCommands();
}

int ZmDaemon::localOption(int, char**, int&) { return 0; }

// ---- configuration accessors (the frame's typed settings)

int ZmDaemon::statusPort() { return configInt("SCHEDD_STATUS_PORT"); }

int ZmDaemon::negotiatorPort() { return configuration() ? configInt("CENTRAL_MANAGER_PORT") : 0; }
void ZmDaemon::startClusterDownThread(ZvMCluster* c) { multicluster_.clusterDown(c); }
void ZmDaemon::startClusterUpThread(ZvMCluster* c) { multicluster_.clusterUp(c); }
bool ZmDaemon::joinedClusterScheduler(const ZvStream& s, Machine* peer, string* why) {
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    // With TLS between clusters (ScheddSsl.cpp) the certificate names the cluster.
    if (s.peer_tls || interClusterTls()) return tlsJoinedClusterScheduler(s, peer, why);
    // A plain peer must pass both tests, root first and then the machine; the first that fails
    // gives the reason in why, which may be null.
    if (s.peer_uid != 0) return refuse("the user is not root");
    if (!peer || !multicluster_.isJoinedClusterScheduler(peer))
        return refuse("the machine is no scheduler host of a joined cluster");
    return true;
}

bool ZmDaemon::isOtherClusterCentralManager(Machine* m) {
    return ScaleAcrossClusters::isClusterCentralManager(m);
}

int ZmDaemon::resourceManagerPort() { return configInt("RESOURCE_MGR_PORT"); }

int ZmDaemon::scheddInterval() { return configInt("SCHEDD_INTERVAL"); }

// Without a COLLECTOR_PORT the negotiator's port is used: with CENTRAL_MANAGER_PORT 9700 alone
// set, both accessors give 9700.
int ZmDaemon::collectorPort() { return configuration() ? configInt("COLLECTOR_PORT", negotiatorPort()) : 0; }

int ZmDaemon::ckptCleanupInterval() { return configInt("CKPT_CLEANUP_INTERVAL"); }

string ZmDaemon::spoolDirectory() { return configStringOrDefault("SPOOL"); }

// ---- small locked members

int ZmDaemon::switchTableIndex() { return dispatch_.switchTableIndex(); }

unsigned ZmDaemon::jobKeyBase() { return dispatch_.jobKeyBase(); }
