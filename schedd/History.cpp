/*
 * Appends job and reservation history records and lends the whole file to a reader. Both append
 * methods take the lock, reopen the file, write, unlock, and only then report a failure by log and
 * mail. init takes the same lock and leaves it held until complete, so a transfer and an append
 * exclude each other. A job record is the job routed through a stream built on the open file, with
 * thread-wide state that narrows it to one step. Job records are synchronised after the unlock,
 * reservation texts while the lock is still held.
 */
#include "History.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/HistoryPermission.h"
#include "base/dprintf.h"
#include "model/HistoryFileTransaction.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Usage.h"
#include "process/Mailer.h"
#include "route/Context.h"
#include "store/JobQueue.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {
// Per thread, so that a routing in another thread does not see this one's step. append sets it
// under the lock and puts the earlier value back.
thread_local Context* t_routed_step = nullptr;
}

HistoryFile::HistoryFile(HistoryHost* host, string& p) : path(p), host_(host) {}

HistoryFile::~HistoryFile() { HistoryFile::close(); }

// Can be repeated: file is null afterwards, and deleting null does nothing.
void HistoryFile::close() {
    delete file;
    file = nullptr;
}

// Reports nothing to the caller: on shutdown or a failed open, file stays null, and callers must
// test it. The close() call is virtual, so a job file drops its stream before the file under it.
void HistoryFile::open() {
    close();
    if (host_->shuttingDown()) return;
    int mode = CheckSetHistoryPermission(host_->historyPermission());
    struct stat st;
    // The mode given to ::open counts only when it creates the file, so an existing file gets the
    // current setting here. A failed chmod is logged and the open still goes on.
    if (::stat(path.c_str(), &st) == 0 && ::chmod(path.c_str(), mode) != 0) {
        // Large enough for any mode: a 32-bit int has at most 11 octal digits, 12 characters with
        // the terminator.
        char m[16];
        std::snprintf(m, sizeof m, "%03o", mode);
        dprintfx(0x81, 1, 23, "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n", dprintf_command(),
                 path.c_str(), m);
    }
    dprintfx(D_JOB, "%s: Attempting to open %s with permission %03o\n", "virtual void HistoryFile::open()",
             path.c_str(), mode);
    // O_APPEND puts each write at the end, wherever a reader has left the position; O_RDWR lets
    // init's caller read through the same descriptor.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", path.c_str(), errno);
        return;
    }
    file = new FileDesc(fd, FileDesc::PLAIN_FILE);
}

// The lock stays held on every return, -2 and -1 included, so each call must be paired with
// complete or later appends block.
int HistoryFile::init() {
    ZV_WRITE_LOCK(lock, "History File Lock");
    open();
    if (!file) return -2;
    struct stat st;
    // A failed fstat is reported like an empty file.
    if (::fstat(file->get_fd(), &st) != 0 || st.st_size == 0) return -1;
    ::lseek(file->get_fd(), 0, SEEK_SET);
    return 1;
}

// Truncates through the descriptor, so it must come before the close. With accounting on, the file
// stays open until the next open() replaces it.
void HistoryFile::complete(int truncate) {
    if (truncate && file) {
        if (::ftruncate(file->get_fd(), 0) != 0)
            dprintfx(D_ALWAYS, "%s: cannot truncate %s, errno = %d\n",
                     "virtual void HistoryFile::complete(int)", path.c_str(), errno);
    }
    if (!acctEnabled()) close();
    ZV_UNLOCK(lock, "History File Lock");
}

// Both append methods call this after the unlock, so mailing does not hold up other appenders. The
// formats must fit the fixed arguments: the first takes program name, what and err (%s, %s, %d),
// the second program name and host (%s, %s).
void HistoryFile::mailFailure(int first_number, const char* first_default, const string& what, int err,
                              int second_number, const char* second_default) {
    string to;
    // Each address is followed by a blank: "root" and "adm" give "root adm ".
    for (const string& a : host_->administrators()) to += a + " ";
    string host = host_->localMachineName();
    string subject, l1, l2, l3;
    dprintfToBuf(subject, 0x80, 20, 58, "%s: Problem with history file.", dprintf_command());
    dprintfToBuf(l1, 0x80, 20, first_number, first_default, dprintf_command(), what.c_str(), err);
    dprintfToBuf(l2, 0x80, 20, second_number, second_default, dprintf_command(), host.c_str());
    dprintfToBuf(l3, 0x80, 20, 61, "%s: Re-enable with: zvrctl -h %s reconfig or zvrctl -h %s recycle.\n",
                 dprintf_command(), host.c_str(), host.c_str());
    LocalMailer mail;
    mail.initialize(to.c_str(), "", subject.c_str());
    mail.append_line("%s", l1.c_str());
    mail.append_line("%s", l2.c_str());
    mail.append_line("%s", l3.c_str());
    mail.send();
}

// ---- job history

JobHistoryFile::JobHistoryFile(HistoryHost* host, string& p) : HistoryFile(host, p) {}

JobHistoryFile::~JobHistoryFile() { JobHistoryFile::close(); }

// Opens its own descriptor because append calls durable after the unlock, when another append may
// already have replaced file. fdatasync acts on the file, so data written through other
// descriptors is covered.
bool JobHistoryFile::syncFile() {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

// The stream exists only when file does, so a null file also means a null stream. It is set to
// encode here because append only writes.
void JobHistoryFile::open() {
    HistoryFile::open();
    delete stream;
    stream = nullptr;
    if (!file) return;
    stream = new NetRecordStream(file, false);
    stream->encode();
}

// The stream was built on file, so it goes first.
void JobHistoryFile::close() {
    delete stream;
    stream = nullptr;
    HistoryFile::close();
}

int JobHistoryFile::acctEnabled() { return host_->accountingEnabled(1) ? 1 : 0; }

Context* JobHistoryFile::routedStep() { return t_routed_step; }

namespace {
constexpr uint64_t kUsageFlags = 0x8000000000ULL | 0x20000000ULL;

// Seconds and microseconds of a time in microseconds, as "%6d.%6.6d" prints them.
int secs(long long us) { return static_cast<int>(us / 1000000); }
int usecs(long long us) { return static_cast<int>(us % 1000000); }

void usageLines(const char* head, const DispatchUsage& u) {
    dprintfx(
        kUsageFlags,
        "%s -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, utime = %6d.%6.6d\n",
        head, secs(u.starter_stime), usecs(u.starter_stime), secs(u.starter_utime), usecs(u.starter_utime),
        secs(u.step_stime), usecs(u.step_stime), secs(u.step_utime), usecs(u.step_utime));
}
}  // namespace

void JobHistoryFile::display_step_usage(Step* step) {
    // A null step is expected: append passes the result of a dynamic_cast. The flag test spares
    // the walks below when nothing would be printed.
    if (!step || !dprintf_flag_is_set(kUsageFlags)) return;
    dprintfx(kUsageFlags, "Job Step Id: %s\n", step->id().c_str());
    // The step's usage is the sum over every dispatch on every machine.
    DispatchUsage total;
    for (Node* n : step->nodes())
        for (MachineUsage* mu : n->machineUsages())
            for (DispatchUsage* du : mu->dispatch_usages) total.update_usage(*du);
    usageLines("Overall Step", total);
    for (Node* n : step->nodes()) {
        for (MachineUsage* mu : n->machineUsages()) {
            dprintfx(kUsageFlags, "Machine %s\n", mu->machine_name.c_str());
            for (DispatchUsage* du : mu->dispatch_usages) {
                char head[32];
                std::snprintf(head, sizeof head, "Dispatch %d", static_cast<int>(du->event_names.size()));
                usageLines(head, *du);
                // An event record holds its name and time; it carries no times of its own.
                DispatchUsage none;
                for (const string& e : du->event_names) {
                    string eh = string("Event ") + e;
                    usageLines(eh.c_str(), none);
                }
            }
        }
    }
}

// A step without a job returns -1 before the lock is taken, with no mail and accounting left as it
// was. From there on err collects the failure, and the log, the mail and the -1 follow after the
// unlock.
int JobHistoryFile::append(Context* step) {
    const SpoolModel* m = JobQueue::model();
    Context* job = m && step ? m->stepJob(step) : nullptr;
    if (!job) return -1;
    display_step_usage(dynamic_cast<Step*>(step));
    int err = 0;
    ZV_WRITE_LOCK(lock, "History File Lock");
    open();
    Context* saved = t_routed_step;
    t_routed_step = step;
    // Of the job's steps only this one goes into the record.
    Step* st = dynamic_cast<Step*>(step);
    HistoryFileTransaction* filter = new HistoryFileTransaction(st ? st->id() : string(""));
    filter->get_ref("JobHistoryFile::append");
    Thread* self = Thread::current();
    // The routing below runs with the filter as the thread's transaction; the caller's is kept to
    // be put back.
    TransAction* savedTrans = self->transaction;
    self->transaction = filter;
    if (!file) {
        err = 2;
        host_->disableAccounting(1);
    } else if (!stream) {
        dprintfx(D_ALWAYS, "%s: Failed to update job history file for job %s. historyStream = NULL.\n",
                 "virtual int JobHistoryFile::append(Context*)", host_->jobId(job).c_str());
    } else {
        stream->setRouteFlag(HISTORY_ROUTE);
        // Cleared so that an old value is not taken for this write's error. If the routing fails
        // and errno is still 0, err becomes EIO, so a failure cannot pass as 0.
        errno = 0;
        if (Element::route_encode(*stream, job) && stream->endofrecord(TRUE)) {
            host_->setHistoryMark(step, 1);
        } else {
            err = errno ? errno : EIO;
            host_->disableAccounting(1);
        }
    }
    // The record is on disk before the step leaves the spool: one sync, after the
    // lock, for the records of every thread that appended meanwhile.
    uint64_t seq = file && err == 0 ? sync_.wrote() : 0;
    // Put back before rel_ref, which may drop the filter's last hold; the thread must not be left
    // pointing at it.
    self->transaction = savedTrans;
    filter->rel_ref("JobHistoryFile::append");
    t_routed_step = saved;
    ZV_UNLOCK(lock, "History File Lock");
    // The 0 chosen above skips the wait when err is already set.
    if (seq && sync_.durable(seq) != 0) {
        err = errno ? errno : EIO;
        host_->disableAccounting(1);
    }
    if (err) {
        string id = host_->jobId(job), name = host_->jobName(job);
        dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", id.c_str(), name.c_str(),
                 err);
        mailFailure(59, "%s: Error appending job %s to the history file, errno = %d.\n", name, err, 60,
                    "%s: Accounting has been disabled on machine: %s.\n");
        return -1;
    }
    return 0;
}

// ---- reservation history

ReservationHistoryFile::ReservationHistoryFile(HistoryHost* host, string& p) : HistoryFile(host, p) {}

int ReservationHistoryFile::acctEnabled() { return host_->accountingEnabled(8) ? 1 : 0; }

// Writes all texts under one lock; an empty list writes nothing and returns 0. A failed text does
// not stop the loop: if the first fails and the second succeeds, err keeps the first error and the
// result is -1.
int ReservationHistoryFile::append(Context* r) {
    int err = 0;
    ZV_WRITE_LOCK(lock, "History File Lock");
    open();
    if (!file) {
        err = 2;
        host_->disableAccounting(8);
    } else {
        for (const string& text : host_->reservationHistory(r)) {
            errno = 0;
            // A short write counts as a failure too: 80 of 100 bytes with errno still 0 gives EIO.
            if (file->write(text.c_str(), text.size()) != static_cast<ssize_t>(text.size())) {
                err = errno ? errno : EIO;
                host_->disableAccounting(8);
            }
            // Runs for each text, even after a failed write, but its error does not replace one
            // already in err.
            if (::fsync(file->get_fd()) != 0 && !err) {
                err = errno;
                host_->disableAccounting(8);
            }
        }
    }
    ZV_UNLOCK(lock, "History File Lock");
    if (err) {
        string id = host_->reservationId(r);
        dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", id.c_str(),
                 err);
        mailFailure(64, "%s: Error appending reservation %s to the reservation history file, errno = %d.\n",
                    id, err, 65, "%s: Accounting for reservations has been disabled on machine: %s.\n");
        return -1;
    }
    return 0;
}
