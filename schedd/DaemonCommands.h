// Administrative transactions that change the scheduler itself: drain (45), resume
// (46) and flush (47) from the local master or the daemon itself, and the master's
// notices of a new central manager (67) or resource manager (193). They run holding
// the configuration lock for writing: the worker's read hold is given up first and
// taken back afterwards, so no other body and no reconfiguration runs beside them.
#pragma once

#include "TransAction.h"
#include "base/zvstring.h"

class ZmDaemon;

// The configuration lock swap around a body (manager notices: swap before the trace).
class ConfigWriteTransaction : public InboundTransAction {
public:
    ConfigWriteTransaction(ZvStream& s, Machine* peer, const char* fn)
        : InboundTransAction(s, peer), fn_(fn) {}
    void log_trans_start() override;
    void log_trans_end() override;

protected:
    const char* fn_;
};

// Whether the daemon itself sent the command (the sender of the route word): the
// drain of a spool failure and its resume, which the daemon sends to its own stream
// port (LocalScheddCommand). The sender rule admits only root or the daemon's own
// user on this machine.
bool sentBySelf(const ZvStream& s);

// Drain (45): the master's, or the daemon's own after a spool failure (marked so,
// and dropped when the spool has come back before it ran).
class DrainInboundTransaction : public ConfigWriteTransaction {
public:
    DrainInboundTransaction(ZvStream& s, Machine* p)
        : ConfigWriteTransaction(s, p,
                                 sentBySelf(s) ? "virtual void DrainLocalScheddCommand::do_command()"
                                               : "virtual void DrainInboundTransaction::do_command()") {}
    void do_command() override;
};

// Resume (46): the master's, or the daemon's own once the spool works again (only
// while the drain of the spool failure is in place).
class ResumeInboundTransaction : public ConfigWriteTransaction {
public:
    ResumeInboundTransaction(ZvStream& s, Machine* p)
        : ConfigWriteTransaction(s, p,
                                 sentBySelf(s) ? "virtual void ResumeLocalScheddCommand::do_command()"
                                               : "virtual void ResumeInboundTransaction::do_command()") {}
    void do_command() override;
};

// Queues LocalScheddCommand(command) to this daemon's own stream port; it does not
// block (store operations call it with step and tree locks held).
void queueLocalScheddCommand(ZmDaemon* d, int command);

// DrainLocalScheddCommand (45) and ResumeLocalScheddCommand (46): the command alone,
// an empty record, to the daemon's own stream port; sent again a few times.
class LocalScheddCommand : public OutboundTransAction {
public:
    explicit LocalScheddCommand(int command);
    void do_command() override;
    int reInit(int attempts) override;
};

class FlushInboundTransaction : public ConfigWriteTransaction {
public:
    FlushInboundTransaction(ZvStream& s, Machine* p)
        : ConfigWriteTransaction(s, p, "virtual void FlushInboundTransaction::do_command()") {}
    void do_command() override;
};

class CMnotifyInboundTransaction : public ConfigWriteTransaction {
public:
    CMnotifyInboundTransaction(ZvStream& s, Machine* p)
        : ConfigWriteTransaction(s, p, "virtual void CMnotifyInboundTransaction::do_command()") {}
    void do_command() override;
    string host;
};

class RESDnotifyInboundTransaction : public ConfigWriteTransaction {
public:
    RESDnotifyInboundTransaction(ZvStream& s, Machine* p)
        : ConfigWriteTransaction(s, p, "virtual void RESDnotifyInboundTransaction::do_command()") {}
    void do_command() override;
    string host;
};
