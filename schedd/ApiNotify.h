// What an interactive job's API process hears: DrxEvent (29) with a step's state,
// APINotify (29) whose end removes the step, and the grid log file a job may ask for.
// The heartbeat that watches the API process is HeartbeatTimer (ZmModel.h).
#pragma once

#include <string>

#include "TransAction.h"
#include "base/zvstring.h"

class ScheddJob;
class ScheddStep;
class ZmDaemon;

// The job id, the step id, the step under the route word (its shared lock held),
// the end of record; one int acknowledgement. Sent at most retryLimit + 1 times.
class DrxEventOutboundTransaction : public OutboundTransAction {
public:
    DrxEventOutboundTransaction(ScheddStep* e, ZmDaemon* d);
    ~DrxEventOutboundTransaction() override;
    void enqueued(MachineQueue* q) override;
    void dequeued() override;
    void do_command() override;
    int reInit(int attempts) override;

    int retryCount = 0;
    int retryLimit = 2;

protected:
    ScheddStep* step_;
    ScheddJob* job_;
    ZmDaemon* daemon_;
    string host_;  // the job's submitting host ("unknown" without a job)
    int port_;     // the job's API port (-1 without a job)
};

// The same wire; once it is done with, a step whose machine carried it is removed
// for that machine and the job's heartbeat stops.
class APINotifyOutboundTransaction : public DrxEventOutboundTransaction {
public:
    using DrxEventOutboundTransaction::DrxEventOutboundTransaction;
    ~APINotifyOutboundTransaction() override;
};

namespace zv {
// The grid state code of a step state (1, 2, 4, 8 or 16).
int globusStateCode(int state);
// The grid log file named by the step's environment ("" when the step asks for none):
// the first entry "GLOBUS_NOTIFY_USER=YES", the path after the second entry's "=".
string globusLogPath(ScheddStep* e);
// Appends line to path as uid/gid (never as root), not following a symbolic link;
// 1 written.
int appendAsUser(const string& path, const std::string& line, int uid, int gid);
}  // namespace zv
