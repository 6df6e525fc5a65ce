// The state machine's calls into the daemon's own settings, and into the
// subsystems that come later (dispatch and the node tree, job commands, mail to
// users, central manager step reports, the resource manager's events,
// checkpoint, reservations, multicluster). Those log what was asked at
// D_FULLDEBUG and do nothing else; none of them reports work it did not do.
#include <cstdlib>

#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "model/Step.h"

namespace {
const char* idOf(ScheddStep* e) { return e ? e->stepId.c_str() : ""; }

void later(const char* what, ScheddStep* e, int n = 0) {
    dprintfx(D_FULLDEBUG, "%s: step %s (%d): not handled by this scheduler yet.\n", what, idOf(e), n);
}

int configInt(ZvConfig* c, const char* key, int fallback) {
    if (!c) return fallback;
    string v = c->global(key);
    if (v.length() == 0) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 0);
    return end == v.c_str() || *end ? fallback : static_cast<int>(n);
}
}  // namespace

void ZmDaemon::wakeContextTimer() { context_timer.wakeup(); }

int ZmDaemon::accountingFlags() { return (job_accounting.load() ? 0x1 : 0) | (reservation_accounting.load() ? 0x8 : 0); }

int ZmDaemon::maxRejections() { return configInt(config_.get(), "MAX_JOB_REJECT", -1); }

int ZmDaemon::rejectAction() {
    ZvConfig* c = config_.get();
    return c && strcasecmpx(c->global("ACTION_ON_MAX_REJECT").c_str(), "hold") == 0 ? 1 : 0;
}

int ZmDaemon::rejectHold() { return rejectAction(); }

bool ZmDaemon::fairShareOn() { return false; }

void ZmDaemon::removeStep(ScheddStep* e) { later("removeStep", e); }
void ZmDaemon::vacateStep(ScheddStep* e) { later("vacateStep", e); }
void ZmDaemon::resumeStep(ScheddStep* e) { later("resumeStep", e); }
void ZmDaemon::doJobRemoveCommand(ScheddStep* e) { later("doJobRemoveCommand", e); }
void ZmDaemon::holdStep(ScheddStep* e, int holdType) { later("holdStep", e, holdType); }
void ZmDaemon::notifyUser(ScheddStep* e, MailId mail, int) { later("notifyUser", e, mail); }

int ZmDaemon::sendCommands(ScheddStep* e, int command) {
    // No node tree yet: nothing was sent.
    later("sendCommands", e, command);
    return 0;
}
void ZmDaemon::sendRemoveFiles(ScheddStep* e) { later("sendRemoveFiles", e); }
void ZmDaemon::queueInitiateExec(ScheddStep* e, ZvMachine*) { later("queueInitiateExec", e); }
void ZmDaemon::queueStartdPreempt(ScheddStep* e, ZvMachine*) { later("queueStartdPreempt", e); }
void ZmDaemon::createDispatchUsage(ScheddStep* e, int index) { later("createDispatchUsage", e, index); }
void ZmDaemon::tellCM(ScheddStep* e, int state, const char*) { later("tellCM", e, state); }
void ZmDaemon::tellClusterCMs(ScheddStep* e, int state) { later("tellClusterCMs", e, state); }
void ZmDaemon::stepStateChangeEvent(ScheddStep* e, int, int code) { later("stepStateChangeEvent", e, code); }
void ZmDaemon::jobDeleteEvent(const string& fullName, const string&) {
    dprintfx(D_FULLDEBUG, "jobDeleteEvent: job %s: not handled by this scheduler yet.\n", fullName.c_str());
}
void ZmDaemon::returnJobKey(ScheddStep* e) { later("returnJobKey", e); }
void ZmDaemon::recordJobKeyInUse(Step*) {}
void ZmDaemon::tellFrontEnd(ScheddStep* e, int state) { later("tellFrontEnd", e, state); }
void ZmDaemon::writeGlobusLogFile(ScheddStep* e, int state) { later("writeGlobusLogFile", e, state); }
void ZmDaemon::recurringJobArrived(ScheddJob*) {}
void ZmDaemon::takeFairShareData(ScheddStep* e) { later("takeFairShareData", e); }
void ZmDaemon::addFairShareData(ScheddStep* e) { later("addFairShareData", e); }
bool ZmDaemon::checkpointInProgress(ScheddStep*) { return false; }
void ZmDaemon::releaseVirtualAddresses(ScheddStep* e) { later("releaseVirtualAddresses", e); }
void ZmDaemon::tellCkptAPI(ScheddStep* e) { later("tellCkptAPI", e); }
void ZmDaemon::recordCkptFileName(ScheddStep* e) { later("recordCkptFileName", e); }
bool ZmDaemon::reservationOccursAgain(ScheddJob*) { return false; }
int ZmDaemon::clusterOutputFiles(ScheddJob*) { return 0; }
