// The master's control fan-out: the orders it sends to the daemons it runs on this
// machine (drain, resume, suspend, flush, dump logs, the class orders, accounting
// events, the on/off switches, protocol resets and the managers' notices). Each order
// takes the supervision's list lock shared and queues one transaction to every
// receiver whose slot is filled, in the receivers' fixed order. The send queues own
// the transactions; nothing waits for delivery.
#pragma once

#include <functional>

#include "base/zvstring.h"

class CtlParms;
class DaemonSupervision;
class Master;
class MasterFailovers;
class OutboundTransAction;

class ControlFanout {
public:
    ControlFanout(Master& master, DaemonSupervision& daemons, MasterFailovers& failovers);
    ControlFanout(const ControlFanout&) = delete;
    ControlFanout& operator=(const ControlFanout&) = delete;

    // type 4 the node daemon, 1 the scheduler, 5 both.
    void sendDrainCommand(int type);
    void sendResumeCommand(int type);
    void sendSuspendCommand();
    void sendFlushCommand();
    void sendDumplogsCommand();
    void sendDrainClassCommand(int destination, CtlParms* parms);
    void sendResumeClassCommand(int destination, CtlParms* parms);
    void sendAcctEventCommand(CtlParms* parms);
    // The switches; enableLogs answers whether the master's own log was on.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // Saving of logs is on (the switch 112 turns it off and on again).
    bool savingLogs() const { return save_logs_ == 1; }
    void reset_protocol(const string& machine, int version);
    // A manager's notice to the local node daemon, scheduler (schedd) and region
    // manager (regmgr), each made by notice when its slot is filled.
    void notifyLocal(const std::function<OutboundTransAction*()>& notice, bool schedd, bool regmgr);

    // Queues to the local scheduler, node daemon and the region manager; 1 when queued.
    int queueLocalSchedd(OutboundTransAction* t);
    int queueLocalStartd(OutboundTransAction* t);
    int queueRegionalManager(OutboundTransAction* t);

private:
    void sendSwitch(int command, int on, bool startd, bool cm, bool regmgr);

    Master& master_;
    DaemonSupervision& daemons_;
    MasterFailovers& failovers_;
    int save_logs_ = 1;
};
