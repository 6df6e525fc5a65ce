// Answers to queries: QueryJobs 31, QueryMachines 32, QueryRegions 207,
// GetActiveScheddsCmd 14 and QueryRegisteredHosts 223. Every answer but 223's ends
// with the ending integer (1 for an administrator by the connection's authenticated
// uid). Jobs and steps are collected by a walk of the store (no references: what
// leaves the store meanwhile is kept until the walk ends), the step tree's lock held
// for a chunk of steps at a time; each job is encoded into memory under its own lock
// (shared) and written to the connection after every lock is released, so that
// neither a long answer nor a slow reader holds writers of the store off.
#include <algorithm>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "CmdParms.h"
#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/QueryCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Job.h"
#include "model/MachineRouter.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "route/Element.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace zv {
int sendEndingInteger(ZvStream& s, bool administrator) {
    IntElement e(administrator ? 1 : 0);
    int ok = Element::route_encode(s, &e);
    if (!ok) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        ok = 0;
    }
    return ok;
}
}  // namespace zv

namespace {
enum { Q_ALL = 0x1, Q_USER = 0x8, Q_GROUP = 0x10, Q_CLASS = 0x20, Q_HOST = 0x40 };
constexpr uint32_t kRouteJobs = 0xc100001fu;
constexpr uint32_t kRouteJobsScheduler = 0xc1000093u;
constexpr uint32_t kRouteMachines = 0xc8000020u;
constexpr uint32_t kRouteRegions = 0xc80000cfu;

bool listed(const std::vector<string>& l, const string& v) {
    return std::find(l.begin(), l.end(), v) != l.end();
}

// What the jobs of an answer carry, as the thread's transaction while they are routed:
// only the steps of a set (the job's step list asks for each step), and only the
// fields of the request's specification list when it has one.
class AnswerFilter : public TransAction {
public:
    AnswerFilter(const std::set<Step*>* steps, GenericVector* fields) : steps_(steps), fields_(fields) {}
    int enableRoute(Element* e) override {
        if (!steps_ || !e || e->sub_type() != ZV_STEP) return 1;
        return steps_->count(static_cast<Step*>(e)) ? 1 : 0;
    }
    GenericVector* specificationVector() override { return fields_; }
    void do_command() override {}

private:
    const std::set<Step*>* steps_;
    GenericVector* fields_;
};

// Encodes one job, under its shared lock, into a memory buffer that grows until the
// job fits; false when it does not fit in 64 MB or cannot be encoded.
bool encodeJob(std::unique_ptr<XdrMemStream>& mem, size_t& cap, const ZvStream& like, Job* j) {
    for (;;) {
        if (!mem) {
            mem = std::make_unique<XdrMemStream>(cap);
            mem->encode();
            mem->copySettings(like);
        }
        xdr_setpos(mem->xdr(), 0);
        j->jobLock().pr();
        Element* e = j;
        bool ok = mem->route(e);
        j->jobLock().v();
        if (ok) return true;
        if (cap >= (64u << 20)) return false;
        cap *= 4;
        mem.reset();
    }
}

// Whether every step of the job is in the set (the job then travels whole).
bool allStepsChosen(Job* j, const std::set<Step*>* chosen) {
    if (!chosen) return true;
    j->jobLock().pr();
    bool all = true;
    for (Step* s = j->getFirstStep(); s && all; s = j->getNextStep(s)) all = chosen->count(s) != 0;
    j->jobLock().v();
    return all;
}

// The form of an answer whose jobs travel whole: the fields asked for (none: every
// field) and the stream settings the encoding reads.
uint64_t answerForm(const ZvStream& s, const zv::FieldList& fields) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    for (int i = 0; i < fields.size(); ++i) mix(static_cast<uint64_t>(fields[i]));
    mix(s.route_flag);
    mix(static_cast<uint64_t>(s.peer_version));
    mix(static_cast<uint64_t>(s.updateMode));
    mix(static_cast<uint64_t>(fields.size()));
    return h | 1;
}

// Routes the jobs with the filter as the thread's transaction; false at the first job
// that could not be sent. Jobs that travel whole are written from the bytes the cache
// keeps while they do not change.
bool routeJobs(ZvStream& s, const std::vector<Job*>& jobs, AnswerFilter& filter, JobAnswerCache& cache,
               const zv::FieldList& fields, const std::set<Step*>* chosen) {
    Thread* self = Thread::current();
    TransAction* saved = self->transaction;
    self->transaction = &filter;
    std::unique_ptr<XdrMemStream> mem;
    size_t cap = 64 * 1024;
    bool ok = true;
    const uint64_t form = answerForm(s, fields);
    for (Job* j : jobs) {
        dprintfx(0x20000, "QueryJobs: send job %s\n", j->id().c_str());
        bool keep = form && allStepsChosen(j, chosen);
        uint64_t v = 0;
        if (keep) {
            if (JobAnswerCache::Bytes b = cache.get(j, form, &v)) {
                if (!XDR_PUTBYTES(s.xdr(), b->data(), static_cast<u_int>(b->size()))) {
                    dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
                    ok = false;
                    break;
                }
                continue;
            }
        }
        if (!encodeJob(mem, cap, s, j) ||
            !XDR_PUTBYTES(s.xdr(), mem->buffer(), static_cast<u_int>(mem->position()))) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
            ok = false;
            break;
        }
        if (v) {
            const char* b = mem->buffer();
            cache.put(j, form, v, std::make_shared<const std::vector<char>>(b, b + mem->position()));
        }
    }
    self->transaction = saved;
    return ok;
}

// The job's manager (its scheduler when no other took it over), read under its lock.
string managerOf(Job* j) {
    j->jobLock().pr();
    string m = j->job_manager_name_.length() ? j->job_manager_name_ : j->schedd_host_;
    j->jobLock().v();
    return m;
}
}  // namespace

// ---- 31

void QueryJobs::set_thread_control() { zv_lose_control(); }

void QueryJobs::do_command() {
    ResMgrDaemon* d = daemon();
    dprintfx(0x20000000000ULL, "@@@ QueryJobs\n");
    bool schedulerForm = zv_route_command(stream->routeFlag()) == CMD_SchedulerQueryJobs;
    dprintfx(0x20000, schedulerForm ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    QueryParms q(0);
    stream->decode();
    if (!q.route(*stream)) {
        dprintfx(D_ALWAYS, "QueryJobs cannot receive QueryParms.\n");
        result = 0;
        return;
    }
    bool admin = d->isAdministratorUid(stream->peer_uid);
    string who = userNameOf(static_cast<uid_t>(stream->peer_uid));
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: start\n", who.c_str(), peer ? peer->name().c_str() : "?");

    // The selected steps with their jobs in tree order (valid while the walk lasts);
    // the jobs in the order of their first selected step.
    StoreWalk walk(d);
    std::vector<StoredStep> steps;
    if (q.flags & Q_ALL) {
        steps = walk.all();
    } else if (q.jobIds().empty() && q.stepIds().empty()) {
        std::vector<StoredStep> all = walk.all();
        const std::vector<string>& users = q.lists[0];
        const std::vector<string>& hosts = q.lists[1];
        const std::vector<string>& groups = q.lists[2];
        const std::vector<string>& classes = q.lists[3];
        for (StoredStep& ss : all) {
            Job* j = ss.job;
            bool take = j != nullptr;
            if (take && (q.flags & Q_HOST)) take = listed(hosts, managerOf(j));
            if (take && (q.flags & Q_USER))
                take = j->credential() && listed(users, j->credential()->user_name);
            StepVars* v = ss.step->stepVars();
            if (take && (q.flags & Q_CLASS)) take = v && listed(classes, v->class_name);
            if (take && (q.flags & Q_GROUP)) take = v && listed(groups, v->rare().group);
            if (take) steps.push_back(ss);
        }
    } else {
        std::set<Step*> seen;
        auto add = [&](StoredStep ss) {
            if (seen.insert(ss.step).second) steps.push_back(ss);
        };
        for (const string& id : q.jobIds()) {
            Job* j = d->jobpath.find(&id);
            bool found = false;
            if (j) {
                std::vector<string> ids;
                j->jobLock().pr();
                for (Step* js = j->getFirstStep(); js; js = j->getNextStep(js)) ids.push_back(js->id());
                j->jobLock().v();
                for (const string& sk : ids) {
                    StoredStep ss = walk.find(sk);
                    if (ss.step) {
                        found = true;
                        add(ss);
                    }
                }
                j->rel_ref(nullptr);
            }
            if (!found) dprintfx(D_ALWAYS, "Job %s does not exist\n", id.c_str());
        }
        for (const string& id : q.stepIds()) {
            StoredStep ss = walk.find(id);
            if (ss.step)
                add(ss);
            else
                dprintfx(D_ALWAYS, "Step %s does not exist\n", id.c_str());
        }
    }
    // A job replaced while the steps were collected can show with steps of both its
    // forms (they lie together in step order): the job of its first step stands, once.
    std::vector<Job*> jobs;
    std::unordered_set<Job*> seen;
    seen.reserve(steps.size());
    std::set<Step*> chosen;
    for (const StoredStep& ss : steps) {
        if (!(q.flags & Q_ALL)) chosen.insert(ss.step);
        Job* j = ss.job;
        if (!j || (!jobs.empty() && jobs.back() == j)) continue;
        if (seen.insert(j).second && (jobs.empty() || !(jobs.back()->id() == j->id()))) jobs.push_back(j);
    }
    for (int n : q.numbers) fields_.insert(n);
    fields_.seal();
    AnswerFilter filter((q.flags & Q_ALL) ? nullptr : &chosen, &fields_);
    stream->encode();
    stream->setRouteFlag((q.flags & Q_ALL) && schedulerForm ? kRouteJobsScheduler : kRouteJobs);
    if (!routeJobs(*stream, jobs, filter, d->answerCache, fields_, (q.flags & Q_ALL) ? nullptr : &chosen))
        result = 0;
    if (q.flags & Q_ALL) dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
    if (result) zv::sendEndingInteger(*stream, admin);
    stream->setRouteFlag(0);
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: end\n", who.c_str(), peer ? peer->name().c_str() : "?");
}

// ---- 32

void QueryMachines::set_thread_control() { zv_lose_control(); }

void QueryMachines::do_command() {
    ResMgrDaemon* d = daemon();
    dprintfx(0x20000, "Got Query machines command\n");
    dprintfx(0x20000000000ULL, "@@@ QueryMachines\n");
    QueryParms q(0);
    stream->decode();
    if (!q.route(*stream)) {
        dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        result = 0;
        return;
    }
    MachineRouter router;
    if (q.flags & Q_ALL) {
        router.selectAll([](Machine* mm) {
            ResMgrMachine* m = static_cast<ResMgrMachine*>(mm);
            return m->configured && m->has(RESD_KNOWN);
        });
    } else if (q.flags & Q_HOST) {
        for (const string& h : q.lists[1]) {
            ResMgrMachine* m = static_cast<ResMgrMachine*>(Machine::find_machine(h.c_str()));
            if (!m) continue;
            m->lock().pr();
            bool take = m->configured && m->has(RESD_KNOWN);
            m->lock().v();
            if (take) router.addHost(m);
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    }
    stream->encode();
    stream->setRouteFlag(kRouteMachines);
    if (!router.route_machines(*stream)) {
        dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
        result = 0;
    } else {
        zv::sendEndingInteger(*stream, d->isAdministratorUid(stream->peer_uid));
    }
    stream->setRouteFlag(0);
}

// ---- 207

void QueryRegions::set_thread_control() { zv_lose_control(); }

void QueryRegions::do_command() {
    ResMgrDaemon* d = daemon();
    dprintfx(0x20000, "Got Query regions command\n");
    dprintfx(0x20000000000ULL, "@@@ QueryRegions\n");
    QueryParms q(0);
    stream->decode();
    if (!q.route(*stream)) {
        dprintfx(D_ALWAYS, "QueryRegions cannot receive QueryParms.\n");
        result = 0;
        return;
    }
    stream->encode();
    stream->setRouteFlag(kRouteRegions);
    if (q.flags & Q_ALL) {
        for (const RmRegionState& r : d->regions()) {
            dprintfx(0x20000, "zvrstatus: send region %s\n", r.name.c_str());
            if (!zv::routeRegion(*stream, r)) {
                dprintfx(D_ALWAYS, "Cannot send region %s\n", r.name.c_str());
                result = 0;
                break;
            }
        }
        dprintfx(D_ALWAYS, "zvrstatus: All regions sent\n");
    } else {
        dprintfx(D_ALWAYS, "Unknown query regions command type\n");
    }
    zv::sendEndingInteger(*stream, d->isAdministratorUid(stream->peer_uid));
    stream->setRouteFlag(0);
}

// ---- 14

void GetActiveScheddsInboundTransaction::do_command() {
    ResMgrDaemon* d = daemon();
    dprintfx(0x20000000000ULL, "@@@ GetActiveScheddsCmd\n");
    std::vector<string> names;
    for (ResMgrMachine* m : d->machines()) {
        m->lock().pr();
        if (m->schedd_public && m->schedd_state == 0 && m->has(RESD_SCHEDD_UP)) names.push_back(m->name());
        m->lock().v();
    }
    stream->encode();
    for (const string& n : names) {
        StringElement e{n};
        if (!Element::route_encode(*stream, &e))
            dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", n.c_str());
    }
    zv::sendEndingInteger(*stream, d->isAdministratorUid(stream->peer_uid));
}

// ---- 223

void QueryRegisteredHostsInboundTransaction::set_thread_control() { zv_lose_control(); }

void QueryRegisteredHostsInboundTransaction::do_command() {
    static const char* const kFn = "virtual void QueryRegisteredHostsInboundTransaction::do_command()";
    ResMgrMachine* m = machine();
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    dprintfx(0x20000000000ULL, "@@@ QueryRegisteredHosts transaction received from %s\n", m->name().c_str());
    stream->encode();
    std::vector<string> hosts;
    int n = d ? d->registeredHosts(hosts) : -1;
    if (n == -1) {
        dprintfx(
            D_ALWAYS,
            "%s: Configuration host %s queried registered machine list but config database is not in use\n",
            kFn, m->name().c_str());
        return;
    }
    // Then the configured machines the database does not list, each once.
    std::set<std::string> listed;
    for (const string& h : hosts) listed.insert(h.c_str());
    if (ZvConfig* c = d->configuration())
        for (ZvStanza* s : c->stanzas(ZV_MachineType)) {
            if (s->isDefault() || !listed.insert(s->name().c_str()).second) continue;
            dprintfx(D_CONFIG, "Merging configured host %s to registered hosts\n", s->name().c_str());
            hosts.push_back(s->name());
        }
    dprintfx(D_CONFIG, "Registered hostlist size =%d\n", static_cast<int>(hosts.size()));
    for (size_t i = 0; i < hosts.size(); ++i)
        dprintfx(D_CONFIG, "Found registered host[%d]=%s in list\n", static_cast<int>(i), hosts[i].c_str());
    int count = static_cast<int>(hosts.size());
    bool ok = stream->route(count) != 0;
    for (size_t i = 0; ok && i < hosts.size(); ++i) ok = stream->route(hosts[i]) != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Cannot send the registered host list to %s\n", kFn, m->name().c_str());
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", kFn);
        result = 0;
    }
}

int ResMgrDaemon::registeredHosts(std::vector<string>& hosts) {
    hosts.clear();
    ZvConfig* c = configuration();
    ZvMasterConfig* mc = c ? c->masterConfig() : nullptr;
    if (!mc || !(mc->flags & ZvMasterConfig::DB_SOURCE)) return -1;
    std::lock_guard<std::mutex> g(config_db_lock_);
    if (!config_db_ || !config_db_->hasDBConnectionPool() || !(config_db_dsn_ == mc->dsn)) {
        auto fresh = std::make_unique<ZvConfig>();
        if (!fresh->initDBConnectionPool(mc->dsn.c_str(), 1, 2)) return -2;
        config_db_ = std::move(fresh);
        config_db_dsn_ = mc->dsn;
    }
    int n = config_db_->getRegisteredHostList(hosts);
    return n < 0 ? -2 : n;
}
