// The node daemon's inbound control commands: the node's control by the local
// master and the central manager (NodeControl), the keyboard watcher's event
// (NodePoll) and the master's accounting event (UsageAccounting).
#include "Control.h"

#include <vector>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "ContextReport.h"
#include "NodeCommands.h"
#include "NodeControl.h"
#include "NodeFrame.h"
#include "NodeMachine.h"
#include "NodePoll.h"
#include "StartdMachine.h"
#include "StarterTable.h"
#include "UsageAccounting.h"
#include "base/dprintf.h"
#include "frame/NetProcess.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"
#include "sync/Ref.h"

// Turns commands arriving from the master, the central manager and the keyboard watcher into calls
// on the daemon parts that do the work. The filter answers 1, which refuses the command, when no
// part is attached or shutdown has begun; it tests opaque first because frame() dereferences it.
// An accepted command runs its class's do_command(), which reads its parameters, if it has some,
// from the stream and calls the part returned by served(). The manager-change commands also swap
// the configuration lock and queue adapter reports.
int InboundStartd::commandFilter() { return !opaque || frame().shuttingDown() ? 1 : 0; }

namespace {

// Reads one host name; logs err when it cannot be read.
bool readHost(ZvStream* s, string& host, const char* err) {
    // The stream must be in decode mode before route(), because the same call sends when the
    // stream is encoding, as in QomStatCommand. After a failed read the caller must return without
    // using host.
    s->decode();
    if (!s->route(host)) {
        dprintfx(D_ALWAYS, "%s", err);
        return false;
    }
    return true;
}

using FromMaster = InboundStartd;
using FromCM = InboundStartd;

// FromMaster and FromCM name the same base, so choosing one enforces nothing about the sender. The
// cast in served() is unchecked, so this class and the others here must stay bound to a row whose
// part has the type they ask for.
class DrainInboundTransaction : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ DrainStartd\n");
        served<NodeControl>().starterTable().drain(StarterTable::DRAIN_COMMAND);
    }
};

class ResumeInboundTransaction : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ ResumeStartd\n");
        served<NodeControl>().starterTable().resume();
    }
};

class FlushInboundTransaction : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ FlushStartd\n");
        served<NodeControl>().starterTable().flush();
    }
};

class SuspendInboundTransaction : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ SuspendStartd\n");
        served<NodeControl>().starterTable().suspend();
    }
};

class VerifyActiveInboundTransaction : public FromCM {
public:
    using FromCM::FromCM;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ VerifyStartdCmd\n");
        dprintfx(D_JOB, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
        dprintfx(D_JOB, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
        served<NodeControl>().starterTable().verifySteps();
    }
};

class RequestUpdateInboundTransaction : public FromCM {
public:
    using FromCM::FromCM;
    void do_command() override {
        static const char* const kFn = "virtual void RequestUpdateInboundTransaction::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ SendContextCmd\n");
        NodeControl& control = served<NodeControl>();
        StartdMachine* m = control.machineRecord().machine();
        // The change bits are set before the update is forced, so they are in place when it
        // starts. The write lock is given back first, so forcedUpdate() is not entered with the
        // machine record held.
        m->writeLock(kFn);
        m->setChangebits();
        m->unlock(kFn);
        control.poll().forcedUpdate();
    }
};

// Manager changes run under the configuration write lock: the body's shared hold
// is given up first and taken again after.
template <class Fn>
void underWriteLock(ZvNetProcess& d, const char* fn, Fn f) {
    // The caller must hold the configuration lock shared, once, on entry. Asking for the exclusive
    // hold while keeping the shared one would make the thread wait for itself. Between v() and p()
    // another thread may get the lock, so configuration values read earlier may be out of date
    // when f() runs.
    d.configLock().v(fn);
    d.configLock().p(fn);
    f();
    d.configLock().v(fn);
    d.configLock().pr(fn);
}

class CMnotifyCommand : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        static const char* const kFn = "virtual void CMnotifyCommand::do_command()";
        string host;
        // Nothing has been changed yet, so an unreadable name leaves the current central manager
        // in place and queues no report.
        if (!readHost(stream, host, "CM_NOTIFY: Can't receive CM name from master.\n")) return;
        dprintfx(D_TRANSARRIVAL, "@@@ CMnotifyStartd cm %s\n", host.c_str());
        dprintfx(D_JOB, "CM_NOTIFY: Received new central manager %s.\n", host.c_str());
        NodeControl& control = served<NodeControl>();
        ZvNetProcess& d = frame().process();
        underWriteLock(d, kFn, [&] { d.cmChange(host); });
        // Queued after cmChange(), so the new manager is already set when the adapter report is
        // handed over. The transaction is allocated here and passed to the queue; this body keeps
        // no pointer to it.
        d.queueCollector(new SendAllAdaptersOutboundTransaction(control.machineRecord(), ZV_ROUTE_CM));
        control.poll().forcedUpdate();
    }
};

class RESDnotifyCommand : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        static const char* const kFn = "virtual void RESDnotifyCommand::do_command()";
        string host;
        if (!readHost(stream, host, "RESD_NOTIFY: Can't receive RESD name from master.\n")) return;
        dprintfx(D_TRANSARRIVAL, "@@@ RESDnotifyStartd resmgr %s\n", host.c_str());
        dprintfx(D_JOB, "RESD_NOTIFY: Received new resource manager %s.\n", host.c_str());
        NodeControl& control = served<NodeControl>();
        ZvNetProcess& d = frame().process();
        // Same order as for the central manager: the change under the write lock, then the adapter
        // report, then the forced update.
        underWriteLock(d, kFn, [&] { d.resdChange(host); });
        d.queueResourceManager(
            new SendAllAdaptersOutboundTransaction(control.machineRecord(), ZV_ROUTE_RESMGR));
        control.poll().forcedUpdate();
    }
};

class RegMgrNotifyCommand : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        static const char* const kFn = "virtual void RegMgrNotifyCommand::do_command()";
        string host;
        if (!readHost(stream, host, "REGION_MGR_NOTIFY: Can't receive region manager name from master.\n"))
            return;
        dprintfx(D_TRANSARRIVAL, "@@@ REGION_MGR Notification from %s\n", host.c_str());
        dprintfx(D_JOB, "REGION_MGR_NOTIFY: Received new region manager %s.\n", host.c_str());
        // The region manager is changed through the machine record, not through the process as the
        // other two are, and the report goes to the record's own queue. The configuration write
        // lock still covers the change. No forced update follows here.
        NodeMachine& record = served<NodeControl>().machineRecord();
        underWriteLock(frame().process(), kFn, [&] { record.regmgrChange(host); });
        record.queueRegionalManager(new SendAllAdaptersOutboundTransaction(record, ZV_ROUTE_REGMGR));
    }
};

class XEventCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ XEvent\n");
        dprintfx(D_JOB, "X_EVENT_NOTIFICATION: Starting.\n");
        // Needs a row served by NodePoll, where the commands above ask for NodeControl.
        served<NodePoll>().xEvent();
        dprintfx(D_JOB, "X_EVENT_NOTIFICATION: Completed.\n");
    }
};

// 85 and 86: the daemon control program's parameters with the class names.
template <bool Drain>
class ClassCommand : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, Drain ? "@@@ DrainClass\n" : "@@@ ResumeClass\n");
        stream->decode();
        zv::Ref<CtlParms> parms(new CtlParms(), "ClassCommand::do_command");
        // A failed read and an empty list are told apart: only the failed read sets result to 0,
        // while an empty list is logged and leaves result alone. Neither reaches the part, so
        // drain_class() and resume_class() get at least one name.
        if (!parms->route(*stream)) {
            dprintfx(D_ALWAYS,
                     Drain ? "Startd: Cannot receive drain class parameters, command not executed.\n"
                           : "Startd: Cannot receive resume class parameters, command not executed.\n");
            result = 0;
        } else if (parms->class_names.empty()) {
            dprintfx(D_ALWAYS, Drain ? "Startd: No drain class list specified, command not executed.\n"
                                     : "Startd: No resume class list specified, command not executed.\n");
        } else if (Drain) {
            served<NodeControl>().drain_class(parms->class_names);
        } else {
            served<NodeControl>().resume_class(parms->class_names);
        }
    }
};

// 61: the master's accounting event for every step (CtlParms, the event name first).
class AcctEventCommand : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ AcctEventStartd\n");
        stream->decode();
        zv::Ref<CtlParms> parms(new CtlParms(), "AcctEventCommand::do_command");
        if (!parms->route(*stream)) {
            dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
            result = 0;
        } else if (parms->event_name.length() == 0 && parms->class_names.empty()) {
            dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
        } else {
            // The event name wins; without one the first class name is used. With an empty
            // event_name and class_names holding "a" and "b", the event is "a". front() is valid
            // because the branch above has already taken the case where both are empty.
            string event = parms->event_name.length() ? parms->event_name : parms->class_names.front();
            served<UsageAccounting>().job_usage(2, event.c_str());
        }
    }
};

// 97: workload-manager statistics, which this system does not keep.
class QomStatCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        dprintfx(D_FULLDEBUG, "QOM(QomStatCommand): Processing QomStatCommand.\n");
        dprintfx(D_TRANSARRIVAL, "@@@ QueryQomStatCmd\n");
        stream->decode();
        zv::Ref<QueryParms> parms(new QueryParms(), "QomStatCommand::do_command");
        if (!parms->route(*stream)) {
            dprintfx(D_ALWAYS, "QOM(QomStatCommand): Failure routing QueryParms.\n");
            result = 0;
            // Leaves without an answer, since the query could not be read. Past this point an
            // answer is tried in each case, also for a flag that is not valid.
            return;
        }
        int answer;
        // Just this one bit decides: flags 0x6 contains 0x4 and gives answer 3, flags 0x3 does not
        // and gives 1.
        if (parms->flags & 0x4) {
            answer = 3;
            if (frame().resourceEnforcement())
                dprintfx(D_FULLDEBUG,
                         "QOM(QomStatCommand): Resources are not enforced for Linux machines.\n");
            else
                dprintfx(D_FULLDEBUG, "QOM(QomStatCommand): Resources are not enforced for this machine.\n");
        } else {
            answer = 1;
            dprintfx(D_ALWAYS,
                     "QOM(QomStatCommand): The query flag specified for this transaction is not valid.\n");
            dprintfx(D_ALWAYS, "QOM(QomStatCommand): Transaction not performed.\n");
        }
        stream->encode();
        if (!stream->route(answer) || !stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "QOM(QomStatCommand): Cannot send ack.\n");
            result = 0;
        } else {
            stream->endofrecord(TRUE);
        }
    }
};

}  // namespace

// The command classes live in the unnamed namespace, so these lines must stay in the same source
// file. ClassCommand serves two commands: true drains the listed classes, false resumes them.
ZV_NODE_COMMAND_BODY(drainStartd, DrainInboundTransaction)
ZV_NODE_COMMAND_BODY(resumeStartd, ResumeInboundTransaction)
ZV_NODE_COMMAND_BODY(flushStartd, FlushInboundTransaction)
ZV_NODE_COMMAND_BODY(suspendStartd, SuspendInboundTransaction)
ZV_NODE_COMMAND_BODY(verifyActive, VerifyActiveInboundTransaction)
ZV_NODE_COMMAND_BODY(requestUpdate, RequestUpdateInboundTransaction)
ZV_NODE_COMMAND_BODY(cmNotify, CMnotifyCommand)
ZV_NODE_COMMAND_BODY(resdNotify, RESDnotifyCommand)
ZV_NODE_COMMAND_BODY(regMgrNotify, RegMgrNotifyCommand)
ZV_NODE_COMMAND_BODY(drainClass, ClassCommand<true>)
ZV_NODE_COMMAND_BODY(resumeClass, ClassCommand<false>)
ZV_NODE_COMMAND_BODY(qomStat, QomStatCommand)
ZV_NODE_COMMAND_BODY(xEvent, XEventCommand)
ZV_NODE_COMMAND_BODY(acctEvent, AcctEventCommand)
