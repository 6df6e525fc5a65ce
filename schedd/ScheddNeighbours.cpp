// The daemon's own settings as the state machine reads them (ScheddSettings), and
// the fair-share part of its stores that comes with fair-share orders. The other
// neighbours of the core are its logging defaults (NeighbourDefaults.h) until their
// subsystems are wired in.
#include "FairShare.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "model/Step.h"

namespace {
const char* idOf(ScheddStep* e) { return e ? e->stepId.c_str() : ""; }

void later(const char* what, ScheddStep* e) {
    dprintfx(D_FULLDEBUG, "%s: step %s (0): not handled by this scheduler yet.\n", what, idOf(e));
}

}  // namespace

void ZmDaemon::wakeContextTimer() { context_timer.wakeup(); }

int ZmDaemon::accountingFlags() { return (job_accounting.load() ? 0x1 : 0) | (reservation_accounting.load() ? 0x8 : 0); }

int ZmDaemon::maxRejections() { return configInt("MAX_JOB_REJECT", -1); }

int ZmDaemon::rejectAction() {
    return strcasecmpx(configString("ACTION_ON_MAX_REJECT").c_str(), "hold") == 0 ? 1 : 0;
}

int ZmDaemon::rejectHold() { return rejectAction(); }

bool ZmDaemon::fairShareOn() { return FairShare::isOn.load(); }

void ZmDaemon::takeFairShareData(ScheddStep* e) { later("takeFairShareData", e); }
void ZmDaemon::addFairShareData(ScheddStep* e) { later("addFairShareData", e); }
