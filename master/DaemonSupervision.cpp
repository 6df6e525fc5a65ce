// Which daemons run on this machine, bringing the running set in line with the
// configuration, stopping them all, and the mails about daemons that died.
#include "DaemonSupervision.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "Master.h"
#include "MasterFailover.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "frame/FrameThread.h"
#include "net/Machine.h"
#include "process/Mailer.h"

namespace {
const char* const kRunnable = "void Master::runnableDaemons(SimpleVector<int>&)";
}  // namespace

// Only the two references are stored here. The restart timer gets its interval in readSettings,
// which therefore has to run before the restart limit means anything: until then
// restarts_per_hour_ is 0.
DaemonSupervision::DaemonSupervision(Master& master, MasterFailovers& failovers)
    : master_(master), failovers_(failovers) {}

// Ticks of the timer call back into this object, so they are turned off before the members go.
// restart_timer_ is also the last member declared and so the first destroyed, while the table and
// its locks still exist.
DaemonSupervision::~DaemonSupervision() { stopTimer(); }

// Drops the table's references without sending a signal or waiting for an exit, unlike
// terminateDaemons. A record whose supervising thread still holds a reference lives on until that
// thread lets go.
void DaemonSupervision::releaseAll(const char* tag) {
    list_lock_.pr();
    for (int i = 0; i < DaemonSlot::COUNT; ++i) {
        // takeSlot gives slots_lock_ back before rel_ref runs, so a record deleted by this release
        // is not destroyed under the mutex.
        if (DaemonProcess* d = takeSlot(i)) d->rel_ref(tag);
    }
    list_lock_.v();
}

// ---- settings and what a daemon record asks

void DaemonSupervision::readSettings() {
    publish_obituaries_ = master_.configBool("PUBLISH_OBITUARIES") ? 1 : 0;
    obituary_lines_ = master_.configInt("OBITUARY_LOG_LENGTH");
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - PublishObituaries = %d\n", publish_obituaries_);
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - Lines = %d\n", obituary_lines_);

    restarts_per_hour_ = master_.configInt("RESTARTS_PER_HOUR");
    // The limit is forced into 0 to 120. A negative setting becomes 0, which also keeps it away
    // from the division below.
    if (restarts_per_hour_ < 0) restarts_per_hour_ = 0;
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", restarts_per_hour_);
    if (restarts_per_hour_ > 120) {
        restarts_per_hour_ = 120;
        dprintfx(D_ALWAYS, "Reduced RESTARTS_PER_HOUR to %d\n", restarts_per_hour_);
    }
    // The hour is spread evenly over the allowed restarts, in milliseconds: a limit of 10 gives
    // 360000, the maximum of 120 gives 30000. A limit of 0 cannot be divided by and takes the
    // fixed 32767, so the timer still gets a nonzero interval.
    int interval = restarts_per_hour_ ? 3600000 / restarts_per_hour_ : 32767;
    restart_timer_.update_interval(interval);
    dprintfx(D_ALWAYS, "Restart timer interval is %d ms.\n", interval);
}

string DaemonSupervision::setting(const char* key) { return master_.setting(key); }

const string& DaemonSupervision::commDirectory() { return master_.commDirectory(); }

bool DaemonSupervision::commDirectoryRefused() const { return master_.commDirectoryRefused(); }

bool DaemonSupervision::debugStartd() const { return master_.debug_startd != 0; }

SemaphoreConfig& DaemonSupervision::configLock() { return master_.configLock(); }

// Reached from a daemon record, so the shutdown is asked for with 0 here, while moveDaemons may
// ask for 1.
void DaemonSupervision::daemonLost() { master_.sigShutdown(0); }

// The mutex covers only this one look at the slot. Without listLock() held by the caller the
// answer may be outdated as soon as it is returned.
bool DaemonSupervision::filled(int slot) {
    std::lock_guard<std::mutex> g(slots_lock_);
    return daemons_[slot] != nullptr;
}

// ---- passes

// The master must end when the thread cannot start: the caller holds the pass's locks.
bool DaemonSupervision::startDaemonThread(DaemonProcess* d) {
    // With no_daemons set the record counts as started, so the pass goes on without an error, but
    // no thread exists and no reference is taken for one.
    if (master_.no_daemons) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", d->program.c_str());
        return true;
    }
    // This reference belongs to the supervising thread. It is taken before the thread exists
    // because the lambda carries only a bare pointer, and the record must not disappear before the
    // thread's first step.
    d->get_ref("void DaemonProcess::startDaemonThread()");
    int rc = zv::startFrameThread(d->name.c_str(), [d] { DaemonProcess::startDaemon(d); });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", d->name.c_str(), rc);
        // No thread will ever give the reference back, so it is returned here. The one held by the
        // table is untouched and the record stays in its slot.
        d->rel_ref("void DaemonProcess::startDaemonThread()");
        return false;
    }
    return true;
}

void DaemonSupervision::RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    supervision_.decrementRestartCounts();
}

void DaemonSupervision::runnableDaemons(std::vector<int>& runnable) {
    using S = DaemonSlot;
    // Old contents are discarded, so a flag is 1 only if a rule below sets it in this call.
    runnable.assign(S::COUNT, 0);
    // The managers run where their failover made this host active.
    if (failovers_.runs(S::CM) == 1) {
        runnable[S::CM] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", kRunnable);
        // The query helper is considered only where the central manager runs. The whole value has
        // to be a number equal to 1: "1" and "01" enable it, while "1x", "yes", an empty value or
        // an unset variable leave it off.
        const char* q = std::getenv("QRYHELPER_ENABLED");
        char* end = nullptr;
        if (q && *q && std::strtol(q, &end, 10) == 1 && *end == '\0') {
            runnable[S::QRYHELPER] = 1;
            dprintfx(D_FULLDEBUG, "%s - Qryhelper_runs_here = true\n", kRunnable);
        }
    }
    if (failovers_.runs(S::RESMGR) == 1) {
        runnable[S::RESMGR] = 1;
        dprintfx(D_FULLDEBUG, "%s - RESD_runs_here = true\n", kRunnable);
    }
    // Without a stanza for this machine the three flags below are all false, and the && keeps the
    // configuration from being asked with a null stanza.
    ZvStanza* local = master_.localMachineStanza();
    ZvConfig* c = master_.configuration();
    bool startd = local && c->boolValue(local, "STARTD");
    bool schedd = local && c->boolValue(local, "SCHEDD_HOST");
    bool kbdd = local && c->boolValue(local, "KBDD");
    runnable[S::STARTD] = startd;
    runnable[S::SCHEDD] = schedd;
    runnable[S::KBDD] = kbdd;
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", kRunnable, startd ? "true" : "false");
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", kRunnable, schedd ? "true" : "false");
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", kRunnable, kbdd ? "true" : "false");
    bool regmgr = failovers_.runs(S::REGMGR) == 1;
    runnable[S::REGMGR] = regmgr;
    dprintfx(D_FULLDEBUG, "%s - RegMgr_runs_here = %s\n", kRunnable, regmgr ? "true" : "false");
}

// A dry run: each runnable slot gets a temporary record that is validated and dropped. The table
// is neither read nor changed, and no daemon is started or stopped.
int DaemonSupervision::validateRunnableDaemons(std::vector<int>& runnable) {
    static const char* const kFn = "int Master::validateRunnableDaemons(SimpleVector<int>&)";
    runnableDaemons(runnable);
    int result = 1;
    for (int i = 0; i < DaemonSlot::COUNT; ++i) {
        if (!runnable[static_cast<size_t>(i)]) continue;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i, *this);
        // A new record has a count of 0. Taking one reference and releasing it after validate is
        // what deletes the temporary record.
        d->get_ref(kFn);
        int rc = d->validate();
        d->rel_ref(kFn);
        // Keeps the worst result: a 1 is replaced by whatever follows, a 0 only by 0 or less, and
        // a negative result stays. Results 1, -1, 1 therefore give -1, and one bad daemon is not
        // hidden by a good one after it.
        if (result == 1 || (result == 0 && rc <= 0)) result = rc;
    }
    return result < 0 ? -1 : 1;
}

// Compares each slot with its flag. Filled and wanted is reconfigured, filled and unwanted is
// stopped, empty and wanted is started, empty and unwanted is left alone. Stopped records are
// handed back in removed because waiting for their exit here would hold the locks for as long as a
// daemon takes to end.
int DaemonSupervision::startStopReconfig(const std::vector<int>& runnable,
                                         std::vector<DaemonProcess*>& removed) {
    static const char* const kFn =
        "int Master::startStopReconfig(SimpleVector<int>&, UiList<DaemonProcess>&)";
    int result = 1;
    auto take = [&result](int rc) {
        if (result == 1 || (result == 0 && rc <= 0)) result = rc;
    };
    list_lock_.pr();
    for (int i = 0; i < DaemonSlot::COUNT; ++i) {
        DaemonProcess* d;
        {
            // The mutex is held only to copy the pointer. The record stays valid afterwards
            // through the table's reference.
            std::lock_guard<std::mutex> g(slots_lock_);
            d = daemons_[i];
        }
        bool run = runnable[static_cast<size_t>(i)] != 0;
        if (d && run) {
            int rc = d->validate();
            take(rc);
            // A running daemon whose new settings are invalid is not reconfigured. It is left as
            // it is, and the result reports the failure.
            if (rc == 1) d->reconfigDaemon();
        } else if (d && !run) {
            d->terminateDaemon();
            // The table's reference moves into removed along with the pointer, so the slot is
            // cleared without a rel_ref and the caller owes one.
            removed.push_back(d);
            std::lock_guard<std::mutex> g(slots_lock_);
            daemons_[i] = nullptr;
        } else if (!d && run) {
            d = DaemonProcess::allocateDaemonProcess(i, *this);
            // This becomes the table's reference once the record is stored. If validation fails,
            // its release below deletes the record and the slot stays empty.
            d->get_ref(kFn);
            int rc = d->validate();
            take(rc);
            if (rc != 1) {
                d->rel_ref(kFn);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(slots_lock_);
                daemons_[i] = d;
            }
            if (!startDaemonThread(d)) {
                // A thread that cannot be started is marked apart from bad settings, since
                // moveDaemons chooses the shutdown argument by this flag.
                pass_fatal_ = true;
                take(-1);
            }
        }
    }
    list_lock_.v();
    return result < 0 ? -1 : 1;
}

void DaemonSupervision::moveDaemons() {
    std::vector<DaemonProcess*> removed;
    // Starts as success, so a pass that is not run because of a shutdown does not ask for another
    // one.
    int rc = 1;
    std::unique_lock<std::mutex> one(move_lock_);
    master_.unlessShuttingDown([&] {
        std::vector<int> runnable;
        runnableDaemons(runnable);
        rc = startStopReconfig(runnable, removed);
    });
    // Released before the waits below, so a daemon that is slow to end does not block other
    // passes.
    one.unlock();
    for (DaemonProcess* d : removed) {
        d->waitExit();
        // Gives back the reference that startStopReconfig took over from the table.
        d->rel_ref("void Master::moveDaemons()");
    }
    // Ending here, with the pass's locks released: the ordered shutdown takes them.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
        master_.sigShutdown(pass_fatal_ || commDirectoryRefused() ? 1 : 0);
    }
}

// Unlike moveDaemons, this keeps move_lock_ while it waits for the old daemon. A restart thus has
// the old process ended before the new one starts, and no other pass can fill the slot in between.
void DaemonSupervision::moveManager(int slot, bool run, bool restart) {
    static const char* const kFn = "void Master::moveManager(int, bool, bool)";
    std::unique_lock<std::mutex> one(move_lock_);
    DaemonProcess* stopped = nullptr;
    // With run set and restart clear nothing is stopped, and a manager already in its slot is
    // simply kept by the check further down.
    if (restart || !run) {
        list_lock_.pr();
        stopped = takeSlot(slot);
        if (stopped) stopped->terminateDaemon();
        list_lock_.v();
    }
    if (stopped) {
        stopped->waitExit();
        stopped->rel_ref(kFn);
    }
    if (!run) return;
    // Only the start is tied to the master not shutting down; stopping a manager is done in either
    // case.
    master_.unlessShuttingDown([&] {
        list_lock_.pr();
        bool empty;
        {
            std::lock_guard<std::mutex> g(slots_lock_);
            empty = daemons_[slot] == nullptr;
        }
        if (empty) {
            DaemonProcess* d = DaemonProcess::allocateDaemonProcess(slot, *this);
            d->get_ref(kFn);
            if (d->validate() == 1) {
                {
                    std::lock_guard<std::mutex> g(slots_lock_);
                    daemons_[slot] = d;
                }
                if (!startDaemonThread(d)) pass_fatal_ = true;
            } else {
                // Invalid settings delete the new record and leave the slot empty; this path
                // itself asks for no shutdown.
                d->rel_ref(kFn);
            }
        }
        list_lock_.v();
    });
}

// Empties the slot and returns what it held, null if it was empty. The table's reference passes to
// the caller, who must release it.
DaemonProcess* DaemonSupervision::takeSlot(int i) {
    std::lock_guard<std::mutex> g(slots_lock_);
    return std::exchange(daemons_[i], nullptr);
}

// Works in two rounds: every daemon is signalled first, and only then is each one waited for. They
// end side by side, so the shutdown lasts about as long as the slowest daemon and not the sum of
// all.
void DaemonSupervision::terminateDaemons() {
    std::vector<DaemonProcess*> stopped;
    std::vector<int> pids;
    list_lock_.pr();
    for (int i = 0; i < DaemonSlot::COUNT; ++i) {
        DaemonProcess* d = takeSlot(i);
        if (!d) continue;
        // Noted before the signal, because the trace below needs the pid the daemon had while it
        // ran.
        pids.push_back(d->pid());
        d->terminateDaemon();
        stopped.push_back(d);
    }
    list_lock_.v();
    for (size_t i = 0; i < stopped.size(); ++i) {
        DaemonProcess* d = stopped[i];
        int status = d->waitExit();
        // How each stopped daemon ended (the shutdown's check that all ended well).
        if (pids[i] > 0) {
            // The value is a raw wait status: 15 means ended by signal 15, 256 means exit status
            // 1. A negative value is no wait status, so it skips the macros and is traced as -1.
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

void DaemonSupervision::decrementRestartCounts() {
    list_lock_.pr();
    for (int i = 0; i < DaemonSlot::COUNT; ++i) {
        // The slot mutex stays held across the call, so the record cannot be taken out of its slot
        // between the test and the decrement.
        std::lock_guard<std::mutex> g(slots_lock_);
        if (daemons_[i]) daemons_[i]->decrementRestartCount();
    }
    list_lock_.v();
}

void DaemonSupervision::obituary(int status, const string& name, const string& program, const string& log) {
    dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
    LocalMailer mail;
    // With obituaries turned off the && stops here, and no mail is even begun.
    if (publish_obituaries_ && master_.startAdminMail(mail, dprintfToBuf(20, 32, "Zorvane Problem\n").c_str(),
                                                      "Sending obituary to %s\n")) {
        string host = master_.ownMachine()->name();
        // The low seven bits of a wait status hold the signal, the next byte the exit code. 139 is
        // 128 + 11 and reports signal 11, the 128 being the core dump bit; 768 has no signal bits
        // and reports exit status 3.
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
                                      obituary_lines_, name.c_str())
                             .c_str());
        bool exists = false;
        std::vector<string> lines = tailLines(log, obituary_lines_, &exists);
        // A log that cannot be opened does not stop the mail. The reason is written where the log
        // lines would have been.
        if (!exists) {
            mail.append_line("Can't open %s\n", log.c_str());
            dprintfx(D_ALWAYS, "Can't open %s\n", log.c_str());
        }
        for (const string& l : lines) mail.append_line("%s\n", l.c_str());
        mail.append_text(dprintfToBuf(20, 36,
                                      "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n",
                                      obituary_lines_, name.c_str())
                             .c_str());
        mail.send();
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

// Sent whether or not obituaries are published. The figure in the mail is the limit after
// readSettings bounded it, so a configured 500 appears as 120. Ending the master is not done here
// but through daemonLost.
void DaemonSupervision::restartsExceeded(const string& name) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
    LocalMailer mail;
    if (master_.startAdminMail(mail, dprintfToBuf(20, 32, "Zorvane Problem\n").c_str())) {
        mail.append_text(dprintfToBuf(20, 37, "HELP!\n\n").c_str());
        mail.append_text(
            dprintfToBuf(20, 38, "The Zorv_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                         master_.ownMachine()->name().c_str(), restarts_per_hour_, name.c_str())
                .c_str());
        mail.append_text(dprintfToBuf(20, 39, "Zorvane will be terminated.\n").c_str());
        mail.send();
        dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name.c_str());
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}
