/*
 * Runs a daemon that takes the place of a manager and turns the transactions it receives into
 * lines of text. fakePeerMain creates the FakePeer, whose initialize ties command numbers to the
 * handler classes below. A handler decodes the body, builds one line that starts with the command
 * number and passes it to FakePeer::record, which logs it and can append it to a file. Handlers
 * reach the daemon through opaque and read its settings there. The resmgr flag selects which
 * scheduler command is answered: a reset when it is set, the scheduler information when it is not.
 */
#include "FakePeer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "CommandDriver.h"
#include "base/dprintf.h"
#include "cmds/CkptCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "model/Checkpoint.h"
#include "net/HeartbeatStatus.h"
#include "net/Machine.h"
#include "net/MachineGroup.h"
#include "net/Region.h"
#include "stream/ZvStream.h"

namespace {

// The pointer is cast back to ZvNetProcess before it is cast down to FakePeer. A direct cast from
// void* would skip any pointer adjustment between base and derived class.
FakePeer* daemonOf(void* opaque) { return static_cast<FakePeer*>(static_cast<ZvNetProcess*>(opaque)); }

// Copes with a null peer, which is shown as "?".
string from(Machine* peer) { return string(" from ") + (peer ? peer->name() : string("?")); }

// Reads four bytes, most significant first. Going through unsigned char keeps bytes of 0x80 and
// above from being sign-extended into the higher bits. The bytes 00 00 01 02 give 258, and four
// bytes of ff give -1.
int be32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<int>((static_cast<unsigned>(u[0]) << 24) | (static_cast<unsigned>(u[1]) << 16) |
                            (static_cast<unsigned>(u[2]) << 8) | u[3]);
}

// Records a scheduler's reset and, in the resmgr role, answers with the key base set by -k.
// Without that role nothing is sent back. The line is written before the answer, so it exists even
// if sending fails.
class FakeReset : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        FakePeer* p = daemonOf(opaque);
        p->record(string("22 ScheddReset") + from(peer));
        if (!p->resmgr) return;
        int base = p->keyBase;
        stream->encode();
        if (!stream->route(base) || !stream->endofrecord(TRUE)) result = 0;
    }
};

// Mirrors FakeReset with the roles swapped: here the daemon answers when resmgr is not set, and
// the answer is the interval set by -i.
class FakeInfo : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        FakePeer* p = daemonOf(opaque);
        std::vector<char> datum;
        if (!stream->routeBytes(datum)) {
            p->record(string("19 ScheddInfo") + from(peer) + " undecodable");
            result = 0;
            return;
        }
        // The step counts close the datum: running, starting, pending, idle, state 15,
        // held, removed, remove pending, completed, not run, drain state, total.
        char line[256];
        // Twelve counts of four bytes make 48 bytes. They are addressed from the end, so the
        // length of what precedes them does not matter: in a datum of 100 bytes they start at
        // offset 52. A shorter datum would put that start before the buffer, hence the test. The
        // "state" printed is the drain state at offset 40, not the count for state 15.
        if (datum.size() >= 48) {
            const char* c = datum.data() + datum.size() - 48;
            std::snprintf(
                line, sizeof line, " bytes=%zu running=%d starting=%d pending=%d idle=%d state=%d total=%d",
                datum.size(), be32(c), be32(c + 4), be32(c + 8), be32(c + 12), be32(c + 40), be32(c + 44));
        } else {
            std::snprintf(line, sizeof line, " bytes=%zu short", datum.size());
        }
        p->record(string("19 ScheddInfo") + from(peer) + line);
        if (p->resmgr) return;
        int interval = p->fairShareInterval;
        stream->encode();
        if (!stream->route(interval) || !stream->endofrecord(TRUE)) result = 0;
    }
};

class FakeShutdown : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override { daemonOf(opaque)->record(string("24 ScheddShutdown") + from(peer)); }
};

// The fields of a routed record as "number=value" words in wire order.
string fieldText(const zv::RoutedRecord& r) {
    // Each word starts with a blank, so the text can be appended directly to a line, and a record
    // without fields adds nothing. Two fields look like " 5=a 7=b".
    string t;
    for (const auto& f : r.fields) t += string(" ") + string(f.first) + "=" + zv::elementText(f.second);
    return t;
}

// StartdInfo (20): the machine group instance, then the node's machine fields.
class FakeStartdInfo : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        FakePeer* p = daemonOf(opaque);
        std::vector<char> datum;
        if (!stream->routeBytes(datum)) {
            p->record(string("20 StartdInfo") + from(peer) + " undecodable");
            result = 0;
            return;
        }
        // The datum is a byte string with an encoding of its own inside, so it is decoded by a
        // second stream over the buffer. The buffer has to outlive that stream.
        XdrMemStream m(datum.data(), datum.size());
        m.decode();
        zv::RoutedRecord group, machine;
        // The order matters, because the machine record begins where the group record ended. If
        // either cannot be read, the line gives just the size.
        if (!zv::readRoutedRecord(m, group) || !zv::readRoutedRecord(m, machine)) {
            p->record(string("20 StartdInfo") + from(peer) +
                      " bytes=" + string(static_cast<int>(datum.size())) + " undecodable");
            // result is left alone here, unlike above: the bytes arrived whole, and only their
            // content could not be interpreted.
            return;
        }
        // A group record without a name field is still recorded, with "?" as the group.
        const Element* g = group.find(SPEC_MGI_NAME);
        p->record(string("20 StartdInfo") + from(peer) + " group=" + (g ? g->to_string() : string("?")) +
                  fieldText(machine));
    }
};

// SendAllAdapters (120): the node's full machine record with its adapters.
class FakeAdapters : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        FakePeer* p = daemonOf(opaque);
        std::vector<char> datum;
        if (!stream->routeBytes(datum)) {
            p->record(string("120 SendAllAdapters") + from(peer) + " undecodable");
            result = 0;
            return;
        }
        XdrMemStream m(datum.data(), datum.size());
        m.decode();
        zv::RoutedRecord machine;
        // As with StartdInfo, a datum that arrived but does not parse is recorded as undecodable
        // without setting result to 0.
        if (!zv::readRoutedRecord(m, machine)) {
            p->record(string("120 SendAllAdapters") + from(peer) + " undecodable");
            return;
        }
        p->record(string("120 SendAllAdapters") + from(peer) + fieldText(machine));
    }
};

class FakeStartdShutdown : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override { daemonOf(opaque)->record(string("27 StartdShutdown") + from(peer)); }
};

// CMtimeout (66) and RegMgrTimeout (197), as a node daemon tells its local master:
// the manager host that stopped answering.
template <int Command>
class FakeManagerTimeout : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // One body serves both commands. The template argument supplies the number at the start of the
    // line and selects the label, so 66 gives "66 CMtimeout from ..." and 197 gives "197
    // RegMgrTimeout from ...".
    void do_command() override {
        string host;
        stream->decode();
        if (!stream->route(host)) {
            daemonOf(opaque)->record(string(Command) + " ManagerTimeout" + from(peer) + " undecodable");
            result = 0;
            return;
        }
        daemonOf(opaque)->record(string(Command) +
                                 (Command == CMD_CMtimeout ? " CMtimeout" : " RegMgrTimeout") + from(peer) +
                                 " host=" + host);
    }
};

// RemoveStartdMonitoring (201): only the end of record.
class FakeRemoveMonitoring : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        daemonOf(opaque)->record(string("201 RemoveStartdMonitoring") + from(peer));
    }
};

// JobEligible (235) from a scheduler: step id, eligibility time; no answer.
class FakeEligible : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string id;
        int when = 0;
        // The id must be read before the time, as that is their order on the wire. A body that
        // breaks off in either one leaves no line in the record.
        if (!stream->route(id) || !stream->route(when)) {
            result = 0;
            return;
        }
        daemonOf(opaque)->record(string("235 JobEligible ") + id + " time=" + string(when) + from(peer));
    }
};

// CkptOrder (94) in a master's place: the order of a KavRel step; no answer.
class FakeCkptOrder : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        CkptParms p;
        // Uses the same CkptParms::route that zvckpt sends its order with, so a change to that
        // routine affects both ends.
        if (!p.route(*stream)) {
            daemonOf(opaque)->record(string("94 CkptOrder undecodable") + from(peer));
            result = 0;
            return;
        }
        daemonOf(opaque)->record(string("94 CkptOrder ") + p.step_id + " type=" + string(p.ckpt_type) +
                                 " kind=" + string(p.command_type) + " mark=" + string(p.limit_mark) +
                                 " job=" + p.kavrel_job_id + " file=" + p.ckpt_file + " user=" + p.cred_user +
                                 from(peer));
    }
};

// RegMgrNotify (189) from a region manager: the region it announces.
class FakeRegMgrNotify : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        FakePeer* p = daemonOf(opaque);
        // The region is reference counted. Our own reference, taken before decoding, keeps it
        // alive until the line has been built, and it is released on both the good and the
        // undecodable path.
        ZvRegion* r = new ZvRegion();
        r->get_ref("FakeRegMgrNotify");
        Element* e = r;
        stream->decode();
        if (!Element::route_decode(*stream, e)) {
            p->record(string("189 RegMgrNotify") + from(peer) + " undecodable");
            result = 0;
        } else {
            string active;
            r->get_activeRegMgr(active);
            p->record(string("189 RegMgrNotify") + from(peer) + " region=" + r->name() +
                      " interval=" + string(r->get_adapterHeartbeatInterval()) +
                      " retries=" + string(r->get_adapterHeartbeatRetries()));
        }
        r->rel_ref("FakeRegMgrNotify");
    }
};

// RegionMgrInfo (208): no body.
class FakeRegionMgrInfo : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override { daemonOf(opaque)->record(string("208 RegionMgrInfo") + from(peer)); }
};

// HeartbeatStatus (206): the machines' heartbeat states, answered 1 before decoding.
class FakeHeartbeatStatus : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        FakePeer* p = daemonOf(opaque);
        std::vector<ZvHeartbeatMachine> machines;
        bool acked = false, complete = false;
        // Decoding and acknowledging are reported separately. If the list was read but the
        // acknowledgement failed, result becomes 0 and the machines are still recorded.
        if (!zv::receiveHeartbeatStatus(*stream, machines, acked, complete)) {
            p->record(string("206 HeartbeatStatus") + from(peer) + " undecodable");
            result = 0;
            return;
        }
        if (!acked) result = 0;
        p->record(string("206 HeartbeatStatus") + from(peer) + zv::heartbeatStatusRecord(machines, complete));
    }
};

}  // namespace

FakePeer::FakePeer(const char* name, bool rm) : ZvNetProcess(1), resmgr(rm), name_(name) {}

// Handles -p, -o, -k and -i, each with its value as a separate argument. It returns 1 with i moved
// onto the value, so "-p 9700" consumes two arguments, or 0 with i unchanged when the argument is
// not one of these or has no value after it.
int FakePeer::localOption(int argc, char** argv, int& i) {
    const char* a = argv[i];
    // The test for an empty letter is needed because strchr also finds the terminating zero, so a
    // lone "-" would otherwise match. It also keeps a[2] from being read past the end of the
    // string.
    if (a[0] != '-' || a[1] == '\0' || a[2] != '\0' || !std::strchr("poki", a[1]) || i + 1 >= argc) return 0;
    const char* v = argv[++i];
    switch (a[1]) {
        case 'p':
            port_ = std::atoi(v);
            break;
        case 'o':
            record_ = v;
            break;
        case 'k':
            // Base 0 lets the prefix choose the notation: "0x10" is 16, "010" is 8 and "10" is 10.
            // The other numeric options are read as decimal.
            keyBase = static_cast<int>(std::strtol(v, nullptr, 0));
            break;
        case 'i':
            fairShareInterval = std::atoi(v);
            break;
    }
    return 1;
}

// The command table is set up before the rows are registered in it. A handler class above has an
// effect only through its row here, so a new one needs both.
void FakePeer::initialize(int argc, char** argv) {
    ZvNetProcess::initialize(argc, argv);
    initCommandTable();
    // A stand-in: it records whoever sends.
    static const CommandRow rows[] = {
        {CMD_ScheddReset, &CommandDriver<FakeReset>::run, SenderRule::Anyone},
        {CMD_ScheddInfo, &CommandDriver<FakeInfo>::run, SenderRule::Anyone},
        {CMD_ScheddShutdown, &CommandDriver<FakeShutdown>::run, SenderRule::Anyone},
        {CMD_StartdInfo, &CommandDriver<FakeStartdInfo>::run, SenderRule::Anyone},
        {CMD_SendAllAdapters, &CommandDriver<FakeAdapters>::run, SenderRule::Anyone},
        {CMD_StartdShutdown, &CommandDriver<FakeStartdShutdown>::run, SenderRule::Anyone},
        {CMD_CMtimeout, &CommandDriver<FakeManagerTimeout<CMD_CMtimeout>>::run, SenderRule::Anyone},
        {CMD_RegMgrTimeout, &CommandDriver<FakeManagerTimeout<CMD_RegMgrTimeout>>::run, SenderRule::Anyone},
        {CMD_RemoveStartdMonitoring, &CommandDriver<FakeRemoveMonitoring>::run, SenderRule::Anyone},
        {CMD_JobEligible, &CommandDriver<FakeEligible>::run, SenderRule::Anyone},
        {CMD_CkptOrder, &CommandDriver<FakeCkptOrder>::run, SenderRule::Anyone},
        {CMD_RegMgrNotifyStartd, &CommandDriver<FakeRegMgrNotify>::run, SenderRule::Anyone},
        {CMD_RegionMgrInfo, &CommandDriver<FakeRegionMgrInfo>::run, SenderRule::Anyone},
        {CMD_HeartbeatStatus, &CommandDriver<FakeHeartbeatStatus>::run, SenderRule::Anyone},
    };
    registerCommands(rows);
}

void FakePeer::set_sigs() {
    registerSignal(SIGTERM);
    registerSignal(SIGINT);
}

void FakePeer::listen() { dprintfx(D_ALWAYS, "%s ready on port %d\n", name_, port_); }

// The file is opened and closed for each line, so it can be moved or removed while the daemon runs
// and is created again by the next line. Without -o the line goes only to the log. A failure to
// open or write the file is ignored and does not disturb the transaction being served.
void FakePeer::record(const string& line) {
    dprintfx(D_ALWAYS, "%s\n", line.c_str());
    if (record_.length() == 0) return;
    int fd = ::open(record_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The newline is joined on first so that the line goes out in one write. Together with
    // O_APPEND this keeps lines from different processes sharing the file from being mixed.
    string l = line + "\n";
    ssize_t n = ::write(fd, l.c_str(), static_cast<size_t>(l.length()));
    (void)n;
    ::close(fd);
}

// The name has to stay valid as long as the daemon runs, since the ready message prints it;
// callers can pass a literal. The return value is that of the daemon's main loop and becomes the
// exit status.
int fakePeerMain(const char* name, bool resmgr, int argc, char** argv) {
    FakePeer* p = new FakePeer(name, resmgr);
    int rc = p->main(argc, argv);
    delete p;
    return rc;
}
