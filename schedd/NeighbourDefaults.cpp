/*
 * Each method here turns its request into one D_FULLDEBUG trace line and leaves the step, job or
 * machine it was given as it was. Requests about a ScheddStep go through later(), which prints the
 * request's name, the step id and one number, and most of those about a job go through laterJob(),
 * which prints an id. No state is kept between calls, so they may come in whatever order.
 */
#include "NeighbourDefaults.h"

#include "ZmModel.h"
#include "base/dprintf.h"

namespace {
// A null entry gives "", so %s does not get a null pointer. Otherwise the pointer belongs to the
// entry's stepId and must not be kept beyond the entry.
const char* idOf(ScheddStep* e) { return e ? e->stepId.c_str() : ""; }

// n is the one number the caller picks to show: a command, state, hold type, mail id, index or
// code. Requests without one print the default, so "(0)" can also mean that there was no number.
// sendCommands with command 17 on step x traces "sendCommands: step x (17)".
void later(const char* what, ScheddStep* e, int n = 0) {
    dprintfx(D_FULLDEBUG, "%s: step %s (%d): not handled by this scheduler yet.\n", what, idOf(e), n);
}

void laterJob(const char* what, const char* id) {
    dprintfx(D_FULLDEBUG, "%s: job %s: not handled by this scheduler yet.\n", what, id ? id : "");
}
}  // namespace

void DefaultStores::storeStep(ScheddStep* e) { later("storeStep", e); }
void DefaultStores::storeCompleteStepStatus(Step*, int state) {
    // A Step is not the ScheddStep that later() takes, so the trace carries the state alone.
    dprintfx(D_FULLDEBUG, "storeCompleteStepStatus (%d): not handled by this scheduler yet.\n", state);
}
void DefaultStores::appendHistory(ScheddStep* e) { later("appendHistory", e); }
void DefaultStores::clearSpoolDirectory(Job*, int mode) {
    dprintfx(D_FULLDEBUG, "clearSpoolDirectory (%d): not handled by this scheduler yet.\n", mode);
}
void DefaultStores::takeFairShareData(ScheddStep* e) { later("takeFairShareData", e); }
void DefaultStores::addFairShareData(ScheddStep* e) { later("addFairShareData", e); }
// The job pointer is not read and the trace shows an empty id. The job still exists afterwards, so
// a caller must not count on it being gone.
void DefaultStores::terminateJob(Job*) { laterJob("terminateJob", nullptr); }

int DefaultNodeTree::sendCommands(ScheddStep* e, int command) {
    // No node tree yet: nothing was sent.
    later("sendCommands", e, command);
    // 1 would tell the caller that the nodes had the command or that none was left to tell.
    return 0;
}
void DefaultNodeTree::sendRemoveFiles(ScheddStep* e) { later("sendRemoveFiles", e); }
void DefaultNodeTree::queueInitiateExec(ScheddStep* e, ZvMachine*) { later("queueInitiateExec", e); }
void DefaultNodeTree::queueStartdPreempt(ScheddStep* e, ZvMachine*) { later("queueStartdPreempt", e); }
void DefaultNodeTree::createDispatchUsage(ScheddStep* e, int index) {
    later("createDispatchUsage", e, index);
}
void DefaultNodeTree::releaseVirtualAddresses(ScheddStep* e) { later("releaseVirtualAddresses", e); }

void DefaultJobControl::removeStep(ScheddStep* e) { later("removeStep", e); }
void DefaultJobControl::vacateStep(ScheddStep* e) { later("vacateStep", e); }
void DefaultJobControl::resumeStep(ScheddStep* e) { later("resumeStep", e); }
void DefaultJobControl::doJobRemoveCommand(ScheddStep* e) { later("doJobRemoveCommand", e); }
void DefaultJobControl::holdStep(ScheddStep* e, int holdType) { later("holdStep", e, holdType); }
// The mail id is traced as its enum number; the state is dropped.
void DefaultJobControl::notifyUser(ScheddStep* e, MailId mail, int) { later("notifyUser", e, mail); }
void DefaultJobControl::queueVacateOrder(ScheddStep* e) { later("queueVacateOrder", e); }

// The machine name is dropped, so a rejection that names a machine traces like one that does not.
void DefaultManagerLiaison::tellCM(ScheddStep* e, int state, const char*) { later("tellCM", e, state); }
void DefaultManagerLiaison::tellClusterCMs(ScheddStep* e, int state) { later("tellClusterCMs", e, state); }
void DefaultManagerLiaison::stepStateChangeEvent(ScheddStep* e, int, int code) {
    later("stepStateChangeEvent", e, code);
}
void DefaultManagerLiaison::jobDeleteEvent(const string& fullName, const string&) {
    laterJob("jobDeleteEvent", fullName.c_str());
}
// Defined on ManagerLiaison itself, so a subclass that does not override it gets this trace. Both
// the ScheddJob and its inner job are tested before the id is read, and laterJob() prints a null
// id as empty.
void ManagerLiaison::jobArrived(ScheddJob* job, bool) {
    laterJob("jobArrived", job && job->job ? job->job->id().c_str() : nullptr);
}
void ManagerLiaison::reportRemovedId(const string& stepId) { laterJob("reportRemovedId", stepId.c_str()); }
void DefaultManagerLiaison::returnJobKey(ScheddStep* e) { later("returnJobKey", e); }
void DefaultManagerLiaison::tellFrontEnd(ScheddStep* e, int state) { later("tellFrontEnd", e, state); }
void DefaultManagerLiaison::writeGlobusLogFile(ScheddStep* e, int state) {
    later("writeGlobusLogFile", e, state);
}

void DefaultCheckpoint::tellCkptAPI(ScheddStep* e) { later("tellCkptAPI", e); }
void DefaultCheckpoint::recordCkptFileName(ScheddStep* e) { later("recordCkptFileName", e); }
void DefaultCheckpoint::abortCheckpoint(ScheddStep* e) { later("abortCheckpoint", e); }
