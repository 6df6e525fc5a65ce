// SMT switching on the node: the control file, the step operations that turn SMT
// off or on for a parallel step that does not share its node, and their undoing.
#include "Smt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "NodeStep.h"
#include "StartdMachine.h"
#include "StepExecution.h"
#include "Topology.h"
#include "TopologyManagers.h"
#include "base/EnumNames.h"
#include "base/dprintf.h"
#include "model/StepVars.h"

// Switches the node's SMT by writing the kernel's control file and reading it back, and applies a
// step's SMT request around its run. The manager works on the file alone; the StartdStep
// operations call it and, after a successful switch, store the new state in the machine record
// under its lock. The zv_smt functions ask smtTarget whether the step may touch SMT, then switch
// for the start or go back to the boot state. States travel as plain int between the two
// enumerations, so the assertion keeps their values equal.
static_assert(int(StartdMachine::SMT_OFF) == int(SMT_DISABLED) &&
              int(StartdMachine::SMT_ON) == int(SMT_ENABLED) &&
              int(StartdMachine::SMT_NONE) == int(SMT_NOT_SUPPORT) &&
              int(StartdMachine::SMT_2) == int(SMT2_ENABLED));

// Values outside 0 to 3, such as the -1 that state() gives for an unreadable file, are not cast
// but named SMT_NOT_SUPPORT.
const char* smtStateName(int state) {
    return state >= 0 && state <= 3 ? enum_to_string(static_cast<SmtStateType>(state)) : "SMT_NOT_SUPPORT";
}

StartdLinuxPCoreManager::StartdLinuxPCoreManager(const string& root)
    : path_(root + "/sys/devices/system/cpu/smt/control") {}

// Looks the core up by id. A known core keeps its object, and threads is not applied to it; the
// seen mark is what saves it from the removal in evaluate().
int StartdLinuxPCoreManager::addPCore(int core, int threads) {
    for (ZvPCore* c : cores_)
        if (c->coreId() == core) {
            c->seen(1);
            return 0;
        }
    ZvPCore* c = new StartdLinuxPCore(core, threads);
    c->seen(1);
    cores_.push_back(c);
    return 1;
}

// Mark and sweep: marks are cleared, the cores of the reading marked or added, and the unmarked
// ones deleted. With cores 0 and 1 in the list and 0 and 2 in the reading, 2 is appended, 1 is
// freed and the result is 1.
int StartdLinuxPCoreManager::evaluate(const TopologyReading& r, const std::vector<int>& available) {
    for (ZvPCore* c : cores_) c->seen(0);
    for (const CpuCore& c : r.cores) addPCore(c.id, static_cast<int>(c.cpus.size()));
    int changed = 0;
    for (auto it = cores_.begin(); it != cores_.end();) {
        ZvPCore* c = *it;
        if (!c->seen()) {
            delete c;
            // erase() gives the following element, so the loop must continue without the ++it
            // below, which would skip a core.
            it = cores_.erase(it);
            changed = 1;
            continue;
        }
        for (const CpuCore& rc : r.cores)
            if (rc.id == c->coreId())
                if (StartdLinuxPCore* lc = dynamic_cast<StartdLinuxPCore*>(c))
                    changed |= lc->evaluate(rc.cpus, available);
        ++it;
    }
    return changed;
}

// The search for the control file is done once per process and its outcome kept, a null one
// included. ZV_SMT_ROOT therefore has to be set before the first call.
StartdLinuxPCoreManager* StartdLinuxPCoreManager::forNode() {
    static std::unique_ptr<StartdLinuxPCoreManager> m;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* root = std::getenv("ZV_SMT_ROOT");
        auto p = std::make_unique<StartdLinuxPCoreManager>(string(root ? root : ""));
        if (::access(p->path().c_str(), F_OK) == 0) m = std::move(p);
    });
    return m.get();
}

// Opens the file anew on each call, so the answer is the kernel's present state and not the one
// last written; disableSMT() and enableSMT() rely on this to check a switch.
int StartdLinuxPCoreManager::state() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[32] = {0};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // An empty read counts as unreadable. The trailing newline is then cut off, since "on\n" would
    // not compare equal to "on".
    if (n <= 0) return -1;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) buf[--n] = '\0';
    if (std::strcmp(buf, "on") == 0) return StartdMachine::SMT_ON;
    if (std::strcmp(buf, "off") == 0 || std::strcmp(buf, "forceoff") == 0) return StartdMachine::SMT_OFF;
    if (std::strcmp(buf, "notsupported") == 0 || std::strcmp(buf, "notimplemented") == 0)
        return StartdMachine::SMT_NONE;
    // A number is the count of threads per core: "1" means SMT_OFF, "2" SMT_2, and a larger one
    // such as "4" SMT_ON.
    if (buf[0] >= '1' && buf[0] <= '9') {
        int threads = std::atoi(buf);
        return threads == 1   ? StartdMachine::SMT_OFF
               : threads == 2 ? StartdMachine::SMT_2
                              : StartdMachine::SMT_ON;
    }
    return -1;
}

// Returns 1 when the whole value was written. That says the file took the text, not that the state
// changed, so callers read the state back.
int StartdLinuxPCoreManager::write(const char* value) {
    static const char* const kFn = "int StartdLinuxPCoreManager::setSmtState(char, SmtStateType)";
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", kFn, path_.c_str(), errno);
        return 0;
    }
    size_t len = std::strlen(value);
    bool ok = ::write(fd, value, len) == static_cast<ssize_t>(len);
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s:Cannot write file %s. errno=%d.\n", kFn, path_.c_str(), e);
        return 0;
    }
    return 1;
}

// Success needs both the write and a state read back as off; "forceoff" passes as off too.
int StartdLinuxPCoreManager::disableSMT() {
    return write("off") && state() == StartdMachine::SMT_OFF ? 1 : 0;
}

// Refuses states other than SMT_ON and SMT_2 before the file is touched. The state read back must
// equal the one requested.
int StartdLinuxPCoreManager::enableSMT(int state) {
    if (state != StartdMachine::SMT_ON && state != StartdMachine::SMT_2) return 0;
    return write(state == StartdMachine::SMT_2 ? "2" : "on") && this->state() == state ? 1 : 0;
}

// ---- the step operations

namespace {
// May be null, so callers test the result before they lock the machine.
StartdMachine* nodeMachine() {
    StepExecution* ex = StepExecution::forRecords();
    return ex ? ex->machine() : nullptr;
}

// Called once the control file has been switched, so the lock covers the assignment and not the
// file access.
void setMachineSmt(StartdMachine* m, int state) {
    m->writeLock("StartdStep SMT");
    m->set_smt_state(state);
    m->unlock("StartdStep SMT");
}

// The machine's SMT state at boot and now, read under its lock.
void smtStates(StartdMachine* m, int& boot, int& now) {
    // One lock for both values, so that they belong together.
    m->readLock("StartdStep SMT");
    boot = m->smt_boot_state;
    now = m->smt_state;
    m->unlock("StartdStep SMT");
}
}  // namespace

// The result convention turns round here: the manager gives 1 for success, this gives 0, and -1
// for failure.
int StartdStep::disableSMT() {
    static const char* const kFn = "int StartdStep::disableSMT()";
    StartdLinuxPCoreManager* p = StartdLinuxPCoreManager::forNode();
    StartdMachine* m = nodeMachine();
    if (!p || !m) return -1;
    if (p->disableSMT() == 1) {
        setMachineSmt(m, StartdMachine::SMT_OFF);
        dprintfx(D_FULLDEBUG, "%s: Disable SMT successfully.\n", kFn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to disable SMT.\n", kFn);
    int boot, was;
    smtStates(m, boot, was);
    // The record still holds the state from before the attempt, because it is changed on success
    // only. The manager is called directly, so the restoring leaves the record alone.
    if (was == StartdMachine::SMT_ON || was == StartdMachine::SMT_2) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", kFn,
                 smtStateName(was));
        p->enableSMT(was);
    }
    return -1;
}

// Mirror of disableSMT(): the record takes the requested state only after the manager has
// confirmed it, and a failure gives -1.
int StartdStep::enableSMT(int state) {
    static const char* const kFn = "int StartdStep::enableSMT(SmtStateType_t)";
    StartdLinuxPCoreManager* p = StartdLinuxPCoreManager::forNode();
    StartdMachine* m = nodeMachine();
    if (!p || !m) return -1;
    if (p->enableSMT(state) == 1) {
        setMachineSmt(m, state);
        dprintfx(D_FULLDEBUG, "%s: Enable SMT successfully.\n", kFn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to enable SMT.\n", kFn);
    int boot, was;
    smtStates(m, boot, was);
    if (was == StartdMachine::SMT_OFF) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", kFn,
                 smtStateName(StartdMachine::SMT_OFF));
        p->disableSMT();
    }
    return -1;
}

namespace {
// 0 asks for SMT off, 1 for on, and 2 leaves it as it is, which also holds for a step without step
// variables.
int smtRequest(StartdStep* s) { return s->stepVars() ? s->stepVars()->smt : 2; }
// The control file acts on the whole machine, so a switch would also hit other steps on a shared
// node.
bool notShared(StartdStep* s) { return s->node_usage_ == 2 || s->node_usage_ == 3; }

void ignoredLine(const char* fn, StartdStep* s) {
    // Request 2 asks for no change, so there is nothing ignored to report.
    if (smtRequest(s) != 2)
        dprintfx(D_ALWAYS,
                 "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT "
                 "request is "
                 "ignored.\n",
                 fn, s->id().c_str());
}

// True when the step's SMT request applies: a parallel step on a node that manages
// SMT, not sharing the node (else the request is ignored, and logged). boot and now
// are the machine's states.
bool smtTarget(const char* fn, StartdStep* s, int& boot, int& now) {
    StartdMachine* m = nodeMachine();
    // Returns with boot and now unset; callers may use them only after a true result.
    if (!m || s->job_type_ != 1) return false;
    smtStates(m, boot, now);
    if (now == StartdMachine::SMT_NONE) return false;
    if (notShared(s)) return true;
    ignoredLine(fn, s);
    return false;
}

// Back to the boot state after the step's own change (request 0 or 1).
void restoreBootState(const char* fn, StartdStep* s, int boot, int now) {
    int request = smtRequest(s);
    // Undoes only what the request could have caused. With boot SMT_2 and now SMT_OFF, SMT_2 is
    // enabled again; with boot SMT_OFF nothing happens.
    if (request == 0) {
        if ((boot == StartdMachine::SMT_ON || boot == StartdMachine::SMT_2) &&
            now == StartdMachine::SMT_OFF && s->enableSMT(boot) != 0)
            dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", fn, s->id().c_str());
    } else if (request == 1) {
        // Request 1 switches to SMT_ON, so a boot state of SMT_2 or SMT_OFF needs its own way
        // back, and SMT_ON needs none.
        if (boot == StartdMachine::SMT_2 && now == StartdMachine::SMT_ON &&
            s->enableSMT(StartdMachine::SMT_2) != 0)
            dprintfx(D_ALWAYS, "%s: Failed to enable SMT2 for step %s.\n", fn, s->id().c_str());
        if (boot == StartdMachine::SMT_OFF && now == StartdMachine::SMT_ON && s->disableSMT() != 0)
            dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", fn, s->id().c_str());
    } else {
        dprintfx(D_FULLDEBUG,
                 "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n", fn,
                 s->id().c_str(), smtStateName(boot), smtStateName(now));
    }
}
}  // namespace

// Called before the step starts. A failed switch is logged but not returned, so the caller cannot
// tell it from a success.
void zv_smtBeforeStart(StartdStep* s) {
    static const char* const kFn = "int StarterTable::jobStarts(StartdStep*)";
    int bootState, nowState;
    if (!smtTarget(kFn, s, bootState, nowState)) return;
    const char* boot = smtStateName(bootState);
    const char* now = smtStateName(nowState);
    switch (smtRequest(s)) {
        case 0:
            dprintfx(D_FULLDEBUG,
                     "%s: SMT is not requested for step %s. SMT original state=%s, smt_state=%s.\n", kFn,
                     s->id().c_str(), boot, now);
            if (s->disableSMT() != 0)
                dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", kFn, s->id().c_str());
            break;
        case 1:
            dprintfx(D_FULLDEBUG, "%s: SMT is requested for step %s. SMT original state=%s, smt state=%s.\n",
                     kFn, s->id().c_str(), boot, now);
            // Asks for SMT_ON even on a node booted with SMT_2; restoreBootState() has a branch
            // for that case.
            if (s->enableSMT(StartdMachine::SMT_ON) != 0)
                dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", kFn, s->id().c_str());
            break;
        default:
            dprintfx(D_FULLDEBUG,
                     "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n",
                     kFn, s->id().c_str(), boot, now);
    }
}

// Undoes zv_smtBeforeStart() for a step whose start failed. Unlike zv_smtAfterStep() it does not
// look at starter_pid.
void zv_smtStartFailed(StartdStep* s) {
    static const char* const kFn = "int StarterTable::jobStarts(StartdStep*)";
    int boot, now;
    if (!smtTarget(kFn, s, boot, now)) return;
    dprintfx(D_FULLDEBUG,
             "%s: Restore SMT original state for step %s. SMT original state=%s, smt_state=%s.\n", kFn,
             s->id().c_str(), smtStateName(boot), smtStateName(now));
    restoreBootState(kFn, s, boot, now);
}

void zv_smtAfterStep(StartdStep* s) {
    static const char* const kFn = "void StartdStep::cleanup_dir(int)";
    // Without a starter pid nothing is undone here; a failed start is the business of
    // zv_smtStartFailed().
    if (s->starter_pid <= 0) return;
    int boot, now;
    if (!smtTarget(kFn, s, boot, now)) return;
    int request = smtRequest(s);
    // Request 2 is left out because restoreBootState() logs that case itself.
    if (request == 0)
        dprintfx(D_FULLDEBUG, "%s: SMT is not requested for step %s. SMT original state=%s. SMT state=%s.\n",
                 kFn, s->id().c_str(), smtStateName(boot), smtStateName(now));
    else if (request == 1)
        dprintfx(D_FULLDEBUG, "%s: SMT is requested for step %s. SMT original state=%s. SMT state=%s.\n", kFn,
                 s->id().c_str(), smtStateName(boot), smtStateName(now));
    restoreBootState(kFn, s, boot, now);
}
