// zv_outsched: an outside scheduler stand-in for the resource manager's events.
//   zv_outsched -h <rm host> -p <port> [-i <id>] [-n <my host>] [-l <listen port>] register
//   zv_outsched -h <rm host> -p <port> [-i <id>] unregister
//   zv_outsched -p <port> listen
//   zv_outsched -h <rm host> -p <port> [-i <id>] [-n <host>] [-l <port>] [-t <time>] disable
//   zv_outsched -h <rm host> -p <port> query jobs|machines|regions|schedds [-f <flags>] [-j <job>]... [-s
//   <step>]...
//                                                                         [-F <field number>]...
// register and unregister send RegisterScheduler 202 and print "answer <n>";
// listen serves RmApiEvent 203 on the port, answers 0 and prints one line per event,
// "<event id> <context type> <text, machines or job id>"; disable sends
// EventQueueDisabled 225; query sends 31, 32, 207 or 14 and prints the answer (one
// line per job, step, machine, region or scheduler, then "end <ending integer>").
// raw <command> [answered] sends the command with an empty body (tests of who may
// send what); with "answered" it reads an int answer and prints "answer <n>".
// Exit status: 0 delivered, 1 not delivered, 2 bad usage.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "cmds/QueryCmds.h"
#include "cmds/ResMgrCmds.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "model/MachineRouter.h"
#include "model/Model.h"
#include "model/RmEvent.h"
#include "model/SchedulerRegistration.h"
#include "model/Step.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {
int usage() {
    // Goes to stderr to keep stdout for answers; main returns this function's value directly as
    // the bad-usage status.
    std::fprintf(stderr,
                 "Usage: zv_outsched -h host -p port [-i id] [-n host] [-l port] [-t time] "
                 "register|unregister|listen|disable|query jobs|machines|regions|schedds [-f flags] [-j job] "
                 "[-s step] [-F field]\n");
    return 2;
}

class RegisterOut : public OutboundTransAction {
public:
    // Keeps its own copy of the registration, so the transaction does not depend on the caller's
    // object. The same class does both verbs; they differ just in the unregister flag that is
    // sent.
    RegisterOut(const SchedulerRegistration& r, int unregister)
        : OutboundTransAction(CMD_RegisterScheduler, ZV_STREAM_SOCKET), unregister_(unregister) {
        reg_.copyFrom(r);
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_RESMGR;
    }
    // The body is the parameters with the caller's numeric user id, then the registration, in one
    // record. This method just lowers result on failure and does not raise it, so it relies on the
    // base class starting from success.
    void do_command() override {
        RmRegistrationParms p;
        p.user_id = static_cast<int>(::getuid());
        p.unregister = unregister_;
        stream->encode();
        if (!p.route(*stream) || !reg_.routeFastPath(*stream) || !stream->endofrecord(TRUE)) {
            result = 0;
            return;
        }
        stream->decode();
        if (!stream->skiprecord() || !stream->route(answer)) result = 0;
    }
    // Gives 1 for arguments below 3 and 0 from 3 on; RawOut gives 0 for any argument.
    int reInit(int a) override { return a < 3 ? 1 : 0; }
    // Printed by main even if the transaction failed, so -1 is what shows when no answer was read.
    int answer = -1;

private:
    SchedulerRegistration reg_;
    int unregister_;
};

class RawOut : public OutboundTransAction {
public:
    RawOut(int command, bool answered)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), answered_(answered) {}
    // The empty body is just an end of record. The early return covers two cases: no answer is
    // wanted, or the send has already failed and waiting for a reply would be pointless.
    void do_command() override {
        if (!stream->endofrecord(TRUE)) result = 0;
        if (!answered_ || !result) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(answer)) result = 0;
    }
    int reInit(int) override { return 0; }
    // Starts at -2, not at the -1 of RegisterOut; this is the number printed when an answer was
    // asked for but none was read.
    int answer = -2;

private:
    bool answered_;
};

class DisableOut : public OutboundTransAction {
public:
    explicit DisableOut(const SchedulerRegistration& r)
        : OutboundTransAction(CMD_EventQueueDisabled, ZV_STREAM_SOCKET) {
        reg_.copyFrom(r);
    }
    // Reads no reply, so success here means that the record was written, not that the receiver
    // acted on it.
    void do_command() override {
        stream->encode();
        if (!reg_.routeFastPath(*stream) || !stream->endofrecord(TRUE)) result = 0;
    }
    int reInit(int a) override { return a < 3 ? 1 : 0; }

private:
    SchedulerRegistration reg_;
};

// A query and its printed answer.
class QueryOut : public OutboundTransAction {
public:
    // Borrows the query record and does not free it; it must live until the send is over. In main
    // it is a local that outlasts the call.
    QueryOut(int command, QueryParms* q) : OutboundTransAction(command, ZV_STREAM_SOCKET), q_(q) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_RESMGR;
    }
    // Sends the query and turns the reply into text in out. Elements are read one after another,
    // each led by its type, until an integer element ends the list; any other way out of the loop
    // sets result to 0.
    void do_command() override {
        stream->encode();
        // The scheduler query has an empty body, so its parameters are not sent; the other
        // commands carry the QueryParms.
        if ((command != CMD_GetActiveScheddsCmd && !q_->route(*stream)) || !stream->endofrecord(TRUE)) {
            result = 0;
            return;
        }
        stream->decode();
        if (!stream->skiprecord()) {
            result = 0;
            return;
        }
        // Machines come in a form of their own, which MachineRouter reads whole. Control then
        // falls into the loop below to pick up the ending integer, so this branch must not return
        // on success.
        if (command == CMD_QueryMachines) {
            MachineRouter r;
            if (!r.route(*stream)) {
                result = 0;
                return;
            }
            // names() and records() run in parallel: entry i of one belongs to entry i of the
            // other.
            for (size_t i = 0; i < r.records().size(); ++i) printMachine(r.names()[i], r.records()[i]);
        }
        for (;;) {
            int type = 0;
            if (!stream->route(type)) {
                result = 0;
                return;
            }
            // The integer element is the normal end of each answer; its value is shown as "end
            // <n>" and is not interpreted.
            if (type == ZV_INT) {
                int v = 0;
                if (!stream->route(v)) result = 0;
                out += "end " + std::to_string(v) + "\n";
                return;
            }
            if (type == ZV_STRING) {
                string n;
                if (!stream->route(n)) {
                    result = 0;
                    return;
                }
                out += "schedd " + std::string(n.c_str()) + "\n";
                continue;
            }
            int sub = 0;
            // A subtype follows just for a context element, so the && order matters: for an
            // unknown type nothing more is read and the answer is given up, since its length is
            // not known.
            if (type != ZV_CONTEXT || !stream->route(sub)) {
                result = 0;
                return;
            }
            if (sub == ZV_JOB) {
                Job* j = Job::createNew();
                // The reference is taken before decoding, so the failure path and the normal path
                // can both let go of the job with rel_ref().
                j->get_ref(nullptr);
                if (!j->route(*stream)) {
                    j->rel_ref(nullptr);
                    result = 0;
                    return;
                }
                out += "job " + std::string(j->id().c_str()) + " " +
                       std::string(j->job_manager_name_.c_str()) + "\n";
                for (Step* st = j->getFirstStep(); st; st = j->getNextStep(st))
                    out += "step " + std::string(st->id().c_str()) + " " + st->stateName() +
                           " eligible=" + std::to_string(st->eligibility_time_) + "\n";
                j->rel_ref(nullptr);
                continue;
            }
            // Any other record (a region): its fields as number=value words.
            std::string line = "record " + std::to_string(sub);
            // Fields come as a number followed by an element, until a number 0 ends the record.
            // Subtype 7 with field 3 holding x and then 0 would print "record 7 3=x". Unknown
            // fields need no special case, because each element carries its own type.
            for (;;) {
                int spec = 0;
                if (!stream->route(spec)) {
                    result = 0;
                    return;
                }
                if (spec == 0) break;
                Element* e = nullptr;
                if (!Element::route_decode(*stream, e)) {
                    result = 0;
                    return;
                }
                line += " " + std::to_string(spec) + "=" + std::string(zv::elementText(e).c_str());
                if (e) e->deallocate();
            }
            out += line + "\n";
        }
    }
    // Looks the fields up by number, so their order in the record does not matter, and a field
    // that was not sent prints as "-". The line therefore has the same words for every machine.
    void printMachine(const string& name, zv::RoutedRecord& r) {
        auto text = [&](int spec) {
            const Element* e = r.find(spec);
            return e ? std::string(zv::elementText(e).c_str()) : std::string("-");
        };
        out += "machine " + std::string(name.c_str()) + " flags=" + text(25171) + " startd=" + text(25091) +
               " schedd_state=" + text(25172) + " adapters=" + text(25003) + " mgi=" + text(25174) +
               " resources=" + text(25173) + "\n";
    }
    int reInit(int a) override { return a < 3 ? 1 : 0; }
    // Collects the text instead of printing at once. After a failure it still holds what was read
    // before, and main prints that part too.
    std::string out;

private:
    QueryParms* q_;
};

// The listener: prints each RmApiEvent and answers 0.
class EventIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { zv_lose_control(); }
    void do_command() override {
        stream->decode();
        // Keeps -1 unless the decoder stores a type, so the "undecodable" line can show how far
        // decoding got.
        int type = -1;
        RmEvent* e = zv::decodeRmEvent(*stream, &type);
        // An event that cannot be decoded gets no answer at all, just a result of 0.
        if (!e) {
            std::printf("undecodable %d\n", type);
            std::fflush(stdout);
            result = 0;
            return;
        }
        // The answer goes out before the event is printed, so the sender does not wait for stdout.
        // The event is printed even if answering failed.
        int ack = 0;
        stream->encode();
        if (!stream->route(ack) || !stream->endofrecord(TRUE)) result = 0;
        std::printf("%s\n", e->describe().c_str());
        // Flushed per event, so a program reading the output through a pipe sees each line as it
        // happens.
        std::fflush(stdout);
        // Gives back the reference held on the decoded event; e must not be used after this.
        e->rel_ref(nullptr);
    }
};

class Listener : public ZvNetProcess {
public:
    explicit Listener(int port) : ZvNetProcess(MULTI_THREADED), port_(port) {}
    const char* myName() override { return "zv_outsched"; }
    int netprocessStreamPort() override { return port_; }
    // The base class is initialized first, then the command table, and the event row is added last
    // because it needs the table to exist.
    void initialize(int argc, char** argv) override {
        ZvNetProcess::initialize(argc, argv);
        // Static, so the rows stay valid after this method returns. The rule lets any sender
        // deliver events.
        static const CommandRow rows[] = {{CMD_RmApiEvent, &CommandDriver<EventIn>::run, SenderRule::Anyone}};
        initCommandTable();
        registerCommands(rows);
    }
    void set_sigs() override {
        registerSignal(SIGTERM);
        registerSignal(SIGINT);
    }
    void listen() override {
        std::printf("listening on %d\n", port_);
        std::fflush(stdout);
    }

private:
    int port_;
};
}  // namespace

int main(int argc, char** argv) {
    // Done before the arguments are read, so that it is in place for each verb that decodes jobs,
    // records or events.
    zv::registerModelTypes();
    std::string host, me, id;
    int port = 0, listenPort = 0;
    long long when = -1;
    int i = 1;
    // Each option takes a value, so an iteration consumes two words, and the loop stops at the
    // first word without a dash. With "-h a -p 5 listen", i goes from 1 to 3 to 5, and argv[5] is
    // the verb.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char* o = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (!std::strcmp(o, "-h"))
            host = v;
        else if (!std::strcmp(o, "-p"))
            port = std::atoi(v);
        else if (!std::strcmp(o, "-i"))
            id = v;
        else if (!std::strcmp(o, "-n"))
            me = v;
        else if (!std::strcmp(o, "-l"))
            listenPort = std::atoi(v);
        else if (!std::strcmp(o, "-t"))
            when = std::atoll(v);
        else
            return usage();
    }
    // Every verb needs a port. A -p value that is not a number becomes 0 through atoi() and ends
    // here as well.
    if (i >= argc || port <= 0) return usage();
    std::string verb = argv[i++];
    // Line buffering also applies when stdout is a pipe or a file. It has to be set before the
    // first output to stdout, which is why it comes ahead of all verbs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (verb == "listen") {
        Listener* l = new Listener(port);
        // A writable array is used because the argument vector holds char*, to which a string
        // literal does not convert. The vector ends with a null pointer that is not part of the
        // count 2.
        char f[] = "-f";
        char* args[] = {argv[0], f, nullptr};
        l->main(2, args);
        delete l;
        return 0;
    }
    // Checked after "listen", the one verb that connects to nobody and so needs no host.
    if (host.empty()) return usage();
    SchedulerRegistration reg;
    reg.id = id.c_str();
    // Without -n the registration carries this machine's own name.
    reg.hostname = me.empty() ? ZvNetProcess::localHostName() : string(me.c_str());
    reg.port = listenPort;
    // The initial -1 means that no time was given, so "-t 0" is kept as a real time and just
    // negative values fall back to the present.
    reg.registration_time = when >= 0 ? when : static_cast<long long>(::time(nullptr));
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    if (verb == "register" || verb == "unregister") {
        RegisterOut* t = new RegisterOut(reg, verb == "unregister");
        // Holds a reference of our own across the send, so the answer can still be read
        // afterwards; rel_ref() below ends that hold. The other verbs use the same pattern.
        t->get_ref(nullptr);
        int ok = q.send(t);
        std::printf("answer %d\n", t->answer);
        t->rel_ref(nullptr);
        // The exit status reports delivery alone: a refusal that came back as an answer still
        // exits with 0 and has to be read from the printed number.
        return ok ? 0 : 1;
    }
    if (verb == "raw" && i < argc) {
        // Just the exact word "answered" makes the command wait for a reply; without it nothing is
        // read, and no answer line is printed.
        bool answered = i + 1 < argc && !std::strcmp(argv[i + 1], "answered");
        RawOut* t = new RawOut(std::atoi(argv[i]), answered);
        t->get_ref(nullptr);
        int ok = q.send(t);
        if (answered) std::printf("answer %d\n", t->answer);
        t->rel_ref(nullptr);
        return ok ? 0 : 1;
    }
    if (verb == "disable") {
        DisableOut* t = new DisableOut(reg);
        t->get_ref(nullptr);
        int ok = q.send(t);
        t->rel_ref(nullptr);
        return ok ? 0 : 1;
    }
    if (verb == "query" && i < argc) {
        std::string what = argv[i++];
        QueryParms qp(0);
        // Default for a query without -f; a given value replaces it and is not combined with it.
        // Base 0 in the strtoul() call accepts "0x10" as 16 and "010" as 8.
        qp.flags = 0x1;
        // The options after the query word are a set of their own, read in pairs: here -s names a
        // step, and -h or -p would end in the usage text. Repeating an option adds to its list,
        // except for -f, where the last one wins.
        for (; i + 1 < argc; i += 2) {
            if (!std::strcmp(argv[i], "-f"))
                qp.flags = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
            else if (!std::strcmp(argv[i], "-j"))
                qp.lists[5].push_back(argv[i + 1]);
            else if (!std::strcmp(argv[i], "-s"))
                qp.lists[4].push_back(argv[i + 1]);
            else if (!std::strcmp(argv[i], "-u"))
                qp.lists[0].push_back(argv[i + 1]);
            else if (!std::strcmp(argv[i], "-m"))
                qp.lists[1].push_back(argv[i + 1]);
            else if (!std::strcmp(argv[i], "-g"))
                qp.lists[2].push_back(argv[i + 1]);
            else if (!std::strcmp(argv[i], "-c"))
                qp.lists[3].push_back(argv[i + 1]);
            else if (!std::strcmp(argv[i], "-F"))
                qp.numbers.push_back(std::atoi(argv[i + 1]));
            else
                return usage();
        }
        // The 0 at the end of the chain stands for an unknown word and is caught before anything
        // is sent.
        int command = what == "jobs"       ? CMD_Query
                      : what == "machines" ? CMD_QueryMachines
                      : what == "regions"  ? CMD_QueryRegions
                      : what == "schedds"  ? CMD_GetActiveScheddsCmd
                                           : 0;
        if (!command) return usage();
        QueryOut* t = new QueryOut(command, &qp);
        t->get_ref(nullptr);
        int ok = q.send(t);
        // Printed before the status is looked at, so a partial answer is shown too. The text
        // passes through "%s" because it comes from the other side and may contain percent signs.
        std::printf("%s", t->out.c_str());
        t->rel_ref(nullptr);
        return ok ? 0 : 1;
    }
    // Reached by an unknown verb, and also by "raw" or "query" without the word that must follow.
    return usage();
}
