// The bodies of the master's inbound commands served outside MasterCommands.cpp, one
// run function each (CommandDriver<transaction>::run), named in the master's command
// table (registerMasterCommands in MasterCommands.cpp).
#pragma once

class Machine;
class ZvStream;

namespace mastercmd {

// Manager failover notices (ManagerNotify.cpp): central manager, resource manager,
// region manager.
int cmTimeout(ZvStream& s, Machine* peer, void* opaque);
int cmNotify(ZvStream& s, Machine* peer, void* opaque);
int cmHeartbeat(ZvStream& s, Machine* peer, void* opaque);
int cmRequest(ZvStream& s, Machine* peer, void* opaque);
int cmRetiring(ZvStream& s, Machine* peer, void* opaque);
int resdTimeout(ZvStream& s, Machine* peer, void* opaque);
int resdNotify(ZvStream& s, Machine* peer, void* opaque);
int resdHeartbeat(ZvStream& s, Machine* peer, void* opaque);
int resdRequest(ZvStream& s, Machine* peer, void* opaque);
int resdRetiring(ZvStream& s, Machine* peer, void* opaque);
int regMgrTimeout(ZvStream& s, Machine* peer, void* opaque);
int regMgrNotify(ZvStream& s, Machine* peer, void* opaque);
int regMgrHeartbeat(ZvStream& s, Machine* peer, void* opaque);
int regMgrRequest(ZvStream& s, Machine* peer, void* opaque);
int regMgrRetiring(ZvStream& s, Machine* peer, void* opaque);
// Checkpoints (MasterCheckpoint.cpp)
int ckptOrder(ZvStream& s, Machine* peer, void* opaque);
// Saved logs (SavelogProblem.cpp)
int disableSavelog(ZvStream& s, Machine* peer, void* opaque);
// Scheduler lists (ScheddLists.cpp)
int getScheddList(ZvStream& s, Machine* peer, void* opaque);
// Configuration service (ConfigService.cpp)
int configStats(ZvStream& s, Machine* peer, void* opaque);
int rawConfig(ZvStream& s, Machine* peer, void* opaque);
int deregisterHost(ZvStream& s, Machine* peer, void* opaque);

}  // namespace mastercmd

// Defines mastercmd::name as the run function of transaction (in the file that holds
// the transaction, after its definition).
#define ZV_MASTER_COMMAND_BODY(name, transaction)                   \
    int mastercmd::name(ZvStream& s, Machine* peer, void* opaque) { \
        return CommandDriver<transaction>::run(s, peer, opaque);    \
    }
