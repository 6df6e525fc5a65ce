// Holds: step flags change only by the central manager's JobFlags (4), so a
// scheduler's ScheddHold (40) is acknowledged and answered, step by step, with the
// new flag word: hold type 0 sets the user hold bit, 1 the system hold bit, 3
// (release) clears both. A held step is not matched until it is released.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "Negotiator.h"
#include "base/dprintf.h"
#include "cmds/JobCmds.h"
#include "model/RemoteCmd.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

Negotiator& cm() { return *Negotiator::theNegotiator; }
string num(long long v) { return string(std::to_string(v).c_str()); }

// JobFlags (4): step id, flag word, user hold time, last hold time, last system
// hold time (32-bit times); answer one int.
class JobFlagsOut : public OutboundTransAction {
public:
    JobFlagsOut(const string& host, const string& id, int flags, long long user, long long last,
                long long sys)
        : OutboundTransAction(4, ZV_STREAM_SOCKET), host_(host), id_(id), flags_(flags) {
        senderType = 3;
        receiverType = 2;
        times_[0] = static_cast<int>(static_cast<uint32_t>(user));
        times_[1] = static_cast<int>(static_cast<uint32_t>(last));
        times_[2] = static_cast<int>(static_cast<uint32_t>(sys));
    }
    void do_command() override {
        int a = 0;
        string id = id_;
        int ok = stream->route(id) && stream->route(flags_);
        for (int& t : times_) ok = ok && stream->route(t);
        if (!ok || !stream->endofrecord(TRUE) || (stream->decode(), !stream->skiprecord()) ||
            !stream->route(a)) {
            result = 0;
            return;
        }
        cm().record(string("4 JobFlags ") + id_ + " flags=" + num(flags_) + " to " + host_ +
                    " answer=" + num(a));
        result = 1;
    }
    int reInit(int attempts) override { return attempts <= 3 ? 1 : 0; }

private:
    string host_, id_;
    int flags_;
    int times_[3] = {0, 0, 0};
};

string joined(const std::vector<string>& v) {
    string out;
    for (const string& s : v) out += (out.length() ? string(",") : string("")) + s;
    return out.length() ? out : string("-");
}

// The rest of a plain ScheddHold after the length of its user name: the name, the
// user id, command, request time, hold type and the four lists.
int routePlainHold(ZvStream& s, int nameLength, ZvHoldParms& p) {
    if (nameLength < 0 || nameLength > 4096) return 0;
    std::vector<unsigned> words(static_cast<size_t>((nameLength + 3) / 4));
    if (!words.empty() && !s.routeWords(words.data(), static_cast<int>(words.size()))) return 0;
    std::string name;
    for (unsigned w : words)
        for (int shift = 24; shift >= 0; shift -= 8) name += static_cast<char>((w >> shift) & 0xff);
    name.resize(static_cast<size_t>(nameLength));
    p.user_name = name.c_str();
    int when = 0;
    if (!s.route(p.user_id) || !s.route(p.command) || !s.route(when) || !s.route(p.hold_type)) return 0;
    p.request_time = static_cast<long long>(static_cast<uint32_t>(when));
    for (std::vector<string>& l : p.lists) {
        int n = 0;
        if (!s.route(n) || n < 0 || n > QueryParms::kMaxEntries) return 0;
        l.assign(static_cast<size_t>(n), string());
        for (string& x : l)
            if (!s.route(x)) return 0;
    }
    return 1;
}

// ScheddHold (40): the hold parameters, the end of record; answer 1 (-1 when they
// cannot be read), then the JobFlags. The remote form (a remote command's hold,
// its kind 28 and number 40 first; a user name never starts with those bytes) goes
// to negotiatorRemoteHold.
class ScheddHoldIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        stream->decode();
        int first = 0;
        int ok = stream->route(first);
        if (ok && first == RemoteCommand::HOLD) {
            int second = 0;
            if (stream->route(second) && second == CMD_ScheddHold) {
                std::unique_ptr<RemoteCommand> c(new RemoteCommand(RemoteCommand::HOLD));
                c->command = second;
                if (!c->routeAfterCommand(*stream)) c.reset();
                negotiatorRemoteHold(*this, c.get());
                return;
            }
            ok = 0;
        }
        ZvHoldParms* p = new ZvHoldParms();
        p->get_ref("ScheddHoldIn");
        ok = ok && routePlainHold(*stream, first, *p);
        string who = peer ? peer->name() : string("?");
        int told = 0;
        if (ok) {
            cm().record(num(CMD_ScheddHold) + " ScheddHold from " + who + " type=" + num(p->hold_type) +
                        " steps=" + joined(p->steps()) + " jobs=" + joined(p->jobs()));
        } else {
            cm().record(num(CMD_ScheddHold) + " ScheddHold from " + who + " undecodable");
        }
        stream->encode();
        int a = ok ? 1 : -1;
        if (!stream->route(a) || !stream->endofrecord(TRUE)) result = 0;
        if (ok) told = cm().applyHold(who, p->hold_type, p->steps(), p->jobs());
        dprintfx(D_ALWAYS, "ScheddHold from %s: %d steps told.\n", who.c_str(), told);
        bool released = ok && p->hold_type == ZvHoldParms::HOLD_RELEASE;
        p->rel_ref("ScheddHoldIn");
        if (released && !cm().paused()) cm().matchCycle();
    }
};

}  // namespace

int Negotiator::applyHold(const string& schedd, int holdType, const std::vector<string>& steps,
                          const std::vector<string>& jobs) {
    struct Change {
        string id;
        int flags;
        long long user, last, sys;
    };
    std::vector<Change> out;
    const long long now = static_cast<long long>(std::time(nullptr));
    {
        std::lock_guard<std::mutex> g(lock_);
        auto change = [&](StepRec& r) {
            Step* s = r.step;
            if (holdType == ZvHoldParms::HOLD_RELEASE) {
                s->hold_flags_ &= ~(Step::HOLD_USER | Step::HOLD_SYSTEM);
            } else if (holdType == ZvHoldParms::HOLD_SYSTEM) {
                s->hold_flags_ |= Step::HOLD_SYSTEM;
                s->last_system_hold_time_ = now;
            } else {
                s->hold_flags_ |= Step::HOLD_USER;
                s->hold_time_ = s->last_hold_time_ = now;
            }
            out.push_back(
                {s->id(), s->hold_flags_, s->hold_time_, s->last_hold_time_, s->last_system_hold_time_});
        };
        for (const string& id : steps) {
            auto it = steps_.find(id);
            if (it != steps_.end()) change(it->second);
        }
        for (const string& jid : jobs) {
            auto j = jobs_.find(jid);
            if (j == jobs_.end()) continue;
            for (auto& [id, r] : steps_)
                if (r.job == j->second) change(r);
        }
    }
    Machine* m = Machine::get_machine(schedd.c_str());
    for (const Change& c : out)
        m->queueTransaction(scheddPort_, new JobFlagsOut(schedd, c.id, c.flags, c.user, c.last, c.sys));
    return static_cast<int>(out.size());
}

void registerNegotiatorHoldCommands(Negotiator& n) {
    n.registerCommand(
        CommandRow{CMD_ScheddHold, &CommandDriver<ScheddHoldIn>::run, SenderRule::ClusterDaemon});
}
