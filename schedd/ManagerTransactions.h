// The scheduler's resets and machine updates to the central manager and the resource
// manager (commands 22 and 19). The machine update datum is the own machine record
// followed by the step counts (kMachineCountFields ints, last in the datum).
#pragma once

#include <vector>

#include "TransAction.h"
#include "cmds/ManagerCmds.h"

class ZvMachine;
class ZmDaemon;

// Order of the counts at the end of the machine update datum.
enum ScheddMachineCount {
    // counters 0..9 of the daemon's step counters, in their order
    SMC_RUNNING,
    SMC_STARTING,
    SMC_PENDING,
    SMC_IDLE,
    SMC_STATE15,
    SMC_HELD,
    SMC_REMOVED,
    SMC_REMOVE_PENDING,
    SMC_COMPLETED,
    SMC_NOT_RUN,
    SMC_SCHEDD_STATE,
    SMC_TOTAL,
    kMachineCountFields
};

// The resets are sent again until delivered, except once shutdown has begun: a
// manager that is down must not hold the shutdown notice behind them.
class ResetCMOutboundTransaction : public OutboundTransAction {
public:
    explicit ResetCMOutboundTransaction(ZmDaemon& d, int command = CMD_ScheddReset)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), daemon_(&d) {}
    void do_command() override;
    int reInit(int attempts) override;

private:
    ZmDaemon* daemon_;
};

class ResetResMgrOutboundTransaction : public OutboundTransAction {
public:
    explicit ResetResMgrOutboundTransaction(ZmDaemon* d)
        : OutboundTransAction(CMD_ScheddReset, ZV_STREAM_SOCKET), daemon_(d) {}
    void do_command() override;
    int reInit(int attempts) override;

private:
    ZmDaemon* daemon_;
};

// CMtimeout (66) to the local master: the central manager's name; no answer is read.
class CMtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit CMtimeoutOutboundTransaction(const string& cm)
        : OutboundTransAction(CMD_CMtimeout, ZV_STREAM_SOCKET), cm_(cm) {}
    void do_command() override;

private:
    string cm_;
};

// Built with the encoded record; never sent again after a failure.
class SendZvMachineOutboundTransaction : public OutboundTransAction {
public:
    // d: told whether the central manager answered, and its fair-share interval.
    SendZvMachineOutboundTransaction(ZmDaemon& d, Machine* m, const int* counts, int receiver);
    void do_command() override;
    // Not sent again; a central manager that could not be reached counts as silent.
    int reInit(int) override;
    const std::vector<char>& datum() const { return buffer_; }

protected:
    ZmDaemon& daemon_;
    std::vector<char> buffer_;
};

class SendZvMachineResMgrOutboundTransaction : public SendZvMachineOutboundTransaction {
public:
    SendZvMachineResMgrOutboundTransaction(ZmDaemon& d, Machine* m, const int* counts)
        : SendZvMachineOutboundTransaction(d, m, counts, ZV_ROUTE_RESMGR) {}
    void do_command() override;
    int reInit(int) override { return 0; }
};
