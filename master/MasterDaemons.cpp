// Which daemons run on this machine, bringing the running set in line with the
// configuration, stopping them all, and the mails about daemons that died.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "DaemonProcess.h"
#include "Master.h"
#include "MasterFailover.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "frame/FrameThread.h"
#include "net/Machine.h"
#include "process/Mailer.h"

namespace {

// Works out which daemon slots should be filled, compares that with the slots that are, and
// starts, reconfigures or stops daemons until the two agree. Locks nest in one order: move_lock_,
// shutting_down_lock, daemon_list_lock for a pass over the table, and slots_lock for a single look
// at a slot. Records are reference counted: the reference taken at allocation belongs to the slot,
// goes to whoever empties the slot, and is released after waitExit. moveDaemons handles the whole
// table, moveManager one slot, and terminateDaemons empties the table. The remaining code lowers
// restart counts and writes mails to the administrator.
const char* const kRunnable = "void Master::runnableDaemons(SimpleVector<int>&)";

// Starts the supervising thread of a record that sits in its slot; false when the
// thread cannot start (the master must end: its caller holds the pass's locks).
bool startDaemonThread(Master* m, DaemonProcess* d) {
    // This counts as success: the record stays in its slot and the pass goes on, although no
    // thread supervises it.
    if (m->no_daemons) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", d->program.c_str());
        return true;
    }
    // Taken before the start because the new thread may already be running when the call returns.
    // It is given back here only when no thread was created.
    d->get_ref("void DaemonProcess::startDaemonThread()");
    int rc = zv::startFrameThread(d->name.c_str(), [d] { DaemonProcess::startDaemon(d); });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", d->name.c_str(), rc);
        d->rel_ref("void DaemonProcess::startDaemonThread()");
        return false;
    }
    return true;
}

}  // namespace

void RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}

void Master::runnableDaemons(std::vector<int>& runnable) {
    // Every slot starts at 0, so a daemon that is not switched on below is stopped by the pass
    // that uses this vector.
    runnable.assign(DAEMON_SLOTS, 0);
    Machine* me = ownMachine();
    const char* host = me->name().c_str();
    // The managers run where their failover made this host active.
    if (failovers_->runs(CM) == 1) {
        runnable[CM] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", kRunnable);
        // The helper is considered only where the central manager runs. The whole value must read
        // as the number 1: "1" enables it, while "1x" leaves end at the x and "yes" converts to 0.
        const char* q = std::getenv("QRYHELPER_ENABLED");
        char* end = nullptr;
        if (q && *q && std::strtol(q, &end, 10) == 1 && *end == '\0') {
            runnable[QRYHELPER] = 1;
            dprintfx(D_FULLDEBUG, "%s - Qryhelper_runs_here = true\n", kRunnable);
        }
    }
    // The comparison with 1 matters, because runs() answers -1, which would count as true, for a
    // slot that belongs to no failover.
    if (failovers_->runs(RESMGR) == 1) {
        runnable[RESMGR] = 1;
        dprintfx(D_FULLDEBUG, "%s - RESD_runs_here = true\n", kRunnable);
    }
    // Without a stanza for this machine the three flags below are false, so these daemons are
    // stopped or not started.
    ZvStanza* local = localMachineStanza();
    ZvConfig* c = configuration();
    bool startd = local && c->boolValue(local, "STARTD");
    bool schedd = local && c->boolValue(local, "SCHEDD_HOST");
    bool kbdd = local && c->boolValue(local, "KBDD");
    runnable[STARTD] = startd;
    runnable[SCHEDD] = schedd;
    runnable[KBDD] = kbdd;
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", kRunnable, startd ? "true" : "false");
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", kRunnable, schedd ? "true" : "false");
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", kRunnable, kbdd ? "true" : "false");
    bool regmgr = failovers_->runs(REGMGR) == 1;
    runnable[REGMGR] = regmgr;
    dprintfx(D_FULLDEBUG, "%s - RegMgr_runs_here = %s\n", kRunnable, regmgr ? "true" : "false");
    (void)host;
}

// The reference is taken under the same lock as the read; otherwise another thread could empty the
// slot and release the record in between. Returns null for an empty slot or an index out of range.
// The caller must release a non-null result with the same tag.
DaemonProcess* Master::daemonRef(int i, const char* tag) {
    if (i < 0 || i >= DAEMON_SLOTS) return nullptr;
    std::lock_guard<std::mutex> g(slots_lock);
    DaemonProcess* d = daemons[i];
    if (d) d->get_ref(tag);
    return d;
}

// The position in the result is the slot number, and an empty slot yields -1. The reference keeps
// each record alive while its pid is read outside slots_lock.
std::vector<int> Master::daemonPids() {
    std::vector<int> out;
    for (int i = 0; i < DAEMON_SLOTS; ++i) {
        DaemonProcess* d = daemonRef(i, "Master::daemonPids");
        out.push_back(d ? d->pid() : -1);
        if (d) d->rel_ref("Master::daemonPids");
    }
    return out;
}

// Needs one entry in runnable for each slot. Records taken out of the table are only told to stop;
// they go to the caller in removed, together with the slot's reference, so that the wait can
// happen after the locks are released. Returns -1 when a negative code was collected, otherwise 1.
int Master::startStopReconfig(const std::vector<int>& runnable, std::vector<DaemonProcess*>& removed) {
    static const char* const kFn =
        "int Master::startStopReconfig(SimpleVector<int>&, UiList<DaemonProcess>&)";
    int result = 1;
    // Keeps the worst code seen: a 1 gives way to anything, a 0 only to 0 or less, and a negative
    // code stays. The codes 1, 0, 1, -1 take result through 1, 0, 0, -1.
    auto take = [&result](int rc) {
        if (result == 1 || (result == 0 && rc <= 0)) result = rc;
    };
    daemon_list_lock.pr();
    for (int i = 0; i < DAEMON_SLOTS; ++i) {
        DaemonProcess* d;
        {
            std::lock_guard<std::mutex> g(slots_lock);
            d = daemons[i];
        }
        bool run = runnable[static_cast<size_t>(i)] != 0;
        if (d && run) {
            int rc = d->validate();
            take(rc);
            // A running daemon whose record fails validation is left in its slot and is not
            // reconfigured.
            if (rc == 1) d->reconfigDaemon();
        } else if (d && !run) {
            d->terminateDaemon();
            removed.push_back(d);
            std::lock_guard<std::mutex> g(slots_lock);
            daemons[i] = nullptr;
        } else if (!d && run) {
            d = DaemonProcess::allocateDaemonProcess(i);
            d->get_ref(kFn);
            int rc = d->validate();
            take(rc);
            // The record never reached the table, so its only reference here is dropped and the
            // loop goes on with the next slot. A code of 0 skips just this daemon; a negative one
            // also makes the pass return -1.
            if (rc != 1) {
                d->rel_ref(kFn);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(slots_lock);
                daemons[i] = d;
            }
            if (!startDaemonThread(this, d)) {
                // Remembered beyond this pass so that moveDaemons can tell this failure from a
                // validation error when it picks the exit status.
                pass_fatal_ = true;
                take(-1);
            }
        }
    }
    daemon_list_lock.v();
    return result < 0 ? -1 : 1;
}

void Master::moveDaemons() {
    std::vector<DaemonProcess*> removed;
    int rc = 1;
    std::unique_lock<std::mutex> one(move_lock_);
    // Held across the whole pass, not just the test, so that shutdown cannot be flagged between
    // the test and the start of a daemon.
    shutting_down_lock.pr();
    if (!shutting_down) {
        std::vector<int> runnable;
        runnableDaemons(runnable);
        rc = startStopReconfig(runnable, removed);
    }
    shutting_down_lock.v();
    one.unlock();
    // The waits come after the locks are released, so a daemon that is slow to end does not block
    // other users of the table.
    for (DaemonProcess* d : removed) {
        d->waitExit();
        d->rel_ref("void Master::moveDaemons()");
    }
    // Ending here, with the pass's locks released: the ordered shutdown takes them.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
        // The argument is 1 when a thread could not be started or the communication directory was
        // refused, and 0 for other failures of the pass.
        sigShutdown(pass_fatal_ || commDirectoryRefused() ? 1 : 0);
    }
}

// With run false the slot is emptied; with run and restart the old daemon is replaced; with run
// alone an empty slot is filled and a filled one is left untouched. move_lock_ is held throughout,
// including the wait, so no other move can refill the slot while the old process is ending.
void Master::moveManager(int slot, bool run, bool restart) {
    static const char* const kFn = "void Master::moveManager(int, bool, bool)";
    std::unique_lock<std::mutex> one(move_lock_);
    DaemonProcess* stopped = nullptr;
    if (restart || !run) {
        daemon_list_lock.pr();
        stopped = takeSlot(slot);
        if (stopped) stopped->terminateDaemon();
        daemon_list_lock.v();
    }
    // The old manager has ended before a new one is started below, so two never run from this slot
    // at once. daemon_list_lock is free during the wait.
    if (stopped) {
        stopped->waitExit();
        stopped->rel_ref(kFn);
    }
    if (!run) return;
    shutting_down_lock.pr();
    if (!shutting_down) {
        daemon_list_lock.pr();
        bool empty;
        {
            std::lock_guard<std::mutex> g(slots_lock);
            empty = daemons[slot] == nullptr;
        }
        if (empty) {
            DaemonProcess* d = DaemonProcess::allocateDaemonProcess(slot);
            d->get_ref(kFn);
            if (d->validate() == 1) {
                {
                    std::lock_guard<std::mutex> g(slots_lock);
                    daemons[slot] = d;
                }
                if (!startDaemonThread(this, d)) pass_fatal_ = true;
            } else {
                // A manager that fails validation leaves the slot empty.
                d->rel_ref(kFn);
            }
        }
        daemon_list_lock.v();
    }
    shutting_down_lock.v();
}

// Reading and clearing are one step under the lock, so two callers cannot get the same record. The
// slot's reference passes to the caller, who must release it.
DaemonProcess* Master::takeSlot(int i) {
    std::lock_guard<std::mutex> g(slots_lock);
    return std::exchange(daemons[i], nullptr);
}

// Two loops on purpose: every daemon is told to stop before the first wait, so they shut down side
// by side and the total time is near that of the slowest, not the sum.
void Master::terminateDaemons() {
    std::vector<DaemonProcess*> stopped;
    std::vector<int> pids;
    daemon_list_lock.pr();
    for (int i = 0; i < DAEMON_SLOTS; ++i) {
        DaemonProcess* d = takeSlot(i);
        if (!d) continue;
        // Read before the order to stop, while the record still describes the running process.
        // pids and stopped grow together, so index i means the same daemon in both.
        pids.push_back(d->pid());
        d->terminateDaemon();
        stopped.push_back(d);
    }
    daemon_list_lock.v();
    for (size_t i = 0; i < stopped.size(); ++i) {
        DaemonProcess* d = stopped[i];
        int status = d->waitExit();
        // How each stopped daemon ended (the shutdown's check that all ended well).
        if (pids[i] > 0) {
            // A negative status means there is none to decode and is logged as -1. Otherwise a
            // status of 9 reads as signal 9 and 256 as exit status 1.
            if (status >= 0 && WIFSIGNALED(status))
                dprintfx(D_ALWAYS, "\"%s\" (pid %d) stopped by signal %d.\n", d->name.c_str(), pids[i],
                         WTERMSIG(status));
            else
                dprintfx(D_ALWAYS, "\"%s\" (pid %d) stopped with exit status %d.\n", d->name.c_str(), pids[i],
                         status >= 0 ? WEXITSTATUS(status) : -1);
        }
        d->rel_ref("void Master::terminateDaemons()");
    }
}

void Master::decrementRestartCounts() {
    daemon_list_lock.pr();
    for (int i = 0; i < DAEMON_SLOTS; ++i) {
        // Taken afresh for each slot, so daemonRef can get in between; the outer lock keeps starts
        // and stops out for the whole loop.
        std::lock_guard<std::mutex> g(slots_lock);
        if (daemons[i]) daemons[i]->decrementRestartCount();
    }
    daemon_list_lock.v();
}

void Master::obituary(int status, const string& name, const string& program, const string& log) {
    dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
    LocalMailer mail;
    // The setting is tested first, so no mail is even begun when obituaries are switched off.
    if (publish_obituaries &&
        startAdminMail(mail, dprintfToBuf(20, 32, "Zorvane Problem\n").c_str(), "Sending obituary to %s\n")) {
        string host = ownMachine()->name();
        // The low seven bits of a wait status hold the signal: 139 gives 139 & 0x7f = 11, with the
        // core flag masked out. 512 has none of these bits and is reported as exit status 512 >> 8
        // = 2. A negative status also takes the exit branch, where -256 becomes 256 and shows as
        // 1.
        if (status >= 0 && (status & 0x7f))
            mail.append_text(dprintfToBuf(20, 33, "\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(),
                                          host.c_str(), status & 0x7f)
                                 .c_str());
        else
            mail.append_text(
                dprintfToBuf(20, 34, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n",
                             name.c_str(), program.c_str(), host.c_str(), (std::abs(status) >> 8) & 0xff)
                    .c_str());
        mail.append_text(dprintfToBuf(20, 35,
                                      "***** The last %d lines of the \"%s\" logfile follow: *****\n\n",
                                      obituary_lines, name.c_str())
                             .c_str());
        bool exists = false;
        // A log that cannot be opened does not stop the mail; the text then says so in place of
        // the lines.
        std::vector<string> lines = tailLines(log, obituary_lines, &exists);
        if (!exists) {
            mail.append_line("Can't open %s\n", log.c_str());
            dprintfx(D_ALWAYS, "Can't open %s\n", log.c_str());
        }
        for (const string& l : lines) mail.append_line("%s\n", l.c_str());
        mail.append_text(dprintfToBuf(20, 36,
                                      "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n",
                                      obituary_lines, name.c_str())
                             .c_str());
        mail.send();
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

// Only reports: the text announces the end of the system, but nothing in this method stops a
// daemon or the master.
void Master::mail_exceeded_restarts_per_hour(const string& name) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
    LocalMailer mail;
    if (startAdminMail(mail, dprintfToBuf(20, 32, "Zorvane Problem\n").c_str())) {
        mail.append_text(dprintfToBuf(20, 37, "HELP!\n\n").c_str());
        mail.append_text(
            dprintfToBuf(20, 38, "The Zorv_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                         ownMachine()->name().c_str(), restarts_per_hour, name.c_str())
                .c_str());
        mail.append_text(dprintfToBuf(20, 39, "Zorvane will be terminated.\n").c_str());
        mail.send();
        dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name.c_str());
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}
