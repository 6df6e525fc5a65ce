#include "JobQuery.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "JobEncoding.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "model/Job.h"
#include "route/Element.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {
const char* const kQuery = "virtual void QueryInboundTransaction::do_command()";
constexpr uint32_t kQueryRouteWord = 0x2100001f;
// Encoded jobs written to the peer at a time (in one write): small enough that the
// peer decodes the first jobs while the later ones are encoded.
constexpr size_t kQueryBatchBytes = 64 * 1024;
// How long a listing keeps the thread control while others wait for it: about one
// job's encoding, so that an arrival, an order or a status waits for one job, not
// for the whole listing.
constexpr int kQuerySliceUs = 50;
}  // namespace

int sendEndingInteger(ZvStream& s) {
    Element* e = Element::allocate_int(9);
    int ok = Element::route_encode(s, e);
    if (!ok) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
    } else {
        // The last of the answer goes out without the thread control.
        int held = Thread::holdsControl();
        if (held) Thread::loseControl();
        ok = s.endofrecord(TRUE);
        if (held) Thread::gainControl();
        if (!ok) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    }
    e->deallocate();
    return ok;
}

int QueryInboundTransaction::enableRoute(Element* e) {
    if (parms.flags & (QueryParms::QUERY_ALL | QueryParms::QUERY_JOBID | QueryParms::QUERY)) return 1;
    if (!(parms.flags & QueryParms::QUERY_STEPID)) {
        dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
        return 1;
    }
    if (!e || e->sub_type() != ZV_STEP) return 1;
    const string& id = static_cast<Step*>(e)->id();
    return std::find(stepIds.begin(), stepIds.end(), id) != stepIds.end() ? 1 : 0;
}

int QueryInboundTransaction::validateFailure() {
    dprintfx(D_FULLDEBUG, "QUERY: Validation check failed, returning ack. \n");
    stream->encode();
    int one = 1;
    if (!stream->route(one)) {
        dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
        return 0;
    }
    result = stream->endofrecord(TRUE);
    return result;
}

// Each job is encoded under its entry's lock into memory; the encoded jobs go to the
// peer in batches, written with the thread control given up and no entry lock held.
// Between two jobs the control goes to a thread that waits for it: each job is
// encoded whole under the control, the listing as a whole is not. Listings encode
// one at a time (they would take turns under the control anyway), so that the
// control passes from a listing to the arrivals, orders and statuses that wait for
// it rather than to another listing.
void QueryInboundTransaction::routeJobs(ZvStream& s, std::vector<ScheddJob*>& jobs) {
    s.encode();
    uint32_t saved = s.route_flag;
    s.setRouteFlag(kQueryRouteWord);
    // The step list asks this transaction which steps go out (enableRoute), the
    // models which fields (specificationVector).
    Thread* self = Thread::current();
    TransAction* was = self->transaction;
    self->transaction = this;
    std::unique_ptr<XdrMemStream> mem;
    size_t cap = 64 * 1024;
    std::vector<char> batch;
    bool failed = false;
    static std::mutex encoding;
    std::unique_lock<std::mutex> turn(encoding, std::defer_lock);
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!turn.owns_lock()) {
            int held = Thread::holdsControl();
            if (held) Thread::loseControl();
            turn.lock();
            if (held) Thread::gainControl();
        }
        ScheddJob* je = jobs[i];
        if (!failed) {
            if (encodeJobInMemory(mem, cap, s, je, kQuery))
                batch.insert(batch.end(), mem->buffer(), mem->buffer() + mem->position());
            else
                dprintfx(D_ALWAYS, "QUERY: Cannot route job %s.\n", je->job->id().c_str());
        }
        je->rel_ref(kQuery);
        Thread::yieldControl(kQuerySliceUs);
        if (!failed && (batch.size() >= kQueryBatchBytes || i + 1 == jobs.size())) {
            self->transaction = was;
            turn.unlock();
            failed = !writeWithoutControl(s, batch);
            self->transaction = this;
            if (failed) dprintfx(D_ALWAYS, "QUERY: Cannot send the answer to the peer.\n");
        }
    }
    self->transaction = was;
    s.setRouteFlag(saved);
    jobs.clear();
}

void QueryInboundTransaction::queryAll(ZvStream& s) {
    std::vector<ScheddJob*> jobs;
    ZmDaemon::of(opaque)->forEachJob([&](ScheddJob* je) {
        if (!je->job) return;
        je->get_ref(kQuery);
        jobs.push_back(je);
    });
    routeJobs(s, jobs);
}

void QueryInboundTransaction::queryOwners(ZvStream& s) {
    std::vector<ScheddJob*> jobs;
    const std::vector<string>& owners = parms.owners();
    ZmDaemon::of(opaque)->forEachJob([&](ScheddJob* je) {
        Credential* c = je->job ? je->job->credential() : nullptr;
        if (!c || std::find(owners.begin(), owners.end(), c->user_name) == owners.end()) return;
        je->get_ref(kQuery);
        jobs.push_back(je);
    });
    routeJobs(s, jobs);
}

void QueryInboundTransaction::queryId(ZvStream& s) {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    std::vector<string> jobIds = parms.jobIds();
    std::vector<ScheddJob*> jobs;
    if (parms.flags & QueryParms::QUERY_JOBID) {
        dprintfx(D_JOB, "QUERY: Starting QUERY_JOBID.\n");
        for (const string& id : jobIds) {
            dprintfx(D_JOB, "QUERY: Looking for jobid %s.\n", id.c_str());
            if (ScheddJob* je = d.findJob(id)) {
                dprintfx(D_JOB, "QUERY: Found job %s.\n", id.c_str());
                jobs.push_back(je);
            }
        }
        routeJobs(s, jobs);
    }
    for (const string& id : parms.stepIds()) stepIds.push_back(id);
    if (parms.flags & QueryParms::QUERY_STEPID) {
        parms.flags &= ~static_cast<unsigned>(QueryParms::QUERY_JOBID);
        dprintfx(D_JOB, "QUERY: Starting QUERY_STEPID.\n");
        std::vector<string> stepJobs;
        for (const string& sid : stepIds) {
            std::string t = sid.c_str();
            size_t dot = t.rfind('.');
            string jid(t.substr(0, dot == std::string::npos ? t.size() : dot).c_str());
            if (std::find(jobIds.begin(), jobIds.end(), jid) != jobIds.end()) continue;
            if (std::find(stepJobs.begin(), stepJobs.end(), jid) != stepJobs.end()) continue;
            stepJobs.push_back(jid);
        }
        for (const string& id : stepJobs) {
            dprintfx(D_JOB, "QUERY: Looking for stepid %s.\n", id.c_str());
            if (ScheddJob* je = d.findJob(id)) {
                dprintfx(D_JOB, "QUERY: Found job %s.\n", id.c_str());
                jobs.push_back(je);
            }
        }
        routeJobs(s, jobs);
    }
}

void QueryInboundTransaction::do_command() {
    dprintfx(D_TRANSARRIVAL, "@@@ Query\n");
    ZvStream& s = *stream;
    s.decode();
    if (!parms.route(s)) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        s.encode();
        sendEndingInteger(s);
        dprintfx(D_JOB, "QUERY: Completed request from user %s.\n", parms.user_name.c_str());
        result = 0;
        return;
    }
    ZvPasswd pw;
    if (parms.user_id < 0 || getpwuid_zv(static_cast<uid_t>(parms.user_id), pw) != 0) {
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for zvrq.\n", parms.user_id);
        s.encode();
        sendEndingInteger(s);
        return;
    }
    if (!(pw.name == parms.user_name)) {
        dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", parms.user_name.c_str(),
                 pw.name.c_str(), parms.user_id);
        s.encode();
        sendEndingInteger(s);
        return;
    }
    for (int n : parms.numbers) fields_.insert(n);
    fields_.seal();
    unsigned f = parms.flags;
    if (f & QueryParms::QUERY_ALL) {
        dprintfx(D_JOB, "QUERY: Starting QUERY_ALL from user %d (%s).\n", parms.user_id,
                 parms.user_name.c_str());
        queryAll(s);
    } else if (f & (QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID)) {
        dprintfx(D_JOB, "QUERY: Starting QUERY_ID from user %d (%s).\n", parms.user_id,
                 parms.user_name.c_str());
        queryId(s);
    } else if (f & QueryParms::QUERY) {
        dprintfx(D_JOB, "QUERY: Starting QUERY from user %d (%s).\n", parms.user_id, parms.user_name.c_str());
        queryOwners(s);
    } else {
        dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
    }
    s.encode();
    sendEndingInteger(s);
    dprintfx(D_JOB, "QUERY: Completed request from user %s.\n", parms.user_name.c_str());
}
