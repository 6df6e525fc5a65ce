// zvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]
// The history collection command: collects the schedulers' job (or, with -R,
// reservation) history files into one global history file (docs/admin.md).
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "command/AcctMrgCommand.h"
#include "command/CommandLine.h"

namespace {

// Gathers the history files of many schedulers into one file, asking one host after another.
// main() settles the arguments, then has the command object load its configuration, check the
// caller's rights and fix the output directory, and only then contacts a host. Each transaction
// leaves its outcome in the command object's status and bytes fields, which the loop turns into a
// message. One failing host does not stop the rest; it only makes the final exit status 1. The
// default printer is switched to /dev/null while the command object is constructed.
const char* MyName = "zvracctmrg";
// The first argument of each dprintfx call here, so all messages of the command go out with the
// same flags.
constexpr uint64_t kMsg = 0x83;

void usage() {
    dprintfx(kMsg, 3, 1, "%1$s: Usage: zvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n",
             MyName);
}

void extendedUsage() {
    dprintfx(kMsg, 3, 8,
             "%1$s: Usage: zvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\n"
             "Options:\n\n"
             " -?  Provides a short usage message.\n\n"
             " -H  Provides extended help information.\n\n"
             " -v  Outputs the name of the command, release number, service level,\n"
             "     service level date, and operating system used to build the command.\n\n"
             " -R  Collect reservation history rather than job history.\n\n"
             " -h <hostlist>\n"
             "     Specifies a blank delimited list of machines from which to collect data.\n"
             "     The default is all machines in the Zorvane cluster.\n\n"
             " -d <directory>\n"
             "     Specifies the directory to hold the new global history file. If not\n"
             "     specified, the directory specified in the GLOBAL_HISTORY keyword in the\n"
             "     configuration file is used.\n\n"
             "This command merges the individual machine history files into a single\n"
             "history file named globalhist.YYYYMMDDHHmm or, with -R,\n"
             "reservation_globalhist.YYYYMMDDHHmm. The history is collected from all the\n"
             "machines of the administration file unless -h names them.\n",
             MyName);
}

// Used both for a failed rights check and for a host that answers -6, so the caller supplies the
// mechanism and the kind of group as text.
void murvaGroupMessage(const char* mech, const char* kind, const std::string& group) {
    dprintfx(
        kMsg, 8, 35,
        "%1$s: 2512-193 %2$s is enabled for this Zorvane cluster. Only members of the %3$s group %4$s are "
        "permitted to issue this command.\n",
        MyName, mech, kind, group.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // The printers are static pointers that are not deleted, so they stay usable until the process
    // ends.
    static Printer* out = new Printer(new PrinterToStdout, D_DEFAULT_FLAGS);
    out->catalog("zorv.cat");
    static Printer* devnull = new Printer(new PrinterToFile(nullptr, "/dev/null", 0), D_DEFAULT_FLAGS);
    devnull->catalog("zorv.cat");
    // Set before the first check, so that anything printed from here on has a destination.
    Printer::setDefPrinter(out);
    setCommandName(MyName);

    // 1, 2. The arguments.
    if (!argumentsAreAscii(argc, argv, MyName)) return 1;
    // Looked for before getopt runs, because getopt also returns '?' for an unknown option and the
    // two could not be told apart there. Here the exit status is 0, there it is 1. The test reads
    // two characters only, so a longer word starting with -? counts too.
    for (int i = 0; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] == '?') {
            usage();
            return 0;
        }

    // 3. Options; -h takes its value and every following word up to the next "-word".
    std::vector<std::string> hosts;
    // all stays true until an -h is seen; it decides between asking for the cluster's machine
    // names and using the given hosts.
    bool all = true, reservation = false;
    const char* outDir = nullptr;
    int c;
    while ((c = getopt(argc, argv, "H?vRh:d:")) != -1) {
        switch (c) {
            case 'H':
                extendedUsage();
                return 0;
            case 'v':
                zv_version_line(MyName);
                return 0;
            case 'R':
                reservation = true;
                break;
            case 'h':
                all = false;
                // getopt hands over only the first host. The loop below takes the following words
                // and moves optind past them, so that getopt resumes at the next option: "-h a b c
                // -R" gives the hosts a, b and c and then -R. A second -h adds to the list.
                hosts.push_back(optarg);
                while (optind < argc && argv[optind][0] != '-') hosts.push_back(argv[optind++]);
                break;
            case 'd':
                // Points into argv, which outlives its use, so no copy is made.
                outDir = optarg;
                break;
            default:
                usage();
                return 1;
        }
    }
    // Words that belong to no option are refused rather than ignored.
    if (optind < argc) {
        usage();
        return 1;
    }

    // 4. The command object, its messages hidden.
    Printer::setDefPrinter(devnull);
    // The second argument selects the kind of history: 1 for reservations, 0 for jobs.
    auto cmd = std::make_unique<AcctMrgCommand>(MyName, reservation ? 1 : 0);
    // Put back before setup(), so that messages from setup() reach the user.
    Printer::setDefPrinter(out);
    if (cmd->setup() < 0) return 1;

    // 5. MURVA needs the administrator group.
    std::string mech = cmd->setting("SEC_MECHANISM").c_str();
    std::string group;
    // The mechanism name is compared without regard to case. The group read here is kept, because
    // the host loop needs it again for the -6 message.
    if (strcasecmp(mech.c_str(), "MURVA") == 0) {
        group = cmd->setting("SEC_ADMIN_GROUP").c_str();
        // Checked before the rights, so a missing keyword is reported by name.
        if (group.empty()) {
            dprintfx(kMsg, 8, 34,
                     "%1$s: 2512-191 %2$s is enabled for this Zorvane cluster. The %3$s keyword of the "
                     "configuration "
                     "file must be assigned a value.\n",
                     MyName, "MURVA", "SEC_ADMIN_GROUP");
            return 1;
        }
    }

    // 6. Rights.
    switch (cmd->verifyConfig()) {
        case 0:
            break;
        case -3:
            dprintfx(kMsg, 1, 18,
                     "%1$s: 2512-025 Only the Zorvane administrator is permitted to issue this command.\n",
                     MyName);
            return 1;
        case -4:
            murvaGroupMessage("DCE", "DCE", group);
            return 1;
        case -2:
            dprintfx(kMsg, 1, 8,
                     "%1$s: 2512-007 ZORV_ADMIN not specified in configuration file!\nNo administrator "
                     "commands are "
                     "permitted.\n",
                     MyName);
            return 1;
        // Both codes share one message, as the user is told only that the configuration data could
        // not be had.
        case -1:
        case -8:
            dprintfx(kMsg, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
            return 1;
        default:
            break;
    }

    // 7. The output directory.
    if (outDir) cmd->directory = outDir;
    if (cmd->directory.empty()) {
        dprintfx(
            kMsg, 3, 7,
            "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
            "directory.\n",
            MyName);
        return 1;
    }

    // 8. The machines.
    if (all) {
        std::vector<string> names;
        if (!cmd->control().getClusterMachineNamesFromResd(names)) {
            dprintfx(kMsg, 1, 17, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", MyName);
            return 1;
        }
        for (const string& n : names) hosts.push_back(n.c_str());
    } else {
        // Names typed by the user are brought to their full form first, and the messages below
        // show that form.
        for (std::string& h : hosts) h = formFullHostname(h.c_str()).c_str();
    }

    // 9. Each machine in turn.
    cmd->buildFileName();
    int failed = 0;
    for (const std::string& h : hosts) {
        const char* host = h.c_str();
        // The result is not returned but read from cmd->status and cmd->bytes, so both must be
        // used before the next host is asked.
        cmd->sendTransaction(1, host);
        switch (cmd->status) {
            case 1:
                // The cast matches the %ld in the format.
                dprintfx(kMsg, 3, 9, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n",
                         MyName, host, static_cast<long>(cmd->bytes));
                // continue goes on to the next host and skips the failure count below; a break
                // leaves only the switch and reaches it. A new case has to choose between them.
                continue;
            case -1:
                dprintfx(kMsg, 1, 12,
                         "%1$s: 2512-017 Command transmission to Zorv_schedd on host %2$s failed.\n", MyName,
                         host);
                break;
            case -2:
                dprintfx(kMsg, 3, 5,
                         "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s "
                         "aborted.\n",
                         MyName, cmd->fileName.c_str(), host);
                break;
            // An empty history, like a missing one in the next case, is reported but not counted
            // as a failure.
            case -3:
                dprintfx(kMsg, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName, host);
                continue;
            case -4:
                dprintfx(kMsg, 3, 2, "%1$s: No history file is available on host %2$s.\n", MyName, host);
                continue;
            case -5:
                dprintfx(kMsg, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host);
                break;
            // Prints the general receive error first and then the reason, which is the group the
            // caller has to belong to.
            case -6:
                dprintfx(kMsg, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host);
                murvaGroupMessage("MURVA", "MURVA", group);
                break;
            // Any status without a case of its own is reported as a failed connection.
            default:
                dprintfx(kMsg, 1, 15, "%1$s: 2512-021 Cannot connect to Zorv_schedd on host %2$s.\n", MyName,
                         host);
                break;
        }
        // With three hosts ending in 1, -4 and -1 the count is 1, so the command exits 1 although
        // two hosts went well.
        ++failed;
    }
    // 10. Exit 1 when any machine failed (an empty or missing history is no failure).
    return failed ? 1 : 0;
}
