/*
 * Watches free space and free inodes of the filesystems behind a set of directories and acts when
 * a value crosses a limit. Monitors::start builds one monitor per filesystem and kind, each with
 * three thresholds, runs a first pass and then sets the timer. A pass goes from checkAll to
 * Monitor::check, which reads the filesystem and hands the value to its thresholds; these mail,
 * drain, switch logs and accounting, or shut down through Actions. The set of monitors is shared
 * between passes and start, and lock_ guards it.
 */
#include "FileSystemMonitors.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ScaledNumber.h"
#include "base/dprintf.h"

namespace fsmon {

// On failure out is left untouched and errno still holds the reason, which the callers print.
int realStatFs(const std::string& path, FsStatus& out) {
    struct statfs s {};
    if (::statfs(path.c_str(), &s) != 0) return -1;
    out.blockSize = static_cast<int64_t>(s.f_bsize);
    // f_bfree includes blocks reserved for the superuser, so the figure can be higher than what an
    // ordinary user may still fill.
    out.freeBlocks = static_cast<int64_t>(s.f_bfree);
    out.freeInodes = static_cast<int64_t>(s.f_ffree);
    // The parts of f_fsid have no portable names, so the identifier is copied as raw bytes. It
    // serves only for comparing and printing.
    std::memcpy(out.id, &s.f_fsid, sizeof out.id);
    out.type = static_cast<int64_t>(s.f_type);
    return 0;
}

// ---- thresholds

Threshold::Threshold(Kind kind, const std::string& name, const std::string& units, Limits l, Actions& a)
    : kind_(kind),
      name_(name),
      units_(units),
      low_(l.low),
      high_(l.high),
      previous_(l.low + 1),
      actions_(a) {}

// Fires on a crossing, not on a level, and swings between two states so that a value hovering near
// a limit does not repeat its mail. With low 100 and high 200, previous_ starts at 101: in state 1
// a value of 90 runs lowAction, 150 then does nothing, and 201 runs highAction. A value equal to a
// limit has not crossed it.
void Threshold::check(int64_t value, const std::string& text) {
    current_ = value;
    if (state_ == 1) {
        if (previous_ >= low_ && value < low_) {
            lowAction(text);
            state_ = 0;
        }
    } else if (previous_ <= high_ && value > high_) {
        highAction(text);
        state_ = 1;
    }
    previous_ = value;
}

namespace {

// Ties one bit of a role mask to the sentences mailed when that role is stopped and resumed.
struct RoleText {
    int role;
    const char* stopped;
    const char* resumed;
};
// The order here is the order of the sentences in the mail, and of the drain and resume calls made
// while it is written.
const RoleText kRoles[] = {
    {Logs, "\nZorvane logs are being stopped", "\nZorvane logs are being resumed"},
    {Savelogs, "\nZorvane savelogs are being stopped", "\nZorvane savelogs are being resumed"},
    {Schedd, "\nSchedd is being drained", "\nSchedd is being resumed"},
    {Startd, "\nStartd is being drained", "\nStartd is being resumed"},
    {History, "\nAccounting is being turned off", "\nAccounting is being turned on"},
    {ReservationHistory, "\nReservation accounting is being turned off",
     "\nReservation accounting is being turned on"},
};

}  // namespace

// Relies on check having stored current_ first, since the mail quotes it beside the limit.
void Threshold::lowAction(const std::string& text) {
    std::string low = zv::ScaledNumber::format(low_, units_),
                now = zv::ScaledNumber::format(current_, units_);
    std::string subject, body;
    switch (kind_) {
        case Notify:
            subject = name_ + " Low";
            body = text + "\n" + name_ + " has fallen below the specified lower Notify threshhold of " + low +
                   "\nit is currently at " + now;
            break;
        case Suspend:
            subject = "Zorvane suspended";
            body = text + "\n" + name_ + " has fallen below the specified lower Suspend threshhold of " +
                   low + "\nit is currently at " + now;
            for (const RoleText& r : kRoles) {
                // A filesystem may serve several roles; only those in the mask are stopped and
                // named in the mail.
                if (!(roles_ & r.role)) continue;
                body += r.stopped;
                if (r.role == Schedd) actions_.drain(1);
                if (r.role == Startd) actions_.drain(4);
            }
            break;
        case Terminate: {
            subject = "Zorvane terminated";
            body = "Zorvane is being terminated because " + text + "\n" + name_ +
                   " has fallen below the specified lower Terminate threshhold of " + low +
                   "\nit is currently at " + now;
            // A Suspend threshold may already have turned the logs off. They are switched on for
            // this one message, and the earlier state is put back afterwards.
            int was = actions_.enableLogs(1);
            dprintfx(D_ALWAYS, "%s\n", body.c_str());
            actions_.enableLogs(was);
            actions_.mail(subject, body);
            // A shutdown for want of space is a failure for whoever supervises the master.
            actions_.shutdown(1);
            // Trace and mail are already done, so leaving here keeps the common lines below from
            // sending them again.
            return;
        }
    }
    dprintfx(D_ALWAYS, "%s\n", body.c_str());
    actions_.mail(subject, body);
    // Logs are switched off only after the message above has been written; the other way round the
    // log would not say why it stops.
    if (kind_ == Suspend) {
        if (roles_ & Logs) actions_.enableLogs(0);
        if (roles_ & Savelogs) actions_.enableSavelogs(0);
        if (roles_ & History) actions_.enableAccounting(0);
        if (roles_ & ReservationHistory) actions_.enableReservationAccounting(0);
    }
}

void Threshold::highAction(const std::string& text) {
    // A shutdown has no recovery to announce. check still returns the threshold to state 1 after
    // this call.
    if (kind_ == Terminate) return;
    std::string high = zv::ScaledNumber::format(high_, units_),
                now = zv::ScaledNumber::format(current_, units_);
    std::string subject, body;
    if (kind_ == Notify) {
        subject = "Filesystem Space recovered";
        body = text + "\n" + name_ + " has recovered and is now above specified upper Notify threshhold of " +
               high + "\nit is currently at " + now;
    } else {
        subject = "Zorvane resumed";
        body = text + "\n" + name_ + " has risen above the upper Suspend threshhold of " + high +
               "\nit is currently at " + now;
        // Walks the same table with the same mask as lowAction, so the roles resumed are the ones
        // it drained.
        for (const RoleText& r : kRoles) {
            if (!(roles_ & r.role)) continue;
            body += r.resumed;
            if (r.role == Schedd) actions_.resume(1);
            if (r.role == Startd) actions_.resume(4);
        }
    }
    dprintfx(D_ALWAYS, "%s\n", body.c_str());
    actions_.mail(subject, body);
    if (kind_ == Suspend) {
        if (roles_ & Logs) actions_.enableLogs(1);
        if (roles_ & Savelogs) actions_.enableSavelogs(1);
        if (roles_ & History) actions_.enableAccounting(1);
        if (roles_ & ReservationHistory) actions_.enableReservationAccounting(1);
    }
}

// ---- monitors

Monitor::Monitor(bool inodes, const std::string& dir, const FsStatus& st, const StatFs& statfs)
    : inodes_(inodes), dirs_{dir}, status_(st), statfs_(statfs) {}

// A directory listed twice is kept once. The first one stays at index 0, the path check reads the
// filesystem through.
void Monitor::addDir(const std::string& dir) {
    for (const std::string& d : dirs_)
        if (d == dir) return;
    dirs_.push_back(dir);
}

// Reaches only the thresholds already added, so it has to be called after them.
void Monitor::setRoles(int roles) {
    for (auto& t : thresholds_) t->setRoles(roles);
}

void Monitor::check() {
    // One directory is enough, because all in the list lie on the same filesystem. If the read
    // fails the thresholds see no value and keep their state, so an error is not mistaken for a
    // full disk.
    if (!dirs_.empty() && statfs_(dirs_[0], status_) != 0) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 "virtual void FileSystemMonitor::check()", dirs_[0].c_str(), std::strerror(errno));
        return;
    }
    // Built once, at the first check, when start has already joined all directories. Two of them
    // read "Directory(ies) =/a, /b"; one added after that would be watched but not named.
    if (description_.empty()) {
        char id[40];
        std::snprintf(id, sizeof id, "%x %x", status_.id[0], status_.id[1]);
        description_ = std::string("Filesystem ID = ") + id + "\nDirectory(ies) =";
        for (size_t i = 0; i < dirs_.size(); ++i) description_ += (i ? ", " : "") + dirs_[i];
    }
    // Space is judged in bytes: 1000 free blocks of 4096 give 4096000. Inodes are a plain count.
    int64_t value = inodes_ ? status_.freeInodes : status_.blockSize * status_.freeBlocks;
    if (inodes_)
        dprintfx(D_FULLDEBUG, "%s: FileSystemMonitor for %s is %s\n", "FileSystemInodeMonitor::check",
                 description_.c_str(), zv::ScaledNumber::format(value, "").c_str());
    else
        dprintfx(D_FULLDEBUG, "%s: FileSystemMonitor for %s is %s bytes\n", "FileSystemSizeMonitor::check",
                 description_.c_str(), zv::ScaledNumber::format(value, "").c_str());
    for (auto& t : thresholds_) t->check(value, description_);
}

// ---- the set

Monitors::Monitors(Actions& a, StatFs statfs) : actions_(a), statfs_(std::move(statfs)), timer_(*this) {}

// The timer must be quiet before the monitors it works on are destroyed.
Monitors::~Monitors() { stop(); }

// The interval is cleared first so that no new pass begins, then a running one is waited for. The
// caller must not hold lock_, because a pass needs it to finish.
void Monitors::stop() {
    timer_.update_interval(0);
    timer_.wait_till_inactive();
}

// The lock covers only the copying. The pointers are not owned by the caller and become invalid
// when start replaces the set.
std::vector<const Monitor*> Monitors::monitors() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<const Monitor*> out;
    for (const auto& m : monitors_) out.push_back(m.get());
    return out;
}

// The lock is held for the whole pass, mails and actions included, so start cannot replace the set
// halfway. An action must not call back into this object's locking methods, as the mutex is not
// recursive.
void Monitors::checkAll() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& m : monitors_) m->check();
}

void Monitors::start(const Settings& s) {
    // A pass that runs now finishes on the old set, under the lock.
    timer_.update_interval(0);
    std::vector<std::unique_ptr<Monitor>> sizes, inodes;
    // Turning monitoring off also drops the old monitors, and the timer stays cleared.
    if (s.intervalSeconds <= 0) {
        dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
                 "void Master::start_fs_monitor()", s.intervalSeconds / 60);
        std::lock_guard<std::mutex> g(lock_);
        monitors_.clear();
        return;
    }
    // Limits are taken by position: l[0] is Notify, l[1] Suspend, l[2] Terminate. The array in the
    // settings must keep that order, or a mere notice would shut the master down.
    auto thresholds = [&](Monitor& m, const Limits* l, const char* name, const char* units) {
        m.add(std::make_unique<Threshold>(Threshold::Terminate, name, units, l[2], actions_));
        m.add(std::make_unique<Threshold>(Threshold::Suspend, name, units, l[1], actions_));
        m.add(std::make_unique<Threshold>(Threshold::Notify, name, units, l[0], actions_));
    };
    for (const Settings::Dir& d : s.dirs) {
        FsStatus st;
        // Each directory is handled twice, first for space and then for inodes. A failure or skip
        // in one round leaves the other alone.
        for (int kind = 0; kind < 2; ++kind) {
            bool inode = kind == 1;
            const char* which = inode ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor";
            if (statfs_(d.path, st) != 0) {
                dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n",
                         "create", which, d.path.c_str(), std::strerror(errno));
                continue;
            }
            if (inode && st.type == kReiserType) {
                dprintfx(D_ALWAYS,
                         "Inode monitoring will not be performed on %s because it is a Reiser Filesystem "
                         "which does "
                         "not limit the number of inodes.\n",
                         d.path.c_str());
                continue;
            }
            // Space and inode monitors are searched in separate lists, so the space monitor of a
            // filesystem is not taken for its inode monitor.
            auto& list = inode ? inodes : sizes;
            Monitor* found = nullptr;
            for (auto& m : list)
                if (m->sameFileSystem(st)) found = m.get();
            // Directories on one filesystem share a monitor, so crossing a limit sends one mail
            // and not one per directory. Two directories on the same disk give one space and one
            // inode monitor, not four.
            if (found) {
                found->addDir(d.path);
                found->setRoles(d.role);
                dprintfx(D_ALWAYS,
                         inode ? "Found existing inode object for %s\n"
                               : "Found existing filesystem object for %s\n",
                         d.table);
                continue;
            }
            auto m = std::make_unique<Monitor>(inode, d.path, st, statfs_);
            if (inode)
                thresholds(*m, s.inodes, "Available Inodes", "");
            else
                thresholds(*m, s.size, "File System Size", "B");
            m->setRoles(d.role);
            dprintfx(D_ALWAYS, inode ? "Create inode object for %s\n" : "Create filesystem object for %s\n",
                     d.table);
            list.push_back(std::move(m));
        }
    }
    {
        // The new set was built without the lock; only the exchange needs it. The block ends
        // before checkAll, which takes the same mutex itself.
        std::lock_guard<std::mutex> g(lock_);
        monitors_.clear();
        for (auto& m : sizes) monitors_.push_back(std::move(m));
        for (auto& m : inodes) monitors_.push_back(std::move(m));
    }
    // A first pass runs at once, so space that is already short is noticed without waiting for a
    // full interval.
    checkAll();
    // The setting is in seconds and the timer counts milliseconds, so 300 becomes 300000.
    timer_.update_interval(s.intervalSeconds * 1000);
}

}  // namespace fsmon
