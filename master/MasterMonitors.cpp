// The file-system monitors' settings and actions in the master
// (FileSystemMonitors.h): the directories and limits from the configuration, the
// thresholds' mail, drains, switches and shutdown.
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "ControlFanout.h"
#include "FileSystemMonitors.h"
#include "Master.h"
#include "base/ScaledNumber.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"

namespace {

// Carries out what the monitors decide: mail goes through the master, drains and switches through
// its fan-out of control commands, and an ending through sigShutdown. It keeps only a reference,
// so the Master must outlive it; the Master itself owns the object in fs_actions_.
class MasterActions : public fsmon::Actions {
public:
    explicit MasterActions(Master& m) : m_(m) {}
    void mail(const std::string& subject, const std::string& text) override {
        m_.mail_to_admin(string(subject.c_str()), string(text.c_str()), 0);
    }
    void drain(int type) override { m_.fanout().sendDrainCommand(type); }
    void resume(int type) override { m_.fanout().sendResumeCommand(type); }
    int enableLogs(int on) override { return m_.fanout().enableLogs(on); }
    void enableSavelogs(int on) override { m_.fanout().enableSavelogs(on); }
    void enableAccounting(int on) override { m_.fanout().enableAccounting(on); }
    void enableReservationAccounting(int on) override { m_.fanout().enableReservationAccounting(on); }
    // Returns once the shutdown thread is started. That thread, not the caller's, stops the
    // monitors and ends the daemons, so a monitor may ask for this in the middle of its own pass.
    void shutdown(int status) override { m_.sigShutdown(status); }
    // Runs one monitor pass with the configuration lock held for reading. A reconfiguration needs
    // the lock for writing and so waits until the pass is over; fn must therefore not start a
    // reconfiguration itself.
    void pass(const std::function<void()>& fn) override {
        static const char* const kFn = "virtual void FileSystemIntervalTimer::IntervalAction()";
        m_.configLock().pr(kFn);
        fn();
        m_.configLock().v(kFn);
    }

private:
    Master& m_;
};

// "low,high" (size suffixes); unset or empty: disabled. A value that does not parse
// is logged and leaves the threshold disabled.
fsmon::Limits limits(Master& m, const char* key) {
    fsmon::Limits l;
    string v = m.configString(key);
    std::string text(v.c_str());
    // Unset, empty and blank values are a normal way to leave a threshold off, so they return the
    // default limits without a log line.
    if (text.find_first_not_of(" \t") == std::string::npos) return l;
    size_t comma = text.find(',');
    int64_t lo = 0, hi = 0;
    // The text is split at its first comma and both halves must parse. "500,100" is refused
    // because high is below low, "500" because it has no comma; equal values are accepted. l is
    // filled in only after all tests, so a refused value leaves nothing half set.
    if (comma == std::string::npos || !zv::ScaledNumber::parse(text.substr(0, comma), lo) ||
        !zv::ScaledNumber::parse(text.substr(comma + 1), hi) || hi < lo) {
        dprintfx(D_ALWAYS,
                 "%s: %s = %s is not \"low,high\" (sizes, low not above high): that threshold is disabled.\n",
                 m.myName(), key, v.c_str());
        return l;
    }
    l.low = lo;
    l.high = hi;
    return l;
}

// The monitor interval in seconds: minutes, or seconds with an "s" suffix.
int intervalSeconds(Master& m) {
    std::string v(m.configString("FS_INTERVAL").c_str());
    if (v.empty()) return 0;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // The upper bound also catches values too large for strtol, which come back as LONG_MAX, and
    // keeps the product below within an int: 100000 minutes are 6000000 seconds.
    if (end == v.c_str() || n < 0 || n > 100000) {
        dprintfx(D_ALWAYS, "%s: FS_INTERVAL = %s is not a number of minutes: no file-system monitoring.\n",
                 m.myName(), v.c_str());
        return 0;
    }
    if (*end == 's' || *end == 'S') return static_cast<int>(n);
    if (*end) {
        dprintfx(D_ALWAYS, "%s: FS_INTERVAL = %s is not a number of minutes: no file-system monitoring.\n",
                 m.myName(), v.c_str());
        return 0;
    }
    return static_cast<int>(n * 60);
}

// The trailing slash is kept: "/var/zorv/history" gives "/var/zorv/". A name without a slash, and
// the empty string too, gives ".", so the result is never empty.
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

// Collects all settings afresh on each call and hands them over in one piece at the end. The
// actions and the monitors are created on the first call and reused later, so a further call only
// brings new settings.
void Master::start_fs_monitor() {
    ZvConfig* c = configuration();
    if (!c) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n",
                 myName());
        return;
    }
    if (!fs_actions_) fs_actions_ = std::make_unique<MasterActions>(*this);
    // Built on *fs_actions_, so the actions must exist first and stay in place as long as the
    // monitors do.
    if (!fs_monitors_) fs_monitors_ = std::make_unique<fsmon::Monitors>(*fs_actions_, fs_statfs_);
    fsmon::Settings s;
    s.intervalSeconds = intervalSeconds(*this);
    // Both tables follow the same order, so index 0 is notify, 1 suspend and 2 terminate in s.size
    // as well as in s.inodes. A new key must keep that match.
    const char* const sizeKeys[] = {"FS_NOTIFY", "FS_SUSPEND", "FS_TERMINATE"};
    const char* const inodeKeys[] = {"INODE_NOTIFY", "INODE_SUSPEND", "INODE_TERMINATE"};
    for (int i = 0; i < 3; ++i) {
        s.size[i] = limits(*this, sizeKeys[i]);
        s.inodes[i] = limits(*this, inodeKeys[i]);
    }
    ZvStanza* local = localMachineStanza();
    // Without a stanza for this machine both flags are false, which leaves out the spool, the
    // execute directory and both history directories.
    bool startd = local && c->boolValue(local, "STARTD");
    bool schedd = local && c->boolValue(local, "SCHEDD_HOST");
    bool jobAcct = false, resAcct = false;
    {
        // Commas become blanks so that the stream splits "A_ON,A_RES" and "A_ON A_RES" alike;
        // other words are ignored.
        std::string acct(configString("ACCT").c_str());
        for (char& ch : acct)
            if (ch == ',') ch = ' ';
        std::istringstream words(acct);
        for (std::string w; words >> w;) {
            if (strcasecmpx(w.c_str(), "A_ON") == 0) jobAcct = true;
            if (strcasecmpx(w.c_str(), "A_RES") == 0) resAcct = true;
        }
    }
    // Adds a directory to s.dirs if its role applies here and a path is configured. Otherwise it
    // logs the given reason at debug level, or nothing when none is null.
    auto add = [&](const std::string& path, int role, const char* table, const char* what, const char* none,
                   bool on) {
        if (!on || path.empty()) {
            if (none) dprintfx(D_FULLDEBUG, "%s", none);
            return;
        }
        dprintfx(D_ALWAYS, "Initializing file system monitor for %s: %s\n", what, path.c_str());
        s.dirs.push_back({path, role, table});
    };
    add(configString("LOG").c_str(), fsmon::Logs, "log files", "log directory", nullptr, true);
    add(configString("SAVELOGS").c_str(), fsmon::Savelogs, "savelog files", "savelogs directory",
        "savelogs is empty -- will not monitor\n", fanout().savingLogs());
    add(configString("SPOOL").c_str(), fsmon::Schedd, "spool", "spool directory",
        "Schedd not running here -- will not monitor spool\n", schedd);
    add(configString("EXECUTE").c_str(), fsmon::Startd, "executable files", "execute directory",
        "Startd not running here -- will not monitor execute directory\n", startd);
    // HISTORY names a file, but directories are what is watched. directoryOf never returns an
    // empty path, so here the flag alone decides: this host must run the schedd and ACCT must
    // contain A_ON.
    add(directoryOf(configString("HISTORY").c_str()), fsmon::History, "history directory",
        "history directory", "Accounting not enabled here -- will not monitor history file\n",
        schedd && jobAcct);
    add(directoryOf(configString("RESERVATION_HISTORY").c_str()), fsmon::ReservationHistory,
        "reservation history directory", "reservation history directory",
        "Reservation accounting not enabled here -- will not monitor reservation history file\n",
        schedd && resAcct);
    fs_monitors_->start(s);
}
