/*
 * Answers two stream commands from a configuration file parsed once at start-up, so that tests can
 * choose the answer with options. localOption() fills in the status, buffer count and file names,
 * initialize() refuses unusable values and registers the commands, and config() needs those values
 * to build the buffer list. Each handler reaches the server through its opaque pointer and only
 * reads the status and buffers. The registry file is what requests change, and record() guards it
 * with a mutex.
 */
#include "CfgServer.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommandDriver.h"
#include "base/dprintf.h"
#include "cmds/ConfigCmds.h"
#include "config/ZvConfigError.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// RawCfgCmd: status; with status 0 the count and the buffers; end of record; the
// requesting host is registered unless the count could not be sent.
class RawConfigInbound : public InboundTransAction {
public:
    RawConfigInbound(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        CfgServer* srv = static_cast<CfgServer*>(static_cast<ZvNetProcess*>(opaque));
        dprintfx(D_CONFIG, "%s: inbound raw trans action from machine %s.\n", __PRETTY_FUNCTION__,
                 peer->name().c_str());
        int status = srv->status();
        stream->encode();
        if (!stream->route(status)) {
            dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", __PRETTY_FUNCTION__,
                     peer->name().c_str());
            result = 0;
        } else if (status == 0) {
            const ZvConfig::Buffers& b = srv->buffers();
            int count = static_cast<int>(b.size());
            if (!stream->route(count)) {
                dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", __PRETTY_FUNCTION__,
                         peer->name().c_str());
                result = 0;
                return;
            }
            for (const auto& one : b) {
                // The bytes are copied, so the server's own buffers stay as they are for the next
                // request. A buffer that config() added as padding goes out as an empty vector.
                std::vector<char> bytes(one.begin(), one.end());
                if (!stream->routeBytes(bytes)) {
                    dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", __PRETTY_FUNCTION__,
                             peer->name().c_str());
                    result = 0;
                    // Leaves only the loop: result is now 0, so no end of record is sent, but the
                    // host is still recorded below.
                    break;
                }
            }
        }
        if (result && !stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", __PRETTY_FUNCTION__, peer->name().c_str());
            result = 0;
        }
        srv->record("register", peer->name());
    }
};

class DeregisterHostInbound : public InboundTransAction {
public:
    DeregisterHostInbound(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        dprintfx(D_CONFIG | D_TRANSARRIVAL, "%s: DeregisterHostCmd from %s.\n", __PRETTY_FUNCTION__,
                 peer->name().c_str());
        static_cast<CfgServer*>(static_cast<ZvNetProcess*>(opaque))->record("deregister", peer->name());
    }
};

}  // namespace

CfgServer::CfgServer() : ZvNetProcess(1) {}

int CfgServer::localOption(int argc, char** argv, int& i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-n") == 0) {
        status_ = -1;
        return 1;
    }
    if (std::strcmp(a, "-s") == 0) {
        status_ = -2;
        return 1;
    }
    // Takes exactly one letter after the dash, and only with a value behind it: "-port" fails on
    // its third character and a final "-p" on the argument count. The test for an empty a[1] must
    // come before strchr(), which would also match the terminating NUL.
    if (a[0] != '-' || a[1] == '\0' || a[2] != '\0' || !std::strchr("pkrb", a[1]) || i + 1 >= argc) return 0;
    const char* v = argv[++i];
    switch (a[1]) {
        case 'p':
            port_ = std::atoi(v);
            break;
        case 'k':
            configFile_ = v;
            break;
        case 'r':
            registry_ = v;
            break;
        case 'b':
            count_ = std::atoi(v);
            break;
    }
    return 1;
}

void CfgServer::initialize(int argc, char** argv) {
    ZvNetProcess::initialize(argc, argv);
    // A missing -p or -k leaves the default 0 or empty string, which this test catches. A count of
    // 0 is allowed, but a negative one would become a huge size in config().
    if (port_ <= 0 || configFile_.length() == 0 || count_ < 0) {
        dprintfx(
            D_ALWAYS,
            "Usage: zv_cfgserver -f -p <port> -k <configuration file> [-r <file>] [-n|-s] [-b <count>]\n");
        exit(1);
    }
    initCommandTable();
    // Configurators of any machine ask for the configuration: the server knows no cluster yet.
    static const CommandRow rows[] = {
        {CMD_RawCfgCmd, &CommandDriver<RawConfigInbound>::run, SenderRule::Anyone},
        {CMD_DeregisterHostCmd, &CommandDriver<DeregisterHostInbound>::run, SenderRule::Anyone},
    };
    registerCommands(rows);
}

void CfgServer::config() {
    // The raw buffers, as the configurator's -r sends them: parsed, not refined.
    ZvConfig cfg;
    try {
        cfg.parseFile(configFile_.c_str());
    } catch (ZvError& e) {
        e.explain(D_ALWAYS);
        exit(1);
    }
    cfg.splitGlobalStrings();
    buffers_ = cfg.prepareRawConfigBuffers();
    // Sets the count that clients are told: "-b 7" drops the last of eight buffers, "-b 10"
    // appends two empty ones.
    buffers_.resize(static_cast<size_t>(count_));
    ZvNetProcess::config();
}

void CfgServer::set_sigs() {
    registerSignal(SIGTERM);
    registerSignal(SIGINT);
}

void CfgServer::listen() { dprintfx(D_ALWAYS, "zv_cfgserver ready on port %d\n", port_); }

// Does nothing without -r. The file is opened and closed for each line, so a test can read the
// line as soon as this returns.
void CfgServer::record(const char* what, const string& host) {
    if (registry_.length() == 0) return;
    std::lock_guard<std::mutex> g(registry_lock_);
    if (FILE* f = std::fopen(registry_.c_str(), "a")) {
        std::fprintf(f, "%s %s\n", what, host.c_str());
        std::fclose(f);
    }
}
