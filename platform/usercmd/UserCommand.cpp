/*
 * Carries a user's job command from the command line to the central manager and back, and holds
 * the configuration and transport helpers the commands share. ownerMain checks the options and ids
 * first, fills in a missing host or port from the configuration, and passes the rest to
 * ownerCommand. That wraps the request in an OwnerOut, sends it through a SynchronousQueue and
 * copies the answer out. Transactions are reference counted: a sender takes its reference before
 * the send and drops it after reading the outcome, since the results live inside the transaction.
 */
#include "UserCommand.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RouteWord.h"
#include "TransAction.h"
#include "base/HostAddress.h"
#include "base/version.h"
#include "cmds/ClusterCmds.h"
#include "cmds/StandinCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "config/ZvMasterConfig.h"
#include "config/ZvStanza.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "net/PeerAddress.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace zvcmd {

std::unique_ptr<ZvConfig> readConfiguration(std::string& why) {
    string w;
    std::unique_ptr<ZvConfig> cfg = ZvConfigReader::fromSegment(w);
    if (!cfg) {
        why = w.c_str();
        return cfg;
    }
    // The machines' configured addresses are where their names are reached.
    cfg->makeCurrent();
    return cfg;
}

std::string noConfiguration(const char* prog, const std::string& why) {
    return std::string(prog) + ": no Zorvane configuration: set ZORV_CONFIG or create " +
           ZV_MASTER_CONFIG_PATH + " (" + why + ")";
}

// One pass over the stanzas does both searches: a match on this machine returns at once, while the
// first other match is kept as the fallback. With SCHEDD_HOST set on a and b, in that order, the
// call gives b on machine b and a on machine c. The stanza named "default" is passed over, so its
// settings never turn it into a host.
std::string schedulerHost(ZvConfig& cfg) {
    string me = ZvNetProcess::localHostName();
    std::string first;
    for (ZvStanza* m : cfg.stanzas(ZV_MachineType)) {
        if (m->name() == "default" || !cfg.boolValue(m, "SCHEDD_HOST")) continue;
        if (m->name() == me) return m->name().c_str();
        if (first.empty()) first = m->name().c_str();
    }
    return first;
}

// Stanza order decides when several machines carry the mark: the first one is taken.
std::string centralManagerHost(ZvConfig& cfg) {
    for (ZvStanza* m : cfg.stanzas(ZV_MachineType))
        if (m->name() != "default" && cfg.boolValue(m, "CENTRAL_MANAGER")) return m->name().c_str();
    return std::string();
}

// Call it after the send and while q still exists, because the reason is read from the queue.
// Without a failure text the message ends at the port.
std::string unreachable(const char* what, const std::string& host, int port, const SynchronousQueue& q) {
    std::string r = std::string("cannot reach the ") + what + " at " + host + " port " + std::to_string(port);
    if (q.failure().length()) r += std::string(": ") + q.failure().c_str();
    return r;
}

bool sameHost(const sockaddr_storage& from, const std::string& host) {
    return zv::isAddressOf(from, zv::connectAddress(host.c_str()).c_str());
}

// An early return sends no reply at all; once the header is accepted, the sender gets 1 for a body
// that decoded and 0 for one that did not.
ReturnDataPtr readReturnData(int fd) {
    NetRecordStream s(new FileDesc(fd, FileDesc::TCP), true);
    s.setReadTimeout(10000);
    s.decode();
    int version = 0;
    uint32_t word = 0;
    if (!s.skiprecord() || !zv::readTransactionHeader(s, version, word)) return nullptr;
    // The low 24 bits hold the command number, so the top byte must not take part in the
    // comparison: 0x01000088 masks to 0x88, which is 136.
    if (static_cast<int>(word & 0xffffff) != CMD_RemoteReturnCmd) return nullptr;
    ReturnDataPtr d = ReturnData::decode(s);
    s.encode();
    int one = d ? 1 : 0;
    s.route(one);
    s.endofrecord(TRUE);
    return d;
}

// delivered has to run between the send and rel_ref, as it may look into t. The caller needs a
// reference of its own to use t afterwards.
bool sendToScheduler(const char* prog, const std::string& host, int port, OutboundTransAction* t,
                     const std::function<bool()>& delivered) {
    t->get_ref(prog);
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    q.send(t);
    bool ok = delivered();
    t->rel_ref(prog);
    if (!ok) std::fprintf(stderr, "%s: %s\n", prog, unreachable("scheduler", host, port, q).c_str());
    return ok;
}

namespace {

// One request record (action, value, id count, ids) and one answer record (line count, then a flag
// and a text per line). Trust lines only when answered is true: an answer cut short leaves the
// lines read so far behind.
class OwnerOut : public OutboundTransAction {
public:
    OwnerOut(int action, const std::string& value, const std::vector<std::string>& ids)
        : OutboundTransAction(CMD_OwnerJobCommand, ZV_STREAM_SOCKET), action_(action), value_(value.c_str()) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = 3;
        for (const std::string& i : ids) ids_.emplace_back(i.c_str());
    }
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }
    void do_command() override {
        // Start clean, so that a repeated run does not add its lines to those of a broken attempt.
        result = 0;
        lines.clear();
        ZvStream& s = *stream;
        int n = static_cast<int>(ids_.size());
        bool ok = s.route(action_) && s.route(value_) && s.route(n);
        for (string& id : ids_) ok = ok && s.route(id);
        if (!ok || !s.endofrecord(TRUE)) return;
        s.decode();
        int count = 0;
        // The count comes from the peer, so it is bounded before it drives the loop; 1048576 is
        // still accepted.
        if (!s.skiprecord() || !s.route(count) || count < 0 || count > 1 << 20) return;
        for (int i = 0; i < count; ++i) {
            int done = 0;
            string text;
            if (!s.route(done) || !s.route(text)) return;
            lines.push_back({done == 1, text.c_str()});
        }
        // Reached with a count of 0 too: an empty answer is still an answer, and ownerMain turns
        // it into exit status 1.
        answered = true;
        result = 1;
    }
    std::vector<OwnerLine> lines;
    bool answered = false;

private:
    int action_;
    string value_;
    std::vector<string> ids_;
};

// A job id "<host>.<number>" or step id "<host>.<number>.<step>": printable, no
// blanks, at most 1024 bytes.
bool plausibleId(const char* id) {
    size_t n = std::strlen(id);
    if (n == 0 || n > 1024) return false;
    // Without the cast, bytes above 0x7f would be negative where char is signed and would be
    // refused as blanks.
    for (const char* p = id; *p; ++p)
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) return false;
    return std::strchr(id, '.') != nullptr;
}

// [[H:]M:]S or plain seconds; -1 when malformed.
long long seconds(const char* text) {
    // Each closed field shifts the total by 60: "1:30:05" goes 1, 90, 5405. Fields are not held to
    // 59, so "90:00" is 5400.
    long long total = 0, part = 0;
    int fields = 0;
    bool digit = false;
    for (const char* p = text;; ++p) {
        if (*p >= '0' && *p <= '9') {
            part = part * 10 + (*p - '0');
            // Capping each field keeps the sums far from overflow, however many digits are given.
            if (part > 100000000LL) return -1;
            digit = true;
        } else if (*p == ':' || *p == '\0') {
            // The terminating null closes the last field just as a colon does. An empty field ("",
            // "1::2") or a fourth one is malformed.
            if (!digit || ++fields > 3) return -1;
            total = total * 60 + part;
            part = 0;
            digit = false;
            if (!*p) break;
        } else {
            return -1;
        }
    }
    return total;
}

int usage(const char* prog, int action) {
    if (action == OWNER_MODIFY)
        std::fprintf(
            stderr,
            "Usage: %s [-v] [-h host] [-p port] -k priority=<number> | -k wall_clock_limit=<[[H:]M:]S> "
            "<job or step id>...\n",
            prog);
    else
        std::fprintf(stderr, "Usage: %s [-v] [-h host] [-p port] <job or step id>...\n", prog);
    return 2;
}

}  // namespace

// lines is replaced even on failure, possibly with part of an answer; why is written on failure
// only.
bool ownerCommand(const std::string& host, int port, int action, const std::string& value,
                  const std::vector<std::string>& ids, std::vector<OwnerLine>& lines, std::string& why) {
    auto* t = new OwnerOut(action, value, ids);
    t->get_ref("ownerCommand");
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    q.send(t);
    bool ok = t->answered;
    lines = t->lines;
    t->rel_ref("ownerCommand");
    // An empty failure text means the queue reported no error, yet no complete answer was read, so
    // the message must not claim that the host is unreachable.
    if (!ok)
        why = q.failure().length()
                  ? unreachable("central manager", host, port, q)
                  : "no answer from the central manager at " + host + " port " + std::to_string(port);
    return ok;
}

int ownerMain(const char* prog, int action, int argc, char** argv) {
    std::string host, keyword;
    int port = 0;
    int c;
    // Silences getopt's own messages; the usage text stands in for them.
    opterr = 0;
    const char* opts = action == OWNER_MODIFY ? "vh:p:k:" : "vh:p:";
    while ((c = getopt(argc, argv, opts)) != -1) {
        switch (c) {
            case 'v':
                std::fputs(zv_version_text(argv[0]).c_str(), stdout);
                return 0;
            case 'h':
                host = optarg;
                break;
            case 'p':
                port = std::atoi(optarg);
                // atoi gives 0 for text that is no number, which is refused here. That leaves 0
                // free to mean "not given" further down.
                if (port <= 0 || port > 65535) return usage(prog, action);
                break;
            case 'k':
                keyword = optarg;
                break;
            default:
                return usage(prog, action);
        }
    }
    if (optind >= argc) return usage(prog, action);
    std::string value;
    if (action == OWNER_MODIFY) {
        // Without a '=' the whole text becomes the keyword and the value stays empty, which both
        // branches below refuse.
        size_t eq = keyword.find('=');
        std::string k = keyword.substr(0, eq),
                    v = eq == std::string::npos ? std::string() : keyword.substr(eq + 1);
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it, so an older error would spoil the
        // check.
        errno = 0;
        if (k == "priority") {
            long p = std::strtol(v.c_str(), &end, 10);
            // The empty value needs its own test, since strtol leaves end at the terminator there;
            // *end catches trailing text such as "5x".
            if (v.empty() || *end || errno || p < -2147483647L || p > 2147483647L) {
                std::fprintf(stderr, "%s: priority needs a whole number: %s\n", prog, v.c_str());
                return 2;
            }
            action = OWNER_PRIORITY;
            // The value is sent in plain form: "+07" goes out as "7", and a limit of "1:30:00"
            // goes out as "5400".
            value = std::to_string(p);
        } else if (k == "wall_clock_limit") {
            long long s = seconds(v.c_str());
            if (s < 0 || s > 2147483647LL) {
                std::fprintf(stderr, "%s: wall_clock_limit needs seconds or [[H:]M:]S: %s\n", prog,
                             v.c_str());
                return 2;
            }
            action = OWNER_WALL_CLOCK;
            value = std::to_string(s);
        } else {
            std::fprintf(stderr, "%s: -k takes priority=<number> or wall_clock_limit=<limit>\n", prog);
            return usage(prog, OWNER_MODIFY);
        }
    }
    std::vector<std::string> ids;
    int rc = 0;
    // A malformed id costs the exit status but does not stop the others from being sent.
    for (int i = optind; i < argc; ++i) {
        if (plausibleId(argv[i])) {
            ids.emplace_back(argv[i]);
        } else {
            std::printf("%s: %s: not a job or step id\n", prog, argv[i]);
            rc = 1;
        }
    }
    // The configuration is needed only for what the options left open, so with both -h and -p the
    // command works without one.
    if (host.empty() || port <= 0) {
        std::string why;
        std::unique_ptr<ZvConfig> cfg = readConfiguration(why);
        if (!cfg) {
            std::fprintf(stderr, "%s\n", noConfiguration(prog, why).c_str());
            return 1;
        }
        if (port <= 0) port = cfg->intValue(cfg->cluster(), "CENTRAL_MANAGER_PORT");
        if (host.empty()) host = centralManagerHost(*cfg);
        if (host.empty()) {
            std::fprintf(stderr, "%s: the configuration names no central manager machine\n", prog);
            return 1;
        }
    }
    // All ids were refused above, so rc is 1 here and no connection is made.
    if (ids.empty()) return rc;
    std::vector<OwnerLine> lines;
    std::string why;
    if (!ownerCommand(host, port, action, value, ids, lines, why)) {
        std::fprintf(stderr, "%s: %s\n", prog, why.c_str());
        return 1;
    }
    for (const OwnerLine& l : lines) {
        std::printf("%s: %s\n", prog, l.text.c_str());
        if (!l.done) rc = 1;
    }
    if (lines.empty()) rc = 1;
    return rc;
}

}  // namespace zvcmd
