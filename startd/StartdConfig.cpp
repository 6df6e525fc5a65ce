// How the node daemon takes its configuration: the configuration from the
// configurator's segment, the log, config (once) and init_params (at start-up and at
// every reconfiguration), the environment starters inherit, the machine record's
// configured parts and the region manager set-up.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Startd.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "net/MachineGroup.h"
#include "net/MachineQueue.h"

extern char** environ;

namespace {

bool sameHost(const string& stanza, const string& host) {
    if (strcasecmpx(stanza.c_str(), host.c_str()) == 0) return true;
    auto shortName = [](const string& s) {
        const char* d = std::strchr(s.c_str(), '.');
        return d ? string(s.c_str(), static_cast<int>(d - s.c_str())) : s;
    };
    return strcasecmpx(shortName(stanza).c_str(), shortName(host).c_str()) == 0;
}

std::vector<string> words(const string& v) {
    std::vector<string> out;
    std::string s(v.c_str());
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != ',') ++j;
        if (j > i) out.push_back(string(s.substr(i, j - i).c_str()));
        i = j;
    }
    return out;
}

}  // namespace

// ---- settings

string Startd::setting(const char* key) { return config_ ? config_->global(key) : string(""); }

// The frame's typed reading: decimal, the fallback when empty or not a number.
int Startd::intSetting(const char* key, int fallback) { return configInt(key, fallback); }

ZvStanza* Startd::machineStanza() {
    if (!config_) return nullptr;
    string host = localHostName();
    for (ZvStanza* m : config_->stanzas(ZV_MachineType))
        if (!m->isDefault() && sameHost(m->name(), host)) return m;
    // A stanza whose name resolves to an address of this host (localhost, an alias).
    Machine* own = ownMachine();
    std::vector<sockaddr_storage> mine = own ? own->addresses() : std::vector<sockaddr_storage>();
    for (ZvStanza* m : config_->stanzas(ZV_MachineType)) {
        if (m->isDefault()) continue;
        Machine* other = Machine::get_machine(m->name().c_str());
        for (const sockaddr_storage& a : mine) {
            socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            if (other && other->hasAddress(reinterpret_cast<const sockaddr*>(&a), len)) return m;
        }
    }
    return nullptr;
}

string Startd::machineSetting(const char* key) {
    ZvStanza* m = machineStanza();
    return m ? config_->value(m, key) : string("");
}

void Startd::form_logfilename(string& out) {
    out = setting("STARTD_LOG");
    if (out.length() == 0) {
        string dir = setting("LOG");
        if (dir.length() == 0) dir = "/var/log/zorv";
        out = dir + "/StartLog";
    }
}

uint64_t Startd::get_debugflags() {
    string v = setting("STARTD_DEBUG");
    if (v.length() == 0) return D_DEFAULT_FLAGS;
    return std::strtoull(v.c_str(), nullptr, 0) | D_ALWAYS;
}

int64_t Startd::get_max_log_size() { return static_cast<int64_t>(intSetting("MAX_STARTD_LOG", 64 * 1024 * 1024)); }

int Startd::get_trunc_on_open() {
    return config_ && config_->boolValue(config_->cluster(), "TRUNC_STARTD_LOG_ON_OPEN") ? 1 : 0;
}

string Startd::executeDirectory() {
    string e = setting("EXECUTE");
    return e.length() ? e : string("/var/spool/zorv/execute");
}

std::vector<string> Startd::administrators() {
    if (!config_) return {};
    return config_->listValue(config_->cluster(), "ADMINISTRATORS");
}

int Startd::accountingFlags() {
    int flags = 0;
    for (const string& w : words(setting("ACCT")))
        if (strcasecmpx(w.c_str(), "A_ON") == 0) flags |= 2;
    return flags;
}

bool Startd::resourceEnforcement() {
    return configBool("ENFORCE_RESOURCE_USAGE") && strcasecmpx(machineSetting("ENFORCE_RESOURCES").c_str(), "true") == 0;
}

int Startd::mailLogLines() {
    int n = intSetting("MAIL_LOG_LINES", 20);
    return n == 0 ? 20 : n;
}

// ---- configuration

bool Startd::isClusterMachine(Machine* m) {
    if (!config_) return ZvNetProcess::isClusterMachine(m);
    for (ZvStanza* s : config_->stanzas(ZV_MachineType))
        if (!s->isDefault() && Machine::nameCompare(m, s->name().c_str()) == 0) return true;
    return false;
}

void Startd::config() {
    cpu_affinity = std::make_unique<StartdLinuxCpuAffinity>([this] { return setting("CPU_AFFINITY"); });
    try {
        // The manager hosts come with the configuration (the frame's common reading).
        ZvNetProcess::loadConfiguration(false);
        openLog(false);
        if (!config_) throw new ZvError(1, 1, nullptr, "The configuration cannot be read, aborting\n");
        if (!machineStanza()) {
            dprintfx(D_ALWAYS, "%s: This machine (%s) has no machine stanza in the configuration.\n", myName(),
                     localHostName().c_str());
            dprintfx(D_ALWAYS, "This machine does not belong to any machine group.\n");
            std::fflush(nullptr);
            ::_exit(1);
        }
        init_params();
    } catch (ZvError* e) {
        e->explain(1);
        delete e;
        std::fflush(nullptr);
        ::_exit(1);
    }
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          ZORV_STARTD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    init_environ();
    process_tracking_start();
    process_tracking_get_starter_list();
    cleanup_execute_dir();
    configured_ = true;
}

void Startd::buildMachine() {
    if (!machine_) {
        Machine* m = Machine::get_machine(localHostName().c_str());
        machine_ = dynamic_cast<StartdMachine*>(m);
        if (!machine_) {
            dprintfx(D_ALWAYS, "%s: The machine record of %s is not a node machine.\n", myName(),
                     localHostName().c_str());
            std::fflush(nullptr);
            ::_exit(1);
        }
    }
    StartdMachine* m = machine_;
    m->writeLock("void Startd::buildMachine()");
    m->readers.setRoot(setting("MACHINE_READER_ROOT"));
    string group = machineSetting("MACHINE_GROUP");
    m->set_group(group.length() ? group : string("default"));
    m->set_region(machineSetting("REGION"));
    string arch = machineSetting("ARCH");
    m->set_architecture(arch.length() ? arch : string("x86_64"));
    string os = machineSetting("OPSYS");
    m->set_opsys(os.length() ? os : string("Linux"));
    string speed = machineSetting("SPEED");
    m->set_machine_speed(speed.length() ? std::strtod(speed.c_str(), nullptr) : 1.0);
    m->set_feature_list(words(machineSetting("FEATURE")));
    string mode = machineSetting("MACHINE_MODE");
    m->set_machine_mode(mode.length() ? mode : string("general"));
    m->set_startd_configtime(static_cast<int>(std::time(nullptr)));
    std::vector<ZvAdapter> ads;
    for (const string& w : words(machineSetting("ADAPTERS"))) {
        // name/address/netmask
        ZvAdapter a;
        std::string s(w.c_str());
        size_t p1 = s.find('/'), p2 = p1 == std::string::npos ? p1 : s.find('/', p1 + 1);
        a.name = string(s.substr(0, p1).c_str());
        if (p1 != std::string::npos) a.address = string(s.substr(p1 + 1, p2 == std::string::npos ? p2 : p2 - p1 - 1).c_str());
        if (p2 != std::string::npos) a.netmask = string(s.substr(p2 + 1).c_str());
        ads.push_back(a);
    }
    m->set_adapters(ads);
    m->unlock("void Startd::buildMachine()");
    buildRunPolicy();
    parsePolicies();
}

void Startd::buildRunPolicy() {
    static const char* const kFn = "void Startd::buildRunPolicy()";
    ZvRunpolicy* p = new ZvRunpolicy();
    ZvStanza* ms = machineStanza();
    p->max_starters = ms ? config_->intValue(ms, "MAX_STARTERS", 1) : 1;
    p->dstg_max_starters = ms ? config_->intValue(ms, "DSTG_MAX_STARTERS", 0) : 0;
    p->prestarted_starters = ms ? config_->intValue(ms, "PRESTARTED_STARTERS", 1) : 1;
    p->start_expr = machineSetting("START");
    p->suspend_expr = machineSetting("SUSPEND");
    p->continue_expr = machineSetting("CONTINUE");
    p->vacate_expr = machineSetting("VACATE");
    p->kill_expr = machineSetting("KILL");
    std::vector<string> names;
    // CLASS = name[(max)] ...; a class without a count may use every starter.
    for (const string& w : words(machineSetting("CLASS"))) {
        std::string s(w.c_str());
        size_t open = s.find('(');
        std::string n = s.substr(0, open);
        int max = p->max_starters;
        if (open != std::string::npos) max = std::atoi(s.c_str() + open + 1);
        if (n.empty()) continue;
        names.push_back(string(n.c_str()));
        p->append_runclass_list(new ZvRunclass(string(n.c_str()), max));
    }
    int limit = p->max_starters + p->dstg_max_starters;
    if (p->prestarted_starters < 0) {
        dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n",
                 p->prestarted_starters);
        p->prestarted_starters = 1;
        p->markChanged(ZvRunpolicy::SPEC_PRESTARTED);
    } else if (p->prestarted_starters > limit) {
        dprintfx(D_ALWAYS,
                 "Prestarted_Starters value( %d) can't be more the Max_Starters( %d) and Dstg_Max_Starters(%d). "
                 "Prestarted_Starters are set to Max_Starters + Dstg_Max_Starters(%d).\n",
                 p->prestarted_starters, p->max_starters, p->dstg_max_starters, limit);
        p->prestarted_starters = limit;
        p->markChanged(ZvRunpolicy::SPEC_PRESTARTED);
    }
    machine_->writeLock(kFn);
    machine_->set_classes(names);
    machine_->setCurrentRunpolicy(p);
    if (first_config) {
        // Nothing ran before the first configuration.
        delete p->previous;
        p->previous = nullptr;
    }
    machine_->unlock(kFn);
}

void Startd::checkProgram(const char* key, const char* kind, bool prolog) {
    string path = setting(key);
    if (path.length() == 0 || ::access(path.c_str(), X_OK) == 0) return;
    int e = errno;
    char buf[256];
    const char* text = strerror_r(e, buf, sizeof buf);
    if (ZvConfig::global_config_count < 2 || first_config) {
        if (prolog)
            throw new ZvError(1, 1, nullptr, "Access error for prolog program, %s. errno = %d: %s, aborting.\n",
                              path.c_str(), e, text);
        throw new ZvError(1, 1, nullptr, "Access error for epilog program, %s. errno = %d: %s, aborting\n",
                          path.c_str(), e, text);
    }
    dprintfx(D_ALWAYS, "Access error for %s program, %s. errno = %d: %s, draining node.\n",
             prolog ? "prolog" : "epilog", path.c_str(), e, text);
    startDrainThread();
    PrologErrorMail(kind, path.c_str());
}

void Startd::init_params() {
    static const char* const kFn = "virtual void Startd::init_params()";
    if (configured_) ZvNetProcess::loadConfiguration(true);
    ZvNetProcess::init_params();
    if (configured_) openLog(true);
    initStarterLog();

    buildMachine();
    process_table.setRoot(setting("MACHINE_READER_ROOT"));
    // The machine group instance of this node.
    ZvMachineGroupInstance* gi = new ZvMachineGroupInstance();
    gi->get_ref(kFn);
    gi->group = machine_->group_name;
    gi->name = gi->group + ".0";
    gi->add_machine(machine_->name());
    gi->level = ZV_RELEASE;
    if (group_instance_) group_instance_->rel_ref(kFn);
    group_instance_ = gi;

    // The local master: the manager time-outs go there.
    Machine::setMasterPort(intSetting("MASTER_STREAM_PORT", 9616));
    init_regional_manager();
    switch_table_error_action = setting("ACTION_ON_SWITCH_TABLE_ERROR");
    dprintfx(D_JOB, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n", switch_table_error_action.c_str());
    machine_->reset(setting("IDLE_DEVICE_1"), setting("IDLE_DEVICE_2"));
    machine_factor = static_cast<float>(machine_->machine_speed);

    starter_path = setting("STARTER_PROGRAM");
    if (starter_path.length() == 0)
        throw new ZvError(1, 1, nullptr, "No Starter executable specified in config file, aborting\n");
    string state;
    starter_table.getGlobalStateInfo(state);
    machine_->initState(state);
    if (first_config) initSmt();
    dprintfx(D_FULLDEBUG, "%s: Got the SMT original boot state = %s.\n", kFn,
             machine_->smt_boot_state == StartdMachine::SMT_ON    ? "SMT_ENABLED"
             : machine_->smt_boot_state == StartdMachine::SMT_OFF ? "SMT_DISABLED"
                                                                  : "SMT_NOT_SUPPORT");
    if (setting("RELEASEDIR").length() == 0)
        throw new ZvError(1, 1, nullptr, "RELEASEDIR not specified in config file, aborting\n");
    checkProgram("JOB_PROLOG", "job_prolog", true);
    checkProgram("JOB_EPILOG", "job_epilog", false);
    string exec = executeDirectory();
    if (makeDirectories(exec, 0755) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot create the execute directory %s: %s\n", myName(), exec.c_str(),
                 std::strerror(errno));
    first_config = 0;
}

void Startd::init_environ() {
    int n = 0;
    while (environ && environ[n]) ++n;
    // A second build replaces the first copies, which are freed once replaced.
    std::vector<char*> previous;
    previous.swap(environ_);
    environ_.reserve(static_cast<size_t>(n) + 25);
    bool havePath = false;
    for (int i = 0; i < n; ++i) {
        const char* e = environ[i];
        if (std::strncmp(e, "PATH=", 5) == 0) {
            havePath = true;
            std::string v = std::string(e) + ":/etc:/usr/etc";
            environ_.push_back(::strdup(v.c_str()));
        } else {
            environ_.push_back(::strdup(e));
        }
    }
    if (!havePath) environ_.push_back(::strdup("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"));
    environ_.push_back(nullptr);
    environ = environ_.data();
    for (char* e : previous) std::free(e);
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (char** e = environ; *e; ++e) dprintfx(D_FULLDEBUG, "%s\n", *e);
}

// ---- region manager

int Startd::queueRegionalManager(OutboundTransAction* t) {
    Machine* m = regmgr_machine_;
    if (!m) {
        dprintfx(D_ALWAYS, "%s: No region manager is known; transaction %s not sent.\n", myName(),
                 transaction_name(t->command));
        t->get_ref("Startd::queueRegionalManager");
        t->dequeued();
        t->rel_ref("Startd::queueRegionalManager");
        return 0;
    }
    m->queueTransaction(regionManagerPort(), t, t->socketType());
    return 1;
}

void Startd::init_regional_manager() {
    string before = regmgr_name_;
    string region = machine_ ? machine_->region : string("");
    if (region.empty() || !config_) return;
    ZvStanza* rs = config_->get_stanza(region, ZV_RegionType);
    if (!rs) return;
    std::vector<string> list = config_->listValue(rs, "REGION_MGR_LIST");
    regmgr_name_ = list.empty() ? string("") : list.front();
    if (regmgr_name_.empty()) {
        dprintfx(0x81, 26, 44, "%1$s: 2512-644 No region manager was defined for region %2$s. The region is ignored.\n",
                 dprintf_command(), region.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "region manager will run on %s\n", regmgr_name_.c_str());
    Machine* m = Machine::get_machine(regmgr_name_.c_str());
    regmgr_machine_ = m;
    if (m && m->getLastKnownVersion() < 212) m->setVersion(212);
    (void)before;
}

void Startd::regmgrChange(string host) {
    static const char* const kFn = "virtual void Startd::regmgrChange(string)";
    dprintfx(D_JOB, "%s: old region manager is %s, new region manager is %s\n", kFn, regmgr_name_.c_str(),
             host.c_str());
    if (host == regmgr_name_) return;
    dprintfx(D_JOB, "%s: the old region manager will be notified.\n", kFn);
    if (!regmgr_name_.empty()) {
        extern OutboundTransAction* zv_make_remove_monitoring();
        queueRegionalManager(zv_make_remove_monitoring());
    } else {
        dprintfx(D_FULLDEBUG,
                 "%s: No previous region manager found; therefore, do not need to stop previous region manager from "
                 "monitoring. \n",
                 kFn);
    }
    regmgr_name_ = host;
    regmgr_machine_ = Machine::find_machine(host.c_str());
    if (!regmgr_machine_) {
        dprintfx(0x81, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n", dprintf_command());
        return;
    }
    if (regmgr_machine_->getLastKnownVersion() <= 211) regmgr_machine_->setVersion(212);
}
