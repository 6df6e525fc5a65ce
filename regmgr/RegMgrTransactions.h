// The region manager's transactions.
//   in:  120 SendAllAdapters, 191 AdapterStatus, 201 RemoveStartdMonitoring (from the
//        node daemons of its region), 193 RESDnotify (from the local master)
//   out: 190 AdapterHeartbeatMap (to a node daemon), 206 SendHeartbeatStatus (to the
//        central manager and the resource manager), 189 to the local master (empty)
//        and to the resource manager (the region), 208 RegionMgrInfo.
// Outbound replies are read and skipped without looking at their value.
#pragma once

#include <vector>

#include "TransAction.h"
#include "net/HeartbeatStatus.h"

class ZvAdapterHeartbeat;

// The inbound rows of the region manager's command table.
struct CommandRow;
const CommandRow* regmgrCommandRows(size_t& count);

class AdapterHeartbeatMap : public OutboundTransAction {
public:
    explicit AdapterHeartbeatMap(ZvAdapterHeartbeat* map);
    ~AdapterHeartbeatMap() override;
    void do_command() override;
    ZvAdapterHeartbeat* map() const { return map_; }

private:
    ZvAdapterHeartbeat* map_;
};

class SendHeartbeatStatus : public OutboundTransAction {
public:
    // receiver: 3 central manager, 12 resource manager.
    SendHeartbeatStatus(const std::vector<ZvHeartbeatMachine>& machines, int receiver);
    void do_command() override;
    const std::vector<char>& buffer() const { return buffer_; }
    const char* receiverName() const;

private:
    std::vector<char> buffer_;
};

// 189 to the local master: only the end of record.
class RegMgrNotifyOutboundTransAction : public OutboundTransAction {
public:
    RegMgrNotifyOutboundTransAction();
    void do_command() override;
    void set_thread_control() override;
};

// 189 to the resource manager: the region of this machine.
class RegMgrnotifyRESDOutboundTransaction : public OutboundTransAction {
public:
    RegMgrnotifyRESDOutboundTransaction();
    void do_command() override;
    void set_thread_control() override;
};

// 208 to the resource manager: only the end of record.
class RegMgrInfoOutboundTransAction : public OutboundTransAction {
public:
    RegMgrInfoOutboundTransAction();
    void do_command() override;
    void set_thread_control() override;
};
