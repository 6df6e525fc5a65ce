// The scheduler's TLS between clusters: the TLS set made by init_params on a gateway
// machine whose local multicluster stanza says MULTICLUSTER_SECURITY = SSL, read again
// at each reconfiguration (under the configuration write lock), and the TLS listener
// that startThreads opens on the stanza's SSL_PORT behind the frame's connection gate.
#include <strings.h>

#include <memory>

#include "Multicluster.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"
#include "net/SslSecurity.h"
#include "stream/ZvStream.h"

namespace {

// The multicluster stanza of this cluster (LOCAL = true), or null.
ZvStanza* localStanza(const ZvConfig& c) {
    for (ZvStanza* m : c.getMClusterVector())
        if (!m->isDefault() && c.boolValue(m, "LOCAL")) return m;
    return nullptr;
}

// MULTICLUSTER_SECURITY: 1 for SSL, 0 for NONE; -1 for a value that is neither.
int securitySetting(const ZvConfig& c, ZvStanza* local) {
    string v = c.value(local, "MULTICLUSTER_SECURITY");
    if (::strcasecmp(v.c_str(), "SSL") == 0 || v == "1") return 1;
    if (v.empty() || ::strcasecmp(v.c_str(), "NONE") == 0 || v == "0") return 0;
    return -1;
}

}  // namespace

void ZmDaemon::initSsl() {
    static const char* const kFn = "virtual void ZmDaemon::init_params()";
    ZvConfig* c = configuration();
    ZvStanza* local = c ? localStanza(*c) : nullptr;
    if (!local || multicluster_disabled_.load()) return;
    int security = securitySetting(*c, local);
    if (security < 0) {
        // Read as SSL: an unknown word must not open the clusters to each other.
        dprintfx(D_ALWAYS,
                 "%s: MULTICLUSTER_SECURITY = %s of cluster %s is neither NONE nor SSL; SSL is used.\n", kFn,
                 c->value(local, "MULTICLUSTER_SECURITY").c_str(), local->name().c_str());
        security = 1;
    }
    // A gateway machine: this host is an inbound or outbound scheduler of the cluster.
    if (security != 1 || !multicluster_.amIGatewayMachine()) return;
    if (SslSecurity* s = sslSecurity()) {
        s->readKeys();
        return;
    }
    if (configured()) {
        // The TLS listener opens at start-up only.
        dprintfx(D_ALWAYS,
                 "%s: SSL between clusters was turned on by a reconfiguration; it takes effect when the "
                 "scheduler is restarted.\n",
                 kFn);
        return;
    }
    auto s = std::make_unique<SslSecurity>();
    if (s->initializeSsl(c->value(local, "SSL_KEY_DIR"), c->value(local, "SSL_CIPHERS")) != 0) {
        s.reset();
        dprintfx(D_ALWAYS,
                 "%s: Unable to initialize the SSL security environment. Multi-cluster processing will be "
                 "disabled.\n",
                 kFn);
        job_control_.sendSslFailureMail();
        disableMulticluster();
        return;
    }
    setSslSecurity(std::move(s));
    multicluster_.setQueueHook(&ZmDaemon::queueOverTls, this);
}

void ZmDaemon::disableMulticluster() {
    multicluster_disabled_ = true;
    multicluster_.disable(true);
}

bool ZmDaemon::tlsJoinedClusterScheduler(const ZvStream& s, Machine* peer, string* why) {
    auto refuse = [why](const string& reason) {
        if (why) *why = reason;
        return false;
    };
    if (!s.peer_tls)
        return refuse("commands between clusters' schedulers come over TLS on the SSL port here");
    if (!interClusterTls()) return refuse("this scheduler takes no TLS between clusters");
    if (!multicluster_.isJoinedCluster(s.peer_cluster))
        return refuse(
            string::format("the certificate names cluster %s, which is not joined", s.peer_cluster.c_str()));
    if (!peer || !multicluster_.isScheddOf(s.peer_cluster, peer))
        return refuse(
            string::format("the machine is no scheduler host of cluster %s", s.peer_cluster.c_str()));
    return true;
}

bool ZmDaemon::queueOverTls(void* daemon, Machine* m, int, OutboundTransAction* t, int lane) {
    ZmDaemon* d = static_cast<ZmDaemon*>(daemon);
    SslSecurity* tls = d->sslSecurity();
    // The local cluster's own schedulers are reached over the plain port.
    string cluster = tls && m ? d->multicluster_.clusterOfSchedd(m) : string();
    if (cluster.empty()) return false;
    ZvConfig* c = d->configuration();
    int port = 0;
    if (c)
        for (ZvStanza* st : c->getMClusterVector())
            if (!st->isDefault() && st->name() == cluster) port = c->intValue(st, "SSL_PORT");
    m->tlsQueueFor(port, tls, cluster, lane)->enQueue(t, m);
    return true;
}

int ZmDaemon::startSslConnectionThread() {
    ZvConfig* c = configuration();
    ZvStanza* local = c ? localStanza(*c) : nullptr;
    ssl_listener.port = local ? c->intValue(local, "SSL_PORT") : 0;
    ssl_listener.service = "ScheddSslService";
    ssl_listener.listenType = ListenInfo::SSL_LISTENER;
    if (ssl_listener.port <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: No SSL port is configured for cluster %s. Multi-cluster processing will be disabled.\n",
                 myName(), local ? local->name().c_str() : "");
        disableMulticluster();
        return -1;
    }
    int rc = NetProcess::startStreamConnectionThread(&ssl_listener);
    if (rc < 0) {
        dprintfx(D_ALWAYS,
                 "%s: Cannot listen on the SSL port %d. Multi-cluster processing will be disabled.\n",
                 myName(), ssl_listener.port);
        disableMulticluster();
    }
    return rc;
}
