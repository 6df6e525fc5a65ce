// What the master checks when it reads its configuration (at start-up and at every
// reconfiguration), the environment the daemons inherit, the communication
// directory, the administrator's start-up script and the mail to the administrators.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "ConfigService.h"
#include "DaemonSupervision.h"
#include "Master.h"
#include "MasterCommands.h"
#include "MasterFailover.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "net/Machine.h"
#include "process/Mailer.h"

// Checks the settings and surroundings the master depends on, and ends or shuts down the master
// when a required one is missing or unusable. Master::init_params drives the sequence: it loads
// the configuration, runs the checks that can refuse, and only after all of them have passed reads
// the daemon settings and runs the administrator's script. It also stores master_log, from which
// mail_to_admin later takes the log tail it sends. commDirectory works on demand, keeps its answer
// and reports a bad directory through mail_to_admin. init_environ filters the process environment
// and hands the result to supervision_.
extern char** environ;

// Holds the whole entry, name included, because masterDaemonEnvironment appends it to the list as
// it stands.
const char* const DefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

namespace {

const char* const kRevision = "1.1";

// Variables that change what the loader or a shell does; a master whose real user
// is not root never hands them to the daemons it starts as root.
bool unsafeForRoot(const char* entry) {
    // Each text is compared with the start of an entry. One that ends in "=" matches a single
    // variable, one without it a whole family: "LD_" drops both LD_PRELOAD=x and
    // LD_LIBRARY_PATH=x, while "ENV=" leaves ENVIRONMENT=x alone.
    static const char* const kPrefixes[] = {
        "LD_",       "MALLOC_",   "GCONV_PATH=",  "GETCONF_DIR=",      "HOSTALIASES=", "LOCALDOMAIN=",
        "LOCPATH=",  "NLSPATH=",  "RES_OPTIONS=", "RESOLV_HOST_CONF=", "BASH_ENV=",    "ENV=",
        "IFS=",      "CDPATH=",   "SHELLOPTS=",   "BASHOPTS=",         "PS4=",         "PYTHONPATH=",
        "PERL5LIB=", "PERL5OPT=", "TMPDIR=",      "QRYHELPER="};
    for (const char* p : kPrefixes)
        if (std::strncmp(entry, p, std::strlen(p)) == 0) return true;
    // Exported shell functions.
    return std::strncmp(entry, "BASH_FUNC_", 10) == 0;
}

}  // namespace

// Copies the entries in their order, so the result does not depend on the life of the array passed
// in. With realRoot false, the entries LD_PRELOAD=x and HOME=/ give HOME=/ followed by
// DefaultPath.
std::vector<std::string> masterDaemonEnvironment(char* const* entries, bool realRoot) {
    std::vector<std::string> out;
    bool path = false;
    // A null array is accepted like an empty one; the result then holds DefaultPath alone.
    for (char* const* e = entries; e && *e; ++e) {
        if (!realRoot && unsafeForRoot(*e)) continue;
        if (std::strncmp(*e, "PATH", 4) == 0) {
            path = true;
            std::string p(*e);
            p.reserve(p.size() + 100);
            out.push_back(p);
            continue;
        }
        out.emplace_back(*e);
    }
    if (!path) out.emplace_back(DefaultPath);
    return out;
}

void Master::init_environ() {
    dprintfx(D_FULLDEBUG, "Entering Master::init_environ\n");
    // The real user id decides, not the effective one: a master that an ordinary user starts with
    // root's effective id still gets the filtered list.
    std::vector<std::string> env = masterDaemonEnvironment(environ, ::getuid() == 0);
    dprintfx(D_FULLDEBUG, "New environment\n");
    // The entries are printed before the list is moved into supervision_; after the move env has
    // no dependable content.
    for (const std::string& e : env) dprintfx(D_FULLDEBUG, "%s\n", e.c_str());
    supervision_->setEnvironment(std::move(env));
    dprintfx(D_FULLDEBUG, "Leaving Master::init_environ\n");
}

// ---- settings

const DaemonKeywords* Master::daemonKeywords() {
    // A function-local static is built at the first call and lasts until the program ends, so
    // callers may keep the pointer.
    static const DaemonKeywords k = {
        "MASTER_LOG",         "MasterLog",       "MASTER_DEBUG", "MAX_MASTER_LOG", "TRUNC_MASTER_LOG_ON_OPEN",
        "MASTER_STREAM_PORT", kDefaultStreamPort};
    return &k;
}

// Answers the first non-default machine stanza whose name matches this host, or null when there is
// no configuration or no match. Callers must test for null, since a host may be missing from the
// machine list.
ZvStanza* Master::localMachineStanza() {
    ZvConfig* config = configuration();
    if (!config) return nullptr;
    Machine* me = ownMachine();
    for (ZvStanza* m : config->stanzas(ZV_MachineType)) {
        // A default stanza supplies values for other machines and does not describe a host, so it
        // must not be taken for this one.
        if (m->isDefault()) continue;
        if (Machine::nameCompare(me, m->name().c_str()) == 0) return m;
    }
    return nullptr;
}

// Follows the chain from this machine's stanza to its REGION, to that region's stanza and to the
// first name in REGION_MGR_LIST. A break at any link gives an empty string, so callers cannot tell
// which link was absent.
string Master::firstRegionManagerHost() {
    ZvStanza* me = localMachineStanza();
    if (!me) return string("");
    // Needs no null test: localMachineStanza answers a stanza only when a configuration exists.
    ZvConfig* config = configuration();
    string region = config->value(me, "REGION");
    if (region.length() == 0) return string("");
    ZvStanza* r = config->get_stanza(region, ZV_RegionType);
    if (!r) return string("");
    std::vector<string> list = config->listValue(r, "REGION_MGR_LIST");
    return list.empty() ? string("") : list[0];
}

// ---- the checks

void Master::init_params() {
    static const char* const kFn = "virtual void Master::init_params()";
    // A refusal prints its lines and ends the master with status 1. At start-up it ends
    // here, on this thread, before anything else starts (a shutdown thread would race
    // the rest of the start-up); at a reconfiguration the ordered shutdown stops the
    // daemons, the remaining checks still print their lines, and nothing more is read.
    bool refused = false;
    // At a reconfiguration this returns to the check that called it, so the code after each call
    // must cope with the rejected value or return by itself.
    auto refuse = [this, &refused]() {
        if (reconfig_count == 0) this->exit(1);
        refused = true;
        sigShutdown(1);
    };

    const char* malloctype = std::getenv("MALLOCTYPE");
    const char* zvmalloctype = std::getenv("ZV_MALLOCTYPE");
    // MALLOCTYPE is tolerated when ZV_MALLOCTYPE holds exactly the same text. MALLOCTYPE=debug
    // alone is refused, with ZV_MALLOCTYPE=debug beside it it passes, and an empty MALLOCTYPE
    // counts as unset.
    if (version_listing == 0 && malloctype && *malloctype &&
        !(zvmalloctype && !std::strcmp(malloctype, zvmalloctype))) {
        dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", malloctype);
        dprintfx(D_ALWAYS,
                 "Zorvane daemons cannot be run with environment variable MALLOCTYPE set. Zorvane has NOT "
                 "been started.\n");
        refuse();
    }
    const char* ldr = std::getenv("LDR_CNTRL");
    if (version_listing == 0 && ldr &&
        (strcasecmpx(ldr, "large_page_data=y") == 0 || strcasecmpx(ldr, "large_page_data=m") == 0)) {
        dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
        dprintfx(D_ALWAYS,
                 "Zorvane daemons cannot be run with large pages enabled.\n You must disable large pages in "
                 "your environment before starting Zorvane.  Zorvane has NOT been started.\n");
        refuse();
    }
    // Comes before loadConfiguration so that messages about an unreadable configuration already
    // have a printer.
    if (reconfig_count == 0 && recycle_count == 0 && !stderr_printer_) {
        // Start-up messages go to the terminal until the gate is done.
        stderr_printer_ = new Printer(new PrinterToStderr, D_DEFAULT_FLAGS);
        stderr_printer_->catalog("zorv.cat");
        Printer::setDefPrinter(stderr_printer_);
    }
    // The frame reads the configuration (at start-up one that cannot be read ends the
    // process with status 1) and takes the manager hosts from it.
    loadConfiguration(reconfig_count > 0);
    // The log is reopened only once the new configuration has been read; at start-up
    // reconfig_count is 0 and nothing is opened here.
    if (reconfig_count > 0 && terminal_count == 0) openLog(true);
    NetProcess::init_params();
    ZvConfig* config = configuration();
    // Everything below uses config, so the function must return here even when refuse comes back.
    if (!config) {
        dprintfx(D_ALWAYS, "%s: No configuration could be read. Zorvane will be terminated.\n", myName());
        refuse();
        dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
        return;
    }
    Machine::setMasterPort(netprocessStreamPort());
    // A configuration held in a database: the pool of the configuration service.
    if (!config_service_->setup(config)) this->exit(1);
    failovers_->setup();
    // The scheduler lists are refreshed where the resource manager is active.
    if (failovers_->of(ManagerFailover::ResourceManager).shouldRun())
        setScheddHostTimer(5000);
    else if (reconfig_count > 0)
        setScheddHostTimer(0);

    string mech = setting("SEC_MECHANISM");
    // The loop variable hides the flag of the same name. refuse captured the flag by reference, so
    // it still sets the outer one.
    for (const char* refused : {"DCE", "MURVA"}) {
        if (strcasecmpx(mech.c_str(), refused) == 0) {
            dprintfx(D_ALWAYS | D_NLS, 1, 77,
                     "%1$s: 2512-047 Version %2$s of Zorvane for Linux does not support %3$s security.\n",
                     masterName, ZV_RELEASE, refused);
            dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
            refuse();
        }
    }

    ZvMasterConfig* mc = config->masterConfig();
    // The fallback name must stay the same as in run_zorvrc, which looks up the same account again
    // to find the script.
    string admin_user = mc ? mc->userid : string("zorv");
    if (::getpwnam(admin_user.c_str()) == nullptr) {
        dprintfx(D_ALWAYS | D_NLS, 1, 151,
                 "%1$s: 2512-712 Zorvane daemons cannot be run while ZorvUserid \"%2$s\" is not in "
                 "/etc/passwd file.\n",
                 masterName, admin_user.c_str());
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
        refuse();
    }

    master_program = setting("MASTER");
    if (master_program.length() == 0) {
        VORNErrorLog(1, "Master", __LINE__, kRevision, "MASTER not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
        dprintfx(D_ALWAYS, "Zorvane will be terminated\n");
        refuse();
    } else {
        dprintfx(D_CONFIG, "CONFIG - Master::init_params - Master_executable = %s\n", master_program.c_str());
        // access answers for the real user id, not the effective one.
        if (::access(master_program.c_str(), X_OK) != 0) {
            // errno is saved first because the logging calls below may change it.
            int e = errno;
            VORNErrorLog(1, "Master", __LINE__, kRevision, "MASTER=%s: cannot execute. Exiting",
                         master_program.c_str());
            dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n",
                     master_program.c_str(), -1, e);
            dprintfx(D_ALWAYS, "Zorvane will be terminated\n");
            refuse();
        }
    }

    master_log = setting("MASTER_LOG");
    if (master_log.length() == 0) {
        VORNErrorLog(1, "Master", __LINE__, kRevision, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
        dprintfx(D_ALWAYS, "Zorvane will be terminated\n");
        refuse();
    } else {
        dprintfx(D_CONFIG, "CONFIG - Master::init_params - Master_log = %s\n", master_log.c_str());
    }

    machine_authenticate = configBool("MACHINE_AUTHENTICATE") ? 1 : 0;
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", machine_authenticate);
    // Absence from the machine list is fatal only with MACHINE_AUTHENTICATE on. Otherwise the
    // master goes on without a stanza of its own, which is why later code tests the pointer.
    if (localMachineStanza()) {
        dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", ownMachine()->name().c_str());
    } else if (machine_authenticate) {
        VORNErrorLog(1, "Master", __LINE__, kRevision, "This machine is not in machine list. Exiting");
        dprintfx(D_ALWAYS, "Zorvane cannot continue; this host not in machine list\n");
        refuse();
    }

    std::vector<string> admins = administrators();
    // An empty first name counts as no administrator, the same test startAdminMail makes before it
    // prepares a mail.
    if (admins.empty() || admins[0].length() == 0) {
        VORNErrorLog(1, "Master", __LINE__, kRevision, "ZORV_ADMIN not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "ZORV_ADMIN not specified in config file\n");
        dprintfx(D_ALWAYS, "Zorvane will be terminated\n");
        refuse();
    } else {
        for (const string& a : admins) dprintfx(D_FULLDEBUG, "%s is a Zorvane administrator \n", a.c_str());
    }
    // Checks that can refuse belong above this point. At a reconfiguration with both MASTER and
    // ZORV_ADMIN empty, both messages appear before the return; at start-up the master ends at the
    // first.
    if (refused) {
        dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
        return;
    }

    daemon_directory = setting("BIN");
    // A missing BIN is only reported; start-up continues.
    if (daemon_directory.length() == 0)
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(D_CONFIG, "CONFIG - Master::init_params - ZorvBin = %s\n", daemon_directory.c_str());

    supervision_->readSettings();

    ZvStanza* cl = config->cluster();
    // find separates an absent keyword from a bad value: without the keyword nothing is printed,
    // with 0 the warning appears. The setting itself is not changed here.
    if (cl && cl->find("JOB_LIMIT_POLICY") && configInt("JOB_LIMIT_POLICY") < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n",
                 configInt("JOB_LIMIT_POLICY"));
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    if (cl && cl->find("JOB_ACCT_Q_POLICY") && configInt("JOB_ACCT_Q_POLICY") < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n",
                 configInt("JOB_ACCT_Q_POLICY"));
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }

    // Runs at every accepted configuration, reconfigurations included, and waits for the script to
    // end before the next step.
    run_zorvrc();
    start_fs_monitor();

    ZvStanza* local = localMachineStanza();
    // Both keywords must be false: with STARTD false and SCHEDD_HOST true nothing is sent.
    if (local && !config->boolValue(local, "STARTD") && !config->boolValue(local, "SCHEDD_HOST")) {
        dprintfx(D_ALWAYS, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
        queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
    (void)kFn;
}

// ---- communication directory

const string& Master::commDirectory() {
    // Good and bad answers are both kept, so while comm_known_ stays set a bad directory is
    // reported to the administrators once and later calls get the empty string at once.
    if (comm_known_) return comm_checked_;
    string dir = setting("COMM");
    struct stat st;
    int e = 0;
    // All three permission bits for others are required: mode 0777 or 1777 passes, while 0775
    // lacks write for others and becomes EACCES. The code in e is chosen to give strerror a
    // fitting text even where stat itself succeeded.
    if (::stat(dir.c_str(), &st) != 0)
        e = errno;
    else if (!S_ISDIR(st.st_mode))
        e = ENOTDIR;
    else if ((st.st_mode & (S_IROTH | S_IWOTH | S_IXOTH)) != (S_IROTH | S_IWOTH | S_IXOTH))
        e = EACCES;
    if (e != 0) {
        string host = ownMachine()->name();
        string subject = dprintfToBuf(20, 32, "Zorvane Problem\n");
        string l1 = string::format(
            "Access is not permitted for all users to the communication directory %s specified by "
            "the COMM configuration keyword. errno=%d [%s]\n",
            dir.c_str(), e, std::strerror(e));
        string l2 = string::format(
            "Zorvane daemons cannot run on %s with this communication directory access problem.\n",
            host.c_str());
        string l3 = string::format("The \"COMM\" keyword in the configuration file must be changed on %s\n",
                                   host.c_str());
        dprintfx(D_ALWAYS, "%s", l1.c_str());
        dprintfx(D_ALWAYS, "%s", l2.c_str());
        dprintfx(D_ALWAYS, "%s", l3.c_str());
        dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
        // The three texts already end in a newline, so the added ones leave blank lines between
        // them. The 0 asks for no log tail.
        mail_to_admin(subject, l1 + "\n" + l2 + "\n" + l3, 0);
        // The caller may hold the shutdown and daemon locks: it sees the empty
        // directory, its pass fails, and the master ends with status 1 once they are free.
        comm_bad_ = true;
        comm_known_ = true;
        comm_checked_ = "";
        return comm_checked_;
    }
    comm_checked_ = dir;
    comm_known_ = true;
    // Set only on success; after a failure comm_dir_ keeps its former value.
    comm_dir_ = dir;
    return comm_checked_;
}

// ---- mail

std::vector<string> tailLines(const string& path, int lines, bool* exists) {
    std::vector<string> out;
    std::ifstream in(path.c_str());
    // Reported before the early return, so a caller learns whether the file could be opened even
    // when it asks for no lines. The pointer may be null.
    if (exists) *exists = static_cast<bool>(in);
    if (!in || lines <= 0) return out;
    std::vector<std::string> ring;
    std::string line;
    while (std::getline(in, line)) {
        ring.push_back(line);
        // Dropping the oldest line keeps at most the requested number in memory, whatever the
        // file's size. With lines = 2, a file of a, b, c goes from a b to a b c and then to b c.
        if (ring.size() > static_cast<size_t>(lines)) ring.erase(ring.begin());
    }
    for (const std::string& l : ring) out.push_back(string(l.c_str()));
    return out;
}

// False means the mail was not prepared, and the caller must neither append to it nor send it.
bool Master::startAdminMail(LocalMailer& mail, const char* subject, const char* sending) {
    std::vector<string> admins = administrators();
    if (admins.empty() || admins[0].length() == 0) return false;
    string to;
    for (const string& a : admins) to += a + " ";
    // sending is itself the format, so it must take exactly one string, the list of recipients.
    dprintfx(D_ALWAYS, sending, to.c_str());
    mail.initialize(to.c_str(), "", subject);
    return true;
}

// With lines at 0 only the text is sent. Without an administrator to write to, nothing is sent and
// the caller is not told.
void Master::mail_to_admin(const string& subject, const string& text, int lines) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
    LocalMailer mail;
    if (startAdminMail(mail, subject.c_str())) {
        mail.append_line("%s\n\n", text.c_str());
        if (lines > 0) {
            mail.append_text(dprintfToBuf(20, 35,
                                          "***** The last %d lines of the \"%s\" logfile follow: *****\n\n",
                                          lines, master_log.c_str())
                                 .c_str());
            bool exists = false;
            // Log lines pass through "%s\n" so that a percent sign in the log is not read as a
            // format. exists tells an empty log from one that cannot be opened.
            for (const string& l : tailLines(master_log, lines, &exists)) mail.append_line("%s\n", l.c_str());
            if (!exists) {
                mail.append_line("Can't open %s\n", master_log.c_str());
                dprintfx(D_ALWAYS, "Can't open %s\n", master_log.c_str());
            }
            mail.append_text(dprintfToBuf(20, 36,
                                          "\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines,
                                          master_log.c_str())
                                 .c_str());
        }
        mail.send();
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}

// ---- the administrator's start-up script

int runAsUserThroughShell(const char* path, uid_t uid, gid_t gid, const char* user) {
    // Answers -1 for root, a failed fork or a failed wait, otherwise the raw wait status: a script
    // ending with 3 gives 768, to be decoded with WEXITSTATUS. The path reaches the shell as $0,
    // so blanks or quotes in it are not parsed as shell text.
    if (uid == 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The order matters: initgroups and setgid need the privileges that setuid gives up. Any
        // failure, or a user id still 0 afterwards, ends the child before the script starts. _exit
        // skips the exit handlers and buffered output copied from the master.
        if (::initgroups(user, gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() == 0 ||
            ::geteuid() == 0)
            ::_exit(127);
        // The script reads end of file instead of the master's standard input; its output still
        // goes where the master's goes.
        int fd = ::open("/dev/null", O_RDWR);
        if (fd >= 0) {
            ::dup2(fd, 0);
            // If open returned 0, 1 or 2, the descriptor is a standard one and must stay open.
            if (fd > 2) ::close(fd);
        }
        ::execl("/bin/sh", "sh", "-c", "exec \"$0\"", path, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry the function would return early and leave
    // the child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void Master::run_zorvrc() {
    ZvMasterConfig* mc = configuration() ? configuration()->masterConfig() : nullptr;
    string user = mc ? mc->userid : string("zorv");
    // The result lies in storage of the C library that a later getpwnam may overwrite, so no other
    // lookup should come between here and its last use.
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw || !pw->pw_dir) return;
    string path = string::format("%s/%s", pw->pw_dir, ".zvrc");
    // Only existence is tested; a missing script is normal and passes silently.
    if (::access(path.c_str(), F_OK) != 0) return;
    if (pw->pw_uid == 0) {
        // The script runs with the administrator's identity, and this one is root.
        dprintfx(D_ALWAYS, "%s: %s is not run: the administrator %s is root.\n", myName(), path.c_str(),
                 user.c_str());
        return;
    }
    // The status is dropped, so a script that fails or cannot be executed does not stop the
    // master.
    runAsUserThroughShell(path.c_str(), pw->pw_uid, pw->pw_gid, pw->pw_name);
}
