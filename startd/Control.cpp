// The node daemon's inbound control commands and its command table.
#include "Control.h"

#include <vector>

#include "CommandDriver.h"
#include "ContextReport.h"
#include "Startd.h"
#include "base/dprintf.h"
#include "frame/FrameThread.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

Startd* InboundStartd::daemon() const { return Startd::theStartd; }

int startd_sender_allowed(int rule, ZvStream* stream, Machine* peer) {
    Startd* d = Startd::theStartd;
    if (rule == SENDER_ANY) return 1;
    if (!d || !stream || !stream->peer_authenticated || !peer) return 0;
    switch (rule) {
    case SENDER_LOCAL_MASTER:
    case SENDER_LOCAL_ROOT: {
        Machine* own = d->machine();
        return stream->peer_uid == 0 && own && Machine::nameCompare(peer, own->name().c_str()) == 0 ? 1 : 0;
    }
    case SENDER_CENTRAL_MANAGER: {
        string cm = d->centralManagerName();
        return cm.length() && Machine::nameCompare(peer, cm.c_str()) == 0 ? 1 : 0;
    }
    default: return 0;
    }
}

int InboundStartd::commandFilter() {
    Startd* d = daemon();
    if (!d || d->shuttingDown()) return 1;
    if (!startd_sender_allowed(sender(), stream, peer)) {
        dprintfx(D_ALWAYS, "%s: Command %s from %s (uid %u) refused: sender not allowed.\n", d->myName(),
                 transaction_name(zv_route_command(routeFlag())), peer ? peer->name().c_str() : "?",
                 stream ? stream->peer_uid : 0u);
        return 1;
    }
    return 0;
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

class FromMaster : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    int sender() const override { return SENDER_LOCAL_MASTER; }
};

class FromCM : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    int sender() const override { return SENDER_CENTRAL_MANAGER; }
};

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
    int sender() const override { return SENDER_LOCAL_ROOT; }
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ XEvent\n");
        dprintfx(D_JOB, "X_EVENT_NOTIFICATION: Starting.\n");
        daemon()->xEvent();
        dprintfx(D_JOB, "X_EVENT_NOTIFICATION: Completed.\n");
    }
};

// 85 and 86: a list of class names; "allclasses" names every class.
template <bool Drain>
class ClassCommand : public FromMaster {
public:
    using FromMaster::FromMaster;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, Drain ? "@@@ DrainClass\n" : "@@@ ResumeClass\n");
        stream->decode();
        int n = 0;
        if (!stream->route(n) || n < 0 || n > 4096) {
            dprintfx(D_ALWAYS, "%s: Can't receive the class list.\n", Drain ? "DRAIN_CLASS" : "RESUME_CLASS");
            result = 0;
            return;
        }
        std::vector<string> names;
        bool all = false;
        for (int i = 0; i < n; ++i) {
            string c;
            if (!stream->route(c)) {
                dprintfx(D_ALWAYS, "%s: Can't receive the class list.\n", Drain ? "DRAIN_CLASS" : "RESUME_CLASS");
                result = 0;
                return;
            }
            if (strcasecmpx(c.c_str(), "allclasses") == 0) all = true;
            names.push_back(c);
        }
        if (Drain) daemon()->drain_class(names, all);
        else daemon()->resume_class(names, all);
    }
};

}  // namespace

void Startd::registerCommands() {
    struct Row {
        int number;
        const char* name;
        CommandRunFcn run;
    };
    static const Row rows[] = {
        {28, "XEvent", &CommandDriver<XEventCommand>::run},
        {45, "DrainStartd", &CommandDriver<DrainInboundTransaction>::run},
        {46, "ResumeStartd", &CommandDriver<ResumeInboundTransaction>::run},
        {47, "FlushStartd", &CommandDriver<FlushInboundTransaction>::run},
        {48, "SuspendStartd", &CommandDriver<SuspendInboundTransaction>::run},
        {50, "VerifyStartdCmd", &CommandDriver<VerifyActiveInboundTransaction>::run},
        {67, "CMnotifyStartd", &CommandDriver<CMnotifyCommand>::run},
        {80, "SendContextCmd", &CommandDriver<RequestUpdateInboundTransaction>::run},
        {85, "DrainClass", &CommandDriver<ClassCommand<true>>::run},
        {86, "ResumeClass", &CommandDriver<ClassCommand<false>>::run},
        {189, "RegMgrNotifyStartd", &CommandDriver<RegMgrNotifyCommand>::run},
        {193, "RESDnotifyStartd", &CommandDriver<RESDnotifyCommand>::run},
    };
    for (const Row& r : rows) registerCommand(r.number, r.name, r.run);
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

void Startd::drain_class(const std::vector<string>& classes, bool all) {
    static const char* const kFn = "void StartdMachine::drain_class(Vector<string>&)";
    machine_->writeLock(kFn);
    if (ZvRunpolicy* p = machine_->runpolicy())
        for (ZvRunclass* c : p->runclasses()) {
            bool named = all;
            for (const string& n : classes) named = named || n == c->name;
            if (named) {
                c->flags |= ZvRunclass::DRAINED;
                dprintfx(D_ALWAYS, "Class %s is drained.\n", c->name.c_str());
            }
        }
    machine_->setChangebit(25034);
    machine_->unlock(kFn);
    forcedUpdate();
}

void Startd::resume_class(const std::vector<string>& classes, bool all) {
    static const char* const kFn = "void StartdMachine::resume_class(Vector<string>&)";
    machine_->writeLock(kFn);
    if (ZvRunpolicy* p = machine_->runpolicy())
        for (ZvRunclass* c : p->runclasses()) {
            bool named = all;
            for (const string& n : classes) named = named || n == c->name;
            if (named && (c->flags & ZvRunclass::DRAINED)) {
                c->flags &= ~ZvRunclass::DRAINED;
                dprintfx(D_ALWAYS, "Class %s is resumed.\n", c->name.c_str());
            }
        }
    machine_->setChangebit(25034);
    machine_->unlock(kFn);
    forcedUpdate();
}
