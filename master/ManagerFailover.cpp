// One manager's failover state machine (ManagerFailover.h).
#include "ManagerFailover.h"

#include "base/dprintf.h"

namespace {

// Event times are in milliseconds, while interval_ and timeout_ are in seconds, so they meet only
// through this division or a factor of 1000. It cuts off the fraction: 1999 gives 1, so from 1999
// to 301000 the difference is 300 although only 299.001 s passed.
int64_t seconds(int64_t ms) { return ms / 1000; }

// The texts of one manager; the central manager's are the model of the others.
struct Texts {
    // Many of these fields are printf formats. The number and kind of their conversions must fit
    // the call that uses them: notifyBehind, notifyOther, mismatch and recycling take two strings,
    // requests an int. The mail texts cannotServeMail, recovered and standByMail go out as they
    // stand.
    const char* label;  // "central manager"
    const char* setupName;
    const char* primary;
    const char* alternate;
    const char* cannotServe;
    const char* cannotServeLog;
    const char* cannotServeMail;
    const char* tableEntry;
    const char* silent;
    const char* takeOver;
    const char* takeOverLog;
    const char* recovered;
    const char* standBy;
    const char* standByLog;  // null: no error-log record
    const char* standByMail;
    const char* retiringSent;
    const char* switching;
    const char* notifyTrace;
    const char* retiringTrace;
    const char* recycling;  // null: no log line
    const char* timeoutTrace;
    const char* mismatch;
    const char* activeHere;
    const char* timeoutMail;
    const char* requests;
    const char* requestTo;
    const char* notifyBehind;
    const char* notifyOther;
    const char* checking;
    const char* intervalKey;
    const char* retriesKey;
    const char* heartbeatTrace;
    const char* timeoutValueTrace;
    unsigned errorCode;
    // The two flags of a manager are single bits, and no bit is used twice across the three
    // managers, so the flags of all three can be combined in one word.
    int primaryFlag;
    int alternateFlag;
};

// Indexed by ManagerFailover::Manager, so the rows must stay in the order of that enum. The
// initialisers go by position and nearly all are strings: one that is left out or swapped shifts
// the texts and may still compile.
const Texts kTexts[3] = {
    {"central manager",
     "CentralManager = %s\n",
     "Primary CM machine is %s\n",
     "%s is an alternate CM machine \n",
     "%s is unable to serve as alternate central manager\n",
     "%s is unable to serve as alternate Central Manager",
     "Machine is unable to serve as an alternate central manager",
     "Adding machine %s to cmr_list\n",
     "NOT receiving heartbeat from central manager %s\n",
     "Alternate central manager %s will become an active central manager\n",
     "Alternate Central Manager %s will become an active Central Manager.",
     "Central manager recovery took place",
     "Alternate central manager %s will return to stand-by state\n",
     "Alternate Central Manager %s will return to stand-by state",
     "Alternate central manager returned to stand-by state",
     "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
     "Switching central manager to %s\n",
     "Received CM_NOTIFY from machine = %s\n",
     "Received CM_retiring from machine = %s\n",
     "Recycling %s due to retiring alternate central manager %s\n",
     "Received timeout on central manager \"%s\"\n",
     "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
     "This machine is an active central manager\n",
     "A local Zorvane daemon was unable to connect to the central manager on %s.\n",
     "Sending CM_REQUEST to %d potential central managers\n",
     "Sending central manager request to %s\n",
     "Notifying %s, that central manager is %s\n",
     "Notifying %s, that central manager is %s\n",
     "Checking for heartbeat.\n",
     "CENTRAL_MANAGER_HEARTBEAT_INTERVAL",
     "CENTRAL_MANAGER_TIMEOUT",
     "CONFIG - Master::init_params - CM_heartbeat = %d\n",
     "CONFIG - Master::init_params - CM_timeout = %d\n",
     0xEF583C1Au,
     0x1,
     0x40},
    {"resource manager",
     "ResourceManager = %s\n",
     "Primary RESD machine is %s\n",
     "%s is an alternate RESD machine \n",
     "%s is unable to serve as alternate resource manager\n",
     "%s is unable to serve as alternate Resource Manager",
     "Machine is unable to serve as an alternate resource manager",
     "Adding machine %s to resdr_list\n",
     "NOT receiving heartbeat from resource manager %s\n",
     "Alternate resource manager %s will become an active resource manager\n",
     "Alternate Resource Manager %s will become an active Resource Manager.",
     "Resource manager recovery took place",
     "Alternate resource manager %s will return to stand-by state\n",
     nullptr,
     "Alternate resource manager returned to stand-by state",
     "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n",
     "Switching resource manager to %s\n",
     "Received RESD_NOTIFY from machine = %s\n",
     "Received resd_retiring from machine = %s\n",
     nullptr,
     "Received timeout on resource manager \"%s\"\n",
     "A daemon's resource manager \"%s\" does not match master's \"%s\"\n",
     "This machine is an active resource manager\n",
     "A local Zorvane daemon was unable to connect to the resource manager on %s.\n",
     "Sending RESD_REQUEST to %d potential resource managers\n",
     "Sending resource manager request to %s\n",
     " Notifying %s, resource manager is %s\n",
     "Notifying %s, that resource manager is %s\n",
     "Checking for resource manager heartbeat.\n",
     "RESOURCE_MANAGER_HEARTBEAT_INTERVAL",
     "RESOURCE_MANAGER_TIMEOUT",
     "CONFIG - Master::init_params - RESD_heartbeat = %d\n",
     "CONFIG - Master::init_params - RESD_timeout = %d\n",
     0xE0C3C6F7u,
     0x800,
     0x1000},
    {"region manager",
     "Primary region manager machine is %s\n",
     "Primary Region Manager machine is %s\n",
     "%s is an Alternate Region Manager machine \n",
     "%s is unable to serve as alternate region manager\n",
     "%s is unable to serve as alternate Region Manager",
     "Machine is unable to serve as an alternate region manager",
     "Adding machine %s to regmgrr_list\n",
     "NOT receiving heartbeat from region manager %s\n",
     "Alternate region manager %s will become an active region manager\n",
     "Alternate Region Manager %s will become an active Region Manager.",
     "Region manager recovery took place",
     "Alternate region manager %s will return to stand-by state\n",
     nullptr,
     "Alternate region manager returned to stand-by state",
     "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n",
     "Switching region manager to %s\n",
     "Received REGMGR_NOTIFY from machine = %s\n",
     "Received REGMGR_retiring from machine = %s\n",
     "Recycling %s due to retiring alternate region manager %s\n",
     "Received timeout on region manager \"%s\"\n",
     "A daemon's region manager \"%s\" does not match master's \"%s\"\n",
     "This machine is an active region manager\n",
     "A local Zorvane daemon was unable to connect to the region manager on %s.\n",
     "Sending REGMGR_REQUEST to %d potential region managers\n",
     "Sending region manager request to %s\n",
     "Notifying %s, region manager is %s\n",
     "Notifying %s, that region manager is %s\n",
     "Checking for heartbeat.\n",
     "FAILOVER_HEARTBEAT_INTERVAL",
     "FAILOVER_HEARTBEAT_RETRIES",
     "CONFIG - Master::init_params - REGMGR_heartbeat = %d\n",
     "CONFIG - Master::init_params - REGMGR_timeout = %d\n",
     0x3AD5F53Eu,
     0x200,
     0x400},
};

const char* const kProblem = "Zorvane Problem\n";
const char* const kInformation = "Zorvane Information\n";

}  // namespace

// Keeps only a reference, so the host must outlive this object. Until setup runs the table is
// empty and the state is None, so ticks do nothing and messages from other masters find no
// candidate.
ManagerFailover::ManagerFailover(Manager which, FailoverHost& host) : which_(which), host_(host) {}

int ManagerFailover::primaryFlag() const { return kTexts[which_].primaryFlag; }
int ManagerFailover::alternateFlag() const { return kTexts[which_].alternateFlag; }
const char* ManagerFailover::label() const { return kTexts[which_].label; }

// This and the following queries take m_, which is not recursive. A FailoverHost method that is
// called with m_ held, such as send, sameHost, recordManager or setTimerPeriod, must therefore not
// call them; syncManager and managerRunning are called with it released and may.
int ManagerFailover::state() const {
    std::lock_guard<std::mutex> g(m_);
    return state_;
}
int ManagerFailover::flags() const {
    std::lock_guard<std::mutex> g(m_);
    return flags_;
}
int ManagerFailover::ownIndex() const {
    std::lock_guard<std::mutex> g(m_);
    return own_;
}
int ManagerFailover::expectedIndex() const {
    std::lock_guard<std::mutex> g(m_);
    return expected_;
}
string ManagerFailover::lastKnown() const {
    std::lock_guard<std::mutex> g(m_);
    return last_known_;
}
// Gives a copy of the names in table order, so the caller can walk it without the lock while setup
// rebuilds the table.
std::vector<string> ManagerFailover::candidates() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<string> out;
    for (const Entry& e : table_) out.push_back(e.name);
    return out;
}
int ManagerFailover::positionOf(const string& host) const {
    std::lock_guard<std::mutex> g(m_);
    return positionLocked(host);
}
int64_t ManagerFailover::interval() const {
    std::lock_guard<std::mutex> g(m_);
    return interval_;
}
int64_t ManagerFailover::timeoutSeconds() const {
    std::lock_guard<std::mutex> g(m_);
    return timeout_;
}

// The caller holds m_. Names are compared by the host and not as strings, so a differently written
// name can still find its entry; with duplicates the lowest position wins.
int ManagerFailover::positionLocked(const string& host) const {
    for (size_t i = 0; i < table_.size(); ++i)
        if (host_.sameHost(table_[i].name, host)) return static_cast<int>(i);
    return -1;
}

// Works in three steps: clear the old state under the lock, settle the values and the role without
// it because the host is asked, then publish the result under the lock. A heartbeat or
// notification that arrives in between meets an empty table and is dropped.
void ManagerFailover::setup(const std::vector<string>& candidates, int64_t interval, int64_t retries,
                            int64_t now) {
    const Texts& t = kTexts[which_];
    bool valid = true;
    {
        std::lock_guard<std::mutex> g(m_);
        state_ = None;
        expected_ = 0;
        own_ = -1;
        flags_ = 0;
        table_.clear();
        // Until a notification or a takeover says otherwise, the first candidate is taken to be
        // the manager; with no candidates the name is empty.
        last_known_ = candidates.empty() ? string("") : candidates[0];
    }
    if (!candidates.empty()) dprintfx(D_FULLDEBUG, t.setupName, candidates[0].c_str());
    host_.forgetRecord();

    // The interval must be corrected before the timeout is derived from it. With an interval of 0
    // and 3 retries the interval becomes 300 and the timeout 900, not 0.
    if (interval < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", t.intervalKey);
        dprintfx(D_ALWAYS, "%8s (%lld) is invalid. Default value (%d) will be used.\n\n", " ",
                 static_cast<long long>(interval), kDefaultInterval);
        interval = kDefaultInterval;
    }
    int64_t timeout = retries * interval;
    // Only the number of retries is replaced here, the interval in force is kept: interval 60 and
    // retries 0 give a timeout of 6 x 60 = 360 seconds.
    if (retries < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%lld) \n", t.retriesKey,
                 static_cast<long long>(retries));
        dprintfx(D_ALWAYS, "%8s is invalid. Default value (%lld) will be used.\n\n", " ",
                 static_cast<long long>(kDefaultRetries * interval));
        timeout = kDefaultRetries * interval;
    }
    dprintfx(D_CONFIG, t.heartbeatTrace, static_cast<int>(interval));
    dprintfx(D_CONFIG, t.timeoutValueTrace, static_cast<int>(timeout));

    // The search ends at the first match, so a host that is listed twice takes its earlier
    // position.
    int own = -1;
    for (size_t i = 0; i < candidates.size() && own < 0; ++i)
        if (host_.isThisHost(candidates[i])) own = static_cast<int>(i);
    int state = None, flags = 0;
    // The primary becomes active without being asked whether the manager can run here; only an
    // alternate goes through managerValid.
    if (own == 0) {
        flags = t.primaryFlag;
        state = Active;
        dprintfx(D_FULLDEBUG, t.primary, candidates[0].c_str());
    } else if (own > 0) {
        flags = t.alternateFlag;
        dprintfx(D_FULLDEBUG, t.alternate, candidates[static_cast<size_t>(own)].c_str());
        valid = host_.managerValid();
        if (!valid) {
            const string& me = candidates[static_cast<size_t>(own)];
            dprintfx(D_ALWAYS, t.cannotServe, me.c_str());
            char buf[256];
            std::snprintf(buf, sizeof buf, t.cannotServeLog, me.c_str());
            host_.errorLog(t.errorCode, buf);
            host_.mail(kProblem, t.cannotServeMail, 5);
            // Without a role flag notifyLocked treats this host as a plain follower that accepts
            // any candidate as the manager. The state stays None, so it neither checks nor sends
            // heartbeats.
            flags = 0;
        } else {
            state = StandBy;
        }
    }
    int period = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        interval_ = interval;
        timeout_ = timeout;
        state_ = state;
        state_time_ = now;
        flags_ = flags;
        // Each candidate starts as alive and heard from just now, so none can be declared silent
        // before a full timeout has passed since the set-up.
        for (const string& c : candidates) {
            Entry e;
            e.name = c;
            e.alive = 1;
            e.heartbeat = now;
            table_.push_back(e);
            dprintfx(D_FULLDEBUG, t.tableEntry, c.c_str());
        }
        // An alternate that cannot serve keeps no own position: it only follows.
        own_ = (own > 0 && !valid) ? -1 : own;
        // The primary's timer runs at the pace of sending, an alternate's at the pace of checking.
        // For an interval of 300 and 6 retries that is 300 or 1800 seconds; any other host gets 0,
        // which stops the timer.
        if (own == 0)
            period = static_cast<int>(interval);
        else if (own > 0 && valid)
            period = static_cast<int>(timeout);
        else
            period = 0;
        period_ = period;
    }
    host_.setTimerPeriod(period);
}

// Does the stand-by check or the active host's sending, depending on the state. The manager daemon
// is synchronised only after the lock is released, and only if the check changed the state.
void ManagerFailover::tick(int64_t now) {
    const Texts& t = kTexts[which_];
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(m_);
        dprintfx(D_FULLDEBUG, "Entering %s at %lld.\n", "virtual void CMRTimer::IntervalAction()",
                 static_cast<long long>(seconds(now)));
        if (state_ == StandBy) {
            dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %lld.\n",
                     static_cast<long long>(seconds(last_check_)));
            // Whole seconds are compared so that a timer firing slightly early still counts. With
            // a timeout of 1800, a check at 1000.9 s and a tick at 2800.1 s give 2800 - 1000 =
            // 1800, which is due; milliseconds would skip this tick and wait for the next one.
            if (seconds(now) - seconds(last_check_) >= timeout_) {
                dprintfx(D_FULLDEBUG, "%s", t.checking);
                last_check_ = now;
                int before = state_;
                checkLocked(now);
                changed = before != state_;
            }
        }
        // Not an else branch: a host that has just taken over in the check above comes through
        // here too. enterLocked has set last_sent_ to now, so the difference is 0 and the
        // heartbeats are not sent twice.
        if (state_ == Active) {
            dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %lld.\n",
                     static_cast<long long>(seconds(last_sent_)));
            if (seconds(now) - seconds(last_sent_) >= interval_) {
                dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
                last_sent_ = now;
                sendHeartbeatsLocked();
            }
        }
    }
    if (changed) host_.syncManager(false);
}

// Marks the silent candidates ahead, then acts on the expected one alone. For own position 2 with
// both hosts ahead silent, the first check moves expected_ from 0 to 1 and the next one finds 1 +
// 1 == 2 and takes over. Each further position thus delays the takeover by one more check.
void ManagerFailover::checkLocked(int64_t now) {
    // Position 0 has nobody ahead to watch, and -1 is no candidate at all.
    if (own_ <= 0) return;
    // An entry is only ever marked down here; a heartbeat or updateEntryLocked marks it up again.
    // The silence is measured in milliseconds, so a timeout of 1800 means 1800000.
    for (int i = 0; i < own_ && i < static_cast<int>(table_.size()); ++i)
        if (now - table_[static_cast<size_t>(i)].heartbeat >= timeout_ * 1000)
            table_[static_cast<size_t>(i)].alive = 0;
    if (expected_ < 0 || expected_ >= static_cast<int>(table_.size())) return;
    Entry& e = table_[static_cast<size_t>(expected_)];
    // As long as the expected candidate is alive nothing happens, even if others ahead of this
    // host are silent.
    if (e.alive) return;
    dprintfx(D_ALWAYS, kTexts[which_].silent, e.name.c_str());
    if (expected_ + 1 == own_)
        enterLocked(now);
    else if (expected_ < own_)
        ++expected_;
}

// Turns a stand-by alternate into the active host. The caller holds m_, own_ must be a valid
// position, and the caller has to run syncManager after releasing the lock, since nothing here
// starts the daemon. The other hosts and local daemons learn the new name through announce, not
// from here.
void ManagerFailover::enterLocked(int64_t now) {
    const Texts& t = kTexts[which_];
    const string me = table_[static_cast<size_t>(own_)].name;
    dprintfx(D_ALWAYS, t.takeOver, me.c_str());
    char buf[256];
    std::snprintf(buf, sizeof buf, t.takeOverLog, me.c_str());
    host_.errorLog(t.errorCode, buf);
    changeLastKnownLocked(me);
    // Makes this host its own expected manager, so expected_ equals own_ while an alternate is
    // active.
    updateEntryLocked(own_, now);
    // The timer changes from the checking pace to the sending pace, for instance from 1800 to 300
    // seconds.
    period_ = static_cast<int>(interval_);
    host_.setTimerPeriod(period_);
    last_sent_ = now;
    sendHeartbeatsLocked();
    state_ = Active;
    state_time_ = now;
    host_.mail(kProblem, t.recovered, 20);
    if (which_ == CentralManager) host_.setScheddHostTimer(5000);
}

// Returns an active host to stand-by in favour of the candidate at index. The index must be valid,
// as it is used unchecked: notifyLocked passes a found position, leaveForReconfiguration 0 for a
// table that is not empty. last_known_ is left alone; notifyLocked sets it afterwards.
void ManagerFailover::exitLocked(int index, int64_t now) {
    const Texts& t = kTexts[which_];
    const string me = own_ >= 0 ? table_[static_cast<size_t>(own_)].name : string("");
    dprintfx(D_ALWAYS, t.standBy, me.c_str());
    if (t.standByLog) {
        char buf[256];
        std::snprintf(buf, sizeof buf, t.standByLog, me.c_str());
        host_.errorLog(t.errorCode, buf);
    }
    const string& ahead = table_[static_cast<size_t>(index)].name;
    dprintfx(D_FULLDEBUG, t.retiringSent, ahead.c_str());
    // The receiving master handles this message in retiring, where an active host may restart its
    // manager.
    host_.send(FailoverHost::Retiring, ahead, string(""));
    state_ = StandBy;
    state_time_ = now;
    // Counts the host ahead as alive from now on. Together with last_check_ below, this gives it a
    // full timeout to send heartbeats before this host may move past it.
    updateEntryLocked(index, now);
    period_ = static_cast<int>(timeout_);
    host_.setTimerPeriod(period_);
    last_check_ = now;
    host_.mail(kInformation, t.standByMail, 20);
    if (which_ == CentralManager) host_.setScheddHostTimer(0);
}

// Makes the candidate at index the expected manager and restarts its silence clock. A position
// outside the table is ignored.
void ManagerFailover::updateEntryLocked(int index, int64_t now) {
    if (index < 0 || index >= static_cast<int>(table_.size())) return;
    expected_ = index;
    table_[static_cast<size_t>(index)].alive = 1;
    table_[static_cast<size_t>(index)].heartbeat = now;
}

// Tells the host first and then keeps the name for later requests, announcements and timeouts. It
// informs no daemon; notifyLocked does that itself after the call.
void ManagerFailover::changeLastKnownLocked(const string& name) {
    host_.recordManager(name);
    last_known_ = name;
    dprintfx(D_ALWAYS, kTexts[which_].switching, name.c_str());
}

// Heartbeats go down the list only, because an alternate watches just the candidates ahead of it.
// Position 1 of four sends to 2 and 3; the last candidate sends none.
void ManagerFailover::sendHeartbeatsLocked() {
    if (own_ < 0) return;
    for (size_t i = static_cast<size_t>(own_) + 1; i < table_.size(); ++i)
        host_.send(FailoverHost::Heartbeat, table_[i].name, string(""));
}

// Asks every candidate, this host included if it is in the table, since any of them may be active.
// Only an active one replies, with a Notify that arrives through notify.
void ManagerFailover::sendRequestsLocked() {
    const Texts& t = kTexts[which_];
    dprintfx(D_FULLDEBUG, t.requests, static_cast<int>(table_.size()));
    for (const Entry& e : table_) {
        dprintfx(D_FULLDEBUG, t.requestTo, e.name.c_str());
        host_.send(FailoverHost::Request, e.name, string(""));
    }
}

// Refreshes the sender's entry; a sender outside the table is ignored. While the entry was alive
// that is all. If a check had marked it silent, its return is handled like a notification naming
// it, which can make an active alternate step down.
void ManagerFailover::heartbeat(const string& sender, int64_t now) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(m_);
        dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", sender.c_str());
        int i = positionLocked(sender);
        if (i < 0) return;
        Entry& e = table_[static_cast<size_t>(i)];
        // The old mark must be read before it is overwritten, as it alone tells a returning host
        // from one that was there all along.
        int was = e.alive;
        e.alive = 1;
        e.heartbeat = now;
        if (!was) {
            int before = state_;
            notifyLocked(e.name, now);
            changed = before != state_;
        }
    }
    if (changed) host_.syncManager(false);
}

void ManagerFailover::notify(const string& name, int64_t now) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(m_);
        int before = state_;
        notifyLocked(name, now);
        changed = before != state_;
    }
    if (changed) host_.syncManager(false);
}

// Decides whether to accept name as the manager; the caller holds m_ and compares the state before
// and after. The primary ignores the news, an alternate accepts only candidates ahead of it, and a
// host without a role accepts any candidate.
void ManagerFailover::notifyLocked(const string& name, int64_t now) {
    const Texts& t = kTexts[which_];
    dprintfx(D_FULLDEBUG, t.notifyTrace, name.c_str());
    int pos = positionLocked(name);
    // A host that is no candidate is never the manager.
    if (pos < 0) return;
    if (flags_ & t.primaryFlag) return;
    if (flags_ & t.alternateFlag) {
        if (pos >= own_) return;
        // In stand-by, expected_ only moves forward in the list here. With own 3 and expected 1,
        // news of 0 sets it to 0, while news of 2 leaves it at 1; last_known_ follows the news in
        // both cases.
        if (state_ == Active)
            exitLocked(pos, now);
        else if (pos < expected_)
            updateEntryLocked(pos, now);
    }
    // The table's spelling of the name is recorded, not the sender's, so the name stays the same
    // whichever form a message used.
    changeLastKnownLocked(table_[static_cast<size_t>(pos)].name);
    host_.notifyLocal(last_known_);
}

// Tells the candidates behind this host, then the local daemons, then the followers. A host that
// is no candidate has own_ -1 and starts at 0, so it tells the whole table.
void ManagerFailover::announce() {
    const Texts& t = kTexts[which_];
    std::lock_guard<std::mutex> g(m_);
    size_t from = own_ < 0 ? 0 : static_cast<size_t>(own_) + 1;
    std::vector<string> told;
    for (size_t i = from; i < table_.size(); ++i) {
        dprintfx(D_FULLDEBUG, t.notifyBehind, table_[i].name.c_str(), last_known_.c_str());
        host_.send(FailoverHost::Notify, table_[i].name, last_known_);
    }
    host_.notifyLocal(last_known_);
    for (const string& f : host_.followers()) {
        // A follower that is also a candidate is skipped: those behind have been told above, and
        // those ahead are not told at all.
        if (positionLocked(f) >= 0) continue;
        dprintfx(D_FULLDEBUG, t.notifyOther, f.c_str(), last_known_.c_str());
        host_.send(FailoverHost::Notify, f, last_known_);
        told.push_back(f);
    }
    if (which_ == ResourceManager) dprintfx(D_FULLDEBUG, "sendRESDnotifications end\n");
    if (which_ == RegionManager) {
        // The region list holds the whole candidate table, the machine list adds the followers
        // told above. Candidates a and b with follower c give a,b and a,b,c.
        string list, machines;
        for (const Entry& e : table_) list += (list.length() ? "," : "") + e.name;
        machines = list;
        for (const string& f : told) machines += "," + f;
        dprintfx(D_ALWAYS,
                 "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
                 host_.regionName().c_str(), last_known_.c_str(), list.c_str(), machines.c_str());
    }
}

// Hosts that are not active stay silent, so whoever asked all candidates hears only from one that
// holds the manager.
void ManagerFailover::request(const string& sender) {
    std::lock_guard<std::mutex> g(m_);
    if (state_ != Active) return;
    host_.send(FailoverHost::Notify, sender, last_known_);
}

// Restarts the local manager when an alternate steps down, but only if this host is active and the
// sender is a candidate.
void ManagerFailover::retiring(const string& sender, int64_t now) {
    const Texts& t = kTexts[which_];
    {
        std::lock_guard<std::mutex> g(m_);
        dprintfx(D_FULLDEBUG, t.retiringTrace, sender.c_str());
        if (positionLocked(sender) < 0) return;
        // A host that became active within the last interval does not restart its manager. With an
        // interval of 300 and active since 1000 s, a message at 1300 s is ignored and one at 1301
        // s is acted on.
        if (state_ != Active || seconds(now) - seconds(state_time_) <= interval_) return;
        // label takes no lock, so it can be called while m_ is held.
        if (t.recycling) dprintfx(D_ALWAYS, t.recycling, label(), sender.c_str());
    }
    host_.syncManager(true);
}

// Has three outcomes: a daemon with an outdated name is given the current one; if the manager runs
// here the problem is only mailed and logged; otherwise all candidates are asked who is active.
void ManagerFailover::timeout(const string& name) {
    const Texts& t = kTexts[which_];
    std::unique_lock<std::mutex> g(m_);
    dprintfx(D_FULLDEBUG, t.timeoutTrace, name.c_str());
    if (!host_.sameHost(name, last_known_)) {
        dprintfx(D_FULLDEBUG, t.mismatch, name.c_str(), last_known_.c_str());
        host_.notifyLocal(last_known_);
        return;
    }
    if (state_ == Active) {
        dprintfx(D_FULLDEBUG, "%s", t.activeHere);
        // The name is copied before the lock is released, since the table may be rebuilt while
        // managerRunning is asked.
        string me = own_ >= 0 ? table_[static_cast<size_t>(own_)].name : last_known_;
        g.unlock();
        if (host_.managerRunning()) {
            char buf[512];
            std::snprintf(buf, sizeof buf, t.timeoutMail, me.c_str());
            host_.mail(kProblem, buf, 0);
            dprintfx(D_ALWAYS, "%s", buf);
            return;
        }
        // The state may have changed while the lock was open. It is not looked at again; the lock
        // is needed for walking the table in sendRequestsLocked.
        g.lock();
    }
    sendRequestsLocked();
}

void ManagerFailover::leaveForReconfiguration(int64_t now) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(m_);
        // The alternate flag keeps the primary out, which is active as well but has nobody to hand
        // over to. The table must not be empty because exitLocked uses entry 0 unchecked.
        if (state_ == Active && (flags_ & kTexts[which_].alternateFlag) && !table_.empty()) {
            exitLocked(0, now);
            changed = true;
        }
    }
    if (changed) host_.syncManager(false);
}
