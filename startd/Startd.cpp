// The node daemon object: the wiring of its parts, construction, command line,
// ports and socket paths.
#include "Startd.h"

#include <unistd.h>

#include "TopologyManagers.h"

// Puts the node daemon together and answers the frame's questions about ports, paths and cluster
// membership from its parts. The constructor wires the parts by reference and gives the poll its
// callbacks; initialize() then sorts the command line, starts the frame with the options meant for
// it and sets up commands, adapters and factories. Port lookups that can come before the
// configuration is loaded fall back to built-in defaults. The destructor halts the poll before the
// parts go away.
extern char** environ;

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "config/ZvConfig.h"
#include "model/Model.h"
#include "net/MachineGroup.h"

namespace {
// File names of the Unix-domain sockets in the communication directory.
const char* const kUnixStreamFile = "startd_stream";
const char* const kUnixDgramFile = "startd_dgram";
}  // namespace

// Members are built in the order of their declaration in Startd.h, whatever the order here.
// StepExecution receives references to parts that do not exist yet, so it may store them but not
// call them while it is constructed. It precedes the others because they take its starter_table.
Startd::Startd(int kind)
    : ZvNetProcess(kind),
      frame_(*this),
      steps_(frame_, StepExecution::Parts{machine_, control_, poll_, usage_, limits_, adapters_, tracking_,
                                          mails_, starter_log_}),
      machine_(frame_, steps_.starter_table),
      poll_(frame_, machine_, control_, steps_.starter_table, usage_, limits_, adapters_, terminated_),
      control_(frame_, machine_, steps_.starter_table, poll_),
      mails_(frame_, machine_, control_),
      tracking_(frame_, machine_, mails_),
      starter_log_(frame_),
      limits_(frame_, steps_.starter_table),
      usage_(frame_, steps_.starter_table, machine_, limits_),
      adapters_(frame_, machine_, steps_.starter_table),
      checkpoints_(frame_, steps_.starter_table),
      terminated_(frame_, steps_) {
    // Every machine object of the node daemon is a node machine, the own one first.
    Machine::_allocFcn = &StartdMachine::createStartdMachine;
    registerStartdTopology();
    // The records the daemon decodes (statuses, steps, usages).
    zv::registerModelTypes();
    // The callbacks capture this, so the poll must not run them once the daemon is being
    // destroyed; the destructor halts it first.
    poll_.setOrphanCheck([this] { check_orphan(); });
    poll_.setAdapterCheck([this] { checkReconfigAdapters(); });
    steps_.serveRecords(true);
}

Startd::~Startd() {
    poll_.halt();
    steps_.serveRecords(false);
    // The environment copies, unless they are still the process's environment.
    if (!environ_.empty() && environ != environ_.data())
        for (char* e : environ_) std::free(e);
}

// ---- command line

int Startd::localOption(int, char**, int&) { return 0; }

// Options are read before the frame starts, because -v and wrong usage end the process and the
// frame gets a command line of its own. Words without a leading '-' are skipped.
void Startd::initialize(int argc, char** argv) {
    program_ = (argc > 0 && argv[0]) ? argv[0] : "";
    dprintf_set_command(myName());
    // The frame's own options, rebuilt for its start-up (core directory, background).
    std::vector<std::string> frame{program_.c_str()};
    bool drain = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') continue;
        // Options cannot be joined: "-fd" ends in usage(), which does not return. A lone "-" gets
        // there through the default case.
        if (std::strlen(a) > 2) usage();
        switch (a[1]) {
            case 'C':
            case 'c':
                if (i + 1 >= argc) {
                    i = argc;
                    break;
                }
                frame.push_back(a);
                frame.push_back(argv[++i]);
                break;
            case 'd':
                drain = true;
                break;
            case 'f':
                frame.push_back("-f");
                break;
            case 'i':
                // The option's value is stepped over, and neither word reaches the frame.
                if (i + 1 < argc) ++i;
                break;
            case 'v': {
                Printer* out = new Printer(new PrinterToStdout(), 0x83);
                Printer::setDefPrinter(out);
                zv_version_line(program_.c_str());
                // Cleared before the printer is deleted, so the default does not point at freed
                // memory. The flush is needed because _exit() does not write out stdio buffers.
                Printer::setDefPrinter(nullptr);
                delete out;
                std::fflush(stdout);
                ::_exit(0);
            }
            default:
                usage();
        }
    }
    // Pointers are taken once frame is complete, as a further push_back could move the strings.
    // For "-d -f -c /x" the frame sees the program name, -f, -c and /x: five entries with the
    // closing null, hence the count of 4.
    std::vector<char*> fv;
    for (auto& s : frame) fv.push_back(s.data());
    fv.push_back(nullptr);
    NetProcess::initialize(static_cast<int>(fv.size()) - 1, fv.data());
    initCommandTable();
    registerCommands();
    adapters_.loadLayer();
    steps_.installFactories();
    // Only noted in the option loop and carried out here, after the set-up above.
    if (drain) control_.drainStartd();
}

void Startd::usage() {
    dprintfx(0x81, 28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n", dprintf_command(),
             zv_base_name(program_.c_str()));
    std::fflush(nullptr);
    ::_exit(1);
}

// ---- ports and paths

int Startd::netprocessStreamPort() { return config_ ? frame_.streamPort() : kDefaultStreamPort; }

int Startd::netprocessDgramPort() {
    return config_ ? frame_.intSetting("STARTD_DGRAM_PORT", kDefaultDgramPort) : kDefaultDgramPort;
}

// Built on first use and kept in a member, so the returned pointer outlives the call.
const char* Startd::netprocessUnixPath() {
    if (unix_path_.empty()) unix_path_ = commDirectory() + "/" + kUnixStreamFile;
    return unix_path_.c_str();
}

const char* Startd::netprocessUnixDgramPath() {
    if (unix_dgram_path_.empty()) unix_dgram_path_ = commDirectory() + "/" + kUnixDgramFile;
    return unix_dgram_path_.c_str();
}

int Startd::negotiatorPort() { return frame_.intSetting("CENTRAL_MANAGER_PORT", kDefaultCmPort); }

// With COLLECTOR_PORT unset the central manager's port is used: 9700 if CENTRAL_MANAGER_PORT says
// so, 9614 if neither is set.
int Startd::collectorPort() { return frame_.intSetting("COLLECTOR_PORT", negotiatorPort()); }

int Startd::resourceManagerPort() { return frame_.intSetting("RESOURCE_MGR_PORT", kDefaultResMgrPort); }

void Startd::cmRecovery(string host, int seconds) { machine_.cmRecovery(host, seconds); }

void Startd::regmgrRecovery(string host, int seconds) { machine_.regmgrRecovery(host, seconds); }

std::vector<string> Startd::administrators() { return frame_.administrators(); }

bool Startd::isClusterMachine(Machine* m) {
    // Without a configuration there are no machine stanzas to compare with, so the base class
    // decides.
    if (!config_) return ZvNetProcess::isClusterMachine(m);
    return frame_.isClusterMachine(m);
}
