// How the scheduler takes its configuration: the frame loads it and opens the log by
// the scheduler's keywords; config adds the spool directory, the spool stores and the
// banner, and init_params (again at every reconfiguration, under the configuration
// write lock) the remote contacts and the history files.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Spool.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"

const DaemonKeywords* ZmDaemon::daemonKeywords() {
    static const DaemonKeywords k = {"SCHEDD_LOG",         "SchedLog",           "SCHEDD_DEBUG", "MAX_SCHEDD_LOG",
                                     "TRUNC_SCHEDD_LOG_ON_OPEN", "SCHEDD_STREAM_PORT", kDefaultStreamPort};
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
    // The configuration, the log and init_params.
    ZvNetProcess::config();
    init_spool();

    ZvError* err = createReservationQueue();
    if (err) {
        dprintfx(D_ALWAYS, "RES: %s", err->explain().c_str());
        delete err;
        this->exit(SCHEDD_EXIT_SPOOL_CREATE);
    }
    err = createJobQueue();
    if (err) {
        dprintfx(D_ALWAYS, "%s", err->explain().c_str());
        delete err;
        this->exit(SCHEDD_EXIT_SPOOL_CREATE);
    }
    err = createFairShareQueue();
    if (err) {
        dprintfx(D_ALWAYS, "%s", err->explain().c_str());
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
    // A reconfiguration: the remote central manager contacts are asked for again.
    if (configured() && ZvConfig::global_config_count > 1) requestRemoteCMContacts();
    reopenHistoryFiles();
}
