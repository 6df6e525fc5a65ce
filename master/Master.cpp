// The master object: the wiring of its parts, the root check, options, the inbound
// command table, the listeners and the small frame overrides.
#include "Master.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommandDriver.h"
#include "ConfigService.h"
#include "ControlFanout.h"
#include "DaemonSupervision.h"
#include "FileSystemMonitors.h"
#include "MasterCheckpoints.h"
#include "MasterCommands.h"
#include "MasterFailover.h"
#include "MasterGate.h"
#include "ScheddLists.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "net/Hierarchical.h"

// Read by init_printer, which sends standard error to /dev/null only while this is not 0.
int Master::background = 1;
// Set to 1 by the option -q.
int Master::quietmode = 0;

namespace {
const char* const kRevision = "1.1";
}

// The order of creation matters: supervision_ is given *failovers_, fanout_ needs both of these,
// and gate_ needs *supervision_. Moving one of them up would dereference a pointer that is still
// null.
Master::Master() : ZvNetProcess(1) {
    failovers_ = std::make_unique<MasterFailovers>(*this);
    supervision_ = std::make_unique<DaemonSupervision>(*this, *failovers_);
    fanout_ = std::make_unique<ControlFanout>(*this, *supervision_, *failovers_);
    checkpoints_ = std::make_unique<MasterCheckpoints>(*this);
    gate_ = std::make_unique<StartupGate>(*this, *supervision_);
    fs_statfs_ = fsmon::realStatFs;
    config_service_ = std::make_unique<ConfigService>(*this);
    // The callback captures this and looks up schedd_lists_ only when it runs, so it can be built
    // before the member is assigned. It must not be called from within the ScheddLists
    // constructor, where the pointer is still null.
    schedd_lists_ =
        std::make_unique<ScheddLists>([this] { queueResourceManager(newGetActiveSchedds(*schedd_lists_)); });
}

// The timers stop and the daemons are released while the parts still exist; the unique_ptr members
// are destroyed only after this body.
Master::~Master() {
    stopTimers();
    supervision_->releaseAll("virtual Master::~Master()");
    // The default printer is cleared first if it is this one, so that later log calls do not reach
    // a deleted object.
    if (stderr_printer_ && Printer::getDefPrinter() == stderr_printer_) Printer::setDefPrinter(nullptr);
    delete stderr_printer_;
}

// One of the two ids being 0 is enough: a set-user-id start by user 1000 has real uid 1000 and
// effective uid 0 and goes on.
int Master::main(int argc, char** argv) {
    if (::getuid() != 0 && ::geteuid() != 0) {
        std::fprintf(stderr, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                     masterName);
        VORNErrorLog(1, "Master", __LINE__, kRevision,
                     "%s owner must be root, and set-user-id bit set. Exiting.",
                     argc > 0 ? argv[0] : masterName);
        // _exit() skips the flushing that a normal exit does, so the buffered message has to be
        // written out here.
        std::fflush(nullptr);
        ::_exit(1);
    }
    return ZvNetProcess::main(argc, argv);
}

// ---- options and commands

void Master::usage() {
    // The exit below is the master's own override, not the C library's function.
    dprintfx(D_ALWAYS | D_NLS, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", myName());
    this->exit(1);
}

// Claims no option and leaves i alone; the arguments are parsed in initialize().
int Master::localOption(int, char**, int&) { return 0; }

void Master::initialize(int argc, char** argv) {
    if (Printer* p = Printer::getDefPrinter()) p->catalog("zorv.cat");
    dprintf_set_command(masterName);
    dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
    program_ = (argc > 0 && argv[0]) ? argv[0] : masterName;
    // At most five words may follow the program name, and the value of -C counts as one: "-C /dir
    // -f -n -t" gives argc 6 and still passes.
    if (argc > 6) usage();
    debug_startd = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') usage();
        // Only the character after the dash decides, so options cannot be joined: -nt counts as
        // -n. A lone dash ends in the default case.
        switch (a[1]) {
            case 'C':
                // The directory of -C is the frame's; a missing value is a usage error.
                if (i + 1 >= argc) usage();
                // Advancing i here keeps the loop from reading the directory as the next option.
                core_dir_ = argv[++i];
                break;
            case 'E':
                version_listing = 2;
                break;
            case 'V':
                version_listing = 1;
                break;
            case 'c': {
                // Configuration check: the configuration must load and refine.
                string why;
                // The configuration is loaded only to see whether that works; the exit status
                // tells the caller, 0 for good and 1 with the reason logged.
                std::unique_ptr<ZvConfig> c = ZvConfigReader::load(why);
                if (!c) {
                    dprintfx(D_ALWAYS, "%s: %s\n", myName(), why.c_str());
                    this->exit(1);
                }
                this->exit(0);
                break;
            }
            case 'd':
                debug_startd = 1;
                break;
            case 'f':
                foreground_ = true;
                break;
            case 'n':
                ++no_daemons;
                break;
            case 'q':
                quietmode = 1;
                break;
            case 'r':
                ++recycle_count;
                break;
            case 't':
                ++terminal_count;
                break;
            case 'v': {
                // Static because it stays the default printer after this block has ended.
                static Printer* out = new Printer(new PrinterToStdout, D_DEFAULT_FLAGS);
                Printer::setDefPrinter(out);
                zv_version_line(myName());
                std::fflush(stdout);
                this->exit(0);
                break;
            }
            default:
                usage();
        }
    }
    initCommandTable();
    // The master's own commands are added after the table has been set up.
    registerMasterCommands(this);
    dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
}

const char* Master::myName() { return masterName; }

const char* Master::netprocessService() { return MasterService; }

int Master::netprocessStreamPort() { return configInt("MASTER_STREAM_PORT"); }

int Master::netprocessDgramPort() { return configInt("MASTER_DGRAM_PORT"); }

void Master::config() {
    dprintfx(D_FULLDEBUG, "Entering Master::config\n");
    init_environ();
    init_params();
    dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
}

// ---- printers

void Master::init_printer(int) {
    gate_->write_to_stderr();
    // With -t no log is opened and standard error is left as it is.
    if (terminal_count > 0) return;
    openLog(false);
    dprintfx(D_ALWAYS, "%s: process id %d\n", myName(), static_cast<int>(::getpid()));
    // Done only when the configuration count is 1, so later readings do not redirect standard
    // error again.
    if (ZvConfig::global_config_count == 1 && background) {
        int fd = ::open("/dev/null", O_RDWR);
        if (fd >= 0) {
            ::dup2(fd, 2);
            // If descriptor 2 was closed before, open() may return 2 itself; closing it then would
            // undo the redirection.
            if (fd != 2) ::close(fd);
        }
    }
}

// ---- listeners

void Master::handleOpenReturn(int failed) {
    // A second shutdown request does nothing, so several failed listeners still lead to one
    // shutdown.
    if (failed) sigShutdown(1);
}

void Master::startThreads() {
    // Only a negative answer counts as failure: -1 becomes 1, while 0 or more becomes 0. A failure
    // here does not keep the next listeners from being tried.
    handleOpenReturn(startStreamConnectionThread() < 0 ? 1 : 0);
    handleOpenReturn(startDgramConnectionThread() < 0 ? 1 : 0);
    handleOpenReturn(config_service_->startConfigConnectionThread() < 0 ? 1 : 0);
    if (!shuttingDown())
        dprintfx(D_ALWAYS, "%s: listening on stream port %d\n", myName(), netprocessStreamPort());
    supervision_->moveDaemons();
}

// ---- managers

int Master::negotiatorPort() { return configInt("CENTRAL_MANAGER_PORT"); }

int Master::resourceManagerPort() { return configInt("RESOURCE_MGR_PORT"); }

bool Master::isManagerCandidate(Machine* m) { return failovers_->isCandidate(m); }

void Master::setScheddHostTimer(int ms) {
    schedd_lists_->setTimer(ms);
    dprintfx(D_FULLDEBUG, "ScheddHostTimer period %d ms.\n", ms);
}
