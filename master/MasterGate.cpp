// The start-up gate (MasterGate.h) and the version listings.
#include "MasterGate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "DaemonSupervision.h"
#include "Master.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "base/zverror.h"
#include "net/Machine.h"

extern char** environ;

namespace {

const char* const kRevision = "1.1";
const char* const kResmgrVersionFile = "/opt/ostrelzv/Zorv/resmgr/vrmfFile";
const char* const kScheddVersionFile = "/opt/ostrelzv/Zorv/scheduler/vrmfFile";
const char* const kResmgrCommands = "/opt/ostrelzv/Zorv/resmgr/full/bin";

// The first line of a file (at most 8191 characters); false when it cannot be read.
bool firstLine(const char* path, std::string& line) {
    std::ifstream in(path);
    if (!in) return false;
    if (!std::getline(in, line)) return false;
    if (line.size() > 8191) line.resize(8191);
    return true;
}

// Runs "path -v" and waits; no shell is involved.
void runVersion(const std::string& path) {
    if (path.empty()) return;
    // The child writes to the same stdout and stderr as the master, so what the master has
    // buffered goes out first; otherwise a heading could appear after the version line it
    // introduces.
    std::fflush(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-v"), nullptr};
    pid_t pid;
    // A program that cannot be started is passed over without a message, so one absent daemon does
    // not end a listing.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    int st;
    // A signal may interrupt the wait, which is then taken up again; any other waitpid failure
    // ends the loop. Waiting for each child keeps the listing in the order of the calls.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

// Ends the process that started this one and is still waiting for it. A parent id of 1 means that
// the starter is already gone and init has adopted the master, so there is nobody to release.
void killParent() {
    pid_t parent = ::getppid();
    if (parent != 1) ::kill(parent, SIGKILL);
}

}  // namespace

// Probes by binding a throwaway socket on all local addresses and closing it at once, so nothing
// is sent to a daemon that holds the port. A port of 0 or less counts as free, which lets callers
// pass 0 for an entry that needs no check.
int daemon_running(int port) {
    if (port <= 0) return 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Without this option, connections of an earlier run still in TIME_WAIT could make the bind
    // fail although no daemon is left. A listening socket still causes the conflict.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // Saved before close, which may change errno.
    int e = errno;
    ::close(fd);
    // Only EADDRINUSE counts as in use. Another bind failure, such as EACCES on a privileged port,
    // gives 0 and does not hold up the start.
    return rc != 0 && e == EADDRINUSE ? 1 : 0;
}

StartupGate::StartupGate(Master& master, DaemonSupervision& daemons) : master_(master), daemons_(daemons) {}

// Called once per occupied port and then with the name "final". The heading is printed on the
// first call only, guarded by first_error_; "final" prints the closing line in place of a port and
// ends the master with status 1.
void StartupGate::give_startup_errors(const char* name, int port) {
    if (first_error_) {
        first_error_ = false;
        dprintfx(D_ALWAYS | D_NLS, 21, 5,
                 "Zorvane daemons are already running on this machine or the ports they require are already "
                 "in use.\n");
        dprintfx(D_ALWAYS | D_NLS, 21, 6,
                 "The following daemons must be killed, or the corresponding ports made available, before "
                 "startup can "
                 "continue:\n");
    }
    if (std::strcmp(name, "final") == 0) {
        dprintfx(D_ALWAYS | D_NLS, 21, 7, "Zorvane not started.\n");
        master_.exit(1);
        return;
    }
    dprintfx(D_ALWAYS, "\t%s, port %d\n", name, port);
}

// Value 1 of version_listing lists the daemons and the commands found in BIN; another nonzero
// value lists the daemons and then the resource manager's own commands. Each path ends in
// Master::exit, so write_to_stderr does not go on to its checks after a listing.
void StartupGate::versionListing() {
    Master& m = master_;
    dprintfx(D_ALWAYS | D_NLS, 21, 2, "***********************************************\n");
    dprintfx(D_ALWAYS | D_NLS, 21, 3, "%s\n", m.ownMachine()->name().c_str());
    zv_version_line(m.myName());
    std::fflush(nullptr);
    // The programs are started with effective user 0; each setEuid(0) here is paired with an
    // unsetEuid once its group of programs has run.
    ZvNetProcess::setEuid(0);
    runVersion(std::string(m.setting("BIN").c_str()) + "/" + regmgrName);
    for (const char* key :
         {"RESOURCE_MGR_PROGRAM", "SCHEDD_PROGRAM", "STARTD_PROGRAM", "STARTER_PROGRAM", "KBDD_PROGRAM"})
        runVersion(m.setting(key).c_str());
    ZvNetProcess::unsetEuid();
    if (m.version_listing == 1) {
        ZvNetProcess::setEuid(0);
        runVersion(m.setting("NEGOTIATOR_PROGRAM").c_str());
        ZvNetProcess::unsetEuid();
        string daemon_directory = m.setting("BIN");
        if (daemon_directory.length() == 0) {
            // The listing's printer writes to stdout; the error has to go to stderr, so the
            // default printer is switched before the message.
            Printer::setDefPrinter(m.stderrPrinter());
            dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
            m.exit(1);
        }
        static const char* const kCommands[] = {
            "zvacctmrg", "zvacctval",     "zvbind",   "zvcancel", "zvcheckpriv", "zvchres",
            "zvclass",   "zvclusterauth", "zvconfig", "zvctl",    "zvfavorjob",  "zvfavoruser",
            "zvfs",      "zvhold",        "zvmkres",  "zvmodify", "zvmovejob",   "zvmovespool",
            "zvpreempt", "zvprio",        "zvq",      "zvqres",   "zvrmres",     "zvrunscheduler",
            "zvspawn",   "zvspawn.stdio", "zvstatus", "zvsubmit", "zvsummary",   "zvuserproxy"};
        for (const char* c : kCommands) {
            std::string path = std::string(daemon_directory.c_str()) + "/" + c;
            // Commands that are not installed or not executable are left out of the listing.
            if (::access(path.c_str(), X_OK) == 0) runVersion(path);
        }
        m.exit(0);
    }
    struct stat st;
    if (::stat(kResmgrCommands, &st) != 0) {
        Printer::setDefPrinter(m.stderrPrinter());
        dprintfx(D_ALWAYS, "%s does not exist; version option cannot complete.\n", kResmgrCommands);
        m.exit(1);
    }
    for (const char* c :
         {"zvracctmrg", "zvrclusterauth", "zvrconfig", "zvrctl", "zvrmovespool", "zvrq", "zvrstatus"})
        runVersion(std::string(kResmgrCommands) + "/" + c);
    m.exit(0);
}

// The order matters: the version, settings and port checks come first, while the starter is still
// waiting and stderr can show a refusal. Only then are the banner printed, the standard files
// replaced and the starter released.
void StartupGate::write_to_stderr() {
    Master& m = master_;
    if (m.recycle_count && Master::background) killParent();
    if (m.reconfig_count || m.recycle_count || m.no_daemons) return;

    if (m.configuredMachineWith("RESOURCE_MANAGER").length() == 0) {
        dprintfx(D_ALWAYS, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
        // The shutdown thread takes the default printer from here on.
        m.sigShutdown(1);
        return;
    }
    // This method owns the stdout printer, and each return below deletes it.
    Printer* out = new Printer(new PrinterToStdout, D_DEFAULT_FLAGS);
    out->catalog("zorv.cat");
    Printer::setDefPrinter(out);
    if (m.version_listing) versionListing();

    // Errors of the checks belong on stderr. The switch also takes the default away from out, so
    // that the returns below can delete it without leaving the default printer dangling.
    Printer::setDefPrinter(m.stderrPrinter());
    std::string sv, rv;
    // The first lines are compared as plain text, and only if both files can be read: "3.1.0"
    // against "3.1.1" refuses the start, while a host with just one of the two files passes.
    if (firstLine(kResmgrVersionFile, rv) && firstLine(kScheddVersionFile, sv) && sv != rv) {
        dprintfx(D_ALWAYS | D_NLS | 0x2, 1, 8,
                 "Zorvane cannot start because different versions of the scheduler and resource manager are "
                 "installed "
                 "on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 sv.c_str(), rv.c_str());
        m.sigShutdown(1);
        Printer::setDefPrinter(m.stderrPrinter());
        delete out;
        return;
    }
    std::vector<int> runnable;
    if (daemons_.validateRunnableDaemons(runnable) < 0) {
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
        m.sigShutdown(1);
        delete out;
        return;
    }
    int ports_in_use = 0;
    // The collector port is the central manager port unless set apart.
    int cm = m.configInt("CENTRAL_MANAGER_PORT");
    int collector = m.configInt("COLLECTOR_PORT", cm);
    struct Port {
        const char* name;
        int port;
    };
    // When the collector shares the central manager's port its entry becomes 0, which
    // daemon_running reports as free. With both at 9000, a conflict is thus listed once, under
    // cmName, and not twice.
    const Port ports[] = {
        {startdName, m.configInt("STARTD_STREAM_PORT")},
        {cmName, cm},
        {"Zorv_negotiator_collector", collector == cm ? 0 : collector},
        {scheddName, m.configInt("SCHEDD_STREAM_PORT")},
        {"Zorv_schedd_status", m.configInt("SCHEDD_STATUS_PORT")},
        {masterName, m.netprocessStreamPort()},
    };
    // Every port is tried before the start is refused, so the administrator sees all conflicts in
    // one attempt.
    for (const Port& p : ports) {
        if (daemon_running(p.port)) {
            ports_in_use = 1;
            give_startup_errors(p.name, p.port);
        }
    }
    if (ports_in_use) give_startup_errors("final", 0);

    Printer::setDefPrinter(out);
    if (!Master::quietmode) {
        zv_version_line(m.myName());
        dprintfx(D_ALWAYS | 0x2, "ResourceManager = %s\n",
                 m.configuredMachineWith("RESOURCE_MANAGER").c_str());
    }
    // Buffered banner text must leave before descriptor 1 is closed below, or it would be lost or
    // end up in /dev/null.
    std::fflush(stdout);
    Printer::setDefPrinter(m.stderrPrinter());
    delete out;

    ::close(0);
    ::close(1);
    // A start already refused keeps the caller waiting: it sees the refusal's status.
    if (Master::background && !m.shuttingDown()) killParent();
    // open returns the lowest free descriptor. With 0 and 1 just closed, this one becomes stdin
    // and the next one stdout, so the two calls must stay in this order. Descriptor 2 is untouched
    // and can still carry the messages.
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0)
        std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n",
                     errno);
    int o = ::open("/dev/null", O_RDWR);
    if (o < 0)
        std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n",
                     errno);

    if (!m.configBool("START_DAEMONS")) {
        VORNErrorLog(1, "Master", __LINE__, kRevision, "START_DAEMONS flag was set to False. Exiting.");
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        m.exit(1);
    }
}
