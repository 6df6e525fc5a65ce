// How the scheduler takes its configuration: the configuration read from the
// configurator's segment, the log, the start-up configuration with the spool stores
// and the banner, and init_params (again at every reconfiguration, under the
// configuration write lock).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Spool.h"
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
    init_params();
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
    configured_ = true;
}

void ZmDaemon::init_params() {
    static const char* const kFn = "virtual void ZmDaemon::init_params()";
    if (configured_) loadConfiguration(true);
    ZvNetProcess::init_params();
    if (configured_ && ZvConfig::global_config_count > 1) {
        // A reconfiguration: the remote central manager contacts are asked for again.
        requestRemoteCMContacts();
        openLog(true);
    }
    reopenHistoryFiles();
    (void)kFn;
}
