// How the node daemon takes its configuration: the configuration from the
// configurator's segment, the log, config (once) and init_params (at start-up and at
// every reconfiguration, handing each part its share) and the environment starters
// inherit.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Startd.h"
#include "StartdMachine.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"
#include "net/Machine.h"

// Takes the configuration into the daemon and prepares the environment its starters inherit.
// config() runs at start-up: it loads the configuration, opens the log, has init_params() hand the
// settings to the parts, and then starts tracking and clears up after earlier runs. A
// reconfiguration enters at init_params() itself, and configured_ tells the two cases apart.
// Errors in required settings are thrown as ZvError.
extern char** environ;

// STARTD_LOG wins; otherwise the file is StartLog in the LOG directory. LOG=/data/log gives
// /data/log/StartLog.
void Startd::form_logfilename(string& out) {
    out = frame_.setting("STARTD_LOG");
    if (out.length() == 0) {
        string dir = frame_.setting("LOG");
        if (dir.length() == 0) dir = "/var/log/zorv";
        out = dir + "/StartLog";
    }
}

uint64_t Startd::get_debugflags() {
    string v = frame_.setting("STARTD_DEBUG");
    if (v.length() == 0) return D_DEFAULT_FLAGS;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. D_ALWAYS is added, so no
    // setting can switch those lines off; text that is not a number leaves just that flag.
    return std::strtoull(v.c_str(), nullptr, 0) | D_ALWAYS;
}

int64_t Startd::get_max_log_size() {
    // 64 * 1024 * 1024 is 67108864, the limit when the setting is absent.
    return static_cast<int64_t>(frame_.intSetting("MAX_STARTD_LOG", 64 * 1024 * 1024));
}

int Startd::get_trunc_on_open() {
    return config_ && config_->boolValue(config_->cluster(), "TRUNC_STARTD_LOG_ON_OPEN") ? 1 : 0;
}

void Startd::config() {
    steps_.makeAffinity();
    NodeFrame::exitOnError([this] {
        // The manager hosts come with the configuration (the frame's common reading).
        ZvNetProcess::loadConfiguration(false);
        // The log is opened before the checks below, so that their messages have somewhere to go.
        openLog(false);
        if (!config_) throw ZvError(1, 1, nullptr, "The configuration cannot be read, aborting\n");
        // Tested before init_params(), which builds the machine's parts from the configuration.
        if (!frame_.machineStanza()) {
            dprintfx(D_ALWAYS, "%s: This machine (%s) has no machine stanza in the configuration.\n",
                     myName(), localHostName().c_str());
            dprintfx(D_ALWAYS, "This machine does not belong to any machine group.\n");
            std::fflush(nullptr);
            ::_exit(1);
        }
        init_params();
    });
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          ZORV_STARTD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    init_environ();
    tracking_.process_tracking_start();
    tracking_.process_tracking_get_starter_list();
    steps_.cleanup_execute_dir();
    // Every ended step is reported again.
    terminated_.check_terminated_dir(0);
    // Set last: init_params() above must find it false, or it would load the configuration and
    // reopen the log a second time.
    configured_ = true;
}

// An unset program or one that can be executed passes. Otherwise the outcome depends on the time:
// at the first configuration an error is thrown, while later the daemon stays up, drains the node
// and sends a mail.
void Startd::checkProgram(const char* key, const char* kind, bool prolog) {
    string path = frame_.setting(key);
    if (path.length() == 0 || ::access(path.c_str(), X_OK) == 0) return;
    // Saved at once, since later calls may change errno.
    int e = errno;
    char buf[256];
    // This form of strerror_r returns the text, which need not be in buf, so the returned pointer
    // is the one to use.
    const char* text = strerror_r(e, buf, sizeof buf);
    if (ZvConfig::global_config_count < 2 || frame_.firstConfiguration()) {
        if (prolog)
            throw ZvError(1, 1, nullptr, "Access error for prolog program, %s. errno = %d: %s, aborting.\n",
                          path.c_str(), e, text);
        throw ZvError(1, 1, nullptr, "Access error for epilog program, %s. errno = %d: %s, aborting\n",
                      path.c_str(), e, text);
    }
    dprintfx(D_ALWAYS, "Access error for %s program, %s. errno = %d: %s, draining node.\n",
             prolog ? "prolog" : "epilog", path.c_str(), e, text);
    control_.startDrainThread();
    mails_.PrologErrorMail(kind, path.c_str());
}

int Startd::check_for_multiple_startd() {
    // One node daemon per execute directory: the first holds a lock on a file there
    // for its life (the descriptor stays open and goes with the process).
    string exec = frame_.executeDirectory();
    makeDirectories(exec, 0755);
    string path = exec + "/.startd.lock";
    // O_CLOEXEC matters for the lock: flock() lasts until the last copy of the descriptor is
    // closed, so a starter that inherited it would keep the lock after the daemon ended.
    // O_NOFOLLOW makes the open fail on a symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        // Only a lock held elsewhere gives -2. Other failures, like a failed open above, give 0
        // and do not keep the daemon from starting.
        return e == EWOULDBLOCK ? -2 : 0;
    }
    return 0;
}

// Hands the settings out in a fixed order: the machine record is built first, because the adapter,
// speed and SMT steps further down read it through machine_.machine().
void Startd::init_params() {
    static const char* const kFn = "virtual void Startd::init_params()";
    // At start-up config() has already loaded the configuration and opened the log, so both are
    // repeated for a reconfiguration only.
    if (configured_) ZvNetProcess::loadConfiguration(true);
    ZvNetProcess::init_params();
    if (configured_) openLog(true);
    starter_log_.initStarterLog();

    machine_.buildMachine();
    control_.parsePolicies();
    usage_.process_table.setRoot(frame_.setting("MACHINE_READER_ROOT"));
    machine_.buildGroupInstance();
    // The local master: the manager time-outs go there.
    Machine::setMasterPort(frame_.intSetting("MASTER_STREAM_PORT", 9616));
    machine_.initRegionalManager();
    // Asked at the first configuration only. A second call in the same process would open the file
    // anew, collide with the daemon's own lock and report -2.
    if (frame_.firstConfiguration() && tracking_.processTrackingOn() && check_for_multiple_startd() == -2) {
        dprintfx(D_ALWAYS, "Another copy of Zorv_startd is already running on this machine. Exiting!\n");
        std::fflush(nullptr);
        ::_exit(1);
    }
    if (config_) config_->print_STARTD_btree_info();
    adapters_.configure();
    {
        // The switch adapters' windows: kept for adapters that stay.
        StartdMachine* am = machine_.machine();
        // The list is copied under the read lock and used after the unlock, so the machine is not
        // locked while the network part configures itself.
        am->readLock("void Startd::init_params()");
        std::vector<ZvAdapter> ads = am->adapters;
        am->unlock("void Startd::init_params()");
        steps_.network().configure(ads);
    }
    machine_.resetFigures();
    usage_.machine_factor = static_cast<float>(machine_.machine()->machine_speed);
    steps_.readStarterProgram();
    machine_.initState();
    // Not repeated at a reconfiguration, when a step may have SMT switched: restoreBootState()
    // goes back to smt_boot_state, which must stay the state from before the steps.
    if (frame_.firstConfiguration()) machine_.initSmt();
    StartdMachine* m = machine_.machine();
    dprintfx(D_FULLDEBUG, "%s: Got the SMT original boot state = %s.\n", kFn,
             m->smt_boot_state == StartdMachine::SMT_ON    ? "SMT_ENABLED"
             : m->smt_boot_state == StartdMachine::SMT_OFF ? "SMT_DISABLED"
                                                           : "SMT_NOT_SUPPORT");
    if (frame_.setting("RELEASEDIR").length() == 0)
        throw ZvError(1, 1, nullptr, "RELEASEDIR not specified in config file, aborting\n");
    checkProgram("JOB_PROLOG", "job_prolog", true);
    checkProgram("JOB_EPILOG", "job_epilog", false);
    string exec = frame_.executeDirectory();
    // A failure is logged and the daemon goes on, unlike the missing RELEASEDIR above, which
    // throws.
    if (makeDirectories(exec, 0755) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot create the execute directory %s: %s\n", myName(), exec.c_str(),
                 std::strerror(errno));
    frame_.configurationTaken();
}

void Startd::init_environ() {
    int n = 0;
    while (environ && environ[n]) ++n;
    // A second build replaces the first copies, which are freed once replaced.
    std::vector<char*> previous;
    // On a second build environ still points at this array, whose strings are the source of the
    // copy loop. The swap keeps them in place until the new array is in use.
    previous.swap(environ_);
    environ_.reserve(static_cast<size_t>(n) + 25);
    bool havePath = false;
    for (int i = 0; i < n; ++i) {
        const char* e = environ[i];
        if (std::strncmp(e, "PATH=", 5) == 0) {
            havePath = true;
            // PATH=/bin becomes PATH=/bin:/etc:/usr/etc; the added directories come last, so the
            // existing ones are searched first.
            std::string v = std::string(e) + ":/etc:/usr/etc";
            environ_.push_back(::strdup(v.c_str()));
        } else {
            environ_.push_back(::strdup(e));
        }
    }
    if (!havePath) environ_.push_back(::strdup("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"));
    // Code that walks environ stops at this null, as the loop at the end does.
    environ_.push_back(nullptr);
    // The process now uses the vector's own storage. Adding to environ_ after this point could
    // move it and leave environ dangling, so the pointer is taken after the last push_back.
    environ = environ_.data();
    for (char* e : previous) std::free(e);
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (char** e = environ; *e; ++e) dprintfx(D_FULLDEBUG, "%s\n", *e);
}
