// zvckpt [-v] [-h host] [-p port] [-k continue|cancel|hold|abort] [-n] <step id>
// Asks the scheduler for a checkpoint of a running step as the calling user
// (CkptOrder 94; docs/ckpt.md). Without -n it waits on a port of its own for the
// result (CkptUpdate 93), taken only from root on the scheduler's machine, prints it
// and exits 0 when the checkpoint was taken, 1 when it failed or was refused, 2 on
// bad usage. -n: the order is sent and nothing is awaited.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "RouteWord.h"
#include "TransAction.h"
#include "UserCommand.h"
#include "base/UserDb.h"
#include "base/version.h"
#include "cmds/CkptCmds.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "model/Checkpoint.h"
#include "net/Auth.h"
#include "net/PeerAddress.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

const char* const kProg = "zvckpt";

// Carries one checkpoint order to the scheduler. It keeps its own copy of the parameters, so a
// change the caller makes to its CkptParms afterwards does not reach the wire.
class CkptOrderOut : public OutboundTransAction {
public:
    explicit CkptOrderOut(const CkptParms& p) : OutboundTransAction(CMD_CkptOrder, ZV_STREAM_SOCKET), p_(p) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    // Answers 1 for attempts 0 and 1, and 0 from attempt 2 on, which bounds the retries.
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }
    void do_command() override {
        stream->encode();
        // The end of record goes out only after the whole body was routed. If either step fails,
        // result stays 0 and sent stays false, and main takes sent as the outcome of the order.
        result = p_.route(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
        sent = result != 0;
    }
    bool sent = false;

private:
    CkptParms p_;
};

int usage() {
    std::fprintf(stderr,
                 "Usage: zvckpt [-v] [-h host] [-p port] [-k continue|cancel|hold|abort] [-n] <step id>\n");
    return 2;
}

// Reads one CkptUpdate (93) from an accepted, authenticated connection.
bool readUpdate(int fd, CkptUpdateData& u) {
    // main closes fd itself only for a sender it turns away. Once fd is passed in here, main does
    // not touch it again, whether or not the update could be read.
    NetRecordStream s(new FileDesc(fd, FileDesc::TCP), true);
    // The caller checks its deadline only between connections, so a peer that connects and then
    // stays silent must not block the read without limit.
    s.setReadTimeout(10000);
    s.decode();
    int version = 0;
    uint32_t word = 0;
    if (!s.skiprecord() || !zv::readTransactionHeader(s, version, word)) return false;
    // The command is in the low 24 bits of the word, and the top byte is masked off before
    // comparing. For example, 0x0100005d yields 0x5d, which is 93.
    if (static_cast<int>(word & 0xffffff) != CMD_CkptUpdate) return false;
    return u.route(s) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host, kindText = "continue";
    int port = 0;
    bool noWait = false;
    int c;
    // Silences getopt's own messages, so a bad option prints just the usage text.
    opterr = 0;
    while ((c = getopt(argc, argv, "vh:p:k:n")) != -1) {
        switch (c) {
            case 'v':
                std::fputs(zv_version_text(argv[0]).c_str(), stdout);
                return 0;
            case 'h':
                host = optarg;
                break;
            case 'p':
                port = std::atoi(optarg);
                // atoi yields 0 for text that does not start with a number, so "abc" is refused
                // together with 0, negative values and anything above 65535. Trailing text is not
                // noticed: "9700x" counts as 9700.
                if (port <= 0 || port > 65535) return usage();
                break;
            case 'k':
                kindText = optarg;
                break;
            case 'n':
                noWait = true;
                break;
            default:
                return usage();
        }
    }
    // Exactly one operand must remain after the options. With "zvckpt -n s.1", argc is 3 and
    // optind is 2, which passes; no step id or a second one gives the usage text.
    if (optind != argc - 1) return usage();
    std::string stepId = argv[optind];
    int kind;
    if (kindText == "continue")
        kind = CkptParms::CKPT;
    else if (kindText == "cancel")
        kind = CkptParms::CKPT_CANCEL;
    else if (kindText == "hold")
        kind = CkptParms::CKPT_HOLD;
    else if (kindText == "abort")
        kind = CkptParms::CKPT_ABORT;
    else
        return usage();
    if (stepId.empty() || stepId.size() > 1024 || stepId.find_first_of(" \t\n") != std::string::npos)
        return usage();

    std::unique_ptr<ZvConfig> cfg;
    // The configuration is read only when the host or the port is still unknown, so giving both -h
    // and -p works on a machine without one. A value from the command line is not overwritten
    // below.
    if (host.empty() || port <= 0) {
        std::string why;
        cfg = zvcmd::readConfiguration(why);
        if (!cfg) {
            std::fprintf(stderr, "%s\n", zvcmd::noConfiguration(kProg, why).c_str());
            return 1;
        }
        if (host.empty()) host = zvcmd::schedulerHost(*cfg);
        if (port <= 0) port = cfg->intValue(cfg->cluster(), "SCHEDD_STREAM_PORT");
    }
    // Reached with 0 or less when the configuration gave no usable port; 9605 is the last resort.
    if (port <= 0) port = 9605;
    if (host.empty()) {
        std::fprintf(stderr, "%s: no scheduler machine is configured\n", kProg);
        return 1;
    }

    // The port the result comes to.
    int lfd = -1, apiPort = -1;
    // An abort is not waited for, just as with -n. In both cases lfd stays -1, which later selects
    // the "has been sent" exit, and the order carries -1 as its requester port.
    if (!noWait && kind != CkptParms::CKPT_ABORT) {
        lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        // The address has port 0, so bind picks a free port and getsockname reads back which one.
        // All this must happen before the order is sent: the order carries the port number, and
        // the result may come as soon as the scheduler has it.
        if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0 ||
            ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::fprintf(stderr, "%s: cannot listen for the result: %s\n", kProg, std::strerror(errno));
            return 1;
        }
        apiPort = ntohs(a.sin_port);
    }
    CkptParms p;
    p.command_type = CkptParms::KIND_USER;
    p.step_id = stepId.c_str();
    p.ckpt_type = kind;
    p.requester_port = apiPort;
    p.origin_host = ZvNetProcess::localHostName();
    ZvPasswd pw;
    // If the user lookup fails, the order still goes out, with user_name as CkptParms set it up.
    if (getpwuid_zv(::getuid(), pw) == 0) p.user_name = pw.name;
    auto* t = new CkptOrderOut(p);
    if (!zvcmd::sendToScheduler(kProg, host, port, t, [t] { return t->sent; })) return 1;
    if (lfd < 0) {
        std::printf("%s: The checkpoint order for %s has been sent.\n", kProg, stepId.c_str());
        return 0;
    }
    // Updates until the end of the checkpoint (or its failure to start).
    int waitSeconds = std::getenv("ZV_CKPT_WAIT") ? std::atoi(std::getenv("ZV_CKPT_WAIT")) : 3600;
    // A ZV_CKPT_WAIT of 0, a negative one or one that is not a number gives a deadline one hour
    // away; "90" gives 90 seconds.
    time_t until = ::time(nullptr) + (waitSeconds > 0 ? waitSeconds : 3600);
    while (::time(nullptr) < until) {
        zv::PeerIdentity who;
        // The wait for a connection is kept short so that the loop condition is tested again even
        // when nobody connects. A negative descriptor, whatever its cause, just starts the next
        // round.
        int fd = zv::acceptAuthenticated(lfd, 1000, who);
        if (fd < 0) continue;
        // Both conditions must hold: the peer runs as root, and its address belongs to the host
        // the order went to. A refused peer is reported and dropped without ending the wait, so a
        // stray connection cannot take the place of the real result.
        if (who.uid != 0 || !zvcmd::sameHost(who.addr, host)) {
            std::fprintf(stderr,
                         "%s: an update from %s (uid %d) is ignored: only the scheduler's machine answers.\n",
                         kProg, who.addrText().c_str(), static_cast<int>(who.uid));
            ::close(fd);
            continue;
        }
        CkptUpdateData u;
        if (!readUpdate(fd, u)) continue;
        // An update for another step is skipped silently, and the wait goes on.
        if (!(u.step_id == p.step_id)) continue;
        std::printf("%s: %s: %s, result %d.\n", kProg, u.step_id.c_str(), CkptUpdateData::eventName(u.event),
                    u.result);
        if (u.text.length()) std::printf("%s", u.text.c_str());
        std::fflush(stdout);
        // A failed start is final and exits 1 whatever its result says. For the two end events the
        // result alone decides the exit status. Other events are only printed, and the loop waits
        // for the next update.
        if (u.event == CkptUpdateData::START_FAILED) return 1;
        if (u.event == CkptUpdateData::ENDED || u.event == CkptUpdateData::FAILED_END)
            return u.result == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "%s: no result for %s within %d seconds.\n", kProg, stepId.c_str(), waitSeconds);
    return 1;
}
