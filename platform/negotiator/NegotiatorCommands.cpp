// The stand-in's transactions: what schedulers, node daemons and masters send it,
// and what it sends them (SendAllJobs, EnableNegotiatorQueue, JobStart, JobFlags,
// SendContextCmd, StepLimitCmd).
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "CommandDriver.h"
#include "Negotiator.h"
#include "base/dprintf.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// Carries the negotiator's exchanges with schedulers and nodes, one transaction class per kind of
// exchange. Inbound classes read their fields, write a line to the record, pass changes to the
// Negotiator singleton and, where the command has a reply, answer an int; a result of 0 marks a
// failed exchange. Outbound classes are queued on a Machine, and their reInit decides about
// further attempts. The two directions feed each other: a reset queues a job fetch, a complete
// list starts a match cycle unless matching is paused, and the answer to JobStart returns through
// startAnswered.
string from(Machine* peer) { return string(" from ") + (peer ? peer->name() : string("?")); }
string num(long long v) { return string(std::to_string(v).c_str()); }

// Assembles four big-endian bytes by hand, so neither the host's byte order nor the alignment of p
// matters: 00 00 01 02 gives 258. The caller must have four readable bytes at p.
int be32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<int>((static_cast<unsigned>(u[0]) << 24) | (static_cast<unsigned>(u[1]) << 16) |
                            (static_cast<unsigned>(u[2]) << 8) | u[3]);
}

// Turns the stream round to encoding, so it may be called only after the last field of the request
// has been read. If the int can't be routed, the record isn't ended and 0 comes back.
int answer(ZvStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

Negotiator& cm() { return *Negotiator::theNegotiator; }

// ---- outbound

class ToSchedd : public OutboundTransAction {
public:
    explicit ToSchedd(int command) : OutboundTransAction(command, ZV_STREAM_SOCKET) {
        senderType = 3;
        receiverType = 2;
    }
    // Attempts 1 to 3 give 1 and the fourth gives 0; subclasses that need another limit override
    // this.
    int reInit(int attempts) override { return attempts <= 3 ? 1 : 0; }
};

// SendAllJobs (25): the jobs, then the int element with their count.
class SendAllJobsOut : public ToSchedd {
public:
    explicit SendAllJobsOut(const string& host) : ToSchedd(25), host_(host) {}
    // After a takeover the scheduler refuses the list (closing the connection) until
    // its master has told it of this manager: asked again each second for ten seconds.
    int reInit(int attempts) override { return attempts <= 10 ? 1 : 0; }
    void do_command() override {
        // The request has no body, so ending the record is all it takes to send it. That must
        // happen before the stream turns to decoding for the reply.
        if (!stream->endofrecord(TRUE)) {
            result = 0;
            return;
        }
        // A nonzero delay comes from the control socket's stall command. With a small receive
        // buffer and nothing being read, the scheduler's writes back up for that long.
        if (int ms = cm().takeListStall()) {
            int small = 4096;
            ::setsockopt(stream->get_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            cm().record(string("25 SendAllJobs to ") + host_ + " stalled " + num(ms) + " ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        stream->decode();
        if (!stream->skiprecord()) {
            result = 0;
            return;
        }
        int jobs = 0;
        // Reads elements until an int closes the list, and gives up each decoded element before
        // the next pass. Two jobs arrive as Job, Job, int 2, which leaves jobs at 2. The count
        // sent is only recorded next to the one kept here; the two aren't compared.
        for (;;) {
            Element* e = nullptr;
            // Jobs taken before a broken element stay added; only result tells that the list was
            // incomplete.
            if (!Element::route_decode(*stream, e) || !e) {
                if (e) e->deallocate();
                cm().record(string("25 SendAllJobs to ") + host_ + " failed after " + num(jobs) + " jobs");
                result = 0;
                return;
            }
            if (e->type() == ZV_INT) {
                int count = e->to_int();
                e->deallocate();
                cm().record(string("25 SendAllJobs to ") + host_ + " jobs=" + num(jobs) +
                            " count=" + num(count));
                // The list is complete: its Idle steps are matched now, not at the next tick.
                if (!cm().paused()) cm().matchCycle();
                break;
            }
            if (Job* j = dynamic_cast<Job*>(e)) {
                // The reference held across addJob keeps j valid until this code has finished with
                // it; j must not be touched after rel_ref.
                j->get_ref("SendAllJobsOut");
                cm().addJob(j, host_);
                j->rel_ref("SendAllJobsOut");
                ++jobs;
            } else {
                // An element that is neither an int nor a job is dropped without being counted,
                // and reading goes on.
                e->deallocate();
            }
        }
        result = 1;
    }

private:
    string host_;
};

class EnableQueueOut : public ToSchedd {
public:
    explicit EnableQueueOut(const string& host) : ToSchedd(118), host_(host) {}
    void do_command() override {
        int a = 0;
        // The order inside the condition matters: the empty request is ended first, then the comma
        // expression switches to decoding and yields the result of skiprecord, and only then is
        // the answer read. The first failure stops the chain.
        if (!stream->endofrecord(TRUE) || (stream->decode(), !stream->skiprecord()) || !stream->route(a)) {
            result = 0;
            return;
        }
        // The answer's value is only recorded, so an answer of 0 still counts as a completed
        // transaction.
        cm().record(string("118 EnableNegotiatorQueue to ") + host_ + " answer=" + num(a));
        result = 1;
    }

private:
    string host_;
};

// JobStart (3): step id, the step in the central manager's form; answer one int.
class JobStartOut : public ToSchedd {
public:
    // The transaction is queued and runs later, so it holds its own reference on the step until
    // the destructor releases it. The id is copied so that reInit can report it without going
    // through the step.
    JobStartOut(const string& host, Step* s) : ToSchedd(3), host_(host), step_(s) {
        step_->get_ref("JobStartOut");
        id_ = s->id();
    }
    ~JobStartOut() override { step_->rel_ref("JobStartOut"); }
    void do_command() override {
        // A copy is routed, which leaves id_ intact for the record, for startAnswered and for a
        // further attempt.
        string id = id_;
        // The route flag governs the form in which the step encodes itself. Its low 24 bits remain
        // 3, the command number. The usual flag is put back before the answer is read, even when
        // encoding failed.
        stream->setRouteFlag(0x32000003u);
        int ok = stream->route(id) && Element::route_encode(*stream, step_) && stream->endofrecord(TRUE);
        stream->setRouteFlag(routeFlag());
        int a = 0;
        if (!ok || (stream->decode(), !stream->skiprecord()) || !stream->route(a)) {
            result = 0;
            return;
        }
        // Set before the answer is passed on, so that a later reInit can't report the same start a
        // second time with 0.
        answered_ = true;
        cm().record(string("3 JobStart ") + id_ + " to " + host_ + " answer=" + num(a));
        cm().startAnswered(id_, a);
        result = 1;
    }
    // Attempts 1 and 2 give 1. From the third on it gives up, and if no answer was ever read it
    // reports 0 in the scheduler's place, so that startAnswered also hears of a start that never
    // got through.
    int reInit(int attempts) override {
        if (attempts <= 2) return 1;
        if (!answered_) cm().startAnswered(id_, 0);
        return 0;
    }

private:
    string host_;
    Step* step_;
    string id_;
    bool answered_ = false;
};

// SendContextCmd (80) to a node daemon: an empty record; the report comes as 20.
class SendContextOut : public OutboundTransAction {
public:
    SendContextOut() : OutboundTransAction(80, ZV_STREAM_SOCKET) {
        senderType = 3;
        receiverType = 4;
    }
    void do_command() override { result = stream->endofrecord(TRUE) ? 1 : 0; }
    // No second attempt is made: a node that can't be reached is left out of this round of
    // reports.
    int reInit(int) override { return 0; }
};

// StepLimitCmd (90) back to the node: step id and limit type.
class StepLimitOut : public OutboundTransAction {
public:
    StepLimitOut(const string& id, int type)
        : OutboundTransAction(90, ZV_STREAM_SOCKET), id_(id), type_(type) {
        senderType = 3;
        receiverType = 4;
    }
    void do_command() override {
        // The conditional applies to the whole && chain, so result is 1 only if both fields and
        // the end of the record went through. Nothing is read back.
        result = stream->route(id_) && stream->route(type_) && stream->endofrecord(TRUE) ? 1 : 0;
    }
    int reInit(int attempts) override { return attempts <= 2 ? 1 : 0; }

private:
    string id_;
    int type_;
};

// ---- inbound

// JobArrived (7) and RecurringJobArrived (171): the job, the ending integer element.
class JobArrivedIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        // The low 24 bits of the route flag hold the command number, which is how one class can
        // serve both 7 and 171.
        int cmd = static_cast<int>(stream->route_flag & 0xffffff);
        Element* e = nullptr;
        Job* j = nullptr;
        // If the element decodes but isn't a Job, j stays null while e is still set, so the branch
        // below has to free it.
        if (Element::route_decode(*stream, e) && e) j = dynamic_cast<Job*>(e);
        if (!j) {
            if (e) e->deallocate();
            cm().record(num(cmd) + " JobArrived" + from(peer) + " undecodable");
            result = 0;
            return;
        }
        j->get_ref("JobArrivedIn");
        Element* end = nullptr;
        // The closing element must decode as well before the job is accepted, which keeps a job
        // from a cut-off record out of the negotiator. Its value isn't looked at.
        int ok = Element::route_decode(*stream, end);
        if (end) end->deallocate();
        if (ok) {
            cm().record(num(cmd) + (cmd == 171 ? " RecurringJobArrived " : " JobArrived ") + j->id() +
                        from(peer) + " steps=" + num(j->stepCount()));
            cm().addJob(j, peer->name());
        }
        j->rel_ref("JobArrivedIn");
        if (!ok) {
            result = 0;
            return;
        }
        stream->encode();
        int ack = 1, oid = 0;
        // Command 171 gets an extra int ahead of the acknowledgement: 0 then 1 goes out, against a
        // lone 1 for command 7.
        if ((cmd == 171 && !stream->route(oid)) || !stream->route(ack) || !stream->endofrecord(TRUE))
            result = 0;
        // Matching comes after the reply, so the scheduler doesn't wait for a whole cycle. It runs
        // even if the reply failed, because the job has been added by then.
        if (!cm().paused()) cm().matchCycle();
    }
};

// Supplies text for the record only. A number without a case gives "Status" instead of an error,
// so a newly registered report also needs its name added here.
const char* reportName(int cmd) {
    switch (cmd) {
        case 8:
            return "Removed";
        case 9:
            return "Running";
        case 10:
            return "Completed";
        case 11:
            return "Rejected";
        case 12:
            return "Vacated";
        case 98:
            return "Preempted";
        case 99:
            return "Resumed";
        case 114:
            return "Pending";
        // The same reports from a scheduler of another cluster (a scale-across step).
        case 174:
            return "ClusterRejected";
        case 175:
            return "ClusterRunning";
        case 176:
            return "ClusterRemoved";
        case 177:
            return "ClusterVacated";
        case 178:
            return "ClusterCompleted";
        case 179:
            return "ClusterPending";
        default:
            return "Status";
    }
}

// Step reports: step id, dispatch time (32 bits), the command's own field; ack 1.
class StepReportIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int cmd = static_cast<int>(stream->route_flag & 0xffffff);
        string id;
        int when = 0;
        // All fields are read before anything is recorded or changed, so a report that breaks off
        // leaves no partial effect.
        if (!stream->route(id) || !stream->route(when)) {
            result = 0;
            return;
        }
        string extra;
        // The field after the time depends on the command: a machine name for 11 and 174, an int
        // for 10 and 178, and for 12 an int if the peer's version allows it. The other reports end
        // with the time, and trying to read more from them would make them fail.
        if (cmd == 11 || cmd == 174) {
            string m;
            if (!stream->route(m)) {
                result = 0;
                return;
            }
            extra = string(" machine=") + m;
        } else if (cmd == 10 || cmd == 178) {
            int code = 0;
            if (!stream->route(code)) {
                result = 0;
                return;
            }
            extra = string(" code=") + num(code);
        } else if (cmd == 12 && stream->peer_version > 201) {
            // Only peers above version 201 are expected to send this field; a 12 from a version
            // 201 peer is recorded without "hold=".
            int hold = 0;
            if (!stream->route(hold)) {
                result = 0;
                return;
            }
            extra = string(" hold=") + num(hold);
        }
        // The time arrives in a signed 32-bit int. Printing it as unsigned keeps values past 2038
        // positive: -2147483648 is recorded as 2147483648.
        cm().record(num(cmd) + " " + reportName(cmd) + " " + id +
                    " dispatched=" + num(static_cast<unsigned>(when)) + extra + from(peer));
        // Reports 174 to 179 are recorded and acknowledged, but they aren't passed on to
        // stepReport.
        if (cmd < 174) cm().stepReport(cmd, id);
        if (!answer(*stream, 1)) result = 0;
        // After these four reports machines may be free for other steps, so matching runs at once,
        // though only after the acknowledgement has been attempted. A 9, for instance, starts no
        // cycle.
        if ((cmd == 8 || cmd == 10 || cmd == 11 || cmd == 12) && !cm().paused()) cm().matchCycle();
    }
};

// ScheddReset (22): no answer; the scheduler's jobs are fetched again.
class ResetIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        cm().record(string("22 ScheddReset") + from(peer));
        // Forgetting comes before fetching, so that it can't throw away jobs the new list has
        // already brought in.
        cm().forgetScheduler(peer->name());
        cm().fetchJobs(peer->name());
    }
};

// SendZvMachine (19): the machine datum with the step counts last; answers the
// fair-share interval. SendFairShareData (153) is answered the same way.
class MachineInfoIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int cmd = static_cast<int>(stream->route_flag & 0xffffff);
        std::vector<char> datum;
        if (!stream->routeBytes(datum)) {
            cm().record(num(cmd) + (cmd == 19 ? " ScheddInfo" : " SendFairShareData") + from(peer) +
                        " undecodable");
            result = 0;
            return;
        }
        char line[256];
        // The counts are taken from the last 48 bytes, so the length of what precedes them doesn't
        // matter. In a datum of 1000 bytes c points at byte 952: running is at 952, starting at
        // 956, pending at 960, idle at 964, state at 992 and total at 996. A shorter datum, or
        // command 153, is recorded by its size alone.
        if (cmd == 19 && datum.size() >= 48) {
            const char* c = datum.data() + datum.size() - 48;
            std::snprintf(
                line, sizeof line, " bytes=%zu running=%d starting=%d pending=%d idle=%d state=%d total=%d",
                datum.size(), be32(c), be32(c + 4), be32(c + 8), be32(c + 12), be32(c + 40), be32(c + 44));
        } else {
            std::snprintf(line, sizeof line, " bytes=%zu", datum.size());
        }
        cm().record(num(cmd) + (cmd == 19 ? " ScheddInfo" : " SendFairShareData") + from(peer) + line);
        if (!answer(*stream, cm().fairShareInterval())) result = 0;
    }
};

// Records the arrival and reads nothing more (the rest of the record is skipped by
// the next command's read); optionally acknowledges.
template <int ACK>
class LoggedIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int cmd = static_cast<int>(stream->route_flag & 0xffffff);
        cm().record(num(cmd) + " " + transaction_name(cmd) + from(peer));
        // An ACK of 0 means that nothing is sent, so this template can't be used to answer with
        // the value 0.
        if (ACK != 0 && !answer(*stream, ACK)) result = 0;
    }
};

// SendCMDaemonsRunsHere (169) from a master: whether its machine runs a node daemon
// and a scheduler (two ints); no answer.
class DaemonsRunsHereIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int startd = -1, schedd = -1;
        stream->decode();
        if (!stream->route(startd) || !stream->route(schedd)) {
            cm().record(string("169 SendCMDaemonsRunsHere") + from(peer) + " undecodable");
            result = 0;
            return;
        }
        cm().record(string("169 SendCMDaemonsRunsHere") + from(peer) + " startd=" + num(startd) +
                    " schedd=" + num(schedd));
    }
};

// MakeReservationCmd (123): reservations are outside the stand-in's policy.
class MakeReservationIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        cm().record(string("123 MakeReservationCmd") + from(peer) + " refused");
        // The refusal is the int -2, sent without reading the fields of the request.
        if (!answer(*stream, -2)) result = 0;
    }
};

// StepLimit (90) from a node: step id, limit type; ack, then StepLimitCmd back.
class StepLimitIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string id;
        int type = 0;
        if (!stream->route(id) || !stream->route(type)) {
            result = 0;
            return;
        }
        cm().record(string("90 StepLimit ") + id + " type=" + num(type) + from(peer));
        if (!answer(*stream, 1)) result = 0;
        // The limit goes back as a separate transaction to the node daemon's port, not on this
        // stream. It is queued even if the acknowledgement failed.
        peer->queueTransaction(cm().startdPort(), new StepLimitOut(id, type));
    }
};

// Each number is tied to its class at compile time through CommandDriver<T>::run. A class
// registered under several numbers tells them apart by the route flag.
template <class T>
void reg(Negotiator& n, int number) {
    // Everything the stand-in serves comes from a daemon of the cluster.
    n.registerCommand(CommandRow{number, &CommandDriver<T>::run, SenderRule::ClusterDaemon});
}

}  // namespace

// A step report added here needs a matching look at reportName and at the choice of fields in
// StepReportIn, because both depend on the number.
void registerNegotiatorCommands(Negotiator& n) {
    reg<JobArrivedIn>(n, 7);
    reg<JobArrivedIn>(n, 171);
    for (int c : {8, 9, 10, 11, 12, 98, 99, 114}) reg<StepReportIn>(n, c);
    // As another cluster's central manager: a scale-across step's reports and reset.
    for (int c : {174, 175, 176, 177, 178, 179}) reg<StepReportIn>(n, c);
    reg<LoggedIn<0>>(n, 180);
    reg<ResetIn>(n, 22);
    reg<MachineInfoIn>(n, 19);
    reg<MachineInfoIn>(n, 153);
    reg<LoggedIn<0>>(n, 24);
    reg<MakeReservationIn>(n, 123);
    for (int c : {20, 120, 27, 47, 111, 112, 170, 36}) reg<LoggedIn<0>>(n, c);
    reg<DaemonsRunsHereIn>(n, 169);
    reg<StepLimitIn>(n, 90);
    registerNegotiatorMachineCommands(n);
    registerNegotiatorHoldCommands(n);
    registerNegotiatorCheckpointCommands(n);
    registerNegotiatorSpoolMoveCommands(n);
    registerNegotiatorOwnerCommands(n);
    registerNegotiatorRemoteCommands(n);
}

void Negotiator::fetchJobs(const string& schedd) {
    Machine* m = Machine::get_machine(schedd.c_str());
    // The list request is queued ahead of the queue enabling. Neither has finished when this
    // returns: jobs are added later, as SendAllJobsOut reads them.
    m->queueTransaction(scheddPort_, new SendAllJobsOut(schedd));
    m->queueTransaction(scheddPort_, new EnableQueueOut(schedd));
}

void queueJobStart(Negotiator& n, const string& schedd, Step* step) {
    // JobStartOut takes a reference of its own on the step, so the caller can release its own
    // after this call.
    Machine::get_machine(schedd.c_str())->queueTransaction(n.scheddPort(), new JobStartOut(schedd, step));
}

void askMachineReports(Negotiator& n) {
    // This only queues one request for each known machine name; it doesn't wait for the reports.
    for (const string& name : n.machineNames())
        Machine::get_machine(name.c_str())->queueTransaction(n.startdPort(), new SendContextOut());
}
