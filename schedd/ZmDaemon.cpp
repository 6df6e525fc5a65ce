// The scheduler daemon object: construction, command line, configuration accessors,
// the manager addresses and the small locked members.
#include "ZmDaemon.h"

#include <cstdlib>
#include <cstring>

#include "base/dprintf.h"
#include "base/printer.h"
#include "FairShare.h"
#include "Spool.h"
#include "config/ZvConfig.h"
#include "net/Machine.h"

ZmDaemon* ZmDaemon::theZmDaemon = nullptr;

ZmDaemon::ZmDaemon(int kind) : ZvNetProcess(kind), ScheddCore(ScheddNeighbours{this, this}) {
    installZmFactories();
    initSpool();
    status_listener.listenType = 0;
    ssl_listener.listenType = 4;
    theZmDaemon = this;
}

ZmDaemon::~ZmDaemon() {
    stopTimers();
    finishSpool();
    status_listener.close();
    ssl_listener.close();
    if (log_printer_) {
        Printer::setDefPrinter(nullptr);
        delete log_printer_;
    }
    if (theZmDaemon == this) theZmDaemon = nullptr;
}

void ZmDaemon::initialize(int argc, char** argv) {
    ZvNetProcess::initialize(argc, argv);
    initCommandTable();
    registerCommands();
}

int ZmDaemon::localOption(int, char**, int&) { return 0; }

// ---- configuration accessors

namespace {
int intSetting(ZvConfig* c, const char* key, int fallback) {
    if (!c) return fallback;
    string v = c->global(key);
    if (v.length() == 0) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 0);
    if (end == v.c_str() || *end != '\0') return fallback;
    return static_cast<int>(n);
}
}  // namespace

int ZmDaemon::netprocessStreamPort() { return intSetting(config_.get(), "SCHEDD_STREAM_PORT", kDefaultStreamPort); }

int ZmDaemon::statusPort() { return intSetting(config_.get(), "SCHEDD_STATUS_PORT", kDefaultStatusPort); }

int ZmDaemon::negotiatorPort() { return config_ ? intSetting(config_.get(), "CENTRAL_MANAGER_PORT", kDefaultCmPort) : 0; }

int ZmDaemon::resourceManagerPort() { return intSetting(config_.get(), "RESOURCE_MGR_PORT", 9618); }

int ZmDaemon::scheddInterval() {
    int v = intSetting(config_.get(), "SCHEDD_INTERVAL", 0);
    return v;
}

int ZmDaemon::ckptCleanupInterval() { return intSetting(config_.get(), "CKPT_CLEANUP_INTERVAL", 0); }

string ZmDaemon::spoolDirectory() {
    string s = config_ ? config_->global("SPOOL") : string("");
    return s.length() ? s : string("/var/spool/zorv");
}

std::vector<string> ZmDaemon::administrators() {
    if (!config_) return {};
    return config_->listValue(config_->cluster(), "ADMINISTRATORS");
}

bool ZmDaemon::isClusterMachine(Machine* m) {
    if (!config_) return ZvNetProcess::isClusterMachine(m);
    for (ZvStanza* s : config_->stanzas(ZV_MachineType))
        if (!s->isDefault() && Machine::nameCompare(m, s->name().c_str()) == 0) return true;
    return false;
}

void ZmDaemon::form_logfilename(string& out) {
    out = config_ ? config_->global("SCHEDD_LOG") : string("");
    if (out.length() == 0) {
        string dir = config_ ? config_->global("LOG") : string("");
        if (dir.length() == 0) dir = "/var/log/zorv";
        out = dir + "/SchedLog";
    }
}

uint64_t ZmDaemon::get_debugflags() {
    string v = config_ ? config_->global("SCHEDD_DEBUG") : string("");
    if (v.length() == 0) return D_DEFAULT_FLAGS;
    return std::strtoull(v.c_str(), nullptr, 0) | D_ALWAYS;
}

int64_t ZmDaemon::get_max_log_size() {
    return static_cast<int64_t>(intSetting(config_.get(), "MAX_SCHEDD_LOG", 64 * 1024 * 1024));
}

int ZmDaemon::get_trunc_on_open() {
    return config_ && config_->boolValue(config_->cluster(), "TRUNC_SCHEDD_LOG_ON_OPEN") ? 1 : 0;
}

// The first machine stanza with keyword set to "true".
static string managerHost(ZvConfig* c, const char* keyword) {
    if (!c) return string("");
    for (ZvStanza* m : c->stanzas(ZV_MachineType)) {
        if (m->isDefault()) continue;
        if (strcasecmpx(c->value(m, keyword).c_str(), "true") == 0) return m->name();
    }
    return string("");
}

const char* ZmDaemon::negotiatorHost() { return cm_host_.length() ? cm_host_.c_str() : nullptr; }

const char* ZmDaemon::resourceManagerHost() { return resmgr_host_.length() ? resmgr_host_.c_str() : nullptr; }

void ZmDaemon::loadManagerHosts() {
    string cm = managerHost(config_.get(), "CENTRAL_MANAGER");
    string rm = managerHost(config_.get(), "RESOURCE_MANAGER");
    bool cmNew = !(cm == cm_host_), rmNew = !(rm == resmgr_host_);
    cm_host_ = cm;
    resmgr_host_ = rm;
    if (cmNew) cmChange(cm);
    if (rmNew) resdChange(rm);
}

// ---- small locked members

int ZmDaemon::switchTableIndex() {
    static const char* const kName = "virtual int ZmDaemon::switchTableIndex()";
    zv::lock_write(switch_table_index_lock, kName, kName);
    int v = switch_table_index++;
    zv::unlock(switch_table_index_lock, kName, kName);
    return v;
}

void ZmDaemon::setJobKeyBase(unsigned base) {
    job_keys_lock.p();
    job_key_base = base;
    job_key_range_known = true;
    job_keys_lock.v();
}

unsigned ZmDaemon::jobKeyBase() {
    job_keys_lock.p();
    unsigned b = job_key_base;
    job_keys_lock.v();
    return b;
}

bool ZmDaemon::jobKeyRangeKnown() {
    job_keys_lock.p();
    bool k = job_key_range_known;
    job_keys_lock.v();
    return k;
}
