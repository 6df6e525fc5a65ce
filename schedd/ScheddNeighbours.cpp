// The daemon's own settings as the state machine reads them (ScheddSettings), and
// the fair-share part of its stores that comes with fair-share orders. The other
// neighbours of the core are its logging defaults (NeighbourDefaults.h) until their
// subsystems are wired in.
#include "FairShare.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "model/Step.h"

namespace {}  // namespace

void ZmDaemon::wakeContextTimer() { context_timer.wakeup(); }

int ZmDaemon::accountingFlags() {
    return (job_accounting.load() ? 0x1 : 0) | (reservation_accounting.load() ? 0x8 : 0);
}

// A step that every node refuses ends on hold after a few tries (an explicit -1:
// no limit); the owner or an administrator mends it and releases the hold.
int ZmDaemon::maxRejections() { return configInt("MAX_JOB_REJECT"); }

int ZmDaemon::rejectAction() {
    return strcasecmpx(configString("ACTION_ON_MAX_REJECT").c_str(), "cancel") == 0 ? 0 : 1;
}

int ZmDaemon::rejectHold() { return rejectAction(); }

bool ZmDaemon::fairShareOn() { return FairShare::isOn.load(); }
