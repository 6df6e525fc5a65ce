#include "Configurator.h"

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/dprintf.h"
#include "base/version.h"
#include "config/ZvConfigCodec.h"
#include "config/ZvConfigError.h"
#include "config/ZvConfigReader.h"

const char* Configurator_cmdName = "Zorv_configurator";
const char* configuratorName = "Zorv_configurator";
Configurator* Configurator::theConfigurator = nullptr;

namespace {
void sendRawHook(const ZvConfig::Buffers& b) { Configurator::theConfigurator->sendRawConfigBuffs(b); }
}  // namespace

Configurator::Configurator() { theConfigurator = this; }

Configurator::~Configurator() {
    if (config_) config_->terminateDBConnectionPool();
    config_.reset();
    if (theConfigurator == this) theConfigurator = nullptr;
}

const char* Configurator::myName() { return configuratorName; }

void Configurator::usage() {
    std::fprintf(stderr, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", shortName_.c_str());
    std::fprintf(stderr, "This binary should only ever be invoked from a Zorvane process. \n");
    exit(2);
}

int Configurator::initialize(int argc, char** argv) {
    path_ = argv[0] ? argv[0] : Configurator_cmdName;
    int slash = path_.rfind('/');
    shortName_ = slash >= 0 ? path_.substr(slash + 1) : path_;
    dprintf_set_command(Configurator_cmdName);
    for (int i = 0; i < argc; ++i) {
        commandLine_ += argv[i];
        commandLine_ += " ";
    }
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, ":crdpsvu:")) != -1) {
        switch (c) {
        case 'c': flags_ |= 1; break;
        case 'r': flags_ |= 2; break;
        case 'd': flags_ |= 4; break;
        case 's': flags_ |= 8; break;
        case 'p': flags_ |= 16; break;
        case 'u':
            flags_ = 32;
            if (std::strcmp(optarg, "reconfig") == 0) action_ = 3;
            else if (std::strcmp(optarg, "stop") == 0) action_ = 1;
            else if (std::strcmp(optarg, "recycle") == 0) action_ = 2;
            break;
        case 'v':
            std::fputs(zv_version_text(shortName_.c_str()).c_str(), stdout);
            std::fflush(stdout);
            exit(0);
            break;
        case ':':
            usage();
            break;
        default:
            std::fprintf(stderr, "%s\n", commandLine_.c_str());
            usage();
        }
    }
    return 0;
}

bool Configurator::callerIsAdministrator() {
    uid_t uid = getuid();
    if (uid == 0) return true;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res) return false;
    // Judge by the default configuration: the caller's environment is not trusted yet.
    ZvMasterConfig::setEnvironmentTrusted(false);
    string why;
    std::unique_ptr<ZvConfig> cfg = ZvConfigReader::fromSegment(why);
    if (!cfg) {
        cfg = std::make_unique<ZvConfig>();
        try {
            cfg->getRawConfigFromFiles();
            cfg->refineConfigObjects();
        } catch (const zv::ConfigError&) {
            return false;
        }
    }
    for (const string& a : cfg->listValue(cfg->cluster(), "ADMINISTRATORS"))
        if (a == res->pw_name) return true;
    return false;
}

int Configurator::config() {
    bool admin = callerIsAdministrator();
    ZvMasterConfig::setEnvironmentTrusted(admin);
    if (!admin && (flags_ & (ZvConfigToShm::OPT_D | ZvConfigToShm::OPT_U))) {
        std::fprintf(stderr, "%s: Only root or a Zorvane administrator may use the option %s.\n", Configurator_cmdName,
                     (flags_ & ZvConfigToShm::OPT_D) ? "-d" : "-u");
        exit(1);
    }
    config_ = std::make_unique<ZvConfigToShm>(flags_, action_);
    config_->sendRaw = sendRawHook;
    if (flags_ & ZvConfigToShm::OPT_R) initStdIO();
    config_->masterConfig();
    return 0;
}

void Configurator::set_sigs() {
    // A parent that stops reading the -r pipe must give a write error, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
}

void Configurator::initStdIO() {
    stdinFd_ = 0;
    stdoutFd_ = 1;
}

void Configurator::sendRawConfigBuffs(const ZvConfig::Buffers& buffers) {
    dprintfx(D_CONFIG, "Writing count of raw buffers to parent.\n");
    zv::XdrEncoder count;
    count.putInt(static_cast<int32_t>(buffers.size()));
    std::fflush(stdout);
    if (!zv::writeRecord(stdoutFd_ < 0 ? 1 : stdoutFd_, count.bytes()))
        throw zv::ConfigError(string::format("%s: Unable to send count of raw buffers to parent.\n", __PRETTY_FUNCTION__));
    zv::XdrEncoder body;
    for (const auto& b : buffers) body.putBytes(b.data(), static_cast<uint32_t>(b.size()));
    if (!zv::writeRecord(stdoutFd_ < 0 ? 1 : stdoutFd_, body.bytes()))
        throw zv::ConfigError(string::format(
            "%s: Error occurred during transmission of raw config buffer to the parent process.\n", __PRETTY_FUNCTION__));
}

int Configurator::refreshShm() {
    try {
        config_->read();
    } catch (const zv::ConfigError& e) {
        std::fputs(e.what(), stderr);
        return 8;
    }
    return 0;
}

int Configurator::updateShm() {
    try {
        config_->updateShm();
    } catch (const zv::ConfigError& e) {
        std::fputs(e.what(), stderr);
        return 8;
    }
    return 0;
}

int Configurator::deleteShm() {
    int rc = 0, sems = 0, shms = 0;
    try {
        config_->deregisterLocalHost();
        config_->deleteShm(0, &sems, &shms);
    } catch (const zv::ConfigError& e) {
        std::fputs(e.what(), stderr);
        rc = 8;
    }
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    string text = dprintfToBuf(8, 37,
                               "%1$s: %2$d Zorvane configuration semaphores and %3$d Zorvane shared memory segments "
                               "have been removed from %4$s.\n",
                               "zvctl", sems, shms, host);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return rc;
}
