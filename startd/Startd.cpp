// The node daemon object: construction, command line, ports and socket paths.
#include "Startd.h"
#include "TreeFanIn.h"

#include "NodeLimits.h"

#include <unistd.h>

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

Startd* Startd::theStartd = nullptr;

namespace {
// File names of the Unix-domain sockets in the communication directory.
const char* const kUnixStreamFile = "startd_stream";
const char* const kUnixDgramFile = "startd_dgram";
}  // namespace

Startd::Startd(int kind)
    : ZvNetProcess(kind),
      starter_table([this] { forcedUpdate(); },
                    [this] {
                        io_error_mailed = 0;
                        switch_error_handled = 0;
                    }),
      context_timer([this] { contextPoll(); }),
      acct_timer([this] {
          if (!shutting_down.load()) send_acct_totals();
      }),
      status_timer([this] {
          if (shutting_down.load()) return;
          zv_wallClockCheck();
          zv::checkStatusUpdates();
      }),
      limit_timer([this] {
          if (!shutting_down.load()) job_limit_check();
      }),
      acct_limit_timer([this] {
          if (shutting_down.load()) return;
          job_limit_check();
          send_acct_totals();
      }),
      terminated_timer([this] { terminatedScan(); }) {
    // Every machine object of the node daemon is a node machine, the own one first.
    Machine::_allocFcn = &StartdMachine::createStartdMachine;
    // The records the daemon decodes (statuses, steps, usages).
    zv::registerModelTypes();
    step_limit_check = [this] { checkStepLimits(); };
    theStartd = this;
}

Startd::~Startd() {
    context_timer.halt();
    acct_timer.halt();
    status_timer.halt();
    limit_timer.halt();
    acct_limit_timer.halt();
    terminated_timer.halt();
    if (group_instance_) group_instance_->rel_ref("Startd::~Startd");
    // The environment copies, unless they are still the process's environment.
    if (!environ_.empty() && environ != environ_.data())
        for (char* e : environ_) std::free(e);
    if (theStartd == this) theStartd = nullptr;
}

// ---- command line

int Startd::localOption(int, char**, int&) { return 0; }

void Startd::initialize(int argc, char** argv) {
    program_ = (argc > 0 && argv[0]) ? argv[0] : "";
    dprintf_set_command(myName());
    // The frame's own options, rebuilt for its start-up (core directory, background).
    std::vector<std::string> frame{program_.c_str()};
    bool drain = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') continue;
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
        case 'd': drain = true; break;
        case 'f': frame.push_back("-f"); break;
        case 'i':
            if (i + 1 < argc) ++i;
            break;
        case 'v': {
            Printer* out = new Printer(new PrinterToStdout(), 0x83);
            Printer::setDefPrinter(out);
            zv_version_line(program_.c_str());
            Printer::setDefPrinter(nullptr);
            delete out;
            std::fflush(stdout);
            ::_exit(0);
        }
        default: usage();
        }
    }
    std::vector<char*> fv;
    for (auto& s : frame) fv.push_back(s.data());
    fv.push_back(nullptr);
    NetProcess::initialize(static_cast<int>(fv.size()) - 1, fv.data());
    initCommandTable();
    registerCommands();
    registerStepCommands();
    if (drain) {
        start_drained = true;
        drainStartd();
    }
}

void Startd::usage() {
    dprintfx(0x81, 28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n", dprintf_command(),
             zv_base_name(program_.c_str()));
    std::fflush(nullptr);
    ::_exit(1);
}

// ---- ports and paths

int Startd::netprocessStreamPort() { return config_ ? intSetting("STARTD_STREAM_PORT", kDefaultStreamPort) : kDefaultStreamPort; }

int Startd::netprocessDgramPort() { return config_ ? intSetting("STARTD_DGRAM_PORT", kDefaultDgramPort) : kDefaultDgramPort; }

const char* Startd::netprocessUnixPath() {
    if (unix_path_.empty()) unix_path_ = commDirectory() + "/" + kUnixStreamFile;
    return unix_path_.c_str();
}

const char* Startd::netprocessUnixDgramPath() {
    if (unix_dgram_path_.empty()) unix_dgram_path_ = commDirectory() + "/" + kUnixDgramFile;
    return unix_dgram_path_.c_str();
}

int Startd::negotiatorPort() { return intSetting("CENTRAL_MANAGER_PORT", kDefaultCmPort); }

int Startd::collectorPort() { return intSetting("COLLECTOR_PORT", negotiatorPort()); }

int Startd::resourceManagerPort() { return intSetting("RESOURCE_MGR_PORT", kDefaultResMgrPort); }

int Startd::regionManagerPort() { return intSetting("REGION_MGR_PORT", kDefaultRegMgrPort); }

