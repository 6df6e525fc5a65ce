// The region manager's frame: start-up, configuration, signals, announcements.
#include "RegMgrDaemon.h"

#include <csignal>
#include <cstring>

#include "RegMgrTransactions.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "frame/AdapterConfig.h"
#include "frame/RegionConfig.h"
#include "net/Machine.h"
#include "net/Region.h"
#include "process/Mailer.h"
#include "sync/Thread.h"

// Runs the region manager as a process: it turns configuration into tracker settings and timer
// periods, starts the worker threads, announces the daemon and answers signals. The heartbeat
// state itself lives in the tracker, which calls back here only to mail administrators. The timers
// drive periodic work and find the daemon through this static pointer, since their classes hold no
// link to it. SIGHUP runs init_params again in the live process, so whatever that method sets must
// stand being replaced while threads run.
RegMgrDaemon* RegMgrDaemon::theRegMgr = nullptr;

RegMgrDaemon::RegMgrDaemon() : ZvNetProcess(MULTI_THREADED) {
    theRegMgr = this;
    // Set before this class reads any configuration, so that Machine records made later come from
    // RegMgrMachine's allocator, the type the tracker's map methods work on.
    Machine::_allocFcn = &RegMgrMachine::allocRegMgrMachine;
    ZvRegion::registerAllocator();
    // Both callbacks capture this; that holds because the tracker is a member and cannot outlive
    // the daemon. The finished text is logged through "%s", so a percent sign in a subnet or
    // interface name is not read as a format.
    tracker.mailSubnetDown = [this](const string& subnet) {
        string line = string(dprintf_command()) + ": The subnet " + subnet + " is down.\n";
        dprintfx(D_ALWAYS, "%s", line.c_str());
        mailAdmins(line);
    };
    tracker.mailAdapterDown = [this](const string& iface, const string& address, const string& subnet) {
        string line = string(dprintf_command()) + ": The region manager interface " + iface +
                      " with IP address " + address + " connected to subnet " + subnet + " is down.\n";
        dprintfx(D_ALWAYS, "%s", line.c_str());
        mailAdmins(line);
    };
}

RegMgrDaemon::~RegMgrDaemon() {
    // The region timer is stopped and waited for before theRegMgr is cleared and the members go,
    // because its action uses the daemon through that pointer.
    region_timer_.update_interval(0);
    region_timer_.wait_till_inactive();
    // Cleared only when it still names this object; a daemon constructed later has already put its
    // own address here.
    if (theRegMgr == this) theRegMgr = nullptr;
}

const DaemonKeywords* RegMgrDaemon::daemonKeywords() {
    static const DaemonKeywords k = {"REGION_MGR_LOG",
                                     "RegionMgrLog",
                                     "REGION_MGR_DEBUG",
                                     "MAX_REGION_MGR_LOG",
                                     "TRUNC_REGION_MGR_LOG_ON_OPEN",
                                     "REGION_MGR_PORT",
                                     kDefaultStreamPort};
    return &k;
}

int RegMgrDaemon::netprocessStreamPort() {
    // Until a configuration is loaded there is no keyword to look up, so the built-in 9680 is
    // returned.
    return configuration() ? configInt("REGION_MGR_PORT") : kDefaultStreamPort;
}

const char* RegMgrDaemon::netprocessUnixPath() {
    // Built on the first call and then kept, so the returned pointer stays usable for the daemon's
    // life and a later change of the communication directory does not alter the path.
    if (unix_path_.length() == 0) unix_path_ = commDirectory() + "/" + "Zorv_region_mgr_stream";
    return unix_path_.c_str();
}

int RegMgrDaemon::negotiatorPort() { return configInt("CENTRAL_MANAGER_PORT"); }

int RegMgrDaemon::resourceManagerPort() { return configInt("RESOURCE_MGR_PORT"); }

std::vector<string> RegMgrDaemon::administrators() {
    // Returns a copy made under the lock, since a SIGHUP reload may replace the list while a
    // caller is walking it.
    std::lock_guard<std::mutex> g(admins_lock_);
    return admins_;
}

void RegMgrDaemon::initialize(int argc, char** argv) {
    ZvNetProcess::initialize(argc, argv);
    initCommandTable();
    size_t n = 0;
    const CommandRow* rows = regmgrCommandRows(n);
    for (size_t i = 0; i < n; ++i) registerCommand(rows[i]);
}

void RegMgrDaemon::config() {
    ZvNetProcess::config();
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       ZORV_REGION_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");
}

void RegMgrDaemon::init_params() {
    ZvNetProcess::init_params();
    ZvConfig* c = configuration();
    string me = ownMachine()->name();
    region_ = zv::machineRegion(c, me);
    std::vector<ZvAdapter> local;
    // A failed harvest is logged but not fatal: start-up goes on with whatever interfaces local
    // holds.
    if (ZvAdapterConfig::buildLocalAdapters(c, me, false, local) != 0)
        dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
    tracker.setLocalAdapters(me, local);
    // rs stays null without a configuration or a region name; the settings below then fall back to
    // 10 seconds, 3 misses and port 9682.
    ZvStanza* rs = c && region_.length() ? c->get_stanza(region_, ZV_RegionType) : nullptr;
    if (!rs) dprintfx(D_ALWAYS, "HB: %s is in no configured region; nothing will be watched.\n", me.c_str());
    int interval = rs ? c->intValue(rs, "HEARTBEAT_INTERVAL") : 10;
    int retries = rs ? c->intValue(rs, "HEARTBEAT_MISSED") : 3;
    // An interval of 0 or less becomes 1, because it is multiplied into the status timer's period
    // and a period of 0 is what shutdown uses to stop that timer. Retries may be 0, but -2 becomes
    // 0.
    tracker.interval = interval < 1 ? 1 : interval;
    tracker.retries = retries < 0 ? 0 : retries;
    tracker.port = rs ? c->intValue(rs, "HEARTBEAT_PORT") : 9682;
    heartbeat_port_.store(tracker.port);
    Machine::setMasterPort(configInt("MASTER_STREAM_PORT"));
    {
        std::lock_guard<std::mutex> g(admins_lock_);
        admins_ = configList("ADMINISTRATORS");
    }
    update_interval_ = configInt("MACHINE_UPDATE_INTERVAL");
    // Unlike the heartbeat interval, a bad value here is not raised to 1 but replaced by the
    // default of 300.
    if (update_interval_ < 1) update_interval_ = 300;
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", update_interval_);
    // Configured in seconds, passed in milliseconds: 300 becomes 300000.
    region_timer_.update_interval(update_interval_ * 1000);
    status_timer_.update_interval(tracker.interval * 1000);
}

void RegMgrDaemon::set_sigs() {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR2}) registerSignal(sig);
}

int RegMgrDaemon::startThread(void (*entry)(void*), const char* name) {
    int rc = Thread::start(Thread::default_attrs, entry, this, 0, name);
    // A negative result is a negated error number, so -11 is reported as strerror(11). The value
    // -99 goes back to the caller without a log line.
    if (rc < 0 && rc != -99)
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "RegMgrDaemon::startThread", Thread::running_threads(), std::strerror(-rc));
    return rc;
}

void RegMgrDaemon::startThreads() {
    ZvNetProcess::startThreads();
    string listener = string("Heartbeat Listening Thread on ") + string(heartbeatPort());
    // The lambda captures nothing, so it converts to a plain function pointer. startThread passes
    // this as a RegMgrDaemon*, so the cast back must name exactly that type, unlike of(), which
    // goes through ZvNetProcess.
    startThread([](void* d) { static_cast<RegMgrDaemon*>(d)->adapterHeartbeatListen(); }, listener.c_str());
    startThread([](void* d) { static_cast<RegMgrDaemon*>(d)->adapterStatusUpdate(); },
                "Adapter Status Update Thread");
    status_timer_.update_interval(tracker.interval * 1000);
    status_timer_.wakeup();
    startThread([](void* d) { static_cast<RegMgrDaemon*>(d)->sendAdapterStatus(); },
                "Send Adapter Status Thread");
    announce(true);
    printConfig();
    dprintfx(D_ALWAYS, "%s: %s on port %d\n", myName(), listener.c_str(), heartbeatPort());
}

ZvRegion* RegMgrDaemon::regionRecord() { return zv::getRegion(configuration(), region_); }

bool RegMgrDaemon::isRegionNode(Machine* peer) {
    // An empty region must be refused first: otherwise a peer without a region could compare equal
    // to a manager without one.
    if (!peer || region_.length() == 0) return false;
    return zv::machineRegion(configuration(), peer->name()) == region_;
}

void RegMgrDaemon::printConfig() {
    const uint64_t f = 0x120000;
    string log;
    form_logfilename(log);
    dprintfx(f, "Dump the regional manager configuration:\n");
    dprintfx(f, "\tlog file name: %s\n", log.c_str());
    dprintfx(f, "\tdebug flags: %s\n", configString("REGION_MGR_DEBUG").c_str());
    dprintfx(f, "\tmax log size: %d\n", static_cast<int>(get_max_log_size()));
    dprintfx(f, "\tmax log buffer size: %d\n", static_cast<int>(get_max_logbuffer_size()));
    dprintfx(f, "\ttruncate the log file on open: %s\n", get_trunc_on_open() ? "yes" : "no");
    // load() is needed because an atomic object cannot be passed through a variable argument list.
    dprintfx(f, "\tadapter_heartbeat_interval: %d\n", tracker.interval.load());
    dprintfx(f, "\tadapter_heartbeat_port: %d\n", tracker.port.load());
    dprintfx(f, "\tadapter_heartbeat_retries: %d\n", tracker.retries.load());
}

void RegMgrDaemon::announce(bool toMaster) {
    if (toMaster) ownMachine()->queueStreamMaster(new RegMgrNotifyOutboundTransAction());
    queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
    queueResourceManager(new RegMgrInfoOutboundTransAction());
}

void RegMgrDaemon::sendHeartbeatMap(Machine* m, ZvAdapterHeartbeat* map) {
    m->queueTransaction(configInt("STARTD_STREAM_PORT"), new AdapterHeartbeatMap(map));
}

void RegMgrDaemon::updateRegionInfo() {
    static const char* const kFn = "void RegMgrDaemon::updateRegionInfo()";
    dprintfx(D_FULLDEBUG, "Enter %s\n", kFn);
    dprintfx(D_JOB, "%s: Sending region manager info to resource manager daemon.\n", kFn);
    queueResourceManager(new RegMgrInfoOutboundTransAction());
    dprintfx(D_FULLDEBUG, "Leave %s\n", kFn);
}

void RegMgrDaemon::StatusManagementTimer::IntervalAction() {
    if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) d->tracker.missPass();
}

void RegMgrDaemon::RegionUpdateTimer::IntervalAction() {
    if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) {
        // The orphan check shares this timer, so it too runs once per MACHINE_UPDATE_INTERVAL.
        d->check_orphan();
        d->updateRegionInfo();
    }
}

void RegMgrDaemon::mailAdmins(const string& line2) {
    string to;
    // Recipients form one space-separated string: "ann" and "bob" give "ann bob ". If the mailer
    // cannot be initialized the mail is dropped, but the tracker callbacks have logged the same
    // line beforehand.
    for (const string& a : administrators()) to += a + " ";
    LocalMailer mail;
    if (mail.initialize(to.c_str(), "", "Zorv Region Notification") != 0) return;
    mail.append_line("%s: Failure report from region manager daemon on machine: %s\n", dprintf_command(),
                     ownMachine()->name().c_str());
    mail.append_text(line2.c_str());
    mail.send();
}

// ---- signals

void RegMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    // Exit status 0 makes the parent see a normal end rather than death by a signal; SIGQUIT and
    // SIGINT do the same.
    exit(0);
}

void RegMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    exit(0);
}

void RegMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    exit(0);
}

void RegMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Signalled by SIGHUP\n");
    // The lock covers only the reload. Announcing and dumping follow its release, so they show the
    // new settings without holding up other users of the configuration.
    configLock().p();
    init_params();
    configLock().v();
    announce(true);
    tracker.dumpAll();
    printConfig();
}

void RegMgrDaemon::handleSigusr2() {
    const char* banner = "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n";
    dprintfx(D_ALWAYS, "%s", banner);
    printConfig();
    tracker.dumpAll();
    dprintfx(D_ALWAYS, "%s", banner);
}

void RegMgrDaemon::shutdown() {
    // The flag is set before the event is posted, so a thread woken by the post already finds it
    // true. The frame's own shutdown comes last, after both timers are stopped.
    stopping_.store(true);
    status_timer_.update_interval(0);
    region_timer_.update_interval(0);
    heartbeat_event_.post(-1);
    ZvNetProcess::shutdown();
}
