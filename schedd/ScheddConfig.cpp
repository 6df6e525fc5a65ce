// How the scheduler takes its configuration: the frame loads it and opens the log by
// the scheduler's keywords; config adds the spool directory, the spool stores and the
// banner, and init_params (again at every reconfiguration, under the configuration
// write lock) the remote contacts, the history files and the TLS set between clusters.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "FairShare.h"
#include "ScaleAcross.h"
#include "Spool.h"
#include "UserProxyProcess.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"
#include "config/ZvMasterConfig.h"
#include "net/Machine.h"
#include "net/QuorlinVipClient.h"
#include "store/SpoolLock.h"

const DaemonKeywords* ZmDaemon::daemonKeywords() {
    static const DaemonKeywords k = {
        "SCHEDD_LOG",         "SchedLog",        "SCHEDD_DEBUG", "MAX_SCHEDD_LOG", "TRUNC_SCHEDD_LOG_ON_OPEN",
        "SCHEDD_STREAM_PORT", kDefaultStreamPort};
    return &k;
}

void ZmDaemon::init_spool() {
    string spool = spoolDirectory();
    if (makeDirectories(spool, 0755) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot create the spool directory %s: %s\n", myName(), spool.c_str(),
                 std::strerror(errno));
    else
        ::chmod(spool.c_str(), 0755);
}

void ZmDaemon::config() {
    // The configuration, the log and init_params (which makes the spool directory
    // before it opens the history files there).
    ZvNetProcess::config();
    if (FairShare::isOn.load()) FairShare::printData("Schedd::config");

    // The spool is this scheduler's for its whole life (the spool move checks it).
    // A spool that cannot be opened at all is left to the stores, which report it.
    static int spoolLock = -1;
    if (spoolLock < 0) {
        string why;
        spoolLock = zv_spool_lock(spoolDirectory(), why);
        if (spoolLock < 0 && errno == EWOULDBLOCK) {
            dprintfx(D_ALWAYS, "SPOOL ERROR: %s. This process will exit now.\n", why.c_str());
            this->exit(SCHEDD_EXIT_SPOOL_CREATE);
        }
    }

    ZvError* err = createReservationQueue();
    if (err) {
        dprintfx(D_ALWAYS, "RES: %s", err->explain().c_str());
        delete err;
        this->exit(SCHEDD_EXIT_SPOOL_CREATE);
    }
    err = createJobQueue();
    if (err) {
        err->explain(D_ALWAYS);
        delete err;
        this->exit(SCHEDD_EXIT_SPOOL_CREATE);
    }
    err = createFairShareQueue();
    if (err) {
        err->explain(D_ALWAYS);
        delete err;
        this->exit(SCHEDD_EXIT_SPOOL_CREATE);
    }

    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          ZORV_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
}

void ZmDaemon::init_params() {
    // At a reconfiguration the frame has reloaded the configuration and the log.
    ZvNetProcess::init_params();
    static const char* const kFn = "virtual void ZmDaemon::init_params()";
    // A reconfiguration (an unchanged configuration is not read again, so the count of
    // configurations need not have moved): the database pool is opened again.
    if (configured()) reinitDatabasePool(kFn);
    // A reconfiguration: the remote central manager contacts are asked for again.
    if (configured() && ZvConfig::global_config_count > 1) managers_.requestRemoteCMContacts();
    if (ZvConfig* c = configuration()) {
        c->print_SCHEDD_btree_info();
        // The clusters before the spool is read: step cluster lists decode to them.
        ScaleAcrossClusters::load(*c, negotiatorPort());
        multicluster_.load(*c);
    }
    // The local master hears of a central manager that stopped answering (66).
    Machine::setMasterPort(configInt("MASTER_STREAM_PORT"));
    // The program run as the owner of a step whose credentials are fetched for it.
    GetDceProcess::setProgram(configString("CREDENTIAL_FETCH_PROGRAM"));
    // The user proxy's program directory and how long its standard error is read.
    UserProxyProcess::configure(configString("BIN", "/usr/bin"), configInt("SCALE_ACROSS_RESOURCE_WAIT"));
    // The virtual-address servers of relocatable parallel steps and the programs
    // their scheduler alias is found and set with.
    {
        string bad;
        QuorlinVipClient::configure(configString("VIP_SERVERS"), &bad);
        if (bad.length()) dprintfx(D_ALWAYS, "%s: VIP_SERVERS entries ignored:\n%s", kFn, bad.c_str());
        ZmStep::VipPrograms p;
        if (configString("VIP_NETSTAT_COMMAND").length()) p.netstat = configString("VIP_NETSTAT_COMMAND");
        if (configString("VIP_IP_COMMAND").length()) p.ip = configString("VIP_IP_COMMAND");
        ZmStep::setVipPrograms(p);
    }
    // The spool directory before the history files that live there by default.
    if (!configured()) init_spool();
    reopenHistoryFiles();
    initSsl();
}

void ZmDaemon::reinitDatabasePool(const char* fn) {
    ZvConfig* c = configuration();
    ZvMasterConfig* m = c ? c->masterConfig() : nullptr;
    if (!m || !(m->flags & ZvMasterConfig::DB_SOURCE)) return;
    if (m->dsn.empty()) {
        dprintfx(D_JOB, "%s: odbc stanza was empty when trying to reinit db connection pool\n", fn);
        return;
    }
    c->terminateDBConnectionPool();
    if (c->initDBConnectionPool(m->dsn.c_str(), 10, 15))
        dprintfx(D_ALWAYS, "Re-initialized DBConnectionPool.\n");
    else
        dprintfx(D_ALWAYS, "%s: Cannot re-initialize DBConnectionPool on %s.\n", fn, m->dsn.c_str());
}
