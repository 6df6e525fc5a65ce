// zv_fakeqomstartd: a node daemon's answer to QueryQomStatCmd (97) for the query
// commands' tests, as a node daemon that keeps workload statistics would give it:
//   zv_fakeqomstartd <frame options> [-m stat|close]
// listens on STARTD_STREAM_PORT; "stat" (the default) answers 0 and a statistics
// record (CPU total 7000, CPU snapshot 12, real memory snapshot 2048 and high water
// 4096, virtual memory snapshot 8192 and high water 16384, large page snapshot 0);
// "close" reads the request and closes the connection without an answer.
#include <cstring>
#include <string>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "frame/NetProcess.h"
#include "stream/ZvStream.h"

namespace {
std::string g_mode = "stat";

class QomStatIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        stream->decode();
        QueryParms p;
        if (!p.route(*stream) || g_mode == "close") {
            result = 0;
            return;
        }
        dprintfx(D_ALWAYS, "97 flags=%u steps=%d\n", p.flags, static_cast<int>(p.stepIds().size()));
        stream->encode();
        int code = 0, cpuSnap = 12, realSnap = 2048, large = 0;
        long long cpuTotal = 7000, realHigh = 4096, virtSnap = 8192, virtHigh = 16384;
        if (!stream->route(code) || !stream->route(cpuTotal) || !stream->route(cpuSnap) ||
            !stream->route(realSnap) || !stream->route(realHigh) || !stream->route(virtSnap) ||
            !stream->route(virtHigh) || !stream->route(large) || !stream->endofrecord(TRUE))
            result = 0;
    }
};

class FakeQomStartd : public ZvNetProcess {
public:
    FakeQomStartd() : ZvNetProcess(1) {}
    int localOption(int argc, char** argv, int& i) override {
        if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
            g_mode = argv[++i];
            return 1;
        }
        return 0;
    }
    void initialize(int argc, char** argv) override {
        ZvNetProcess::initialize(argc, argv);
        initCommandTable();
        static const CommandRow rows[] = {{97, &CommandDriver<QomStatIn>::run, SenderRule::Anyone}};
        registerCommands(rows);
    }
    void config() override {
        loadConfiguration(false);
        init_params();
    }
    void set_sigs() override { registerSignal(SIGTERM); }
    int netprocessStreamPort() override { return configInt("STARTD_STREAM_PORT", 9611); }
    const char* myName() override { return "zv_fakeqomstartd"; }
    void listen() override {
        dprintfx(D_ALWAYS, "zv_fakeqomstartd ready on port %d\n", netprocessStreamPort());
    }
    bool isClusterMachine(Machine*) override { return true; }
};
}  // namespace

int main(int argc, char** argv) {
    auto* d = new FakeQomStartd();
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
