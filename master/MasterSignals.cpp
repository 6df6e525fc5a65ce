// How the master ends (the ordered shutdown on its own thread, exit, recycle), the
// restart of every daemon on SIGINT and the reconfiguration on SIGHUP and the
// control command. Every ending goes through the shutting-down flag.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "DaemonSupervision.h"
#include "FileSystemMonitors.h"
#include "Master.h"
#include "MasterCheckpoints.h"
#include "MasterFailover.h"
#include "ScheddLists.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "frame/FrameThread.h"
#include "net/Machine.h"

namespace {

// A thread the master cannot do without: when it cannot start, the master exits (1).
void startThreadOrExit(const char* name, std::function<void()> fn) {
    int rc = zv::startFrameThread(name, std::move(fn));
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", name, rc);
        std::fflush(nullptr);
        ::_exit(1);
    }
}

}  // namespace

void Master::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
}

// The answer is a snapshot, and an ending may begin right after it. Work that must not overlap
// with the start of an ending belongs in unlessShuttingDown.
bool Master::shuttingDown() {
    shutting_down_lock_.pr();
    bool s = shutting_down_ != 0;
    shutting_down_lock_.v();
    return s;
}

// The pass runs while the lock is held for reading, so startEnding, which takes it for writing,
// waits until the pass is done. For that reason the pass itself must not call exit, sigShutdown or
// restart_master: they would wait for their own caller.
void Master::unlessShuttingDown(const std::function<void()>& pass) {
    shutting_down_lock_.pr();
    if (!shutting_down_) pass();
    shutting_down_lock_.v();
}

// An ending can come before start-up has built every part, hence the tests; supervision_ must
// already exist.
void Master::stopTimers() {
    supervision_->stopTimer();
    if (failovers_) failovers_->stopTimers();
    if (schedd_lists_) schedd_lists_->setTimer(0);
    if (fs_monitors_) fs_monitors_->stop();
}

// Test and set happen under one write lock, so exactly one caller gets true, and its status is the
// one kept. After sigShutdown(1), a SIGTERM asking for status 0 changes nothing.
bool Master::startEnding(int status) {
    shutting_down_lock_.p();
    bool already = shutting_down_ != 0;
    if (!already) {
        shutting_down_ = 1;
        exit_status_ = status;
    }
    shutting_down_lock_.v();
    return !already;
}

// Ends the master on the calling thread without stopping timers or daemons, unlike sigShutdown. If
// an ending is already under way, the process stops at once with status 1.
void Master::exit(int status) {
    if (!startEnding(status)) {
        dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
        std::fflush(nullptr);
        ::_exit(1);
    }
    shutdown();
}

// The last step of both exit and the shutdown thread. _exit runs no exit handlers and flushes no
// stdio, so the printer and the streams are flushed by hand first; a nonzero status also has the
// printer dump its logs to file.
void Master::shutdown() {
    ZvNetProcess::shutdown();
    shutting_down_lock_.pr();
    int status = exit_status_;
    shutting_down_lock_.v();
    if (Printer* p = Printer::defPrinter()) {
        if (status != 0) p->dumpLogsToFile();
        p->flushPrint();
    }
    std::fflush(nullptr);
    ::_exit(status);
}

// Returns without waiting for the daemons to end, so callers must leave on their own. Later
// requests are dropped, which keeps a second shutdown thread from starting.
void Master::sigShutdown(int status) {
    if (!startEnding(status)) return;
    startThreadOrExit("shutdown", [this] { startShutdown(this); });
}

// Timers go first so that none fires while things are being taken down. Daemons are ended before
// the process exits.
void Master::startShutdown(Master* m) {
    m->stopTimers();
    m->checkpoints_->terminateUserProcesses();
    m->supervision_->terminateDaemons();
    dprintfx(D_ALWAYS, "%s: all daemons have ended; the master exits.\n", masterName);
    m->shutdown();
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown(0);
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown(0);
}

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, "Master shutting down now.\n");
    sigShutdown(0);
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    startThreadOrExit("shutdown-restart", [this] { sigintShutdownRestart(this); });
}

// The shutting-down flag stays clear, since the master itself lives on. The configuration lock is
// taken only for moveDaemons, so that ending the daemons does not hold up a reconfiguration.
void Master::sigintShutdownRestart(Master* m) {
    static const char* const kFn = "static void Master::sigintShutdownRestart(Master*)";
    m->checkpoints_->terminateUserProcesses();
    m->supervision_->terminateDaemons();
    m->configLock().pr(kFn);
    m->supervision_->moveDaemons();
    m->configLock().v(kFn);
}

void Master::restart_master() {
    shutting_down_lock_.p();
    bool already = shutting_down_ != 0;
    if (!already) shutting_down_ = 1;
    shutting_down_lock_.v();
    if (already) return;
    ZvNetProcess::shutdown();
    checkpoints_->terminateUserProcesses();
    supervision_->terminateDaemons();
    // A successful exec replaces the process image and would drop whatever stdio still holds.
    std::fflush(nullptr);
    setEuid(0);
    string prog = master_program;
    ::execl(prog.c_str(), masterName, "-r", static_cast<char*>(nullptr));
    // execl returns only on failure. errno is saved before unsetEuid can change it.
    int e = errno;
    unsetEuid();
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Zorvane will be terminated.\n",
             masterName, ownMachine()->name().c_str(), e);
    // The flag must be cleared first: with it set, startEnding would return false and sigShutdown
    // would do nothing, leaving a master without daemons.
    shutting_down_lock_.p();
    shutting_down_ = 0;
    shutting_down_lock_.v();
    sigShutdown(0);
}

// The caller must hold the configuration lock for reading, and holds it so again on return. In
// between it is released and taken for writing; another thread may get in at that gap, so nothing
// read from the configuration before the call may be relied on afterwards.
void Master::reconfigCmd() {
    static const char* const kFn = "void Master::reconfigCmd()";
    // An active alternate hands its managers back before the tables are built anew.
    failovers_->leaveForReconfiguration();
    configLock().v(kFn);
    configLock().p(kFn);
    ++reconfig_count;
    // Arms the saved-logs mail again: DisableSavelog swaps this 1 for 0 and mails only if it found
    // the 1.
    savelog_problem = 1;
    init_params();
    configLock().v(kFn);
    configLock().pr(kFn);
    int count = reconfig_count;
    supervision_->moveDaemons();
    dprintfx(D_ALWAYS, "%s: reconfiguration %d done.\n", masterName, count);
}

void Master::handleSighup() {
    static const char* const kFn = "virtual void Master::handleSighup()";
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    // reconfigCmd starts by releasing a read lock, so one has to be taken here.
    configLock().pr(kFn);
    reconfigCmd();
    configLock().v(kFn);
}
