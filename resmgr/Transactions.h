// The resource manager's inbound transactions, one class per command of its table
// (ResMgrDaemon::initialize). Sender checks beyond the frame's rule are each class's
// commandFilter: a scheduler command only from a configured scheduler host, a node
// daemon report only from a configured node of its own record, a region manager
// report only from a configured region manager host of the region.
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"
#include "model/ModelRoute.h"

class ResMgrDaemon;
class ResMgrMachine;

// The base of every resource manager transaction: the daemon and the peer's record.
class RmInbound : public InboundTransAction {
public:
    RmInbound(ZvStream& s, Machine* peer);
    ResMgrDaemon* daemon() const;
    // The peer's record (a ResMgrMachine; every machine of the daemon is one).
    ResMgrMachine* machine() const;

protected:
    // Logs the refusal of a sender a filter turned away; answers 1.
    int refuse(const char* why);
};

// The collector base: marks the sending machine known (RESD_KNOWN) at its start.
class InboundColTransAction : public RmInbound {
public:
    using RmInbound::RmInbound;
    void log_trans_start() override;
};

// ---- schedulers (Collector.cpp)
class ScheddInbound : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    int commandFilter() override;
};
class ScheddInfoInboundTransaction : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void set_thread_control() override;
    void do_command() override;
};
class ScheddResetCommand : public RmInbound {
public:
    using RmInbound::RmInbound;
    int commandFilter() override;
    void do_command() override;
};
class ScheddShutdownCommand : public ScheddInbound {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

// ---- node daemons (Collector.cpp)
class StartdInbound : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    int commandFilter() override;
};
class StartdInfoInboundTransaction : public StartdInbound {
public:
    using StartdInbound::StartdInbound;
    void set_thread_control() override;
    void do_command() override;
};
class SendAllAdaptersInboundTransaction : public StartdInbound {
public:
    using StartdInbound::StartdInbound;
    void set_thread_control() override;
    void do_command() override;
};
class StartdShutdownCommand : public StartdInbound {
public:
    using StartdInbound::StartdInbound;
    void do_command() override;
};

// ---- region managers (RegionReports.cpp)
class RegMgrInbound : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    int commandFilter() override;
    void set_thread_control() override;
};
class RegMgrNotifyCommand : public RegMgrInbound {
public:
    using RegMgrInbound::RegMgrInbound;
    void do_command() override;
};
class HeartbeatStatusInboundTransaction : public RegMgrInbound {
public:
    using RegMgrInbound::RegMgrInbound;
    void do_command() override;
};
class RegMgrInfoInboundTransaction : public RegMgrInbound {
public:
    using RegMgrInbound::RegMgrInbound;
    void do_command() override;
};

// ---- the store (JobStore.cpp)
class RmdEventInboundTransaction : public RmInbound {
public:
    using RmInbound::RmInbound;
    int commandFilter() override;
    void do_command() override;
};
class JobEligibleInboundTransaction : public RmInbound {
public:
    using RmInbound::RmInbound;
    int commandFilter() override;
    void set_thread_control() override;
    void do_command() override;
};
class MoveSpoolJobsInboundTransaction : public RmInbound {
public:
    using RmInbound::RmInbound;
    int commandFilter() override;
    void do_command() override;
};

// ---- registrations (Registrations.cpp)
class RmRegistrationInboundTransaction : public RmInbound {
public:
    using RmInbound::RmInbound;
    void do_command() override;
};
class EventQueueDisabledInboundTransaction : public RmInbound {
public:
    using RmInbound::RmInbound;
    void do_command() override;
};

// ---- queries (Queries.cpp)
class QueryJobs : public RmInbound {
public:
    using RmInbound::RmInbound;
    void set_thread_control() override;
    void do_command() override;
    // The request's specification list: the answer's jobs carry only those fields.
    GenericVector* specificationVector() override { return &fields_; }

private:
    zv::FieldList fields_;
};
class QueryMachines : public RmInbound {
public:
    using RmInbound::RmInbound;
    void set_thread_control() override;
    void do_command() override;
};
class QueryRegions : public RmInbound {
public:
    using RmInbound::RmInbound;
    void set_thread_control() override;
    void do_command() override;
};
class GetActiveScheddsInboundTransaction : public RmInbound {
public:
    using RmInbound::RmInbound;
    void do_command() override;
};
class QueryRegisteredHostsInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override;
    void do_command() override;
};

namespace zv {
// The ending integer of the query answers: an integer element, 1 for an
// administrator (the connection's authenticated uid), then the end of the record.
int sendEndingInteger(ZvStream& s, bool administrator);
}  // namespace zv
