/*
 * Turns the command line into a flag word and an action, decides how far the caller may be
 * trusted, and then runs one of three actions on the shared configuration. The frame calls
 * initialize() before config(), which creates the printer and the configuration object that the
 * actions use. Raw buffers travel back through a plain hook function that finds the process object
 * by its static pointer. The actions report through return codes, whereas wrong options or missing
 * rights end the program at once.
 */
#include "Configurator.h"

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/UserDb.h"
#include "base/dprintf.h"
#include "base/version.h"
#include "config/ZvConfigCodec.h"
#include "config/ZvConfigError.h"
#include "config/ZvConfigReader.h"
#include "net/Machine.h"

const char* Configurator_cmdName = "Zorv_configurator";
const char* configuratorName = "Zorv_configurator";
Configurator* Configurator::theConfigurator = nullptr;

namespace {
// The hook is a plain function without an object argument, so it reaches the instance through
// theConfigurator, which the constructor sets.
void sendRawHook(const ZvConfig::Buffers& b) { Configurator::theConfigurator->sendRawConfigBuffs(b); }
}  // namespace

Configurator::Configurator() : ZvSingleNetProcess(2) { theConfigurator = this; }

Configurator::~Configurator() {
    // The connection pool is ended while the configuration object still exists. That object goes
    // before the printer, and the default printer is cleared before its object is destroyed, so no
    // dangling pointer is left behind.
    if (config_) config_->terminateDBConnectionPool();
    config_.reset();
    if (Printer::getDefPrinter() == printer_.get()) Printer::setDefPrinter(nullptr);
    printer_.reset();
    if (theConfigurator == this) theConfigurator = nullptr;
}

const char* Configurator::myName() { return configuratorName; }

void Configurator::usage() {
    dprintfx(D_ALWAYS, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", shortName_.c_str());
    dprintfx(D_ALWAYS, "This binary should only ever be invoked from a Zorvane process. \n");
    exit(2);
}

void Configurator::initialize(int argc, char** argv) {
    path_ = argv[0] ? argv[0] : Configurator_cmdName;
    // Takes the part after the last slash: "/a/b/prog" has it at index 4, giving "prog". Without a
    // slash the result is -1 and the whole path is kept.
    int slash = path_.rfind('/');
    shortName_ = slash >= 0 ? path_.substr(slash + 1) : path_;
    dprintf_set_command(Configurator_cmdName);
    for (int i = 0; i < argc; ++i) {
        commandLine_ += argv[i];
        commandLine_ += " ";
    }
    // getopt prints no messages of its own. The leading colon in the option string makes it return
    // ':' for a missing argument, kept apart from an unknown option, which falls to the default
    // case.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, ":crdpsvu:")) != -1) {
        switch (c) {
            case 'c':
                flags_ |= 1;
                break;
            case 'r':
                flags_ |= 2;
                break;
            case 'd':
                flags_ |= 4;
                break;
            case 's':
                flags_ |= 8;
                break;
            case 'p':
                flags_ |= 16;
                break;
            case 'u':
                // This assigns instead of adding a bit, so it drops the initial 1 and whatever
                // came before, while later options are added again. "-r -u stop" ends with 32, "-u
                // stop -r" with 34.
                flags_ = 32;
                if (std::strcmp(optarg, "reconfig") == 0)
                    action_ = 3;
                else if (std::strcmp(optarg, "stop") == 0)
                    action_ = 1;
                else if (std::strcmp(optarg, "recycle") == 0)
                    action_ = 2;
                break;
            case 'v': {
                Printer out(new PrinterToStdout, D_DEFAULT_FLAGS);
                Printer::setDefPrinter(&out);
                zv_version_line(shortName_.c_str());
                // exit() does not destroy local objects, so the version text has to be flushed
                // explicitly.
                out.flushPrint();
                Printer::setDefPrinter(nullptr);
                exit(0);
                break;
            }
            case ':':
                usage();
                break;
            default:
                dprintfx(D_ALWAYS, "%s\n", commandLine_.c_str());
                usage();
        }
    }
}

bool Configurator::callerIsAdministrator() {
    // The program runs set-user-id root, so the real user id is the one that identifies the
    // caller; the effective id would make everybody look like root.
    uid_t uid = getuid();
    if (uid == 0) return true;
    ZvPasswd pw;
    if (getpwuid_zv(uid, pw) != 0) return false;
    // Judge by the default configuration: the caller's environment is not trusted yet.
    ZvMasterConfig::setEnvironmentTrusted(false);
    string why;
    std::unique_ptr<ZvConfig> cfg = ZvConfigReader::fromSegment(why);
    // The shared segment is tried first and the files are read only when it gives nothing. If
    // neither yields a configuration, the caller is not taken for an administrator.
    if (!cfg) {
        cfg = std::make_unique<ZvConfig>();
        try {
            cfg->getRawConfigFromFiles();
            cfg->refineConfigObjects();
        } catch (ZvError&) {
            return false;
        }
    }
    for (const string& a : cfg->listValue(cfg->cluster(), "ADMINISTRATORS"))
        if (a == pw.name) return true;
    return false;
}

void Configurator::config() {
    // The configurator's machines carry change marks (localChangeBits).
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    // Messages of the run go to standard error; the printer's label names the program.
    printer_ =
        std::make_unique<Printer>(new PrinterToFile(stderr, " Zorv_configurator ", 0), D_DEFAULT_FLAGS);
    // Set before the rights are checked, so that messages from that check already reach standard
    // error.
    Printer::setDefPrinter(printer_.get());
    bool admin = callerIsAdministrator();
    // callerIsAdministrator() may have switched trust off for its own reading, so the final value
    // is set here, before the configuration object is created and masterConfig() runs.
    ZvMasterConfig::setEnvironmentTrusted(admin);
    if (!admin && (flags_ & (ZvConfigToShm::OPT_D | ZvConfigToShm::OPT_U))) {
        dprintfx(D_ALWAYS, "%s: Only root or a Zorvane administrator may use the option %s.\n",
                 Configurator_cmdName, (flags_ & ZvConfigToShm::OPT_D) ? "-d" : "-u");
        exit(1);
    }
    config_ = std::make_unique<ZvConfigToShm>(flags_, action_);
    config_->sendRaw = sendRawHook;
    if (flags_ & ZvConfigToShm::OPT_R) initStdIO();
    config_->masterConfig();
}

void Configurator::set_sigs() {
    // No handlers: the frame already ignores SIGPIPE, so a parent that stops reading
    // the -r pipe gives a write error instead of ending the program.
}

int Configurator::runAction() {
    if (flags_ & ZvConfigToShm::OPT_D) return deleteShm();
    if (flags_ & ZvConfigToShm::OPT_U) return updateShm();
    return refreshShm();
}

void Configurator::initStdIO() {
    stdinFd_ = 0;
    stdoutFd_ = 1;
}

void Configurator::sendRawConfigBuffs(const ZvConfig::Buffers& buffers) {
    dprintfx(D_CONFIG, "Writing count of raw buffers to parent.\n");
    zv::XdrEncoder count;
    count.putInt(static_cast<int32_t>(buffers.size()));
    // The records below are written straight to the descriptor, past stdio; text still buffered in
    // stdout would otherwise come out after them and break up the stream.
    std::fflush(stdout);
    if (!zv::writeRecord(stdoutFd_ < 0 ? 1 : stdoutFd_, count.bytes()))
        zv::throwConfigError(
            string::format("%s: Unable to send count of raw buffers to parent.\n", __PRETTY_FUNCTION__));
    // The parent gets two records: the count alone, then all buffers together, each as counted
    // bytes, so empty ones still take their place and the order is kept.
    zv::XdrEncoder body;
    for (const auto& b : buffers) body.putBytes(b.data(), static_cast<uint32_t>(b.size()));
    if (!zv::writeRecord(stdoutFd_ < 0 ? 1 : stdoutFd_, body.bytes()))
        zv::throwConfigError(string::format(
            "%s: Error occurred during transmission of raw config buffer to the parent process.\n",
            __PRETTY_FUNCTION__));
}

namespace {
// Runs one action; a raised error is explained at level 1 and makes the result 8.
template <class F>
int guarded(F f) {
    try {
        f();
    } catch (ZvError& e) {
        e.explain(D_ALWAYS);
        return 8;
    }
    return 0;
}
}  // namespace

int Configurator::refreshShm() {
    return guarded([&] { config_->read(); });
}

int Configurator::updateShm() {
    return guarded([&] { config_->updateShm(); });
}

int Configurator::deleteShm() {
    int sems = 0, shms = 0;
    int rc = guarded([&] {
        // If this raises an error, the removal below is skipped and both counts stay 0. The
        // message is still printed, and the result is 8.
        config_->deregisterLocalHost();
        config_->deleteShm(0, &sems, &shms);
    });
    char host[256] = {0};
    // One byte less than the zeroed array is offered, so the name stays terminated even when it is
    // cut short.
    gethostname(host, sizeof host - 1);
    // The count goes to standard output: the daemon control command shows it.
    Printer out(new PrinterToStdout, D_DEFAULT_FLAGS);
    Printer::setDefPrinter(&out);
    dprintfx(D_ALWAYS | D_NLS, 8, 37,
             "%1$s: %2$d Zorvane configuration semaphores and %3$d Zorvane shared memory segments have been "
             "removed from %4$s.\n",
             "zvctl", sems, shms, host);
    out.flushPrint();
    // The local printer ends with this function, so the default must point back to the long-lived
    // one before the return.
    Printer::setDefPrinter(printer_.get());
    return rc;
}
