// The owner's job commands (OwnerJobCommand 9100, from zvcancel, zvhold, zvrelease
// and zvmodify): any authenticated user may send them; each named step is acted on
// only for its job's owner or an administrator, by the transaction the scheduler
// serves from its central manager (JobRemove 6, JobFlags 4, JobPrio 5, JobModify 35),
// sent on a connection of its own and answered before the user's answer goes back.
// Wire form in docs/negotiator.md.
#include <ctime>
#include <functional>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "Negotiator.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/JobCmds.h"
#include "cmds/StandinCmds.h"
#include "model/Credential.h"
#include "net/Framing.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

Negotiator& cm() { return *Negotiator::theNegotiator; }
string num(long long v) { return string(std::to_string(v).c_str()); }

// A larger or negative count makes the request unreadable before any id is read, so the count on
// the wire cannot drive the read loop past this bound.
constexpr int kMaxIds = 4096;

// One command to the scheduler: fields written by a function, then one int answer
// when asked for (JobModify has none).
class ToScheduler : public OutboundTransAction {
public:
    // The function is kept and called only in do_command. The callers' lambdas capture locals by
    // reference, so those locals must outlive the exchange; perform keeps them in scope across
    // send.
    ToScheduler(int command, std::function<int(ZvStream&)> fields, bool answered)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), fields_(std::move(fields)), answered_(answered) {
        senderType = 3;
        receiverType = 2;
    }
    void do_command() override {
        // Failure is the starting value, so every early return below reports it; only reaching the
        // end sets 1.
        result = 0;
        if (!fields_(*stream) || !stream->endofrecord(TRUE)) return;
        if (answered_) {
            // The reply is a new record: the stream has to be turned to reading and moved to that
            // record before the int can be routed.
            stream->decode();
            if (!stream->skiprecord() || !stream->route(answer)) return;
        }
        result = 1;
    }
    // Starts at 1 so that a command without an answer, which never writes it, still passes the
    // test in send.
    int answer = 1;

private:
    std::function<int(ZvStream&)> fields_;
    bool answered_;
};

// 1 when the scheduler took the command (and answered 1 where it answers).
bool send(const string& schedd, ToScheduler& t) {
    // Both halves are needed: an exchange that completes but brings back 0 is a refusal by the
    // scheduler and counts as failure.
    return zv::runOnOwnConnection(t, schedd.c_str(), cm().scheddPort(), 20000) && t.answer == 1;
}

const char* verbOf(int action) {
    switch (action) {
        case Negotiator::OWNER_CANCEL:
            return "cancel";
        case Negotiator::OWNER_HOLD:
            return "hold";
        case Negotiator::OWNER_RELEASE:
            return "release";
        default:
            return "modify";
    }
}

// One line of the user's answer: done is 1 or 0 and goes out before the text.
struct Line {
    int done;
    string text;
};

class OwnerJobCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int action = 0, n = 0;
        string value;
        std::vector<string> ids;
        // The chain stops at the first failed read, so n is tested only once it has arrived. A
        // count of 4097 leaves ok false, skips the loop and gives the single "cannot be read"
        // line.
        bool ok = stream->route(action) && stream->route(value) && stream->route(n) && n >= 0 && n <= kMaxIds;
        for (int i = 0; ok && i < n; ++i) {
            string id;
            ok = stream->route(id);
            ids.push_back(id);
        }
        std::vector<Line> lines;
        if (!ok || action < Negotiator::OWNER_CANCEL || action > Negotiator::OWNER_WALL_CLOCK) {
            lines.push_back({0, string("the request cannot be read")});
        } else {
            // The uid belongs to the connection and is not a field of the request, so a sender
            // cannot name another user as the one asking.
            uid_t uid = stream->peer_uid;
            bool admin = cm().senderAllowed(SenderRule::Administrator, *stream, peer);
            string user = userNameOf(uid);
            // Each id adds at least one line, and a job id adds one per known step, so the count
            // sent back can be larger than the number of ids.
            for (const string& id : ids) act(action, value, id, uid, admin, user, lines);
        }
        stream->encode();
        int count = static_cast<int>(lines.size());
        bool sent = stream->route(count);
        for (Line& l : lines) sent = sent && stream->route(l.done) && stream->route(l.text);
        if (!sent || !stream->endofrecord(TRUE)) result = 0;
        // Matching waits until the answer has been written. matchCycle takes lock_ itself, so it
        // must be called with that lock free.
        if (action == Negotiator::OWNER_RELEASE && !cm().paused()) cm().matchCycle();
    }

private:
    void act(int action, const string& value, const string& id, uid_t uid, bool admin, const string& user,
             std::vector<Line>& out) {
        // These are copies made under lock_, which is free again here, so the exchanges with the
        // scheduler do not hold up other users of the step table.
        std::vector<Negotiator::OwnedStep> steps = cm().ownedSteps(id);
        if (steps.empty()) {
            out.push_back({0, id + ": not found"});
            return;
        }
        for (Negotiator::OwnedStep& s : steps) {
            string who = string("Job step ") + s.id;
            if (static_cast<uid_t>(s.uid) != uid && !admin) {
                out.push_back({0, who + ": refused: it belongs to " + s.owner +
                                      "; only its owner or an administrator may " + verbOf(action) + " it"});
                cm().record(string("9100 OwnerJobCommand ") + verbOf(action) + " " + s.id + " by " + user +
                            " refused");
                // A refusal ends only this step; the job's other steps still get their own
                // outcome.
                continue;
            }
            // Tested after ownership, so another user's ended step is answered as refused, not as
            // ended.
            if (s.state == Step::COMPLETED || s.state == Step::REMOVED) {
                out.push_back({0, who + ": has already ended"});
                continue;
            }
            // The returned text continues the sentence begun in who, which is why each one starts
            // with a space or a colon.
            Line l = perform(action, value, s, admin, user);
            cm().record(string("9100 OwnerJobCommand ") + verbOf(action) + " " + s.id + " by " + user +
                        (l.done ? " done" : " failed"));
            out.push_back({l.done, who + l.text});
        }
    }

    Line perform(int action, const string& value, Negotiator::OwnedStep& s, bool admin, const string& user) {
        string id = s.id;
        switch (action) {
            case Negotiator::OWNER_CANCEL: {
                // route takes a variable it can also decode into, so the const user name needs a
                // modifiable copy.
                string name = user;
                ToScheduler t(
                    CMD_JobRemove, [&](ZvStream& z) { return z.route(id) && z.route(name); }, true);
                if (!send(s.schedd, t)) return {0, string(": the scheduler did not take the cancel")};
                return {1, string(" cancelled.")};
            }
            case Negotiator::OWNER_HOLD:
            case Negotiator::OWNER_RELEASE: {
                int flags = s.flags;
                long long now = static_cast<long long>(std::time(nullptr));
                long long userTime = s.holdTime, last = s.lastHold, sys = s.lastSystemHold;
                if (action == Negotiator::OWNER_HOLD) {
                    // Only the user bit counts as already held: a step under a system hold alone
                    // can still gain the user hold.
                    if (flags & Step::HOLD_USER) return {0, string(" is already held")};
                    flags |= Step::HOLD_USER;
                    userTime = last = now;
                } else {
                    // An owner may clear only the user bit, an administrator both. With both bits
                    // set, an owner's release leaves the system bit, and matchCycle goes on
                    // skipping the step.
                    int mine = admin ? (Step::HOLD_USER | Step::HOLD_SYSTEM) : Step::HOLD_USER;
                    if (!(flags & (Step::HOLD_USER | Step::HOLD_SYSTEM))) return {0, string(" is not held")};
                    if (!(flags & mine))
                        return {0, string(": held by the system; only an administrator may release it")};
                    flags &= ~mine;
                }
                // The times travel as the low 32 bits. A time of 2147483648 goes out as
                // -2147483648, and a reader that casts back to uint32_t, as routePlainHold does,
                // gets the same time again.
                int times[3] = {static_cast<int>(static_cast<uint32_t>(userTime)),
                                static_cast<int>(static_cast<uint32_t>(last)),
                                static_cast<int>(static_cast<uint32_t>(sys))};
                ToScheduler t(
                    CMD_JobFlags,
                    [&](ZvStream& z) {
                        return z.route(id) && z.route(flags) && z.route(times[0]) && z.route(times[1]) &&
                               z.route(times[2]);
                    },
                    true);
                if (!send(s.schedd, t)) return {0, string(": the scheduler did not take the change")};
                // The central manager's copy changes only after the scheduler has answered 1, so a
                // failed exchange leaves the old flags here. The times are stored at full width,
                // not cut to 32 bits.
                cm().setStepFlags(id, flags, userTime, last, sys);
                return {1, string(action == Negotiator::OWNER_HOLD ? " held." : " released.")};
            }
            case Negotiator::OWNER_PRIORITY: {
                int prio = std::atoi(value.c_str());
                ToScheduler t(
                    CMD_JobPrio, [&](ZvStream& z) { return z.route(id) && z.route(prio); }, true);
                if (!send(s.schedd, t)) return {0, string(": the scheduler did not take the priority")};
                // Reports the parsed number that was sent, not the user's text: "050" is answered
                // as 50.
                return {1, string(" priority set to ") + num(prio) + "."};
            }
            // do_command has already checked the range of action, so what arrives here is the wall
            // clock change.
            default: {
                // The hard wall clock limit, in seconds.
                ZvModifyParms p;
                p.keywords.push_back(static_cast<int>(ZvModifyParms::WALL_CLOCK_SECONDS) |
                                     static_cast<int>(ZvModifyParms::EXTEND_HARD));
                p.values.push_back(new StringElement(value));
                p.step_ids.push_back(id);
                // No answer is read for this command, so success means that the request was sent,
                // not that the scheduler applied it.
                ToScheduler t(
                    CMD_JobModify, [&](ZvStream& z) { return p.route(z); }, false);
                if (!send(s.schedd, t)) return {0, string(": the scheduler did not take the change")};
                return {1, string(" hard wall clock limit set to ") + value + " s."};
            }
        }
    }
};

}  // namespace

// Takes a step id or a job id, trying the step first. An empty result is what act reports as not
// found.
std::vector<Negotiator::OwnedStep> Negotiator::ownedSteps(const string& id) {
    std::vector<OwnedStep> out;
    std::lock_guard<std::mutex> g(lock_);
    auto add = [&](const StepRec& r) {
        Step* s = r.step;
        Credential* c = r.job ? r.job->credential() : nullptr;
        // The values are matched to OwnedStep by position, so their order must follow its fields.
        // Without a credential the owner is "?" and the uid -1.
        out.push_back({s->id(), r.schedd, c ? c->user_name : string("?"), c ? c->uid : -1, s->hold_flags_,
                       s->hold_time_, s->last_hold_time_, s->last_system_hold_time_, r.state});
    };
    auto one = steps_.find(id);
    if (one != steps_.end()) {
        add(one->second);
        return out;
    }
    auto j = jobs_.find(id);
    if (j == jobs_.end()) return out;
    for (Step* s = j->second->getFirstStep(); s; s = j->second->getNextStep(s)) {
        auto it = steps_.find(s->id());
        // A step the job lists but steps_ does not hold is left out.
        if (it != steps_.end()) add(it->second);
    }
    return out;
}

void Negotiator::setStepFlags(const string& id, int flags, long long user, long long last, long long sys) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(id);
    // The lock was free during the exchange with the scheduler, so the step is looked up again by
    // id and may be gone.
    if (it == steps_.end()) return;
    Step* s = it->second.step;
    s->hold_flags_ = flags;
    s->hold_time_ = user;
    s->last_hold_time_ = last;
    s->last_system_hold_time_ = sys;
}

void registerNegotiatorOwnerCommands(Negotiator& n) {
    // Anyone may send this because act decides step by step, by owner or administrator; a sender
    // rule here could not tell whose step is named.
    n.registerCommand(
        CommandRow{CMD_OwnerJobCommand, &CommandDriver<OwnerJobCommandIn>::run, SenderRule::Anyone});
}
