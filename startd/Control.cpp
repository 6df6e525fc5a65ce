// The node daemon's inbound control commands and its command table.
#include "Control.h"

#include <vector>

#include <sys/time.h>

#include "AdapterEvents.h"
#include "CmdParms.h"
#include "CommandDriver.h"
#include "Commands.h"
#include "ContextReport.h"
#include "Startd.h"
#include "base/dprintf.h"
#include "frame/FrameThread.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

Startd* InboundStartd::daemon() const { return opaque ? Startd::of(opaque) : Startd::theStartd; }

int InboundStartd::commandFilter() {
    Startd* d = daemon();
    return !d || d->shuttingDown() ? 1 : 0;
}

namespace {

// Reads one host name; logs err when it cannot be read.
bool readHost(ZvStream* s, string& host, const char* err) {
    s->decode();
    if (!s->route(host)) {
        dprintfx(D_ALWAYS, "%s", err);
        return false;
    }
    return true;
}

using FromMaster = InboundStartd;
using FromCM = InboundStartd;

class DrainInboundTransaction : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ DrainStartd\n");
        daemon()->starterTable().drain(StarterTable::DRAIN_COMMAND);
    }
};

class ResumeInboundTransaction : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ ResumeStartd\n");
        daemon()->starterTable().resume();
    }
};

class FlushInboundTransaction : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ FlushStartd\n");
        daemon()->starterTable().flush();
    }
};

class SuspendInboundTransaction : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ SuspendStartd\n");
        daemon()->starterTable().suspend();
    }
};

class VerifyActiveInboundTransaction : public FromCM {
public:
    using FromCM::FromCM;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ VerifyStartdCmd\n");
        dprintfx(D_JOB, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
        dprintfx(D_JOB, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
        daemon()->starterTable().verifySteps();
    }
};

class RequestUpdateInboundTransaction : public FromCM {
public:
    using FromCM::FromCM;
    void do_command() override {
        static const char* const kFn = "virtual void RequestUpdateInboundTransaction::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ SendContextCmd\n");
        StartdMachine* m = daemon()->machine();
        m->writeLock(kFn);
        m->setChangebits();
        m->unlock(kFn);
        daemon()->forcedUpdate();
    }
};

// Manager changes run under the configuration write lock: the body's shared hold
// is given up first and taken again after.
template <class Fn>
void underWriteLock(Startd* d, const char* fn, Fn f) {
    d->configLock().v(fn);
    d->configLock().p(fn);
    f();
    d->configLock().v(fn);
    d->configLock().pr(fn);
}

class CMnotifyCommand : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        static const char* const kFn = "virtual void CMnotifyCommand::do_command()";
        string host;
        if (!readHost(stream, host, "CM_NOTIFY: Can't receive CM name from master.\n")) return;
        dprintfx(D_TRANSARRIVAL, "@@@ CMnotifyStartd cm %s\n", host.c_str());
        dprintfx(D_JOB, "CM_NOTIFY: Received new central manager %s.\n", host.c_str());
        Startd* d = daemon();
        underWriteLock(d, kFn, [&] { d->cmChange(host); });
        d->queueCollector(new SendAllAdaptersOutboundTransaction(ZV_ROUTE_CM));
        d->forcedUpdate();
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
        Startd* d = daemon();
        underWriteLock(d, kFn, [&] { d->resdChange(host); });
        d->queueResourceManager(new SendAllAdaptersOutboundTransaction(ZV_ROUTE_RESMGR));
        d->forcedUpdate();
    }
};

class RegMgrNotifyCommand : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        static const char* const kFn = "virtual void RegMgrNotifyCommand::do_command()";
        string host;
        if (!readHost(stream, host, "REGION_MGR_NOTIFY: Can't receive region manager name from master.\n")) return;
        dprintfx(D_TRANSARRIVAL, "@@@ REGION_MGR Notification from %s\n", host.c_str());
        dprintfx(D_JOB, "REGION_MGR_NOTIFY: Received new region manager %s.\n", host.c_str());
        Startd* d = daemon();
        underWriteLock(d, kFn, [&] { d->regmgrChange(host); });
        d->queueRegionalManager(new SendAllAdaptersOutboundTransaction(ZV_ROUTE_REGMGR));
    }
};

class XEventCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ XEvent\n");
        dprintfx(D_JOB, "X_EVENT_NOTIFICATION: Starting.\n");
        daemon()->xEvent();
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
        CtlParms* parms = new CtlParms();
        parms->get_ref("ClassCommand::do_command");
        if (!parms->route(*stream)) {
            dprintfx(D_ALWAYS, Drain ? "Startd: Cannot receive drain class parameters, command not executed.\n"
                                     : "Startd: Cannot receive resume class parameters, command not executed.\n");
            result = 0;
        } else if (parms->class_names.empty()) {
            dprintfx(D_ALWAYS, Drain ? "Startd: No drain class list specified, command not executed.\n"
                                     : "Startd: No resume class list specified, command not executed.\n");
        } else if (Drain) {
            daemon()->drain_class(parms->class_names);
        } else {
            daemon()->resume_class(parms->class_names);
        }
        parms->rel_ref("ClassCommand::do_command");
    }
};

// 61: the master's accounting event for every step (CtlParms, the event name first).
class AcctEventCommand : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ AcctEventStartd\n");
        stream->decode();
        CtlParms* parms = new CtlParms();
        parms->get_ref("AcctEventCommand::do_command");
        if (!parms->route(*stream)) {
            dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
            result = 0;
        } else if (parms->event_name.length() == 0 && parms->class_names.empty()) {
            dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
        } else {
            string event = parms->event_name.length() ? parms->event_name : parms->class_names.front();
            daemon()->job_usage(2, event.c_str());
        }
        parms->rel_ref("AcctEventCommand::do_command");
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
        QueryParms* parms = new QueryParms();
        parms->get_ref("QomStatCommand::do_command");
        if (!parms->route(*stream)) {
            dprintfx(D_ALWAYS, "QOM(QomStatCommand): Failure routing QueryParms.\n");
            parms->rel_ref("QomStatCommand::do_command");
            result = 0;
            return;
        }
        int answer;
        if (parms->flags & 0x4) {
            answer = 3;
            if (daemon()->resourceEnforcement())
                dprintfx(D_FULLDEBUG, "QOM(QomStatCommand): Resources are not enforced for Linux machines.\n");
            else
                dprintfx(D_FULLDEBUG, "QOM(QomStatCommand): Resources are not enforced for this machine.\n");
        } else {
            answer = 1;
            dprintfx(D_ALWAYS, "QOM(QomStatCommand): The query flag specified for this transaction is not valid.\n");
            dprintfx(D_ALWAYS, "QOM(QomStatCommand): Transaction not performed.\n");
        }
        stream->encode();
        if (!stream->route(answer) || !stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "QOM(QomStatCommand): Cannot send ack.\n");
            result = 0;
        } else {
            stream->endofrecord(TRUE);
        }
        parms->rel_ref("QomStatCommand::do_command");
    }
};

}  // namespace

void Startd::registerCommands() {
    using R = SenderRule;
    static const CommandRow rows[] = {
        // The keyboard watcher: root on this machine, over the Unix datagram socket.
        {CMD_XEvent, &CommandDriver<XEventCommand>::run, R::LocalMaster},
        {CMD_DrainSchedd, &CommandDriver<DrainInboundTransaction>::run, R::LocalMaster},
        {CMD_ResumeSchedd, &CommandDriver<ResumeInboundTransaction>::run, R::LocalMaster},
        {CMD_FlushSchedd, &CommandDriver<FlushInboundTransaction>::run, R::LocalMaster},
        {CMD_SuspendStartd, &CommandDriver<SuspendInboundTransaction>::run, R::LocalMaster},
        {CMD_AcctEventStartd, &CommandDriver<AcctEventCommand>::run, R::LocalMaster},
        {CMD_VerifyStartdCmd, &CommandDriver<VerifyActiveInboundTransaction>::run, R::CentralManager},
        {CMD_CM_Notify, &CommandDriver<CMnotifyCommand>::run, R::LocalMaster},
        {CMD_SendContextCmd, &CommandDriver<RequestUpdateInboundTransaction>::run, R::CentralManager},
        {CMD_DrainClass, &CommandDriver<ClassCommand<true>>::run, R::LocalMaster},
        {CMD_ResumeClass, &CommandDriver<ClassCommand<false>>::run, R::LocalMaster},
        {CMD_QueryQomStatCmd, &CommandDriver<QomStatCommand>::run, R::Anyone},
        {CMD_RegMgrNotifyStartd, &CommandDriver<RegMgrNotifyCommand>::run, R::LocalMaster},
        {CMD_RESD_Notify, &CommandDriver<RESDnotifyCommand>::run, R::LocalMaster},
    };
    ZvNetProcess::registerCommands(rows);
    extern void zv_register_heartbeat_command(ZvNetProcess*);
    zv_register_heartbeat_command(this);
    registerStepLimitCommands();
    registerCheckpointCommands();
    zv_register_adapter_commands(this);
}

// ---- drains

void Startd::drainStartd() { starter_table.drain(StarterTable::DRAIN_COMMAND); }

void Startd::drainStartdThread(void* d) { static_cast<Startd*>(d)->drainStartd(); }

void Startd::startDrainThread() {
    int rc = zv::startFrameThread("Startd::drainStartd", [this] { drainStartd(); });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        this->exit(1);
    }
}

void Startd::markClasses(const std::vector<string>& classes, bool drain) {
    static const char* const kFn = "void StartdMachine::drain_class(Vector<string>&)";
    dprintfx(D_ALWAYS, drain ? "Got DRAIN_CLASS command.\n" : "Got RESUMECLASS command.\n");
    if (classes.empty()) return;
    machine_->writeLock(kFn);
    if (ZvRunpolicy* p = machine_->runpolicy()) {
        bool all = classes.front() == "allclasses";
        for (ZvRunclass* c : p->runclasses()) {
            bool named = all;
            for (size_t i = 0; !all && i < classes.size(); ++i) named = named || classes[i] == c->name;
            if (!named) continue;
            if (drain) c->flags |= ZvRunclass::DRAINED;
            else c->flags &= ~ZvRunclass::DRAINED;
        }
        dprintfx(D_JOB, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", kFn, p->max_starters,
                 p->starters_in_use);
    }
    machine_->setChangebit(25034);
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    machine_->set_startd_configtime(static_cast<int>(tv.tv_sec));
    machine_->set_startd_microsec_time(static_cast<int>(tv.tv_usec));
    machine_->unlock(kFn);
    forcedUpdate();
}

void Startd::drain_class(const std::vector<string>& classes) { markClasses(classes, true); }

void Startd::resume_class(const std::vector<string>& classes) { markClasses(classes, false); }
