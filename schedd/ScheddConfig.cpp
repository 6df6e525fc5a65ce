// How the scheduler takes its configuration: the configuration read from the
// configurator's segment, the log, the start-up configuration with the spool stores
// and the banner, and init_params (again at every reconfiguration, under the
// configuration write lock).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Spool.h"
#include "FairShare.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"

namespace {

// mkdir -p; 0 when the directory exists afterwards.
int makeDirs(const string& path, mode_t mode) {
    std::string p(path.c_str());
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
        }
    }
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

}  // namespace

void ZmDaemon::loadConfiguration(bool reconfig) {
    // The frame's policy: no configuration at start-up ends the daemon; a refused
    // new one keeps the current.
    readConfiguration(reconfig);
    loadManagerHosts();
}

void ZmDaemon::openLog(bool reconfig) {
    string name;
    form_logfilename(name);
    uint64_t flags = get_debugflags();
    if (reconfig && log_printer_ && name == log_printer_->output()->getName()) {
        log_printer_->set_flags(flags);
        static_cast<PrinterToFile*>(log_printer_->output())->set_max_size(get_max_log_size());
        return;
    }
    const char* slash = std::strrchr(name.c_str(), '/');
    if (slash && slash != name.c_str()) makeDirs(string(name.c_str(), static_cast<int>(slash - name.c_str())), 0755);
    PrinterToFile* out = new PrinterToFile(nullptr, nullptr, 0);
    if (out->open(name.c_str(), get_trunc_on_open() != 0) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the log file %s: %s\n", myName(), name.c_str(), std::strerror(errno));
        delete out;
        return;
    }
    out->set_max_size(get_max_log_size());
    Printer* p = new Printer(out, flags);
    p->set_timestamps(true);
    Printer* old = log_printer_;
    Printer::setDefPrinter(p);
    log_printer_ = p;
    delete old;
}

void ZmDaemon::init_spool() {
    string spool = spoolDirectory();
    if (makeDirs(spool, 0755) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot create the spool directory %s: %s\n", myName(), spool.c_str(),
                 std::strerror(errno));
    else
        ::chmod(spool.c_str(), 0755);
}

void ZmDaemon::config() {
    loadConfiguration(false);
    openLog(false);
    // The spool directory first: init_params opens the history files, which live there
    // by default.
    init_spool();
    init_params();
    if (FairShare::isOn.load()) FairShare::printData("Schedd::config");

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
    configured_ = true;
}

void ZmDaemon::init_params() {
    static const char* const kFn = "virtual void ZmDaemon::init_params()";
    if (configured_) loadConfiguration(true);
    ZvNetProcess::init_params();
    // A reconfiguration (an unchanged configuration is not read again, so the count of
    // configurations need not have moved): the database pool is opened again.
    if (configured_) reinitDatabasePool(kFn);
    if (configured_ && ZvConfig::global_config_count > 1) {
        // A reconfiguration: the remote central manager contacts are asked for again.
        requestRemoteCMContacts();
        openLog(true);
    }
    if (config_) config_->print_SCHEDD_btree_info();
    reopenHistoryFiles();
}

void ZmDaemon::reinitDatabasePool(const char* fn) {
    ZvMasterConfig* m = config_ ? config_->masterConfig() : nullptr;
    if (!m || !(m->flags & ZvMasterConfig::DB_SOURCE)) return;
    if (m->dsn.empty()) {
        dprintfx(D_JOB, "%s: odbc stanza was empty when trying to reinit db connection pool\n", fn);
        return;
    }
    config_->terminateDBConnectionPool();
    if (config_->initDBConnectionPool(m->dsn.c_str(), 10, 15))
        dprintfx(D_ALWAYS, "Re-initialized DBConnectionPool.\n");
    else
        dprintfx(D_ALWAYS, "%s: Cannot re-initialize DBConnectionPool on %s.\n", fn, m->dsn.c_str());
}
