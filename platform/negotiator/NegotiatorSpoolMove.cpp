// Spool moves (MoveSpoolJobsCmd 156) from a scheduler that took a fenced
// scheduler's job over: the job id, the source and the taking scheduler's hosts;
// answered by the resource manager's rule: 4 the source is a configured machine not
// fenced, 3 the taker is no configured machine, 5 the taker is fenced, 1 the job is
// held here (its steps now belong to the taker), 2 it is not. A machine is fenced by
// SCHEDD_FENCED in its stanza or by the control socket's "fence <host>" line.
// Recorded as "156 MoveSpoolJobs <job> from <source> to <taker> answer=<n>".
#include "CommandDriver.h"
#include "Negotiator.h"
#include "cmds/AdminCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

class MoveSpoolJobsIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string id, from, to;
        stream->decode();
        if (!stream->route(id) || !stream->route(from) || !stream->route(to)) {
            result = 0;
            return;
        }
        Negotiator& n = *Negotiator::theNegotiator;
        int ack = n.moveSpoolJob(id, from, to);
        n.record("156 MoveSpoolJobs " + id + " from " + from + " to " + to +
                 " answer=" + string(std::to_string(ack).c_str()));
        stream->encode();
        if (!stream->route(ack) || !stream->endofrecord(TRUE)) result = 0;
    }
};

}  // namespace

bool Negotiator::fenced(const string& host) {
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const string& f : fenced_)
            if (f == host) return true;
    }
    if (!cfg_) return false;
    for (ZvStanza* s : cfg_->stanzas(ZV_MachineType))
        if (!s->isDefault() && s->name() == host) return cfg_->boolValue(s, "SCHEDD_FENCED");
    return false;
}

bool Negotiator::configuredMachine(const string& host) {
    if (!cfg_) return false;
    for (ZvStanza* s : cfg_->stanzas(ZV_MachineType))
        if (!s->isDefault() && s->name() == host) return true;
    return false;
}

void Negotiator::fence(const string& host) {
    std::lock_guard<std::mutex> g(lock_);
    fenced_.push_back(host);
}

int Negotiator::moveSpoolJob(const string& jobId, const string& from, const string& to) {
    if (configuredMachine(from) && !fenced(from)) return 4;
    if (!configuredMachine(to)) return 3;
    if (fenced(to)) return 5;
    std::lock_guard<std::mutex> g(lock_);
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return 2;
    for (auto& s : steps_)
        if (s.second.job == it->second) s.second.schedd = to;
    return 1;
}

void registerNegotiatorSpoolMoveCommands(Negotiator& n) {
    n.registerCommand(
        CommandRow{CMD_MoveSpoolJobsCmd, &CommandDriver<MoveSpoolJobsIn>::run, SenderRule::ClusterDaemon});
}
