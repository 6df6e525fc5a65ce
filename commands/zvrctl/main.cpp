// zvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>
// The daemon control command: starts the master here or through the remote shell,
// sends control orders (Control 71) to masters, lists versions, checks the
// configuration and removes the configuration segment. docs/zvrctl.md.
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CmdParms.h"
#include "RunCommand.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "command/CommandLine.h"
#include "command/ControlCommand.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "net/Machine.h"

#ifndef ZV_RMSHM_CONFIGURATOR
// The guard lets a build define another path; the value is used for rmshm both here and on remote
// hosts.
#define ZV_RMSHM_CONFIGURATOR "/usr/bin/Zorv_configurator"
#endif

namespace {

const char* cmdName = "zvrctl";
// Set by -q. It drops the progress messages and the long part of the usage text; error messages do
// not look at it.
int silent = 0;
Printer* out_printer = nullptr;
// Filled in step 13 of main, so execCommand may be called only after that step.
std::string rsh_cmd;
// The keyword as typed. It serves the messages and the rights exception for start; the other
// choices go by the control code.
std::string keyword;
// A tenth of a second (100000000 ns), waited after a remote start and after each recycle or
// reconfig order.
const timespec kPause = {0, 100000000};

constexpr uint64_t kMsg = 0x83;  // always, error, catalogue form

void shortUsage() {
    dprintfx(kMsg, 0, 0, "%1$s: Usage: zvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", cmdName);
}

void fullUsage() {
    shortUsage();
    if (silent) return;
    dprintfx(3,
             "\t-H              display usage\n"
             "\t-v              display command version\n"
             "\t-q              display error messages only\n"
             "\t-g              send command to all machines in the cluster\n"
             "\t-h <hostname>   send command to <hostname>\n"
             "Where <keyword> is one of\n"
             "\tversion\n\tstart\n\tstop\n\trecycle\n\treconfig\n\tdumplogs\n\tdrain [jobmgr]\n"
             "\tresume [jobmgr]\n\tcapture <eventname>\n\tckconfig\n\trmshm\n");
}

// The -1 of spawnAndWait is no wait status, so it is sorted out before the macros look at the
// value. A program ended by a signal does not count as a success.
bool succeeded(int st) { return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0; }

// The master started without -f forks; its waiting parent is ended with SIGKILL once
// the start-up gate passed, or hands over the child's exit status when it failed.
bool masterStarted(int st) {
    return st != -1 &&
           ((WIFEXITED(st) && WEXITSTATUS(st) == 0) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL));
}

void notStarting(const std::string& host) {
    dprintfx(kMsg, 8, 6, "%s: Not starting Zorvane on %s.\n", cmdName, host.c_str());
}

void sent(const std::string& host) {
    if (!silent)
        dprintfx(kMsg, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName, keyword.c_str(),
                 host.c_str());
}

// Runs command on host: here through the shell, elsewhere through the remote shell.
// 0 when it ran and ended with status 0; a failed start or a non-zero status of the
// command or of the remote shell is reported and answers 1.
int execCommand(const std::string& host, const std::string& command) {
    // Here the command is parsed by /bin/sh. In the remote branch no local shell is involved: the
    // text is only split at blanks, so quotes in it would reach the remote shell program as
    // ordinary characters.
    if (sameHostname(host.c_str(), OfficialHostname().c_str())) {
        int st = zvrctl::runShell(command);
        if (!succeeded(st)) {
            dprintfx(kMsg, 0, 0, "%1$s: The command \"%2$s\" failed on host %3$s.\n", cmdName,
                     command.c_str(), host.c_str());
            return 1;
        }
        sent(host);
        return 0;
    }
    // With host n1 and command "/opt/c -u stop" the vector becomes /usr/bin/rsh, n1, -n, /opt/c,
    // -u, stop. The -n keeps the remote shell from reading standard input.
    std::string text = rsh_cmd + " " + host + " -n " + command;
    dprintfx(D_CONFIG, "Sending %s(%s) command to node %s\n", keyword.c_str(), command.c_str(), host.c_str());
    int st = zvrctl::spawnAndWait(zvrctl::splitAtBlanks(text));
    // This is the exit status of the remote shell program, so an unreachable host and a non-zero
    // status passed back by it give the same message.
    if (!succeeded(st)) {
        dprintfx(kMsg, 8, 6, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
        return 1;
    }
    sent(host);
    return 0;
}

// A configuration held in a database or on configuration servers: stop, recycle,
// reconfig and rmshm are the configurator's on every registered host (-g) or on one.
int reconfigureRegisteredHosts(ControlCommand& cc, int code, bool all, const std::string& host,
                               const std::string& configurator) {
    std::string command;
    // main calls this for STOP, RECYCLE, RECONFIG and RMSHM only, so default stands for RMSHM. A
    // further code let in by step 14 needs its own case, or it would run the configurator with -d.
    switch (code) {
        case CtlParms::RECONFIG:
            command = configurator + " -u reconfig";
            break;
        case CtlParms::RECYCLE:
            command = configurator + " -u recycle";
            break;
        case CtlParms::STOP:
            command = configurator + " -u stop";
            break;
        default:
            command = configurator + " -d";
            break;
    }
    if (!all) return execCommand(host, command);
    std::vector<string> hosts;
    int n = cc.getRegisteredHostNames(hosts);
    // An empty list and a negative count end alike, with 0 and a message under the D_CONFIG flag.
    if (n < 1) {
        dprintfx(D_CONFIG, "%s No registered hosts were found in the database\n", cmdName);
        return 0;
    }
    dprintfx(D_CONFIG, "%s Received %d registered hosts from the database\n", cmdName, n);
    // A failing host does not stop the loop. The last non-zero answer is kept, and a later success
    // does not clear it.
    int rc = 0;
    for (const string& h : hosts)
        if (int r = execCommand(h.c_str(), command)) rc = r;
    return rc;
}

// An empty handler rather than the default action: SIGINT then makes a blocking call return with
// EINTR instead of ending the process, and the read and waitpid loops in RunCommand.cpp simply go
// on.
void ignoreInterrupt(int) {}

// Arguments of this run for the remote zvrctl: everything but -g, -h and its host.
std::string remoteArguments(int argc, char** argv) {
    // Each word gets a leading blank, so the result can be put straight behind the program path:
    // "-q -h n2 start" gives " -q start".
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") continue;
        // Without -g and -h the remote zvrctl takes its own host as the target; with -g kept,
        // every machine would start the whole cluster again.
        if (a == "-g") continue;
        if (a == "-h") {
            // Skips the host name, which is the next argument in this form.
            ++i;
            continue;
        }
        // The joined form, such as -hn2, carries its host in the same argument, so nothing further
        // is skipped.
        if (a.rfind("-h", 0) == 0) continue;
        out += " " + a;
    }
    return out;
}

}  // namespace

// Runs in numbered steps whose order matters: options and keyword are settled before the
// configuration is loaded, rights are checked before any order goes out, and the remote shell is
// known before the first remote call. Several orders leave early: rmshm for this host in step 6,
// and the configurator's orders in step 14. What remains goes through one loop over the hosts,
// where a failed host is counted and the next one is still served.
int main(int argc, char** argv) {
    // 1. Printers: messages on standard output; the configuration loading reports
    // on standard error.
    out_printer = new Printer(new PrinterToStdout, D_DEFAULT_FLAGS);
    out_printer->catalog("zorv.cat");
    Printer::setDefPrinter(out_printer);
    static Printer* err_printer = new Printer(new PrinterToStderr, D_DEFAULT_FLAGS);
    err_printer->catalog("zorv.cat");
    setCommandName(cmdName);

    // 2. Characters outside ASCII.
    if (!argumentsAreAscii(argc, argv, cmdName)) return 1;

    // 3. Options.
    bool all = false;
    const char* hostOpt = nullptr;
    std::string qOpt, dOpt;
    // Turns off getopt's own error text; the usage messages below answer instead.
    opterr = 0;
    int c;
    // The leading + stops getopt at the first word that is no option, so the keyword and its
    // arguments are not searched for options or reordered.
    while ((c = getopt(argc, argv, "+h:avgqs?H")) != -1) {
        switch (c) {
            case 'H':
                fullUsage();
                return 0;
            case 'v':
                zv_version_line(cmdName);
                return 0;
            case 'q':
                silent = 1;
                qOpt = "-q";
                break;
            case 'g':
                // The conflict is tested in both cases, because only the option that comes second
                // can see the other one.
                if (hostOpt) {
                    dprintfx(
                        kMsg, 1, 31,
                        "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: "
                        "%3$s.\n",
                        cmdName, "-g", "-h");
                    shortUsage();
                    return 1;
                }
                all = true;
                break;
            case 'h':
                if (all) {
                    dprintfx(
                        kMsg, 1, 31,
                        "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: "
                        "%3$s.\n",
                        cmdName, "-h", "-g");
                    shortUsage();
                    return 1;
                }
                // Points into argv, so it stays valid for the whole run. With -h given twice the
                // last host counts.
                hostOpt = optarg;
                break;
            case 'a':
            case 's':
                // Known to the option string but answered with the full usage and status 1, while
                // an unknown letter gets the short usage and status 0.
                fullUsage();
                return 1;
            default:  // -? and every letter the option string does not know
                shortUsage();
                return 0;
        }
    }
    if (optind >= argc) {
        fullUsage();
        return 1;
    }
    // Options belong in front of the keyword: "zvrctl start -q" is refused here, since getopt
    // stopped at start and would otherwise leave -q unnoticed.
    for (int i = optind; i < argc; ++i)
        if (argv[i][0] == '-') {
            fullUsage();
            return 1;
        }

    // 4. The keyword and its arguments.
    keyword = argv[optind];
    CtlParms* parms = new CtlParms;
    parms->get_ref("zvrctl");
    // Gives the reference back on every return from main. It is declared before cc, so cc, which
    // is handed parms in step 21, is destroyed first.
    struct Release {
        CtlParms* p;
        ~Release() { p->rel_ref("zvrctl"); }
    } release{parms};
    // Fills parms from the keyword at optind and the words behind it; control_code is read only
    // after this call has accepted them.
    int prc = parms->setResmgrCtlParms(argc, argv, optind);
    if (prc == -1 || prc == -2) {
        if (prc == -1)
            dprintfx(kMsg, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", cmdName, keyword.c_str());
        else
            dprintfx(kMsg, 8, 12,
                     "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", cmdName);
        fullUsage();
        return 1;
    }
    int code = parms->control_code;

    // 5. How the configuration is loaded.
    if (code == CtlParms::START || code == CtlParms::RECYCLE) ZvConfig::configurator_startup = 1;
    // These switches are static members of ZvConfig and must be set before ControlCommand is
    // constructed in step 7, as the loading takes place there.
    if (code == CtlParms::START || code == CtlParms::RECYCLE || code == CtlParms::RECONFIG)
        ZvConfig::configurator_force_parse = 1;

    // 6. rmshm here: the configurator's own rights check decides.
    if (code == CtlParms::RMSHM && !all && !hostOpt) {
        // Comes before step 7, so a local rmshm runs without this process loading the
        // configuration. With -g or -h the order goes on to the later steps.
        std::string command = std::string(ZV_RMSHM_CONFIGURATOR) + " -d";
        int st = zvrctl::runShell(command);
        if (!succeeded(st)) {
            dprintfx(kMsg, 0, 0, "%1$s: The command \"%2$s\" failed on host %3$s.\n", cmdName,
                     command.c_str(), OfficialHostname().c_str());
            return 1;
        }
        return 0;
    }

    // 7. The configuration.
    Printer::setDefPrinter(err_printer);
    // The default printer is exchanged around this constructor only; later messages go to standard
    // output again.
    ControlCommand cc(cmdName);
    Printer::setDefPrinter(out_printer);
    // The debug setting below is read with base 0, so 32, 0x20 and 040 mean the same flag. The
    // flags are joined by OR, so the default ones stay on.
    ZvConfig* cfg = cc.config();
    // The configuration's command debug flags add to the printer's.
    if (cfg && cc.isSet("ZV_COMMAND_DEBUG"))
        out_printer->set_flags(out_printer->flags() |
                               std::strtoull(cc.setting("ZV_COMMAND_DEBUG").c_str(), nullptr, 0));

    // 8. MURVA security needs both groups.
    if (cfg && strcasecmp(cc.setting("SEC_MECHANISM").c_str(), "MURVA") == 0) {
        // The first group without a value ends the run, so when both are empty only
        // SEC_ADMIN_GROUP is named.
        for (const char* k : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"})
            if (cc.setting(k).empty()) {
                dprintfx(kMsg, 8, 34,
                         "%1$s: 2512-191 %2$s is enabled for this Zorvane cluster. The %3$s keyword of the "
                         "configuration file must be assigned a value.\n",
                         cmdName, "MURVA", k);
                return 1;
            }
    }

    // 9. Rights.
    switch (cc.verifyConfig()) {
        case 0:
            break;
        case -3:
            // Compares the typed word, not the control code. A start goes on without administrator
            // rights; the other orders end here.
            if (keyword == "start") break;
            dprintfx(kMsg, 1, 18,
                     "%1$s: 2512-025 Only the Zorvane administrator is permitted to issue this command.\n",
                     cmdName);
            return 1;
        case -8:
            dprintfx(kMsg, 1, 26, "%1$s: 2512-034 File %2$s not found.\n", cmdName,
                     cc.configFileName().c_str());
            return 1;
        case -2:
            dprintfx(kMsg, 1, 8,
                     "%1$s: 2512-007 ZORV_ADMIN not specified in configuration file!\nNo administrator "
                     "commands are "
                     "permitted.\n",
                     cmdName);
            return 1;
        case -1:
            dprintfx(kMsg, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
            if (!cc.loadError().empty()) dprintfx(D_ERROR, "%s: %s\n", cmdName, cc.loadError().c_str());
            return 1;
        // Any other answer ends the run with status 1 and no message from here.
        default:
            return 1;
    }

    // 10. Hosts. A host name goes to the remote shell as one word: only the
    // characters of host names.
    if (hostOpt) {
        // An empty name is refused, and so is a leading dash, which the remote shell would read as
        // an option. "node-1.lab" passes; "-l" and "a b" do not, the latter because splitAtBlanks
        // would make two words of it.
        bool good = *hostOpt && *hostOpt != '-';
        for (const char* p = hostOpt; *p; ++p)
            good =
                good && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-' || *p == '_');
        if (!good) {
            dprintfx(kMsg, 1, 32,
                     "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
                     hostOpt, "-h");
            return 1;
        }
    }
    std::string localHost = cc.hostName().c_str();
    // Used when -g is off. The name given with -h is brought to its full form first, so the later
    // host comparisons and the machine list lookup see that form.
    std::string target = hostOpt ? std::string(formFullHostname(hostOpt).c_str()) : localHost;

    // 11. ckconfig checks the local configuration only.
    if (all && code == CtlParms::CKCONFIG) {
        // Not an end of the run: after the message the check goes on for one host. Since -g
        // excludes -h, target is the local host then.
        dprintfx(kMsg, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
                 cmdName, "ckconfig", "-g");
        all = false;
    }

    // 12. A reconfiguration with the machine list check on: the local machine, when no
    // name of the machine list matches it, is marked out of the configuration.
    bool machineCheck = cfg->boolValue(cfg->cluster(), "MACHINE_AUTHENTICATE");
    if (code == CtlParms::RECONFIG && machineCheck) {
        Machine* local = Machine::get_machine(localHost.c_str());
        bool listed = false;
        // The default stanza describes no machine and is passed over. Once listed is true, the ||
        // skips the remaining comparisons.
        for (ZvStanza* m : cfg->stanzas(ZV_MachineType))
            listed = listed || (!m->isDefault() && Machine::nameCompare(local, m->name().c_str()) == 0);
        if (!listed) {
            local->set_config_count(0);
            dprintfx(D_CONFIG,
                     "%s: No name of the machine list matches %s: its configuration count is now %d.\n",
                     cmdName, localHost.c_str(), local->config_count());
        }
    }

    // 13. The remote shell: the default unless the configuration names another one,
    // which must then exist.
    rsh_cmd = "/usr/bin/rsh";
    if (cc.isSet("ZV_RSH_COMMAND")) {
        std::string r = cc.setting("ZV_RSH_COMMAND").c_str();
        // The word default keeps /usr/bin/rsh. An empty value is not the same and is refused
        // below.
        if (r != "default") {
            struct stat st;
            // The value has to be a path: stat does not search PATH, and neither does the execv in
            // spawnAndWait, so a bare program name would be looked up in the current directory.
            if (r.empty() || ::stat(r.c_str(), &st) != 0) {
                dprintfx(
                    kMsg, 26, 181,
                    "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is "
                    "not found on the system.  Please verify that the full path name of the executable is "
                    "specified.\n",
                    cmdName, "ZV_RSH_COMMAND", r.c_str(), r.c_str());
                return 1;
            }
            rsh_cmd = r;
        }
    }

    // 14. A configuration held in a database or on configuration servers.
    if ((code == CtlParms::STOP || code == CtlParms::RECYCLE || code == CtlParms::RECONFIG ||
         code == CtlParms::RMSHM) &&
        (cc.sourceFlags() & 0x5)) {
        // For these sources the configurator does the whole order, and the result is cut to 0 or
        // 1. The host loop below is not reached; target is ignored when -g is on.
        std::string configurator = cc.setting("ZV_CONF_PATH").c_str();
        return reconfigureRegisteredHosts(cc, code, all, target, configurator) ? 1 : 0;
    }

    // 15. Host list: the cluster's machines that the resource manager knows, or the
    // target. A resource manager that cannot be asked leaves the machines of the
    // configuration.
    std::vector<std::string> hosts;
    if (all) {
        std::vector<string> names;
        // False means the question failed. A true answer with no names leaves hosts empty, and
        // step 16 then ends with 0 instead of falling back to the configuration.
        if (cc.getClusterMachineNamesFromResd(names)) {
            for (const string& n : names) hosts.push_back(n.c_str());
        } else {
            dprintfx(
                kMsg, 0, 0,
                "%1$s: The resource manager cannot be reached; using the machines of the configuration.\n",
                cmdName);
            for (ZvStanza* m : cfg->stanzas(ZV_MachineType))
                if (!m->isDefault()) hosts.push_back(m->name().c_str());
        }
    } else {
        hosts.push_back(target);
    }

    // 16. Orders are not interrupted half-way.
    if (code != CtlParms::START && code != CtlParms::VERSION && code != CtlParms::START_DRAINED) {
        // The flags stay 0 from memset, so SA_RESTART is off and an interrupted call returns
        // EINTR. The codes excluded above keep the default action, and an interrupt ends them.
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = ignoreInterrupt;
        sigfillset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
    }
    // Serves the local master only; a remote host gets the original arguments and works out its
    // own option.
    if (code == CtlParms::START_DRAINED) dOpt = "-d";
    if (hosts.empty()) return 0;

    std::string master = cc.masterProgram().c_str();
    std::string coreDir = cc.setting("CORE_DIR").c_str();
    // An empty directory and /tmp add nothing. A value such as /var/core gives " -C /var/core ",
    // whose outer blanks are harmless to splitAtBlanks.
    std::string coreText = !coreDir.empty() && coreDir != "/tmp" ? " -C " + coreDir + " " : "";
    const char* lang = std::getenv("LANG");
    // An unset LANG becomes ''. The quotes keep a value with a blank together as one word in the
    // text for runShell.
    std::string langText = zvrctl::shellQuote(lang ? lang : "");
    int errors = 0;

    for (const std::string& host : hosts) {
        bool local = sameHostname(host.c_str(), localHost.c_str());
        switch (code) {
            case CtlParms::START:
            case CtlParms::START_DRAINED: {
                // 18. Only machines of the configuration when machines authenticate.
                if (machineCheck && !cfg->get_stanza(string(host.c_str()), ZV_MachineType)) {
                    // The continue leaves the switch and takes the next host. A host passed over
                    // this way is not counted in errors.
                    dprintfx(kMsg, 8, 5, "%s: Host name %s not in machine list.\n", cmdName, host.c_str());
                    notStarting(host);
                    continue;
                }
                if (local) {
                    // 19. The master here.
                    if (!silent)
                        dprintfx(kMsg, 8, 2, "%1$s: Attempting to start Zorvane on host %2$s\n", cmdName,
                                 host.c_str());
                    // Empty options leave only extra blanks, which splitAtBlanks swallows: a
                    // master /m without options gives the single word /m, with -q it gives /m and
                    // -q.
                    std::string text = master + " " + qOpt + " " + dOpt + " " + coreText;
                    int st = zvrctl::spawnAndWait(zvrctl::splitAtBlanks(text));
                    // Not succeeded(): a parent ended by SIGKILL is the normal sign of a good
                    // start here.
                    if (!masterStarted(st)) {
                        notStarting(host);
                        ++errors;
                    }
                } else {
                    // 20. zvrctl on that machine through the remote shell.
                    std::string command =
                        std::string(cc.programDirectory().c_str()) + "/zvrctl" + remoteArguments(argc, argv);
                    // For "zvrctl -g -q start" and host n2 this runs zvrctl with "-q start" on n2,
                    // and that run takes the local branch above for itself.
                    std::string text = rsh_cmd + " " + host + " -n " + command;
                    int st = zvrctl::spawnAndWait(zvrctl::splitAtBlanks(text));
                    if (!succeeded(st)) {
                        notStarting(host);
                        ++errors;
                    }
                    nanosleep(&kPause, nullptr);
                }
                break;
            }
            case CtlParms::VERSION:
            case CtlParms::CKCONFIG:
            case CtlParms::RMSHM: {
                // These texts go through /bin/sh, unlike the ones in step 19 and 20, so host and
                // master are quoted as shell words.
                std::string text;
                // Has a meaning for VERSION and CKCONFIG only; the RMSHM text does not use it.
                const char* opt = code == CtlParms::VERSION ? "-E" : "-c";
                if (code == CtlParms::RMSHM)
                    text = local ? std::string(ZV_RMSHM_CONFIGURATOR) + " -d"
                                 : rsh_cmd + " " + zvrctl::shellQuote(host) + " -n " + ZV_RMSHM_CONFIGURATOR +
                                       " -d";
                else
                    text = local ? zvrctl::shellQuote(master) + " " + opt
                                 : rsh_cmd + " " + zvrctl::shellQuote(host) + " -n LANG=" + langText + " " +
                                       zvrctl::shellQuote(master) + " " + opt;
                int st = zvrctl::runShell(text);
                // The listings report for themselves; a configurator that failed, or a
                // remote shell that could not reach the host (255), fails the host.
                bool failed = code == CtlParms::RMSHM
                                  ? !succeeded(st)
                                  : (!local && st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 255);
                // The -1 means that the local shell did not start. A local listing that ends with
                // a non-zero status is not counted, so ckconfig's own result does not reach the
                // exit status of zvrctl.
                if (st == -1 || failed) {
                    dprintfx(kMsg, 8, 6, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
                    ++errors;
                }
                break;
            }
            // Takes every code without a case above. STOP, RECYCLE and RECONFIG arrive here only
            // when step 14 did not hand them to the configurator.
            default: {
                // 21. A control order to the host's master.
                int ok = cc.sendTransaction(parms, 3, host.c_str());
                // Status -3 is the refusal for missing rights and is tested before ok, so that it
                // gets its own message instead of the general sending error.
                if (cc.status == -3) {
                    if (strcasecmp(cc.setting("SEC_MECHANISM").c_str(), "MURVA") == 0)
                        dprintfx(kMsg, 8, 35,
                                 "%1$s: 2512-193 %2$s is enabled for this Zorvane cluster. Only members of "
                                 "the %3$s "
                                 "group %4$s are permitted to issue this command.\n",
                                 cmdName, "MURVA", "UNIX", cc.setting("SEC_ADMIN_GROUP").c_str());
                    else
                        dprintfx(kMsg, 1, 18,
                                 "%1$s: 2512-025 Only the Zorvane administrator is permitted to issue this "
                                 "command.\n",
                                 cmdName);
                    ++errors;
                    // cc serves all hosts of the loop, so the status is cleared; otherwise this
                    // refusal could be reported again for the next host.
                    cc.status = 0;
                } else if (!ok || cc.status != 0) {
                    dprintfx(kMsg, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n",
                             cmdName, keyword.c_str(), host.c_str());
                    ++errors;
                    cc.status = 0;
                } else {
                    sent(host);
                }
                // Waited after a failed order as well, and also behind the last host.
                if (code == CtlParms::RECYCLE || code == CtlParms::RECONFIG) nanosleep(&kPause, nullptr);
                break;
            }
        }
    }
    std::fflush(stdout);
    // The count is cut to 0 or 1, because an exit status keeps only 8 bits and 256 failed hosts
    // would otherwise read as success.
    return errors > 0 ? 1 : 0;
}
