// The node's machine record: its configured parts and run policy, the group
// instance, the region manager, the periodic refresh (custom metric, topology,
// state name), SMT at boot, and the reports to the managers with the watch of their
// answers.
#include "NodeMachine.h"

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ContextReport.h"
#include "NodeFrame.h"
#include "NodeStep.h"
#include "Smt.h"
#include "StartdMachine.h"
#include "StarterTable.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "config/ZvConfig.h"
#include "frame/AdapterConfig.h"
#include "frame/NetProcess.h"
#include "net/MachineGroup.h"
#include "process/Process.h"
#include "sync/Event.h"

namespace {
// Splits at spaces and tabs only, with no quoting, so `prog "a b"` gives the three words `prog`,
// `"a` and `b"`. Blank text gives an empty list, which forkCustomMetric takes as nothing to run.
// The text must not be null.
std::vector<std::string> splitWords(const char* text) {
    std::vector<std::string> w;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* s = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        // Trailing blanks leave p equal to s at the end of the text; the test keeps an empty last
        // word out.
        if (p > s) w.emplace_back(s, static_cast<size_t>(p - s));
    }
    return w;
}
}  // namespace

// Gives back the one reference that buildGroupInstance took on the current instance. The machine
// record is not released here.
NodeMachine::~NodeMachine() {
    if (group_instance_) group_instance_->rel_ref("Startd::~Startd");
}

string NodeMachine::nodeName() { return machine_ ? machine_->name() : frame_.localHostName(); }

// ---- configuration

void NodeMachine::buildMachine() {
    const char* me = frame_.myName();
    // Only a mark is set here; the files themselves are read by the next evaluateConfig.
    topologyChanged();
    // The record is looked up once and kept, so later configurations refill the same object and
    // pointers handed out by machine() stay good. The cast gives null both for a missing machine
    // and for one of another type, and the daemon cannot go on with either.
    if (!machine_) {
        Machine* m = Machine::get_machine(frame_.localHostName().c_str());
        machine_ = dynamic_cast<StartdMachine*>(m);
        if (!machine_) {
            dprintfx(D_ALWAYS, "%s: The machine record of %s is not a node machine.\n", me,
                     frame_.localHostName().c_str());
            // _exit does not flush the stdio buffers, so without this flush the message above
            // could be lost.
            std::fflush(nullptr);
            ::_exit(1);
        }
    }
    StartdMachine* m = machine_;
    // One write lock spans all the fields up to the adapters, so a reader that takes the lock
    // never sees half of a new configuration.
    m->writeLock("void Startd::buildMachine()");
    m->readers.setRoot(frame_.setting("MACHINE_READER_ROOT"));
    string group = frame_.machineSetting("MACHINE_GROUP");
    m->set_group(group.length() ? group : string("default"));
    // The region has no default: an empty one means the node has no region manager, and
    // initRegionalManager and sendAdapterLists both test for that.
    m->set_region(frame_.machineSetting("REGION"));
    string arch = frame_.machineSetting("ARCH");
    m->set_architecture(arch.length() ? arch : string("x86_64"));
    string os = frame_.machineSetting("OPSYS");
    m->set_opsys(os.length() ? os : string("Linux"));
    string speed = frame_.machineSetting("SPEED");
    m->set_machine_speed(speed.length() ? std::strtod(speed.c_str(), nullptr) : 1.0);
    m->set_feature_list(zv::settingWords(frame_.machineSetting("FEATURE")));
    string mode = frame_.machineSetting("MACHINE_MODE");
    m->set_machine_mode(mode.length() ? mode : string("general"));
    // This is a first stamp; evaluateConfig sets the time again, with its microseconds, at every
    // refresh.
    m->set_startd_configtime(static_cast<int>(std::time(nullptr)));
    std::vector<ZvAdapter> ads;
    string why;
    if (ZvAdapterConfig::parseAdapterWords(zv::settingWords(frame_.machineSetting("ADAPTERS")), ads, why) !=
        0) {
        // At start-up a daemon with a wrong adapter list does not run; a
        // reconfiguration keeps the adapters it has.
        if (frame_.firstConfiguration()) {
            m->unlock("void Startd::buildMachine()");
            dprintfx(D_ALWAYS, "%s: Cannot read the configuration: %s. Exiting.\n", me, why.c_str());
            std::fflush(nullptr);
            ::_exit(1);
        }
        dprintfx(D_ALWAYS, "%s: The adapters stay as they are: %s.\n", me, why.c_str());
        // Replaces whatever was parsed before the error with the record's present list, so
        // set_adapters below runs in either case and here puts the same adapters back.
        ads = m->adapters;
    }
    m->set_adapters(ads);
    m->unlock("void Startd::buildMachine()");
    // Called after the unlock because buildRunPolicy takes the machine's write lock itself.
    buildRunPolicy();
}

void NodeMachine::buildRunPolicy() {
    static const char* const kFn = "void Startd::buildRunPolicy()";
    // The policy is filled without a lock, since no other thread can reach it until
    // setCurrentRunpolicy puts it into the record.
    ZvRunpolicy* p = new ZvRunpolicy();
    ZvStanza* ms = frame_.machineStanza();
    ZvConfig* config = frame_.configuration();
    // Without a machine stanza the node gets one starter, no extra DSTG_MAX_STARTERS and one
    // prestarted starter. max_starters has to be read before the class loop, which uses it as the
    // default count.
    p->max_starters = ms ? config->intValue(ms, "MAX_STARTERS", 1) : 1;
    p->dstg_max_starters = ms ? config->intValue(ms, "DSTG_MAX_STARTERS", 0) : 0;
    p->prestarted_starters = ms ? config->intValue(ms, "PRESTARTED_STARTERS", 1) : 1;
    p->start_expr = frame_.machineSetting("START");
    p->suspend_expr = frame_.machineSetting("SUSPEND");
    p->continue_expr = frame_.machineSetting("CONTINUE");
    p->vacate_expr = frame_.machineSetting("VACATE");
    p->kill_expr = frame_.machineSetting("KILL");
    std::vector<string> names;
    // CLASS = name[(max)] ...; a class without a count may use every starter.
    for (const string& w : zv::settingWords(frame_.machineSetting("CLASS"))) {
        std::string s(w.c_str());
        size_t open = s.find('(');
        // With no parenthesis, open is npos and substr takes the whole word. With MAX_STARTERS 4,
        // `small(2)` becomes class small with 2 and `large` becomes class large with 4; a word
        // such as `(3)` has no name and is passed over.
        std::string n = s.substr(0, open);
        int max = p->max_starters;
        if (open != std::string::npos) max = std::atoi(s.c_str() + open + 1);
        if (n.empty()) continue;
        names.push_back(string(n.c_str()));
        p->append_runclass_list(new ZvRunclass(string(n.c_str()), max));
    }
    // The prestarted count may reach both kinds of starters together. With 4 and 2 the limit is 6,
    // so a setting of 8 is cut to 6, while a setting of -1 becomes 1. The field is marked changed
    // only when the configured value was replaced.
    int limit = p->max_starters + p->dstg_max_starters;
    if (p->prestarted_starters < 0) {
        dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n",
                 p->prestarted_starters);
        p->prestarted_starters = 1;
        p->markChanged(ZvRunpolicy::SPEC_PRESTARTED);
    } else if (p->prestarted_starters > limit) {
        dprintfx(
            D_ALWAYS,
            "Prestarted_Starters value( %d) can't be more the Max_Starters( %d) and Dstg_Max_Starters(%d). "
            "Prestarted_Starters are set to Max_Starters + Dstg_Max_Starters(%d).\n",
            p->prestarted_starters, p->max_starters, p->dstg_max_starters, limit);
        p->prestarted_starters = limit;
        p->markChanged(ZvRunpolicy::SPEC_PRESTARTED);
    }
    // The class names and the policy go in under one lock, so a reader finds a class list that
    // belongs to the current policy.
    machine_->writeLock(kFn);
    machine_->set_classes(names);
    machine_->setCurrentRunpolicy(p);
    if (frame_.firstConfiguration()) {
        // Nothing ran before the first configuration.
        delete p->previous;
        // The policy itself lives on in the record, so its pointer to the deleted predecessor must
        // be cleared. On later configurations the predecessor is left in place.
        p->previous = nullptr;
    }
    machine_->unlock(kFn);
}

// Needs the record with its group set, so buildMachine must have run. Each configuration makes a
// new instance instead of changing the old one: group `default` gives the instance `default.0`
// with this node as its machine. The reference taken here belongs to group_instance_ and is given
// back at the next configuration or in the destructor.
void NodeMachine::buildGroupInstance() {
    static const char* const kFn = "virtual void Startd::init_params()";
    // The machine group instance of this node.
    ZvMachineGroupInstance* gi = new ZvMachineGroupInstance();
    gi->get_ref(kFn);
    gi->group = machine_->group_name;
    gi->name = gi->group + ".0";
    gi->add_machine(machine_->name());
    gi->level = ZV_RELEASE;
    if (group_instance_) group_instance_->rel_ref(kFn);
    group_instance_ = gi;
}

void NodeMachine::resetFigures() {
    machine_->reset(frame_.setting("IDLE_DEVICE_1"), frame_.setting("IDLE_DEVICE_2"));
}

void NodeMachine::initState() {
    string state;
    table_.getGlobalStateInfo(state);
    machine_->initState(state);
}

// On a node without a core manager the record's SMT state is left alone. Otherwise the state found
// is stored twice: smt_boot_state keeps the value from boot, while smt_state is the current one.
// An smt_state other than SMT_NONE is also what makes readTopology and readSmtState look at SMT at
// all.
void NodeMachine::initSmt() {
    if (!StartdLinuxPCoreManager::forNode()) return;
    int state = StartdMachine::SMT_NONE;
    machine_->buildSmtOrigState(&state);
    machine_->writeLock("void Startd::initSmt()");
    machine_->smt_boot_state = state;
    machine_->set_smt_state(state);
    machine_->unlock("void Startd::initSmt()");
}

// ---- the periodic refresh

int NodeMachine::forkCustomMetric(const char* command, int limitMs) {
    std::vector<std::string> words = splitWords(command);
    if (words.empty()) return 1;
    // The argument pointers lead into the strings of words, so words must not be changed or
    // destroyed while argv is in use. The closing null pointer ends the list for the spawned
    // program.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    dprintfx(D_FULLDEBUG, "%s:Forking Custom Metric Process Command =%s\n",
             "int StartdMachine::forkCustomMetric(char*)", command);
    // Declared before the process so that it is destroyed after it; the process is given a pointer
    // to this event.
    SynchronizationEvent done;
    Process p;
    int pid = p.spawnv(&done, 0, nullptr, argv[0], argv.data());
    if (pid < 0) {
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n",
                 "int StartdMachine::forkCustomMetric(char*)", argv[0]);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s:%s started, pid = %d\n", "int StartdMachine::forkCustomMetric(char*)", argv[0],
             pid);
    // A program that does not end within the limit would hold every report: it is
    // killed and the metric is the default.
    if (done.wait_for(limitMs) < 0 && !p.exited() && !p.signaled()) {
        // A program that ended just as the time ran out is not killed: the exited and signaled
        // tests send it on to the normal path, where its exit code still counts.
        dprintfx(D_ALWAYS, "Custom metric program %s did not end within %d ms; killed.\n", argv[0], limitMs);
        p.kill(SIGKILL);
        // Waits for the killed child, so that it is collected before the process object and the
        // event go out of scope.
        p.wait();
        return 1;
    }
    p.wait();
    if (p.exited()) {
        dprintfx(D_FULLDEBUG, "%s:Setting Custom Metric Value to %d \n",
                 "int StartdMachine::forkCustomMetric(char*)", p.exitCode());
        // The exit code is itself the metric, so a program can report only 0 to 255, and an exit
        // code of 1 looks the same as the default.
        return p.exitCode();
    }
    return 1;
}

// Gathers everything slow first, the metric program and the topology files, and only then takes
// the machine's write lock to set the results. Readers of the record are therefore not held up by
// a program that may run for the whole polling time, 5000 ms with the default of 5 seconds.
void NodeMachine::evaluateConfig(float speed) {
    static const char* const kFn = "void StartdMachine::evaluateConfig()";
    table_.display_table();
    // The job keys of the steps here that are not preempted.
    int knownJobs = 0;
    for (StartdStep* s : table_.snapshot()) {
        {
            // The guard has its own block so that the step lock is let go before unref, after
            // which the step may no longer exist. A step without a status counts as known, and the
            // count is used only in the log line below.
            SemaphoreGuard g(s->stepLock(), SemaphoreGuard::READ);
            if (!s->status || s->status->state() != Status::PREEMPTED) ++knownJobs;
        }
        s->unref(kFn);
    }
    string command = frame_.setting("CUSTOM_METRIC_COMMAND");
    int metric = 1;
    if (command.length())
        metric = forkCustomMetric(command.c_str(), frame_.intSetting("POLLING_FREQUENCY", 5) * 1000);
    // The CPU and memory node files are read at start-up and at each configuration
    // (buildMachine marks them stale); in between only the SMT state is read again.
    if (topology_stale_.exchange(false)) {
        // The stale mark was cleared before this read, not after it. A configuration that comes in
        // while the files are being read sets the mark again, and the next evaluation reads them
        // anew.
        TopologyReading fresh = readTopology();
        std::lock_guard<std::mutex> g(topology_lock_);
        topology_ = std::move(fresh);
    } else {
        // Read before topology_lock_ is taken, so the lock covers just the assignment. The CPU and
        // node lists from the last full reading stay as they were.
        int smt = readSmtState();
        std::lock_guard<std::mutex> g(topology_lock_);
        topology_.smt = smt;
    }
    TopologyReading topology;
    {
        // A private copy is taken so that topology_lock_ is not held while waiting for the
        // machine's lock.
        std::lock_guard<std::mutex> g(topology_lock_);
        topology = topology_;
    }
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    machine_->writeLock(kFn);
    machine_->set_startd_configtime(static_cast<int>(tv.tv_sec));
    machine_->set_startd_microsec_time(static_cast<int>(tv.tv_usec));
    // Must come before the CPU count, which is taken from the available CPUs that this reading
    // puts into the record.
    evaluateTopology(topology);
    machine_->set_cpus(static_cast<int>(machine_->availableCpus().size()));
    // Replaces the SPEED setting that buildMachine stored with the caller's machine factor.
    machine_->set_machine_speed(speed);
    string state;
    machine_->getStateInfo(state);
    table_.getGlobalStateInfo(state);
    machine_->set_startd_state(state);
    dprintfx(D_FULLDEBUG, "%s: set state to %s\n", kFn, state.c_str());
    if (ZvRunpolicy* p = machine_->runpolicy()) machine_->set_startd_running(p->starters_in_use);
    // Without a configured command the record's metric is left untouched; the 1 that metric starts
    // with is not stored.
    if (command.length()) machine_->set_custom_metric(metric);
    // No switch adapters on these machines: evaluateSwitch has nothing to walk.
    dprintfx(D_FULLDEBUG, "%s: Checking for RDMA resource. %d known jobs\n", kFn, knownJobs);
    machine_->unlock(kFn);
}

// Copies the flags and the root directory under a short read lock and then reads the files without
// it. As it takes the lock itself, call it before taking the machine's write lock, as
// evaluateConfig does.
TopologyReading NodeMachine::readTopology() {
    static const char* const kFn = "TopologyReading Startd::readTopology()";
    StartdMachine* m = machine_;
    m->readLock(kFn);
    bool skip = m->skip_topology != 0, smt = m->smt_state != StartdMachine::SMT_NONE;
    string root = m->readers.root();
    m->unlock(kFn);
    TopologyReading r;
    Topology t(root);
    // Filled by numaNodes with the CPUs of nodes that have no memory. These stay in online but are
    // left out of available: with CPUs 0 to 3 online and 2 and 3 memoryless, available is 0 and 1.
    std::vector<int> memoryless;
    r.nodes = t.numaNodes(&memoryless);
    r.online = t.onlineCpus();
    for (int c : r.online)
        if (std::find(memoryless.begin(), memoryless.end(), c) == memoryless.end()) r.available.push_back(c);
    // When the topology is skipped, cores stays empty, and evaluateTopology leaves out the steps
    // that would use it.
    if (!skip) r.cores = t.cores();
    if (smt) {
        StartdLinuxPCoreManager* p = StartdLinuxPCoreManager::forNode();
        r.smt = p ? p->state() : t.smtState();
    }
    return r;
}

int NodeMachine::readSmtState() {
    StartdMachine* m = machine_;
    m->readLock("int NodeMachine::readSmtState()");
    bool smt = m->smt_state != StartdMachine::SMT_NONE;
    string root = m->readers.root();
    m->unlock("int NodeMachine::readSmtState()");
    if (!smt) return -1;
    StartdLinuxPCoreManager* p = StartdLinuxPCoreManager::forNode();
    return p ? p->state() : Topology(root).smtState();
}

// The CPUs and the SMT state are set in any case; skip_topology leaves out only the MCM and core
// steps between them.
void NodeMachine::evaluateTopology(const TopologyReading& r) {
    StartdMachine* m = machine_;
    m->evaluateCPU(r);
    if (!m->skip_topology) {
        m->evaluateMCM(r);
        m->evaluatePCore(r);
    }
    m->evaluateSMT(r.smt);
}

// ---- reports to the managers

void NodeMachine::updateCollector(float speed, const std::function<bool()>& adaptersChanged) {
    static const char* const kFn = "void Startd::update_collector()";
    machine_->memoryRealVirtual();
    evaluateConfig(speed);
    // An empty function is allowed and counts as no change. The mark is set after evaluateConfig
    // has released the machine's lock and before the reports are queued, so that they are made
    // from a record that already carries it.
    if (adaptersChanged && adaptersChanged()) {
        machine_->writeLock(kFn);
        machine_->setChangebit(25003);
        machine_->unlock(kFn);
    }
    ZvNetProcess& process = frame_.process();
    process.queueCollector(new SendContextOutboundTransaction(*this, SendContextOutboundTransaction::TO_CM));
    process.queueResourceManager(
        new SendContextOutboundTransaction(*this, SendContextOutboundTransaction::TO_RM));
}

void NodeMachine::sendAdapterLists(bool reconfiguring) {
    static const char* const kFn = "virtual void Startd::startThreads()";
    ZvNetProcess& process = frame_.process();
    process.queueCollector(new SendAllAdaptersOutboundTransaction(*this, ZV_ROUTE_CM));
    process.queueResourceManager(new SendAllAdaptersOutboundTransaction(*this, ZV_ROUTE_RESMGR));
    // The test is on the configured region, not on a known manager; if the manager is missing,
    // queueRegionalManager logs that and ends the transaction.
    if (machine_ && !machine_->region.empty()) {
        queueRegionalManager(new SendAllAdaptersOutboundTransaction(*this, ZV_ROUTE_REGMGR));
    } else if (reconfiguring) {
        dprintfx(D_FULLDEBUG,
                 "%s: no region defined, so I will not send SendAllAdapter transaction to region manager.",
                 "void Startd::do_reconfig()");
    } else {
        dprintfx(D_FULLDEBUG,
                 "%s: No previous region manager found; therefore, do not need to stop previous region "
                 "manager from "
                 "monitoring. \n",
                 kFn);
    }
}

// The manager number indexes both arrays, so it must be MGR_CM or MGR_REGMGR. Only the first
// failure after an answer sets the time; later ones keep it, so a silence is measured from its
// start. One answer ends the silence and lets the next one be reported again.
void NodeMachine::managerAnswered(int which, bool ok) {
    std::lock_guard<std::mutex> g(watch_lock_);
    if (ok) {
        silent_since_[which] = 0;
        silence_told_[which] = false;
    } else if (silent_since_[which] == 0) {
        silent_since_[which] = static_cast<int64_t>(std::time(nullptr));
    }
}

void NodeMachine::checkManagers() {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (int which : {MGR_CM, MGR_REGMGR}) {
        int seconds;
        {
            std::lock_guard<std::mutex> g(watch_lock_);
            if (silent_since_[which] == 0 || silence_told_[which]) continue;
            seconds = static_cast<int>(now - silent_since_[which]);
            int limit = which == MGR_CM ? frame_.intSetting("CENTRAL_MANAGER_TIMEOUT", 300)
                                        : frame_.intSetting("REGION_MGR_TIMEOUT", 300);
            // The limit itself is still in time: with 300 seconds and a first failure at 1000,
            // nothing happens at 1300 and the report goes out at 1301.
            if (seconds <= limit) continue;
            // Set while the lock is still held, so two checks cannot both report the same silence.
            // The recovery call follows outside the lock, which keeps managerAnswered from waiting
            // on it.
            silence_told_[which] = true;
        }
        if (which == MGR_CM)
            cmRecovery(frame_.process().centralManagerName(), seconds);
        else
            regmgrRecovery(regionManagerName(), seconds);
    }
}

void NodeMachine::cmRecovery(const string& host, int seconds) {
    // Tests the limit again for itself, so a direct call with a shorter silence does nothing.
    if (seconds <= frame_.intSetting("CENTRAL_MANAGER_TIMEOUT", 300)) return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", host.c_str(), seconds);
    Machine* own = machine_;
    if (own)
        own->queueStreamMaster(new ManagerTimeoutOutboundTransaction(CMD_CMtimeout, host));
    else
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", frame_.localHostName().c_str());
}

void NodeMachine::regmgrRecovery(const string& host, int seconds) {
    // Works as cmRecovery does, but with the region manager's own time limit and command.
    if (seconds <= frame_.intSetting("REGION_MGR_TIMEOUT", 300)) return;
    dprintfx(D_ALWAYS, "regmgrRecovery: Region Manager \"%s\" timed out after %d seconds.\n", host.c_str(),
             seconds);
    Machine* own = machine_;
    if (own)
        own->queueStreamMaster(new ManagerTimeoutOutboundTransaction(CMD_RegMgrTimeout, host));
    else
        dprintfx(D_ALWAYS, "regmgrRecovery: Unable to queue RegMgrTimeout to %s.\n",
                 frame_.localHostName().c_str());
}

// ---- the region manager

int NodeMachine::regionManagerPort() { return frame_.intSetting("REGION_MGR_PORT", 9680); }

// Answers 1 when the transaction was queued and 0 when no manager is known. Either way the caller
// has handed t over and must not use it afterwards.
int NodeMachine::queueRegionalManager(OutboundTransAction* t) {
    Machine* m = regmgr_machine_;
    if (!m) {
        dprintfx(D_ALWAYS, "%s: No region manager is known; transaction %s not sent.\n", frame_.myName(),
                 transaction_name(t->command));
        // The extra reference keeps the transaction alive while dequeued runs; dropping it
        // afterwards lets an otherwise unowned transaction go away.
        t->get_ref("Startd::queueRegionalManager");
        t->dequeued();
        t->rel_ref("Startd::queueRegionalManager");
        return 0;
    }
    m->queueTransaction(regionManagerPort(), t, t->socketType());
    return 1;
}
void NodeMachine::initRegionalManager() {
    ZvConfig* config = frame_.configuration();
    string before = regmgr_name_;
    string region = machine_ ? machine_->region : string("");
    if (region.empty() || !config) return;
    ZvStanza* rs = config->get_stanza(region, ZV_RegionType);
    if (!rs) return;
    std::vector<string> list = config->listValue(rs, "REGION_MGR_LIST");
    // Only the first host of the list is used as the region manager.
    regmgr_name_ = list.empty() ? string("") : list.front();
    if (regmgr_name_.empty()) {
        dprintfx(0x81, 26, 44,
                 "%1$s: 2512-644 No region manager was defined for region %2$s. The region is ignored.\n",
                 dprintf_command(), region.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "region manager will run on %s\n", regmgr_name_.c_str());
    Machine* m = Machine::get_machine(regmgr_name_.c_str());
    regmgr_machine_ = m;
    // Raises a lower last known version to 212; a higher one is kept.
    if (m && m->getLastKnownVersion() < 212) m->setVersion(212);
    (void)before;
}

void NodeMachine::regmgrChange(const string& host) {
    static const char* const kFn = "virtual void Startd::regmgrChange(string)";
    dprintfx(D_JOB, "%s: old region manager is %s, new region manager is %s\n", kFn, regmgr_name_.c_str(),
             host.c_str());
    if (host == regmgr_name_) return;
    dprintfx(D_JOB, "%s: the old region manager will be notified.\n", kFn);
    if (!regmgr_name_.empty()) {
        // Must be queued before the name and machine are replaced below, because
        // queueRegionalManager sends to whatever regmgr_machine_ points to at that moment.
        queueRegionalManager(new RemoveStartdMonitoringOutboundTransaction());
    } else {
        dprintfx(D_FULLDEBUG,
                 "%s: No previous region manager found; therefore, do not need to stop previous region "
                 "manager from "
                 "monitoring. \n",
                 kFn);
    }
    regmgr_name_ = host;
    // This lookup may find nothing. The new name is kept even so, and until a machine is set
    // queueRegionalManager answers 0 and sends nothing.
    regmgr_machine_ = Machine::find_machine(host.c_str());
    if (!regmgr_machine_) {
        dprintfx(0x81, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 dprintf_command());
        return;
    }
    if (regmgr_machine_->getLastKnownVersion() <= 211) regmgr_machine_->setVersion(212);
}
