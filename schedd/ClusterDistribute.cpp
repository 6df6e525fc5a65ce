// DistributeJob (173), SendJobMap (108) and DistributeFail (183); see
// ClusterDistribute.h.
#include "ClusterDistribute.h"

#include "CommandDriver.h"
#include "MulticlusterRemote.h"
#include "RemoteJobs.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "model/Cluster.h"
#include "model/ModelRoute.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

// Turns the stream round and sends one integer as the whole answer. The value is a by-value
// parameter because route() needs a variable it can refer to. A failed send shows only in the
// transaction's result.
void answer(InboundTransAction& t, int value) {
    t.stream->encode();
    if (!t.stream->route(value) || !t.stream->endofrecord(TRUE)) t.result = 0;
}

// Gives back the reference that findJob() took; a null entry is allowed. The job's id is copied
// first because rel_ref() may delete the entry, and the log lines below still need the name.
void releaseJob(ScheddJob* je, const char* fn) {
    if (!je) return;
    string id = je->job ? je->job->id() : string("?");
    int left = je->rel_ref(fn);
    if (left == 0)
        dprintfx(D_FULLDEBUG, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(),
                 left);
    else
        dprintfx(D_FULLDEBUG, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), left);
}

}  // namespace

// ---- DistributeFail (183) -------------------------------------------------------------

DistributeFailOutboundTransaction::DistributeFailOutboundTransaction(const string& stepId, const string& c,
                                                                     int r)
    : OutboundTransAction(CMD_DistributeFail, ZV_STREAM_SOCKET), step_id(stepId), cluster(c), reason(r) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_CM;
}

// Sends step id, cluster and reason as one record, then waits for an integer. Its value is not
// looked at: result 1 means only that an answer arrived.
void DistributeFailOutboundTransaction::do_command() {
    stream->encode();
    int a = 0;
    if (!stream->route(step_id) || !stream->route(cluster) || !stream->route(reason) ||
        !stream->endofrecord(TRUE)) {
        result = 0;
        return;
    }
    stream->decode();
    result = stream->skiprecord() && stream->route(a) ? 1 : 0;
}

// Decides whether a failed send is tried again. The count is raised before the test, so with a
// count starting at 0 and a limit of 3, three calls return 1 and the fourth logs the loss and
// returns 0.
int DistributeFailOutboundTransaction::reInit(int) {
    ++attempts;
    if (attempts <= attempt_limit) return 1;
    dprintfx(D_ALWAYS,
             "SA: DistributeFail for step %s and cluster %s could not be sent to the central manager.\n",
             step_id.c_str(), cluster.c_str());
    return 0;
}

// ---- DistributeJob (173) ----------------------------------------------------------------

void DistributeJobInboundTransaction::do_command() {
    // A request that cannot be decoded ends with result 0 and no answer. After that point an
    // answer is sent in each case: 0 when the job was handled, 1 when it does not exist, 2 when it
    // has no cluster info, 3 when this cluster has no multicluster configuration.
    static const char* const fn = "virtual void DistributeJobInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    stream->decode();
    if (!stream->route(job_id)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive job id\n", fn);
        result = 0;
        return;
    }
    Element* e = nullptr;
    // A failed decode can still leave an element behind, so it is deallocated on that path too.
    if (!Element::route_decode(*stream, e) || !e) {
        if (e) e->deallocate();
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive cluster list\n", fn);
        result = 0;
        return;
    }
    auto* a = dynamic_cast<ArrayElement*>(e);
    // The list must be an array within the wire limit and hold nothing but strings; the first
    // other item, or a null one, ends the loop and refuses the whole request.
    bool listed = a != nullptr && a->items.size() <= ZV_MAX_WIRE_COUNT;
    for (int i = 0; listed && i < a->items.size(); ++i) {
        Element* x = a->items[i];
        if (!x || x->type() != ZV_STRING)
            listed = false;
        else
            names.push_back(x->to_string());
    }
    // The array and its items belong to this element, so the names had to be copied out before it
    // goes.
    e->deallocate();
    if (!listed) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive cluster list\n", fn);
        result = 0;
        return;
    }
    job = d.findJob(job_id);
    dprintfx(D_TRANSARRIVAL, "@@@ DistributeJobCmd jobid %s\n", job_id.c_str());
    int rc = 0;
    if (!job || !job->job) {
        dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", fn, job_id.c_str());
        rc = 1;
    } else {
        // References to the step entries are collected before the job is locked, and they are held
        // until it is unlocked. The step locks are taken later, inside the job lock; SendJobMap
        // keeps the same order.
        for (Step* st = job->job->getFirstStep(); st; st = job->job->getNextStep(st))
            if (ScheddStep* e = d.findStep(st->id(), fn)) entries.push_back(e);
        job->Lock(fn);
        ClusterInfo* ci = job->job->clusterInfo();
        string local = mcroutes::localCluster(d);
        if (!ci) {
            dprintfx(D_ALWAYS, "SA: %s: Job %s does not have cluster info\n", fn, job_id.c_str());
            rc = 2;
        } else if (!local.length()) {
            dprintfx(D_ALWAYS, "%s: A mult-cluster environment is not configured for this cluster.\n",
                     "DistributeJob");
            rc = 3;
        } else {
            // Set under the job lock and before the copies of the job are made in distributeJob().
            ci->sending_cluster = local;
            rc = distributeJob(d, local);
        }
        job->UnLock(fn);
    }
    for (ScheddStep* e : entries) e->rel_stepRef(fn);
    entries.clear();
    // The answer follows the work, so 0 tells the sender that the copies have been dealt with, not
    // that each cluster accepted one. The job's reference is dropped last and the member cleared,
    // so that it does not point at a deleted entry.
    answer(*this, rc);
    releaseJob(job, fn);
    job = nullptr;
}

// Works in three passes with the job locked by the caller: make a transaction for each usable
// cluster, enter those clusters in the steps, then queue the transactions. It returns 0 even when
// clusters were refused; those are reported to the central manager one by one through
// DistributeFail.
int DistributeJobInboundTransaction::distributeJob(ZmDaemon& d, const string& local) {
    static const char* const fn = "int DistributeJobInboundTransaction::distributeJob(ZvMCluster*)";
    (void)local;
    ZmJob* zj = job->job;
    Step* first = zj->getFirstStep();
    string sent;
    std::vector<ZvMCluster*> taken;
    // made and madeFor grow together, so the same index gives a transaction and the name of its
    // cluster.
    std::vector<std::pair<OutboundTransAction*, std::vector<string>>> made;
    std::vector<string> madeFor;
    for (const string& name : names) {
        std::vector<string> inbound;
        string why;
        bool refused = false;
        // The loop after this call steps the index back on each erase, so the host that slides
        // into the gap is also compared. If index 0 is erased, the unsigned index wraps and the
        // loop's increment brings it back to 0.
        int unknown = mcroutes::remoteInboundSchedds(d, name, inbound, why);
        // The job here is the original: this scheduler never takes a copy of it.
        for (size_t i = 0; i < inbound.size(); ++i)
            if (Machine::nameCompare(d.ownMachine(), inbound[i].c_str()) == 0)
                inbound.erase(inbound.begin() + static_cast<long>(i--));
        // A cluster whose only inbound host was this machine has an empty list by now and is
        // refused like one with none configured.
        if (unknown != 0) {
            dprintfx(D_ALWAYS, "%s: The remote cluster \"%s\" is not configured.\n", "DistributeJob",
                     name.c_str());
            refused = true;
        } else if (inbound.empty()) {
            dprintfx(D_ALWAYS,
                     "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                     "DistributeJob", name.c_str());
            refused = true;
        } else {
            // The reference from locate() is kept in taken until the steps have been updated.
            ZvMCluster* c = ZvMCluster::locate(name);
            if (!c) {
                dprintfx(D_ALWAYS, "SA: %s: job %s cannot be sent to cluster %s.\n", fn, job_id.c_str(),
                         name.c_str());
                refused = true;
            } else {
                OutboundTransAction* t = zv::distributedCopy(d, job, inbound, name);
                // This reference keeps the transaction alive until the last pass has finished with
                // it.
                t->get_ref(fn);
                sent += name + "  ";
                taken.push_back(c);
                made.push_back({t, inbound});
                madeFor.push_back(name);
            }
        }
        // The report names the job's first step; for a job without steps nothing is sent.
        if (refused && first) d.queueNegotiator(new DistributeFailOutboundTransaction(first->id(), name));
    }
    dprintfx(D_FULLDEBUG, "SA: %s:sending %s to: %s\n", fn, job_id.c_str(), sent.c_str());
    // Every step lists the clusters before any copy of the job is queued.
    if (!taken.empty()) {
        for (ScheddStep* e : entries) {
            e->Lock(fn);
            if (auto* zs = dynamic_cast<ZmStep*>(e->step))
                for (ZvMCluster* c : taken) {
                    ZmStep::cursor_t cur = nullptr;
                    // A cluster the step already lists is not added again, so a repeated request
                    // or a name given twice leaves one entry.
                    if (!zs->stepCluster(c->name, cur)) zs->addStepCluster(c);
                }
            e->UnLock(fn);
        }
        for (ZvMCluster* c : taken) c->rel_ref(fn);
    }
    for (size_t i = 0; i < made.size(); ++i) {
        OutboundTransAction* t = made[i].first;
        // Only the first remaining inbound host is used. For hosts h1 and h2 the transaction is
        // queued to h1 under the cluster's name.
        string host = made[i].second.empty() ? string() : made[i].second[0];
        if (host.length()) {
            // A second reference goes with the queued transaction, because the one taken when it
            // was made is released below whether or not it was queued.
            t->get_ref(fn);
            mcroutes::queueToCluster(d, host, madeFor[i], t);
        } else {
            dprintfx(
                D_ALWAYS,
                "(VIDURU): No inbound schedd is configured for remote cluster %s. Cannot queue the RemoteJob "
                "transaction.\n",
                madeFor[i].c_str());
        }
        // After this call the transaction may be gone; the log line prints the pointer's value
        // without following it.
        int left = t->rel_ref(fn);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn,
                 static_cast<void*>(t), left);
    }
    return 0;
}

// ---- SendJobMap (108) ------------------------------------------------------------------------

void SendJobMapInboundTransaction::do_command() {
    // The fields come in a fixed order: cluster, job id, job map flag, job map, credential flag,
    // credential map. The answer is 1 when the maps were stored and 0 otherwise, the reverse of
    // DistributeJob, where 0 is success.
    static const char* const fn = "virtual void SendJobMapInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    const char* from = peer ? peer->name().c_str() : "?";
    string cluster, jobId;
    stream->decode();
    if (!stream->route(cluster)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster_name from CM on %s.\n", fn, from);
        result = 0;
        return;
    }
    if (!stream->route(jobId)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job id from CM on %s for job %s.\n", fn, from,
                 jobId.c_str());
        result = 0;
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ SendJobMapCmd jobid %s\n", jobId.c_str());
    int jobMapFlag = 0, credFlag = 0;
    std::vector<char> jobMap, credMap;
    if (!stream->route(jobMapFlag)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job map flag from CM on %s for job %s.\n", fn, from,
                 jobId.c_str());
        result = 0;
        return;
    }
    // The buffer is in the stream only when its flag is set; reading it regardless would consume
    // the credential flag that comes next.
    if (jobMapFlag && !stream->routeBytes(jobMap)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job map buffer from CM on %s for job %s.\n", fn, from,
                 jobId.c_str());
        result = 0;
        return;
    }
    if (!stream->route(credFlag)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n", fn, from,
                 jobId.c_str());
        result = 0;
        return;
    }
    if (credFlag && !stream->routeBytes(credMap)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to send cred map buffer from CM on %s for job %s.\n", fn, from,
                 jobId.c_str());
        result = 0;
        return;
    }
    // Stays 0 on each path that finds no job, step, cluster entry or attribute, so these failures
    // are answered and not just logged.
    int rc = 0;
    ScheddJob* je = d.findJob(jobId);
    if (!je || !je->job) {
        dprintfx(D_ALWAYS, "%s: SA: Job %s not found to receive data from cluster %s.\n", fn, jobId.c_str(),
                 cluster.c_str());
    } else {
        // The maps are kept on the job's first step only.
        Step* first = je->job->getFirstStep();
        ScheddStep* e = first ? d.findStep(first->id(), fn) : nullptr;
        je->Lock(fn);
        auto* zs = e ? dynamic_cast<ZmStep*>(e->step) : nullptr;
        if (!zs || !e) {
            dprintfx(D_ALWAYS, "%s: SA: Job %s has no step to receive data from cluster %s.\n", fn,
                     jobId.c_str(), cluster.c_str());
        } else {
            e->Lock(fn);
            ZmStep::cursor_t cur = nullptr;
            // stepCluster() sets the cursor that clusterAttribute() needs, so the attribute is
            // asked for only when the cluster was found.
            ZvMCluster* c = zs->stepCluster(cluster, cur);
            ZmClusterAttribute* attr = c ? zs->clusterAttribute(cur) : nullptr;
            if (!c) {
                dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", fn,
                         first->id().c_str(), cluster.c_str());
            } else if (!attr) {
                dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain an attribute object for cluster %s.\n",
                         fn, first->id().c_str(), cluster.c_str());
            } else {
                // No job map received empties the attribute's; its credential map
                // stays unless a new one came.
                attr->job_map = std::move(jobMap);
                if (credFlag) attr->credential_map = std::move(credMap);
                // The step is stored after both maps are in place and while its lock is still
                // held, so the stored step has the new maps together.
                d.storeStep(e);
                dprintfx(D_JOBQUEUE, "%s: Step %s updated in Job Queue\n", fn, first->id().c_str());
                rc = 1;
            }
            e->UnLock(fn);
        }
        // The references are released after the matching unlocks, since dropping the last one may
        // delete the entry that holds the lock.
        if (e) e->rel_stepRef(fn);
        je->UnLock(fn);
    }
    releaseJob(je, fn);
    stream->encode();
    int a = rc;
    if (!stream->route(a) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to send ack to CM on %s for job %s.\n", fn, from, jobId.c_str());
        result = 0;
    }
}
