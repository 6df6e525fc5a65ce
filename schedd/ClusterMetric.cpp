// The cluster metric exit: a job submitted with a metric request gets its cluster
// from CLUSTER_METRIC, run once per job on a thread "metricThread", and is then
// routed as a submission for that cluster.
#include <cerrno>
#include <cstring>
#include <thread>

#include "Multicluster.h"
#include "RemoteJobs.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "model/Cluster.h"
#include "model/Job.h"
#include "sync/Thread.h"

namespace {

// The job leaves: the submitter told, its spool files, job queue record and tree entry.
void refuse(ZmDaemon& d, ScheddJob* je, const string& text) {
    static const char* const fn = "void ZmDaemon::metricProcess(ScheddJob*)";
    // The submitter is told first, while the job is still there to be read; the steps below
    // terminate it.
    d.multiclusterPart().submitReturnData(je->job, 1, 1, -1, -1, text);
    // Control comes before the job lock, so a caller must not hold the job lock when it gets here.
    // Control is released only if it was taken here.
    bool had = Thread::holdsControl() != 0;
    if (!had) Thread::gainControl();
    je->Lock(fn);
    // Checked again under the lock, as the job may have gone in the meantime.
    if (je->job) {
        d.clearSpoolDirectory(je->job, 1);
        d.terminateJob(je->job);
    }
    je->UnLock(fn);
    if (!had) Thread::loseControl();
}

// Runs on its own thread: starts the exit, takes the cluster name it prints and routes the job
// there. Every failure ends in refuse, since the submit call has long returned. No job lock is
// held while the exit runs, so a slow one does not block others.
void metricProcess(ZmDaemon& d, ScheddJob* je) {
    static const char* const fn = "void ZmDaemon::metricProcess(ScheddJob*)";
    ScheddMulticluster& mc = d.multiclusterPart();
    Job* job = je->job;
    ClusterInfo* info = job->clusterInfo();
    string path = d.configString("CLUSTER_METRIC");
    // The exit gets the job id, the number of requested clusters and then each name, so a job that
    // requested two clusters passes four arguments.
    std::vector<string> args = {job->id(), string(static_cast<int>(info->requested_clusters.size()))};
    for (const string& c : info->requested_clusters) args.push_back(c);
    string chosen, msg;
    ssize_t got = 0;
    int err = 0;
    int status = zv::runExit(d, path, args, "Cluster Metric", chosen, got, &err);
    bool failed = false;
    // Only -1 together with an error number means that the exit never started; any other status
    // goes to exitCodeOf below.
    if (status == -1 && err != 0) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn,
                 path.c_str(), err, std::strerror(err));
        failed = true;
    }
    if (!failed && got > 0)
        dprintfx(D_MUSTER, "(VIDURU) metricProcess: metric returned cluster %s.\n", chosen.c_str());
    int code = failed ? -1 : zv::exitCodeOf(status);
    if (!failed)
        dprintfx(code ? D_ALWAYS : D_MUSTER, "(VIDURU) metricProcess: metric program exited with %d\n", code);
    // A negative byte count fails the job even when the exit ended with 0, because the name was
    // then not read.
    if (failed || code != 0 || got < 0) {
        // A name printed by an exit that failed is not used.
        msg = string::format(
            "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s "
            "installation exit.\n",
            "zvsubmit: ", job->id().c_str(), "cluster_metric", "cluster_metric");
    } else if (chosen.length() == 0) {
        msg = string::format("%s The %s installation exit returned NULL cluster name.\n",
                             "zvsubmit: ", "cluster_metric");
    }
    // The message doubles as the failure flag: it is still empty only when the exit succeeded and
    // named a cluster.
    if (msg.length()) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, msg.c_str());
        return refuse(d, je, msg);
    }
    // The record is changed and the job routed under one lock, so no other holder of it sees the
    // record half changed.
    je->Lock(fn);
    info->metric_request = 0;
    info->scheduling_cluster = chosen;
    // The chosen cluster replaces the whole list. If a and b were requested and the exit prints b,
    // the list becomes just b, with b also as scheduling cluster.
    info->requested_clusters.clear();
    info->requested_clusters.push_back(chosen);
    int rc = mc.routeSubmittedJob(je, msg);
    // Released before refuse can run, because refuse takes control first and then this same lock.
    je->UnLock(fn);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, msg.c_str());
        refuse(d, je, msg);
    }
}

}  // namespace

// Returns 0 once the thread is running, which does not yet mean that a cluster was found. It
// returns 3, with msg filled in, when the exit could not be started at all.
int ScheddMulticluster::processClusterMetric(ScheddJob* je, string& msg) {
    static const char* const fn = "int ZmDaemon::processClusterMetric(ScheddJob*, string&)";
    Job* job = je->job;
    string path = d_.configString("CLUSTER_METRIC");
    dprintfx(D_MUSTER, "(VIDURU) processClusterMetric: CLUSTER_METRIC=%s\n", path.c_str());
    if (path.length() == 0) {
        msg = string::format(
            "%s2539-828 The job %s requested %s decision, but the cluster is not configured for %s.\n",
            "zvsubmit: ", job->id().c_str(), "cluster_metric", "CLUSTER_METRIC");
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, msg.c_str());
        return 3;
    }
    // Tested here and not on the thread, so that an unusable exit is still reported through the
    // return value and msg.
    if (int err = zv::exitUnusable(path)) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) processClusterMetric: Cannot access cluster metric installation exit %s. Job not "
                 "submitted, "
                 "errno=%d [%s].\n",
                 path.c_str(), err, std::strerror(err));
        msg = string::format(
            "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
            "zvsubmit: ", "cluster_metric", path.c_str(), err, std::strerror(err));
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, msg.c_str());
        return 3;
    }
    dprintfx(D_MUSTER, "(VIDURU) processClusterMetric: Invoking cluster metric\n");
    // Taken before the thread exists, because the thread goes on using the entry after this
    // function returns. The thread releases it when it finishes.
    je->get_ref("int ZmDaemon::invokeClusterMetric(ScheddJob*)");
    ZmDaemon* d = &d_;
    try {
        // Nobody joins this thread. It works on copies of the two pointers, so the daemon object
        // has to outlive it.
        std::thread([d, je] {
            dprintfx(D_MUSTER, "(VIDURU) metricThread: Calling metricProcess.\n");
            metricProcess(*d, je);
            je->rel_ref("static void ZmDaemon::metricThread(void*)");
        }).detach();
    } catch (...) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
                 job->id().c_str(), -1);
        // The thread never ran, so the reference meant for it is given back here.
        je->rel_ref("int ZmDaemon::invokeClusterMetric(ScheddJob*)");
        msg = string::format(
            "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s "
            "installation exit.\n",
            "zvsubmit: ", job->id().c_str(), "cluster_metric", "cluster_metric");
        return 3;
    }
    dprintfx(D_MUSTER, "(VIDURU) processClusterMetric: invokeClusterMetric returned 0.\n");
    return 0;
}
