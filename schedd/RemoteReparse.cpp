// The re-parse of a job from another cluster through the user proxy: the proxy's
// "-p" argument, the job command file sent to it, the job it builds read back into
// the scheduler's job, and the class checks of a scale-across job's steps.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Neighbours.h"
#include "Spool.h"
#include "UserProxyProcess.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "net/PipedNetFile.h"
#include "process/Process.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

constexpr uint64_t D_PROXY = D_MUSTER;
constexpr int kFieldLimit = 1024;

// A field of the proxy's argument arrives whole only without blanks and below the
// proxy's buffer size.
bool travels(const string& f) {
    // A field of 1023 characters passes and one of 1024 does not. An empty field is refused too,
    // because it would vanish between two blanks and shift the fields after it.
    if (f.length() == 0 || f.length() >= kFieldLimit) return false;
    for (const char* p = f.c_str(); *p; ++p)
        if (*p == ' ' || *p == '\t' || *p == '\n') return false;
    return true;
}

bool equalsNoCase(const string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Copies these three members and leaves the rest of the target as it is. It serves both to save
// the values before the re-parse and to put them back afterwards.
void copyTaskVars(TaskVars& to, const TaskVars& from) {
    to.executable = from.executable;
    to.arguments = from.arguments;
    to.exec_size = from.exec_size;
}

}  // namespace

// Builds the proxy's argument from the first step and the job's own numbers. On refusal it returns
// an empty string and puts the reason in why; routeCommand is set in either case.
string ZmJob::reparseArgument(const string& fileMode, int& routeCommand, string& why) {
    Step* first = getFirstStep();
    StepVars* v = first ? first->stepVars() : nullptr;
    // A distributed first step gives 100; a job without that flag, or without a step, gives 140.
    // The number goes to the proxy and later decides in routeJobObject whether task variables are
    // saved and restored.
    routeCommand = v && (v->flags & StepVars::SV_DISTRIBUTED) ? 100 : 140;
    string submitDir = v ? v->iwd : string("");
    string host = clusterInfo() && clusterInfo()->job_schedd_host.length() ? clusterInfo()->job_schedd_host
                                                                           : schedd_host_;
    string exe;
    if (first) {
        Task* t = first->masterTask();
        // Without a master task, the front task of the first node that has one supplies the
        // executable. If none is found, exe stays empty and the check below refuses the job.
        if (!t)
            for (Node* n : first->nodes()) {
                if (!n->tasks().empty()) t = n->tasks().front();
                if (t) break;
            }
        if (t && t->taskVars()) exe = t->taskVars()->executable;
    }
    struct Field {
        const char* what;
        const string& value;
    } fields[] = {{"submit directory", submitDir}, {"scheduler host", host}, {"executable", exe}};
    // The first field that does not pass ends the check, so why names just one. A value of 200
    // characters or more is shown as "..." to keep the message short.
    for (const Field& f : fields) {
        if (travels(f.value)) continue;
        why = string::format(
            "The %s \"%s\" of job %s cannot be passed to the zvuserproxy process (empty, a blank "
            "or %d characters or more).\n",
            f.what, f.value.length() < 200 ? f.value.c_str() : "...", id_.c_str(), kFieldLimit);
        return string("");
    }
    // Job 12 with two steps, submit directory /u/a, host h1 and executable /bin/x gives "-p /u/a
    // 12 h1 2 /bin/x 140". The fields are told apart by blanks and position alone, which is why
    // they were checked first.
    string arg = string::format("-p %s %d %s %d %s %d", submitDir.c_str(), number_, host.c_str(), stepCount(),
                                exe.c_str(), routeCommand);
    if (!cluster_input_files_.empty() && fileMode.length()) arg += string(" ") + fileMode;
    return arg;
}

// Runs the re-parse and then the class checks. Returns 0 on success, -2 when the argument is
// refused, the code of spawnChild or mergeJobObjects when those fail, -4 for a class that is not
// valid and -5 for a wall clock limit that is not.
int ZmJob::startUserProxy(ZmDaemon& d, ZvStream& stream, string& message, UserProxyProcess** proxy,
                          const string& fileMode) {
    static const char* const sig =
        "int ZmJob::startUserProxy(ZvStream&, string&, UserProxyProcess**, string&)";
    *proxy = nullptr;
    // An arrival's small files are written behind its record: in place before the read.
    if (d.spool().jobQueue) d.spool().jobQueue->settleFiles(queue_key_);
    // The path is taken only after settleFiles, because sendUsersJCF opens this file and needs its
    // contents on disk.
    string jcf = ScheddSpool::jcfName(d.spoolDirectory(), queue_key_);
    int routeCommand = 140;
    string why;
    string arg = reparseArgument(fileMode, routeCommand, why);
    // This is the same condition under which reparseArgument appends fileMode. The two must stay
    // alike, so that a proxy told of file work is also the one left without childTermination.
    bool fileWork = !cluster_input_files_.empty() && fileMode.length() > 0;
    if (arg.length() == 0) {
        // Refused before anything starts: the proxy would not get the field whole.
        message += dprintfToBuf(56, 51, "%s2539-876 The Schedd on %s cannot start the zvuserproxy process.\n",
                                "", ZvNetProcess::localHostName().c_str());
        message += why;
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message.c_str());
        return -2;
    }
    dprintfx(D_PROXY,
             "(VIDURU) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
             arg.c_str());
    auto* p = new UserProxyProcess(&stream, arg.c_str(), this, message, routeCommand);
    *proxy = p;
    // The reference is not released in this function on any path. From here on the caller also
    // finds the proxy in *proxy when a later step fails; after the refusal above it finds null.
    int n = p->get_ref(sig);
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", sig, n);
    int rc = p->spawnChild();
    if (rc != 0) return rc;
    dprintfx(D_PROXY, "(VIDURU) startUserProxy: Calling mergeJobObjects.\n");
    rc = mergeJobObjects(d, *p, jcf.c_str(), fileWork ? 1 : 0);
    if (rc != 0) return rc;

    Step* first = getFirstStep();
    // The flag is read after the merge because routeJobObject may have set or cleared it from the
    // re-parsed cluster option. Jobs without it on the first step skip the checks below.
    if (!first || !first->stepVars() || !(first->stepVars()->flags & StepVars::SV_SCALE_ACROSS)) return 0;
    bool mainCluster = d.multicluster().isScaleAcrossMain();
    ZvConfig* config = d.configuration();
    for (Step* s = first; s; s = getNextStep(s)) {
        auto* z = dynamic_cast<ZmStep*>(s);
        if (!z || !z->stepVars()) continue;
        // The lookup leaves a reference that rel_stepRef gives back, and the share lock is held
        // during the checks. A step without an entry is checked all the same, without a lock.
        ScheddStep* e = d.findStep(s, sig);
        if (e) e->ShareLock(sig);
        bool distributed = (z->stepVars()->flags & StepVars::SV_DISTRIBUTED) != 0;
        int result = 0;
        // On the main cluster the class of each step reached here is checked; elsewhere only that
        // of distributed steps. The wall clock limit and the class defaults concern distributed
        // steps alone, and the defaults are applied only once both checks have passed.
        if ((mainCluster || distributed) && !z->validClass(message, config)) result = -4;
        if (result == 0 && distributed && !z->validWallClockLimit(message, config)) result = -5;
        if (result == 0 && distributed) z->applyClassDefaultResources(config);
        if (e) {
            e->UnLock(sig);
            e->rel_stepRef(sig);
        }
        // The return waits until the lock and the reference are given back, which is why the
        // outcome is carried in result. Defaults already applied to earlier steps stay in place.
        if (result != 0) return result;
    }
    return 0;
}

// Talks to the started proxy in a fixed order: identity, job command file, job object. A failure
// skips the later stages, and a failure to get the job is returned as -3 whatever getJobObject
// gave.
int ZmJob::mergeJobObjects(ZmDaemon& d, UserProxyProcess& p, const char* jcf, int fileWork) {
    static const char* const sig = "int ZmJob::mergeJobObjects(const char*, int)";
    dprintfx(D_PROXY, "(VIDURU) %s: calling giveChildIdentity, users_jcf = %s\n", sig, jcf);
    int rc = p.giveChildIdentity();
    dprintfx(D_PROXY, "(VIDURU) %s: giveChildIdentity returned rc = %d\n", sig, rc);
    if (rc != 0) {
        p.format(51, "%s2539-876 The Schedd on %s cannot start the zvuserproxy process.\n", "",
                 p.localName().c_str());
    } else {
        dprintfx(D_PROXY, "(VIDURU) %s: calling sendUsersJCF\n", sig);
        string path(jcf);
        rc = sendUsersJCF(p, path);
        if (rc == 0) {
            dprintfx(D_PROXY, "(VIDURU) %s: calling getJobObject\n", sig);
            if (getJobObject(d, p) != 0) rc = -3;
        }
    }
    // Without file work the proxy is finished here, after a failed exchange as well. With file
    // work this call is left out whatever rc is, and startUserProxy's caller still holds the proxy
    // through its pointer.
    if (!fileWork) {
        dprintfx(D_PROXY, "(VIDURU) %s: Calling childTermination.\n", sig);
        p.childTermination();
    }
    return rc;
}

// Sends the command file once the proxy says it is ready. Returns -1 when the file cannot be
// opened or the transfer throws; a proxy that is not ready gives 0, so that getJobObject still
// reads its verdict.
int ZmJob::sendUsersJCF(UserProxyProcess& p, const string& jcf) {
    static const char* const sig = "int ZmJob::sendUsersJCF(string&)";
    dprintfx(D_PROXY, "%s: Creating FileDesc for JCF file %s.\n", sig, jcf.c_str());
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs executed later.
    int fd = ::open(jcf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        p.format(51, "%s2539-876 The Schedd on %s cannot start the zvuserproxy process.\n", "",
                 p.localName().c_str());
        dprintfx(D_PROXY | D_ALWAYS, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n", sig,
                 p.localName().c_str(), jcf.c_str());
        return -1;
    }
    FileDesc file(fd, FileDesc::PLAIN_FILE);
    dprintfx(D_PROXY, "%s: Creating PipedNetFile for JCF file %s.\n", sig, jcf.c_str());
    PipedNetFile pf(jcf.c_str(), &file, *p.readPipe(), *p.writePipe());
    dprintfx(D_PROXY, "(VIDURU) %s: Reading ready to receive file flag from zvuserproxy process.\n", sig);
    int ready = 0;
    // The flag has to be read before anything is sent, as it comes first on the pipe. A failed
    // read and a flag of 0 are treated alike.
    bool ok = p.readInt(ready);
    dprintfx(D_PROXY, "(VIDURU) %s: Received ready = %d\n", sig, ready);
    if (!ok || ready == 0) {
        dprintfx(D_PROXY,
                 "(VIDURU) %s: Error occured reading the ready flag from zvuserproxy. Received ready = %d\n",
                 sig, ready);
        p.format(51, "%s2539-876 The Schedd on %s cannot start the zvuserproxy process.\n", "",
                 p.localName().c_str());
        // The job flag that follows tells the outcome.
        return 0;
    }
    dprintfx(D_PROXY, "%s: Calling sendFile.\n", sig);
    try {
        pf.sendFile();
    } catch (ZvError& e) {
        dprintfx(D_PROXY, "%s: Caught error from sendFile.\n", sig);
        p.format(52,
                 "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit "
                 "the file "
                 "%s:\n",
                 "", p.localName().c_str(), jcf.c_str());
        // The heading just formatted ends in a colon, so the explanation of the error must be
        // appended after it.
        p.message() += e.explain();
        dprintfx(D_PROXY, "(VIDURU) %s: %s.\n", sig, p.message().c_str());
        return -1;
    }
    return 0;
}

// Reads the proxy's verdict, and only a 1 lets the job be read back. The other values give -1
// without touching this job, and the user's message is filled in on the way.
int ZmJob::getJobObject(ZmDaemon& d, UserProxyProcess& p) {
    static const char* const sig = "int ZmJob::getJobObject()";
    dprintfx(D_PROXY, "(VIDURU) %s: Reading ready to receive job object flag from zvuserproxy process.\n",
             sig);
    int flag = 0;
    if (!p.readInt(flag)) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Error occurred reading ready flag from zvuserproxy process.\n", sig);
        p.format(53,
                 "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                 "", p.localName().c_str());
        return -1;
    }
    dprintfx(D_PROXY, "(VIDURU) %s: Received ready = %d\n", sig, flag);
    switch (flag) {
        case 1:
            return routeJobObject(d, p);
        case 2:
            dprintfx(
                D_ALWAYS,
                "(VIDURU) %s: zvuserproxy process returned ready flag %d indicating an error occurred during "
                "parse.\n",
                sig, flag);
            // For a failed parse the proxy's own standard error supplies the message text, which
            // tells the user more than the general line used for the other failures.
            Process::reportStdErr(p.stdErrFd(), sig, D_ALWAYS, p.message(), 5000);
            return -1;
        case 3:
            dprintfx(
                D_ALWAYS,
                "(VIDURU) %s: zvuserproxy process returned ready flag %d indicating the step counts do not "
                "match between reparsed job object and submitting cluster's job object.\n",
                sig, flag);
            p.format(
                53,
                "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                "", p.localName().c_str());
            return -1;
        default:
            // Not a verdict the proxy gives: the job is not read back and not taken.
            dprintfx(D_ALWAYS, "(VIDURU) %s: zvuserproxy process returned the unknown ready flag %d.\n", sig,
                     flag);
            p.format(
                53,
                "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                "", p.localName().c_str());
            return -1;
    }
}

// Decodes the re-parsed job over this one and then puts back what belongs to the scheduler.
// Returns 0 on success and -1 when the decode fails, the steps differ or saved task variables are
// missing.
int ZmJob::routeJobObject(ZmDaemon& d, UserProxyProcess& p) {
    static const char* const sig = "int ZmJob::routeJobObject()";
    const bool withTaskVars = p.routeCommand() == 140;
    // The scheduler steps are looked up before the job lock is taken (the tree lock
    // comes before a job's lock).
    std::vector<Step*> steps;
    for (Step* s = getFirstStep(); s; s = getNextStep(s)) steps.push_back(s);
    std::vector<ScheddStep*> entries;
    // The entries run parallel to steps, with null where no scheduler step was found, so the same
    // index serves both. The references are held until release(), which each return below has to
    // call after unlocking the job.
    for (Step* s : steps) entries.push_back(d.findStep(s, sig));
    auto release = [&] {
        for (ScheddStep* e : entries)
            if (e) e->rel_stepRef(sig);
    };

    ZV_WRITE_LOCK(jobLock(), "job");
    if (withTaskVars) {
        dprintfx(
            D_PROXY,
            "(VIDURU) %s: Walking each step in the job: clearing the environment variable vector, saving the "
            "master tasks TaskVars and resetting the blocking value.\n",
            sig);
        for (size_t i = 0; i < steps.size(); ++i) {
            Step* s = steps[i];
            if (StepVars* v = s->stepVars()) {
                v->environment.clear();
                v->blocking = -1;
            }
            // The values of the master task are kept in the scheduler's step, since the decode may
            // overwrite the task itself. A step without a master task or its variables saves
            // nothing in this pass.
            Task* master = s->masterTask();
            if (entries[i] && master && master->taskVars()) {
                auto copy = std::make_unique<TaskVars>();
                copyTaskVars(*copy, *master->taskVars());
                entries[i]->savedTaskVars = std::move(copy);
            }
        }
    }

    // What this scheduler owns of the job stays as it is: the re-parsed job names
    // the same job but knows nothing of its spool, dates or credentials.
    const int number = number_, queueKey = queue_key_;
    const string id = id_, scheddHost = schedd_host_, submitHost = submit_host_;
    const long long queueDate = queue_date_, fileFlags = clusterFileFlags;
    // The submitter's port for its return data.
    const int frontendPort = frontend_port_;
    const std::vector<string> inputs = cluster_input_files_, outputs = cluster_output_files_;
    // The decode may replace these objects in the job. The extra references keep the old ones
    // alive until they have been set again below, after which they are dropped.
    Credential* cred = credential();
    if (cred) cred->get_ref(sig);
    Credential* submitCred = submittingCredential();
    if (submitCred) submitCred->get_ref(sig);
    ClusterInfo* info = clusterInfo();
    if (info) info->get_ref(sig);

    dprintfx(D_PROXY, "(VIDURU) %s: Reading job object over stdout.\n", sig);
    NetRecordStream& in = *p.readPipe();
    // The route command forms the low part of the flag: 140 gives 0x8200008C and 100 gives
    // 0x82000064. It must be set before decoding starts.
    in.setRouteFlag(static_cast<uint32_t>(p.routeCommand()) | 0x82000000u);
    in.decode();
    Element* target = this;
    int result = 0;
    // The target is compared with this after the decode because the job has to be filled in place.
    // Had another object been produced, the pointers held here and by the callers would not refer
    // to the result.
    if (!in.skiprecord() || !Element::route_decode(in, target) || target != this) {
        dprintfx(
            D_ALWAYS,
            "(VIDURU) %s: Error occurred during transmission of Job object from the zvuserproxy process.\n",
            sig);
        p.format(53,
                 "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                 "", p.localName().c_str());
        result = -1;
    }
    // The saved values are put back after a failed decode too, because it may have overwritten
    // some of them before it broke off.
    number_ = number;
    queue_key_ = queueKey;
    frontend_port_ = frontendPort;
    id_ = id;
    schedd_host_ = scheddHost;
    submit_host_ = submitHost;
    queue_date_ = queueDate;
    clusterFileFlags = fileFlags;
    cluster_input_files_ = inputs;
    cluster_output_files_ = outputs;
    // A credential is set again only if there was one before; otherwise the job keeps what the
    // decode left. The cluster information below is set back even when it was null.
    if (cred) {
        credential(*cred);
        cred->rel_ref(sig);
    }
    if (submitCred) {
        submittingCredential(*submitCred);
        submitCred->rel_ref(sig);
    }
    clusterInfo(info);
    if (info) info->rel_ref(sig);
    dprintfx(D_PROXY, "(VIDURU) %s: Done reading job object for job %s\n", sig, id_.c_str());
    // The steps were decoded in place; a job that came back with other steps is not
    // walked with the old ones.
    std::vector<Step*> after;
    for (Step* s = getFirstStep(); s; s = getNextStep(s)) after.push_back(s);
    // The comparison is by pointer, so a step that was added, dropped, moved or replaced by a new
    // object ends the merge. The message is written only if the failed decode has not already
    // written one.
    if (after != steps) {
        if (result == 0)
            p.format(
                53,
                "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                "", p.localName().c_str());
        ZV_UNLOCK(jobLock(), "job");
        release();
        return -1;
    }

    if (withTaskVars) {
        dprintfx(D_PROXY, "(VIDURU) %s: Walking each step in the updated job and restoring the TaskVars.\n",
                 sig);
        // The saved master values are copied to the tasks of all nodes of the step, not just to
        // the master. This loop also runs after a failed decode whose steps are unchanged, and
        // result then still returns -1.
        for (size_t i = 0; i < steps.size(); ++i) {
            Step* s = steps[i];
            ScheddStep* e = entries[i];
            for (Node* n : s->nodes()) {
                for (Task* t : n->tasks()) {
                    // A step without a scheduler entry keeps its decoded task values. An entry
                    // without saved values fails the merge as soon as a task is met, after the
                    // lock and the references are given back.
                    if (!e) continue;
                    if (!e->savedTaskVars) {
                        p.format(
                            53,
                            "%s2539-878 The Schedd on %s encountered an error during remote job submission "
                            "parsing.\n",
                            "", p.localName().c_str());
                        ZV_UNLOCK(jobLock(), "job");
                        release();
                        return -1;
                    }
                    if (t->taskVars()) copyTaskVars(*t->taskVars(), *e->savedTaskVars);
                }
            }
            // The flag is recomputed in both directions, so one left from before the re-parse does
            // not survive a changed option. "SCALE_ACROSS" sets it as well, since case is ignored.
            if (StepVars* v = s->stepVars()) {
                if (equalsNoCase(v->rare().cluster_option, "scale_across"))
                    v->flags |= StepVars::SV_SCALE_ACROSS;
                else
                    v->flags &= ~StepVars::SV_SCALE_ACROSS;
            }
        }
    }
    ZV_UNLOCK(jobLock(), "job");
    release();
    return result;
}
