// zv_mtestdaemon: a daemon the master tests start in place of the real ones. It is
// one program for every slot; argv[0] (the name the master gives it) picks its cue
// file "$ZV_MTD_DIR/<argv0>.cue" and its log "$ZV_MTD_DIR/<argv0>.log". Cue lines:
//   port N       listen for transactions on TCP port N
//   mode M       run (default), segv (crash with SIGSEGV once started), exit3 (exit
//                with status 3 once started), die (exit 1 before anything); segv1
//                and exit31 do the same only the first time (a marker file remembers)
// The log gets "start pid=<pid> args=<argv...>", "SIGHUP", "SIGTERM" and one line
// "got <command> ..." per order received (189 and 193 with " host=<name>"). SIGTERM
// ends it with status 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "base/dprintf.h"
#include "frame/NetProcess.h"
#include "net/ProtocolReset.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

std::string g_log;
std::mutex g_log_lock;

void note(const std::string& line) {
    std::lock_guard<std::mutex> g(g_log_lock);
    FILE* f = std::fopen(g_log.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

class OrderIn : public InboundTransAction {
public:
    OrderIn(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int cmd = zv_route_command(stream->route_flag);
        std::string line = "got " + std::to_string(cmd) + " uid=" + std::to_string(stream->peer_uid);
        stream->decode();
        switch (cmd) {
            case 61:
            case 85:
            case 86: {
                CtlParms p;
                if (!p.route(*stream)) {
                    result = 0;
                    return;
                }
                line += " code=" + std::to_string(p.control_code);
                for (const string& c : p.class_names) line += std::string(" class=") + c.c_str();
                break;
            }
            case 111:
            case 112:
            case 113:
            case 145: {
                Element* e = nullptr;
                if (!Element::route_decode(*stream, e) || !e) {
                    result = 0;
                    return;
                }
                line += " value=" + std::to_string(e->to_int());
                e->deallocate();
                stream->encode();
                int one = 1;
                result = stream->route(one) && stream->endofrecord(TRUE);
                note(line);
                return;
            }
            case 169: {
                int startd = -1, schedd = -1;
                if (!stream->route(startd) || !stream->route(schedd)) {
                    result = 0;
                    return;
                }
                line += " startd=" + std::to_string(startd) + " schedd=" + std::to_string(schedd);
                break;
            }
            case 36: {
                int v = 0;
                string name;
                if (!stream->route(v) || !stream->route(name)) {
                    result = 0;
                    return;
                }
                line += " version=" + std::to_string(v) + " machine=" + name.c_str();
                break;
            }
            case 189:
            case 193: {
                // A region manager's 189 carries its region, a master's the host name.
                if (zv_route_sender(stream->route_flag) == ZV_ROUTE_REGMGR) break;
                string host;
                if (!stream->route(host)) {
                    result = 0;
                    return;
                }
                line += std::string(" host=") + host.c_str();
                break;
            }
            default:
                break;
        }
        note(line);
        result = 1;
    }
};

class MTestDaemon : public ZvNetProcess {
public:
    MTestDaemon() : ZvNetProcess(1) {}
    void initialize(int argc, char** argv) override {
        ZvNetProcess::initialize(argc, argv);
        initCommandTable();
        // Besides the orders: what a node daemon tells its central manager (20, 27, 120).
        for (int n :
             {20, 27, 36, 45, 46, 47, 48, 61, 85, 86, 111, 112, 113, 120, 145, 169, 170, 189, 193, 208})
            registerCommand(CommandRow{n, &CommandDriver<OrderIn>::run, SenderRule::Anyone});
    }
    void config() override {}
    void set_sigs() override {
        registerSignal(SIGTERM);
        registerSignal(SIGHUP);
    }
    int netprocessStreamPort() override { return port; }
    const char* myName() override { return "zv_mtestdaemon"; }
    void handleSigterm() override {
        note("SIGTERM");
        std::fflush(nullptr);
        ::_exit(0);
    }
    void handleSighup() override { note("SIGHUP"); }
    void listen() override {
        note("ready");
        if (mode == "segv1" || mode == "exit31") {
            std::string marker = g_log + ".once";
            if (::access(marker.c_str(), F_OK) == 0) return;
            FILE* f = std::fopen(marker.c_str(), "w");
            if (f) std::fclose(f);
            mode = mode == "segv1" ? "segv" : "exit3";
        }
        if (mode == "segv") {
            struct sigaction sa {};
            sa.sa_handler = SIG_DFL;
            sigaction(SIGSEGV, &sa, nullptr);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, SIGSEGV);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::kill(::getpid(), SIGSEGV);
        }
        if (mode == "exit3") ::_exit(3);
    }
    int port = 0;
    std::string mode = "run";

protected:
    // The node daemon's -d.
    int localOption(int, char** argv, int& i) override { return std::strcmp(argv[i], "-d") == 0 ? 1 : 0; }
};

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("ZV_MTD_DIR");
    std::string name = argc > 0 ? argv[0] : "daemon";
    if (name.find('/') != std::string::npos) name = name.substr(name.rfind('/') + 1);
    std::string base = std::string(dir ? dir : "/tmp") + "/" + name;
    g_log = base + ".log";
    MTestDaemon* d = new MTestDaemon;
    std::ifstream cue(base + ".cue");
    std::string key, value;
    while (cue >> key >> value) {
        if (key == "port") d->port = std::atoi(value.c_str());
        if (key == "mode") d->mode = value;
    }
    std::string line =
        "start pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid()) + " args=";
    for (int i = 0; i < argc; ++i) line += std::string(i ? " " : "") + argv[i];
    note(line);
    if (d->mode == "die") ::_exit(1);
    d->main(argc, argv);
    ::_exit(0);
}
