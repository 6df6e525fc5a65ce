// The step's tracker program: when a step reaches Running or one of the end states
// its tracker runs as the job's owner, directly (no shell), on a thread of its own,
// with five arguments: the program, the step id, the tracker argument, the state's
// name and the completion code. What it writes on its standard error goes to the log.
//
// The step's tracker text is "<program> <argument>": the program is the text up to
// the first blank, the argument the rest (possibly empty), passed as one argument
// whatever it holds.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ChildProcesses.h"
#include "EntryQuestions.h"
#include "JobControl.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "model/Job.h"
#include "sync/Thread.h"

namespace {

// What one run needs, copied from the step under its lock.
struct TrackerRun {
    ScheddStep* entry;
    string program, argument, stepId, state, completionCode, owner;
};

}  // namespace

bool ScheddJobControl::splitTracker(const string& text, string& program, string& argument) {
    const char* t = text.c_str();
    while (*t == ' ' || *t == '\t') ++t;
    const char* end = t;
    while (*end && *end != ' ' && *end != '\t') ++end;
    program = string(t, static_cast<size_t>(end - t));
    while (*end == ' ' || *end == '\t') ++end;
    argument = string(end);
    return program.length() > 0;
}

void ScheddJobControl::invokeTracker(ScheddStep* e, int state) {
    static const char* const fn = "void ZmDaemon::invokeTracker(ScheddStep*, Step::state_code)";
    ZmStep* s = e->step;
    auto* run = new TrackerRun;
    run->entry = e;
    splitTracker(s->stepRare().tracker, run->program, run->argument);
    run->stepId = e->stepId;
    run->state = Step::stateName(state);
    run->completionCode = string(s->completion_code_);
    Job* job = zv::jobOf(e);
    run->owner = job && job->credential() ? job->credential()->user_name : string();
    e->get_stepRef(fn);
    int rc = Thread::start(Thread::default_attrs, &ScheddJobControl::trackerThread, run, 0,
                           "ZmDaemon::trackerThread");
    if (rc < 0) {
        // -99: the thread start reported its failure itself.
        if (rc != -99) {
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     fn, Thread::running_threads(), strerror(-rc));
            dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", e->stepId.c_str(),
                     rc);
        }
        // No thread owns the run: its reference and record go now.
        e->rel_stepRef(fn);
        delete run;
    }
}

void ScheddJobControl::trackerThread(void* arg) {
    auto* run = static_cast<TrackerRun*>(arg);
    trackerProcess(run->program, run->argument, run->stepId, run->state, run->completionCode, run->owner);
    run->entry->rel_stepRef("static void ZmDaemon::trackerThread(void*)");
    delete run;
}

void ScheddJobControl::trackerProcess(const string& program, const string& argument, const string& stepId,
                                      const string& state, const string& completionCode,
                                      const string& owner) {
    static const char* const fn = "void ZmDaemon::trackerProcess(ScheddStep*, Step::state_code)";
    // Only a program named by its full path is run: the scheduler's own working
    // directory and search path mean nothing to the owner.
    if (program.c_str()[0] != '/') {
        dprintfx(D_ALWAYS, "%s: Unable to prepare arguments for tracker process(%s).\n", fn, program.c_str());
        return;
    }
    TrackerProcess p(owner);
    std::vector<string> args = {program, stepId, argument, state, completionCode};
    std::vector<char*> argv;
    for (string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[3] = {-1, -1, -1};
    if (p.open(nullptr, fds, program.c_str(), argv.data()) < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, program.c_str());
        return;
    }
    dprintfx(D_JOB, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             program.c_str(), stepId.c_str(), state.c_str(), completionCode.c_str());
    ::close(fds[0]);
    ::close(fds[1]);
    char piece[133];
    bool first = true;
    for (;;) {
        ssize_t n = ::read(fds[2], piece, 132);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        piece[n] = '\0';
        if (first) dprintfx(D_ALWAYS, "Output from monitor program:\n");
        first = false;
        dprintfx(D_ALWAYS, "\t%s", piece);
    }
    ::close(fds[2]);
    p.wait();
}
