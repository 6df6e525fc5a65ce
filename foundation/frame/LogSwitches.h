// EnableLogs (111) and EnableSavelogs (112) at a daemon the master runs: one
// integer element (1 on, 0 off), answered with the integer 1. 111 switches the
// daemon's own log printing, 112 its log saving, as the master does for itself.
// A daemon registers them with a LocalMaster row (registerLogSwitchCommands).
#pragma once

class Machine;
class ZvNetProcess;
class ZvStream;

namespace zv {

// The process's log-saving switch (on until a 112 turns it off).
bool saveLogs();
// Registers 111 and 112 on p's command table, each from the local master only.
void registerLogSwitchCommands(ZvNetProcess& p);
// The run function of both rows, for daemons that declare their own tables.
int runLogSwitch(ZvStream& s, Machine* peer, void* opaque);

}  // namespace zv
