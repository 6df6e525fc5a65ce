// What an inbound scheduler passes on from another cluster (remote commands and
// queries), DistributeFail (183), and the control lines that order moves,
// distributions and job maps. docs/negotiator.md has the forms.
//
// A remote priority (38) or cancel (39) is answered with one int (1 taken, -1 when
// the record cannot be read or its seal does not match) and carried out as JobPrio
// (5) or JobRemove (6) to each named step's scheduler, for steps whose owner is the
// (mapped) requesting user or when that user is an administrator. The remote form
// of ScheddHold (40) comes here from NegotiatorHolds.cpp. A remote modify (35) is
// answered 0 when every named step is known, else 1 and a refusal record.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "Negotiator.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/QueryCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Credential.h"
#include "model/ModelRoute.h"
#include "model/RemoteCmd.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

Negotiator& cm() { return *Negotiator::theNegotiator; }
// Goes through c_str() because the project's string is a type apart from std::string; the rest of
// these files crosses between the two in the same way.
string num(long long v) { return string(std::to_string(v).c_str()); }

// Turns the stream to encode and sends v as a record of its own. A zero return means that the int
// or its end of record did not go out; callers then set their result to 0.
int answer(ZvStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// Makes one word of a list for a record line: {"a", "b"} gives "a,b", and an empty list gives "-",
// so that a field such as "steps=" is not left blank.
string joined(const std::vector<string>& v) {
    string out;
    for (const string& s : v) out += (out.length() ? string(",") : string("")) + s;
    return out.length() ? out : string("-");
}

// One command to a step's scheduler, one int answer.
class StepOrder : public OutboundTransAction {
public:
    // Takes both the value and the user, although do_command() sends just one of them, so the
    // caller can build either command in the same way.
    StepOrder(int command, string id, int value, string user)
        : OutboundTransAction(command, ZV_STREAM_SOCKET),
          id_(std::move(id)),
          value_(value),
          user_(std::move(user)) {
        senderType = 3;
        receiverType = 2;
    }
    // Starts from result 0 and sets 1 at the very end, so each early return counts as a failed
    // transaction. A result of 1 says that an answer arrived, not that the scheduler agreed; that
    // is in answer_.
    void do_command() override {
        result = 0;
        // The field after the step id depends on the command: JobRemove carries the requesting
        // user, the other command the int value. Sending the wrong one would break the layout that
        // the receiver reads.
        int ok =
            stream->route(id_) && (command == CMD_JobRemove ? stream->route(user_) : stream->route(value_));
        if (!ok || !stream->endofrecord(TRUE)) return;
        // The reply is a record of its own, so the stream is turned to decode and moved on to the
        // next record before the int is read.
        stream->decode();
        if (!stream->skiprecord() || !stream->route(answer_)) return;
        result = 1;
    }
    // Stays 0 until a reply has been read, so a caller that tests for 1 treats a missing reply
    // like a refusal.
    int answer_ = 0;

private:
    string id_;
    int value_;
    string user_;
};

// Ownership is tested first, so the administrator list is fetched just for a user who does not own
// the step. Both tests are exact comparisons of names.
bool mayAct(const RemoteCommand& c, const Negotiator::OwnedStep& s) {
    if (s.owner == c.user_name) return true;
    std::vector<string> admins = cm().administrators();
    return std::find(admins.begin(), admins.end(), c.user_name) != admins.end();
}

// Gathers the steps of the ids listed as steps, then those of the ids listed as jobs; both go
// through the same lookup. Repeats are kept, so an id given twice yields its steps twice. An id
// with no known step adds nothing, and no caller here reports it.
std::vector<Negotiator::OwnedStep> namedSteps(const RemoteCommand& c) {
    std::vector<Negotiator::OwnedStep> out;
    for (const string& id : c.steps)
        for (Negotiator::OwnedStep& s : cm().ownedSteps(id)) out.push_back(s);
    for (const string& id : c.jobs)
        for (Negotiator::OwnedStep& s : cm().ownedSteps(id)) out.push_back(s);
    return out;
}

// Remote priority (38) and cancel (39).
class RemoteUserCmdIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Works in a fixed order: decode and check the record, write it down, answer, then send the
    // orders step by step. The sender's 1 therefore means that the request was accepted; what
    // became of each step appears just in the records, as "done", "failed" or "refused".
    void do_command() override {
        stream->decode();
        std::unique_ptr<RemoteCommand> c(RemoteCommand::decode(*stream));
        string who = peer ? peer->name() : string("?");
        string name = command_name();
        // The null test must come first, since the others use c. The command inside the record
        // must also equal the one the transaction arrived under, so a record made for a priority
        // change is not carried out as a cancel.
        bool ok = c && c->sealOk() && c->command == currentCommand();
        if (!ok) {
            cm().record(num(currentCommand()) + " " + name + " from " + who + " undecodable");
            // A request turned down with a delivered -1 is still a completed transaction; result
            // drops to 0 just when the answer itself cannot be sent.
            if (!answer(*stream, -1)) result = 0;
            return;
        }
        cm().record(num(currentCommand()) + " " + name + " from " + who + " user=" + c->user_name +
                    " value=" + num(c->value) + " steps=" + joined(c->steps) + " jobs=" + joined(c->jobs) +
                    " cluster=" + c->remote.orig_cluster);
        // Sent before the loop below, so the remote side does not wait for one connection per
        // step. If sending fails, result becomes 0 but the steps are still worked through, because
        // the request was accepted.
        if (!answer(*stream, 1)) result = 0;
        for (const Negotiator::OwnedStep& s : namedSteps(*c)) {
            // Rights are checked per step and not per request: a user who names one step of their
            // own and one of somebody else gets the first carried out and the second recorded as
            // refused.
            if (!mayAct(*c, s)) {
                cm().record(num(currentCommand()) + " " + name + " " + s.id + " by " + c->user_name +
                            " refused");
                continue;
            }
            bool cancel = currentCommand() == CMD_ScheddCancel;
            StepOrder t(cancel ? CMD_JobRemove : CMD_JobPrio, s.id, c->value, c->user_name);
            // Needs both a completed transaction and an answer of 1; a scheduler that replies with
            // another number is recorded as failed, just like one that could not be reached. One
            // failure does not stop the loop.
            bool done =
                zv::runOnOwnConnection(t, s.schedd.c_str(), cm().scheddPort(), 20000) && t.answer_ == 1;
            cm().record(num(currentCommand()) + " " + name + " " + s.id + " by " + c->user_name +
                        (done ? " done" : " failed"));
        }
    }

private:
    // Keeps the low 24 bits of the route flag, which hold the command number; the bits above are
    // dropped. For example 0x01000026 & 0xffffff is 0x26, that is 38.
    int currentCommand() const { return static_cast<int>(stream->routeFlag() & 0xffffff); }
    // Two names are enough because this class is registered for ScheddPrio and ScheddCancel alone;
    // registering a third command would record it as ScheddPrio.
    string command_name() const {
        return currentCommand() == CMD_ScheddCancel ? string("ScheddCancel") : string("ScheddPrio");
    }
};

// Remote modify (35): 0 when every named step is known here, else 1 and a record
// with the keyword codes, the unknown steps and why.
class RemoteModifyIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Looks the named steps up and reports; it changes no step itself. The reply has three shapes:
    // a lone -1 for a record that fails the checks, a lone 0 when nothing is unknown, or a 1
    // followed by a second record with the details.
    void do_command() override {
        stream->decode();
        std::unique_ptr<RemoteCommand> c(RemoteCommand::decode(*stream));
        string who = peer ? peer->name() : string("?");
        // Tests the kind of the record where the priority and cancel handler tests its command
        // number, because the fields read below are those in modify.
        if (!c || !c->sealOk() || c->kind() != RemoteCommand::MODIFY) {
            cm().record(string("35 RemoteModify from ") + who + " undecodable");
            if (!answer(*stream, -1)) result = 0;
            return;
        }
        std::vector<string> unknown;
        // An id counts as unknown when the lookup yields no step. A request that names no steps
        // leaves the list empty and is answered 0.
        for (const string& id : c->modify.step_ids)
            if (cm().ownedSteps(id).empty()) unknown.push_back(id);
        cm().record(string("35 RemoteModify from ") + who + " steps=" + joined(c->modify.step_ids) +
                    " unknown=" + joined(unknown));
        if (unknown.empty()) {
            if (!answer(*stream, 0)) result = 0;
            return;
        }
        stream->encode();
        // The 1 closes its own record, so the sender can read the verdict in the same way as a 0
        // or -1 and then go on to the details.
        int one = 1;
        auto* codes = new ArrayElement(ZV_INT);
        for (int k : c->modify.keywords) codes->append(Element::allocate_int(k));
        Element* ids = zv::stringArray(unknown);
        Element* why = zv::stringArray({string("no such step")});
        // The order is part of the protocol: keyword codes, unknown ids, then the reason. The
        // reason goes just to peers whose version is above 149; version 149 gets two arrays and
        // 150 gets three. The && chain stops at the first failure, so nothing is written after a
        // broken element.
        int ok = stream->route(one) && stream->endofrecord(TRUE) && Element::route_encode(*stream, codes) &&
                 Element::route_encode(*stream, ids) &&
                 (stream->peer_version <= 149 || Element::route_encode(*stream, why)) &&
                 stream->endofrecord(TRUE);
        // The three arrays are released before ok is looked at, so they are freed whether or not
        // the reply went out.
        codes->deallocate();
        ids->deallocate();
        why->deallocate();
        if (!ok) result = 0;
    }
};

// Ends a list of elements with an integer element; its different type tells the reader that no
// more entries follow, so no count is sent ahead. The element is freed even if encoding failed,
// and the record is closed just after a good encode.
int endWithInteger(ZvStream& s, int value) {
    Element* e = Element::allocate_int(value);
    int ok = Element::route_encode(s, e);
    e->deallocate();
    return ok && s.endofrecord(TRUE);
}

// Machine (32), cluster (18) and class (119) queries of a remote command; job
// queries (31) with a query record.
class RemoteQueryIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Splits on the command number first, because a job query is followed by a QueryParms and the
    // other queries by a sealed RemoteCommand. Decoding the wrong one would misread the stream.
    void do_command() override {
        int command = static_cast<int>(stream->routeFlag() & 0xffffff);
        string who = peer ? peer->name() : string("?");
        stream->decode();
        if (command == CMD_Query) {
            QueryParms q(0);
            if (!q.route(*stream)) {
                cm().record(string("31 Query from ") + who + " undecodable");
                result = 0;
                return;
            }
            answerJobs(q, who);
            return;
        }
        std::unique_ptr<RemoteCommand> c(RemoteCommand::decode(*stream));
        // Unlike the priority and cancel handler, this one sends no -1: a query that fails the
        // checks gets result 0 and no reply, since an answer here is a list and has no place for a
        // refusal number.
        if (!c || !c->sealOk()) {
            cm().record(num(command) + " RemoteQuery from " + who + " undecodable");
            result = 0;
            return;
        }
        cm().record(num(command) + " RemoteQuery from " + who + " user=" + c->user_name +
                    " cluster=" + c->remote.orig_cluster);
        stream->encode();
        int ok = 1;
        if (command == CMD_QueryMachines) {
            for (const string& m : cm().machineNames()) {
                StringElement e(m);
                // ok stays 0 after the first failure, so the remaining names are skipped and the
                // end marker is not written after a broken list.
                ok = ok && Element::route_encode(*stream, &e);
            }
            ok = ok && endWithInteger(*stream, 0);
        } else if (command == CMD_QueryClusters) {
            ZvConfig* cfg = cm().configuration();
            // Without a configuration the list is empty but still well formed: the closing integer
            // goes out alone.
            if (cfg)
                for (ZvStanza* s : cfg->getMClusterVector()) {
                    StringElement e(s->name());
                    ok = ok && Element::route_encode(*stream, &e);
                }
            ok = ok && endWithInteger(*stream, 0);
        } else {
            // CMD_QueryClasses is the one registered command left for this branch. Its answer uses
            // plain counts and values instead of elements, so the names are collected first to
            // know n before anything is sent.
            std::vector<string> names;
            ZvConfig* cfg = cm().configuration();
            if (cfg)
                for (ZvStanza* s : cfg->stanzas(ZV_ClassType))
                    if (!s->isDefault()) names.push_back(s->name());
            int n = static_cast<int>(names.size());
            ok = stream->route(n);
            for (string& x : names) ok = ok && stream->route(x);
            // Three int lists follow the names, each with its own count: the first two are filled
            // with 1, the third with 0. For classes a and b the whole record reads 2 a b, 2 1 1, 2
            // 1 1, 2 0 0.
            for (int list = 0; list < 3; ++list) {
                ok = ok && stream->route(n);
                for (int i = 0; i < n; ++i) {
                    int v = list == 2 ? 0 : 1;
                    ok = ok && stream->route(v);
                }
            }
            ok = ok && stream->endofrecord(TRUE);
        }
        if (!ok) result = 0;
    }

private:
    // Sends the matching jobs as elements and closes with the integer 9, where the machine and
    // cluster lists close with 0. No match still gives a valid answer holding just the 9.
    void answerJobs(QueryParms& q, const string& who) {
        std::vector<Job*> jobs = cm().heldJobs(q.stepIds(), q.jobIds(), q.owners());
        cm().record(string("31 Query from ") + who + " jobs=" + num(static_cast<long long>(jobs.size())));
        stream->encode();
        int ok = 1;
        for (Job* j : jobs) {
            ok = ok && Element::route_encode(*stream, j);
            // Stands outside the && chain on purpose: heldJobs() took a reference on each job, and
            // it has to be given back even for jobs skipped after a failed encode.
            j->rel_ref("RemoteQueryIn");
        }
        if (!(ok && endWithInteger(*stream, 9))) result = 0;
    }
};

// DistributeFail (183): step id, cluster name, reason; one int answer.
class DistributeFailIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Records the notice and acknowledges it; no job or step is changed here. When one of the
    // three fields cannot be read, the record leaves them all out, since they may be half filled,
    // and the answer is -1.
    void do_command() override {
        string step, cluster;
        int reason = 0;
        stream->decode();
        bool ok = stream->route(step) && stream->route(cluster) && stream->route(reason);
        string who = peer ? peer->name() : string("?");
        cm().record(ok ? string("183 DistributeFail ") + step + " cluster=" + cluster +
                             " reason=" + num(reason) + " from " + who
                       : string("183 DistributeFail from ") + who + " undecodable");
        if (!answer(*stream, ok ? 1 : -1)) result = 0;
    }
};

// ---- control lines ---------------------------------------------------------------------

std::vector<string> commaWords(const std::string& text) {
    // Splits at commas and drops empty pieces, so "a,,b," gives a and b, and an empty text gives
    // an empty list.
    std::vector<string> out;
    size_t from = 0;
    // The <= matters: after a trailing comma from equals the size, where substr() is still valid
    // and returns an empty piece; the missing next comma then ends the loop.
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        std::string one = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!one.empty()) out.emplace_back(one.c_str());
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

class ControlOut : public OutboundTransAction {
public:
    // The command body is supplied as a function, so one class serves the three control lines.
    // Their lambdas capture locals by reference, which holds because each transaction is run
    // before those locals go out of scope.
    ControlOut(int command, std::function<int(ZvStream&)> fields)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), fields_(std::move(fields)) {
        senderType = 3;
        receiverType = 2;
    }
    // Same pattern as StepOrder: result is 1 just when the body was sent and an int came back. The
    // value of that int does not affect result.
    void do_command() override {
        result = 0;
        stream->encode();
        if (!fields_(*stream) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(got)) return;
        result = 1;
    }
    // The scheduler's answer as it came; the control lines print it without judging it.
    int got = 0;

private:
    std::function<int(ZvStream&)> fields_;
};

// Sends a flag, then the bytes if the flag is 1. The word "-" gives a lone 0, meaning no map; an
// empty text is different and gives 1 followed by an empty buffer.
int routeBuffer(ZvStream& s, const std::string& text) {
    int flag = text == "-" ? 0 : 1;
    if (!s.route(flag)) return 0;
    if (!flag) return 1;
    std::vector<char> bytes(text.begin(), text.end());
    return s.routeBytes(bytes);
}

}  // namespace

// The filters are alternatives: a job is taken if its id, its owner or one of its steps matches,
// and three empty lists take every job. Each returned job carries a reference that the caller must
// give back with rel_ref().
std::vector<Job*> Negotiator::heldJobs(const std::vector<string>& steps, const std::vector<string>& jobIds,
                                       const std::vector<string>& owners) {
    std::vector<Job*> out;
    // Held over the whole walk, so finding a job in jobs_ and taking a reference on it happen
    // under one lock.
    std::lock_guard<std::mutex> g(lock_);
    auto want = [&](Job* j) {
        // Compares pointers, so a job object is returned and referenced once even if it is met
        // twice.
        if (std::find(out.begin(), out.end(), j) != out.end()) return;
        j->get_ref("Negotiator::heldJobs");
        out.push_back(j);
    };
    bool all = steps.empty() && jobIds.empty() && owners.empty();
    for (auto& [id, j] : jobs_) {
        Credential* c = j->credential();
        // A job without a credential cannot match by owner but can still be found by its id or its
        // steps.
        bool named = all || std::find(jobIds.begin(), jobIds.end(), id) != jobIds.end() ||
                     (c && std::find(owners.begin(), owners.end(), c->user_name) != owners.end());
        // Steps are looked at just while the job is not yet named, and the walk stops at the first
        // match. One matching step brings in the whole job.
        for (Step* s = j->getFirstStep(); s && !named; s = j->getNextStep(s))
            named = std::find(steps.begin(), steps.end(), s->id()) != steps.end();
        if (named) want(j);
    }
    return out;
}

// The remote form of ScheddHold (40) after its kind and number were read: answer
// 1 (-1 undecodable), then the holds of the steps the user owns (or every named
// step for an administrator), each with JobFlags to its own scheduler.
void negotiatorRemoteHold(InboundTransAction& t, RemoteCommand* c) {
    // Follows the same order as the priority and cancel handler: check, record, answer, act. The
    // record c is not freed here and stays with the caller; a null c is allowed and treated like a
    // failed seal.
    string who = t.peer ? t.peer->name() : string("?");
    if (!c || !c->sealOk()) {
        cm().record(string("40 ScheddHold remote from ") + who + " undecodable");
        if (!answer(*t.stream, -1)) t.result = 0;
        return;
    }
    cm().record(string("40 ScheddHold remote from ") + who + " user=" + c->user_name +
                " type=" + num(c->value) + " steps=" + joined(c->steps) + " jobs=" + joined(c->jobs) +
                " cluster=" + c->remote.orig_cluster);
    if (!answer(*t.stream, 1)) t.result = 0;
    for (const Negotiator::OwnedStep& s : namedSteps(*c)) {
        if (!mayAct(*c, s)) {
            cm().record(string("40 ScheddHold ") + s.id + " by " + c->user_name + " refused");
            continue;
        }
        // Called with one step at a time and that step's own scheduler, so each step gets its own
        // outcome in the records and a failure leaves the others unaffected.
        int told = cm().applyHold(s.schedd, c->value, {s.id}, {});
        cm().record(string("40 ScheddHold ") + s.id + " by " + c->user_name + (told ? " done" : " failed"));
    }
}

// Needs at least one word in w. The verb and the exact word count must both fit; otherwise the
// empty string at the end tells the caller that the line was not handled here. "failed" means that
// no answer was obtained, and then nothing is recorded.
string negotiatorRemoteControl(const std::vector<std::string>& w) {
    Negotiator& n = cm();
    // move <host> <job id> <target cluster> <orig cluster> <orig host> <port>
    if (w[0] == "move" && w.size() == 7) {
        RemoteCommand c(RemoteCommand::MOVE);
        c.command = CMD_MoveJobCmd;
        c.jobs = {string(w[2].c_str())};
        c.remote.remote_cluster = w[3].c_str();
        c.remote.orig_cluster = w[4].c_str();
        c.remote.orig_hostname = w[5].c_str();
        c.remote.socket_port = std::atoi(w[6].c_str());
        // Has to stay below the assignments above, so that it works on the finished record, which
        // the lambda then routes.
        c.enCryptData();
        ControlOut t(CMD_MoveJobCmd, [&](ZvStream& s) { return c.route(s); });
        if (!zv::runOnOwnConnection(t, w[1].c_str(), n.scheddPort(), 20000)) return string("failed\n");
        n.record(string("143 MoveJob ") + w[2].c_str() + " to " + w[3].c_str() + " answer=" + num(t.got));
        return string("143 MoveJob answer=") + num(t.got) + "\n";
    }
    // distribute <host> <job id> <cluster>[,<cluster>...]
    if (w[0] == "distribute" && w.size() == 4) {
        string id(w[2].c_str());
        std::vector<string> names = commaWords(w[3]);
        ControlOut t(CMD_DistributeJobCmd, [&](ZvStream& s) {
            Element* a = zv::stringArray(names);
            // The array is built inside the lambda and released there even if the id could not be
            // sent and the array was never encoded.
            int ok = s.route(id) && Element::route_encode(s, a);
            a->deallocate();
            return ok;
        });
        if (!zv::runOnOwnConnection(t, w[1].c_str(), n.scheddPort(), 20000)) return string("failed\n");
        n.record(string("173 DistributeJob ") + id + " to " + w[3].c_str() + " answer=" + num(t.got));
        return string("173 DistributeJob answer=") + num(t.got) + "\n";
    }
    // jobmap <host> <cluster> <job id> <job map text | -> <credential map text | ->
    if (w[0] == "jobmap" && w.size() == 6) {
        string cluster(w[2].c_str()), id(w[3].c_str());
        ControlOut t(CMD_SendJobMapCmd, [&](ZvStream& s) {
            return s.route(cluster) && s.route(id) && routeBuffer(s, w[4]) && routeBuffer(s, w[5]);
        });
        if (!zv::runOnOwnConnection(t, w[1].c_str(), n.scheddPort(), 20000)) return string("failed\n");
        n.record(string("108 SendJobMap ") + id + " cluster=" + cluster + " answer=" + num(t.got));
        return string("108 SendJobMap answer=") + num(t.got) + "\n";
    }
    return string();
}

void registerNegotiatorRemoteCommands(Negotiator& n) {
    // One class can serve several numbers because it reads the actual command from the route flag;
    // the query class below does the same. A new number added to either loop also needs its own
    // branch in the class.
    for (int c : {CMD_ScheddPrio, CMD_ScheddCancel})
        n.registerCommand(CommandRow{c, &CommandDriver<RemoteUserCmdIn>::run, SenderRule::ClusterDaemon});
    n.registerCommand(
        CommandRow{CMD_JobModify, &CommandDriver<RemoteModifyIn>::run, SenderRule::ClusterDaemon});
    for (int c : {CMD_QueryMachines, CMD_QueryClusters, CMD_QueryClasses, CMD_Query})
        n.registerCommand(CommandRow{c, &CommandDriver<RemoteQueryIn>::run, SenderRule::ClusterDaemon});
    n.registerCommand(
        CommandRow{CMD_DistributeFail, &CommandDriver<DistributeFailIn>::run, SenderRule::ClusterDaemon});
}
