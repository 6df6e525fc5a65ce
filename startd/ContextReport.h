// The node daemon's reports and notices to the managers and the master:
//   20  machine context (group instance, then the marked machine fields)
//   120 adapter list (the full machine record with its adapters)
//   27  shutdown notice, 66/197 manager time-outs to the master, 201 stop monitoring.
// Reports are encoded into memory once, when they are made, under the machine's
// lock; every send and resend writes the same bytes. Peers read no reply.
#pragma once

#include <memory>
#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"
#include "cmds/ResMgrCmds.h"

class Machine;
class NodeMachine;
class StartdMachine;
class ZvMachineGroupInstance;
class SynchronizationEvent;

// Encodes the body of a machine context report for receiver (ZV_ROUTE_CM or
// ZV_ROUTE_RESMGR) as seen by peer (its last known version selects the tail).
// Marks the full report set first. ok is set to false after a buffering failure
// (the buffer then holds what was written).
std::vector<char> zv_encode_machine_context(StartdMachine* m, ZvMachineGroupInstance* gi, int receiver,
                                            Machine* peer, bool& ok);
// The body of an adapter list report for receiver.
std::vector<char> zv_encode_adapter_list(StartdMachine* m, int receiver, bool& ok);

class SendContextOutboundTransaction : public OutboundTransAction {
public:
    enum Target { TO_CM = 0, TO_RM = 1 };
    // The record's report now; the answers go to record's watch of its managers.
    SendContextOutboundTransaction(NodeMachine& record, int target);
    void do_command() override;
    int reInit(int attempts) override;
    const std::vector<char>& buffer() const { return buffer_; }

private:
    NodeMachine& record_;
    std::vector<char> buffer_;
    int attempts_left_ = 3;
};

class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
public:
    SendAllAdaptersOutboundTransaction(NodeMachine& record, unsigned receiver);
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override;
    const std::vector<char>& buffer() const { return buffer_; }

private:
    const char* receiverName() const;
    NodeMachine& record_;
    std::vector<char> buffer_;
    int attempts_ = 0;
    static constexpr int kLimit = 3;
};

// Releases its creator's shutdown wait exactly once: after its end of record, after
// a failed send (never sent again), or when the queue lets it go unsent.
class StartdShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownOutboundTransaction(std::shared_ptr<SynchronizationEvent> sync);
    ~StartdShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

private:
    void release();
    std::shared_ptr<SynchronizationEvent> sync_;
    bool released_ = false;
};

// 66 (CMtimeout) and 197 (RegMgrTimeout) to the local master: the host that timed out.
class ManagerTimeoutOutboundTransaction : public OutboundTransAction {
public:
    ManagerTimeoutOutboundTransaction(int command, const string& host);
    void do_command() override;
    int reInit(int) override { return 1; }

private:
    string host_;
};

// 201 to the previous region manager: only the end of record.
class RemoveStartdMonitoringOutboundTransaction : public OutboundTransAction {
public:
    RemoveStartdMonitoringOutboundTransaction()
        : OutboundTransAction(CMD_RemoveStartdMonitoring, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_REGMGR;
    }
    void do_command() override;
    int reInit(int) override { return 1; }
};
