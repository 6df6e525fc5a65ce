// zvremote: a user's command for another cluster, the command stand-in of the
// remote commands (docs/multicluster.md).
//
//   zvremote [-v] [-h host] [-p port] [-W seconds] [-A user:uid] -c <cluster> <command> [arguments]
//     cancel <id>...                 hold <id>...            release <id>...
//     priority <value> <id>...       modify <keyword code> <value> <step>...
//     checkpoint [-w] [-t host] <step>
//     query machines|clusters|classes|mcluster [-t host]
//     query jobs [-s] [-t host] [-u owner]... [<id>...]
// An <id> naming a step (host.job.step) goes in the step list, another in the job
// list. The command goes as RemoteCmd (135) to this machine's scheduler (-h, -p:
// another), as the calling user, with a port of its own where the return data comes
// (RemoteReturnCmd 136), taken only from root on that scheduler's machine. It prints
// the data ("rc = <n>", the messages, then jobs, machines, clusters or classes one
// a line; every data that comes within two seconds of the first) and exits with
// the return code modulo 256 (-9 gives 247), the target cluster's when it sent one.
// Exit 1 when the
// scheduler refuses or cannot be reached or nothing comes within -W seconds (600),
// 2 on bad usage. -A names another user in the command than the caller (the
// scheduler refuses such a command: a check of that refusal). -T (timing, for the
// benchmarks): exit at the first return data and print on standard error the time
// from sending the command to its arrival ("first return data after <ms> ms").
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "RouteWord.h"
#include "TransAction.h"
#include "UserCommand.h"
#include "base/HostAddress.h"
#include "base/UserDb.h"
#include "base/version.h"
#include "cmds/ClusterCmds.h"
#include "cmds/QueryCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/RemoteCmd.h"
#include "model/ReturnData.h"
#include "model/Step.h"
#include "net/Auth.h"
#include "net/PeerAddress.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

const char* const kProg = "zvremote";

int usage() {
    std::fprintf(stderr,
                 "Usage: zvremote [-v] [-T] [-h host] [-p port] [-W seconds] -c <cluster> "
                 "cancel|hold|release|priority|modify|checkpoint|query [arguments]\n");
    return 2;
}

class RemoteCmdOut : public OutboundTransAction {
public:
    explicit RemoteCmdOut(RemoteCommand& c) : OutboundTransAction(CMD_RemoteCmd, ZV_STREAM_SOCKET), c_(c) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }
    void do_command() override {
        result = 0;
        stream->encode();
        if (!c_.route(*stream) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(ack)) return;
        answered = true;
        result = 1;
    }
    bool answered = false;
    int ack = -1;

private:
    RemoteCommand& c_;
};

bool isStepId(const std::string& id) {
    size_t dots = 0;
    for (char ch : id) dots += ch == '.';
    return dots >= 2;
}

void print(const ReturnData& d) {
    std::printf("rc = %d\n", d.rc);
    if (d.messages.length()) std::printf("%s", d.messages.c_str());
    if (d.messages.length() && d.messages.c_str()[d.messages.length() - 1] != '\n') std::printf("\n");
    for (Job* j : d.jobs) {
        std::string owner = j->credential() ? j->credential()->user_name.c_str() : "?";
        for (Step* s = j->getFirstStep(); s; s = j->getNextStep(s))
            std::printf("job %s %s %d\n", s->id().c_str(), owner.c_str(), s->state_);
    }
    for (const string& m : d.machines) std::printf("machine %s\n", m.c_str());
    for (size_t i = 0; i < d.clusters.size(); ++i)
        std::printf("cluster %s cm=%s\n", d.clusters[i].c_str(),
                    i < d.cluster_cms.size() ? d.cluster_cms[i].c_str() : "");
    for (size_t i = 0; i < d.class_names.size(); ++i)
        std::printf("class %s max=%d free=%d\n", d.class_names[i].c_str(),
                    i < d.maximum_slots.size() ? d.maximum_slots[i] : 0,
                    i < d.free_slots.size() ? d.free_slots[i] : 0);
    for (const ReturnData::MCluster& m : d.mclusters)
        std::printf("mcluster %s flags=%d\n", m.name.c_str(), m.flags);
    if (d.version.length()) std::printf("version %s", d.version.c_str());
    for (size_t i = 0; i < d.int_list.size(); ++i) std::printf("modify code %d\n", d.int_list[i]);
    for (const string& t : d.text_list) std::printf("modify %s\n", t.c_str());
    for (const string& t : d.text_list2) std::printf("modify %s\n", t.c_str());
    if (d.kind() == ReturnData::CKPT)
        std::printf("checkpoint %s event %d %s\n", d.step_id.c_str(), d.event, d.text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string host, cluster, claimed;
    int port = 0, waitSeconds = 600;
    bool timing = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string o = argv[i];
        if (o == "-v") {
            std::fputs(zv_version_text(argv[0]).c_str(), stdout);
            return 0;
        }
        if (o == "-T") {
            timing = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (o == "-h")
            host = argv[++i];
        else if (o == "-p")
            port = std::atoi(argv[++i]);
        else if (o == "-W")
            waitSeconds = std::atoi(argv[++i]);
        else if (o == "-c")
            cluster = argv[++i];
        else if (o == "-A")
            claimed = argv[++i];
        else
            return usage();
    }
    if (cluster.empty() || i >= argc || waitSeconds <= 0) return usage();
    std::string what = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);

    std::unique_ptr<RemoteCommand> c;
    auto ids = [&](size_t from) {
        for (size_t k = from; k < args.size(); ++k)
            (isStepId(args[k]) ? c->steps : c->jobs).push_back(args[k].c_str());
        return !c->steps.empty() || !c->jobs.empty();
    };
    if (what == "cancel" || what == "hold" || what == "release") {
        c = std::make_unique<RemoteCommand>(what == "cancel" ? RemoteCommand::CANCEL : RemoteCommand::HOLD);
        c->value = what == "release" ? 3 : 0;
        if (!ids(0)) return usage();
    } else if (what == "priority") {
        c = std::make_unique<RemoteCommand>(RemoteCommand::PRIORITY);
        if (args.size() < 2) return usage();
        c->value = std::atoi(args[0].c_str());
        if (!ids(1)) return usage();
    } else if (what == "modify") {
        c = std::make_unique<RemoteCommand>(RemoteCommand::MODIFY);
        if (args.size() < 3) return usage();
        c->modify.keywords.push_back(std::atoi(args[0].c_str()));
        c->modify.values.push_back(Element::allocate_string(args[1].c_str()));
        for (size_t k = 2; k < args.size(); ++k) c->modify.step_ids.push_back(args[k].c_str());
    } else if (what == "checkpoint") {
        c = std::make_unique<RemoteCommand>(RemoteCommand::CHECKPOINT);
        size_t k = 0;
        for (; k < args.size() && args[k][0] == '-'; ++k) {
            if (args[k] == "-w")
                c->wait = 1;
            else if (args[k] == "-t" && k + 1 < args.size())
                c->remote.target_schedd_host = args[++k].c_str();
            else
                return usage();
        }
        if (k + 1 != args.size()) return usage();
        c->ckpt.step_id = args[k].c_str();
        c->ckpt.ckpt_type = CkptParms::CKPT;
    } else if (what == "query") {
        c = std::make_unique<RemoteCommand>(RemoteCommand::QUERY);
        if (args.empty()) return usage();
        std::string q = args[0];
        if (q == "machines")
            c->remote.orig_cmd = CMD_QueryMachines;
        else if (q == "clusters")
            c->remote.orig_cmd = CMD_QueryClusters;
        else if (q == "classes")
            c->remote.orig_cmd = CMD_QueryClasses;
        else if (q == "mcluster")
            c->remote.orig_cmd = CMD_QueryMClusterCmd;
        else if (q == "jobs")
            c->remote.orig_cmd = CMD_Query;
        else if (q == "kind" && args.size() > 1)
            c->remote.orig_cmd = std::atoi(args[1].c_str());
        else
            return usage();
        size_t k = q == "kind" ? 2 : 1;
        for (; k < args.size(); ++k) {
            if (args[k] == "-s")
                c->query.flags |= RemoteCommand::QUERY_LISTING;
            else if (args[k] == "-t" && k + 1 < args.size())
                c->remote.target_schedd_host = args[++k].c_str();
            else if (args[k] == "-u" && k + 1 < args.size())
                c->query.owners().push_back(args[++k].c_str());
            else
                (isStepId(args[k]) ? c->query.stepIds() : c->query.jobIds()).push_back(args[k].c_str());
        }
        if (c->query.flags == 0) {
            c->query.flags =
                c->query.stepIds().empty() && c->query.jobIds().empty() && c->query.owners().empty()
                    ? QueryParms::QUERY_ALL
                    : 0;
            if (!c->query.stepIds().empty()) c->query.flags |= QueryParms::QUERY_STEPID;
            if (!c->query.jobIds().empty()) c->query.flags |= QueryParms::QUERY_JOBID;
        }
    } else {
        return usage();
    }

    std::string why;
    std::unique_ptr<ZvConfig> cfg = zvcmd::readConfiguration(why);
    if (!cfg) {
        std::fprintf(stderr, "%s\n", zvcmd::noConfiguration(kProg, why).c_str());
        return 1;
    }
    if (host.empty()) host = zvcmd::schedulerHost(*cfg);
    if (port <= 0) port = cfg->intValue(cfg->cluster(), "SCHEDD_STREAM_PORT");
    if (port <= 0) port = 9605;
    if (host.empty()) {
        std::fprintf(stderr, "%s: no scheduler machine is configured\n", kProg);
        return 1;
    }
    std::string local;
    for (ZvStanza* s : cfg->getMClusterVector())
        if (cfg->boolValue(s, "LOCAL")) local = s->name().c_str();

    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 8) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::fprintf(stderr, "%s: cannot listen for the return data: %s\n", kProg, std::strerror(errno));
        return 1;
    }
    ZvPasswd pw;
    if (getpwuid_zv(::getuid(), pw) == 0) c->user_name = pw.name;
    c->user_id = static_cast<int>(::getuid());
    if (!claimed.empty()) {
        size_t colon = claimed.find(':');
        if (colon == std::string::npos) return usage();
        c->user_name = claimed.substr(0, colon).c_str();
        c->user_id = std::atoi(claimed.c_str() + colon + 1);
    }
    if (c->kind() == RemoteCommand::QUERY) {
        c->query.user_name = c->user_name;
        c->query.user_id = c->user_id;
    }
    c->command = CMD_RemoteCmd;
    c->remote.orig_cluster = local.c_str();
    c->remote.remote_cluster = cluster.c_str();
    c->remote.orig_hostname = ZvNetProcess::localHostName();
    c->remote.socket_port = ntohs(a.sin_port);
    c->enCryptData();

    auto* t = new RemoteCmdOut(*c);
    const auto sent = std::chrono::steady_clock::now();
    int ack = 0;
    if (!zvcmd::sendToScheduler(kProg, host, port, t, [t, &ack] {
            ack = t->ack;
            return t->answered;
        }))
        return 1;
    if (ack != 0) {
        std::fprintf(stderr, "%s: the scheduler on %s refused the command (ack %d).\n", kProg, host.c_str(),
                     ack);
        return 1;
    }
    // Every return data that comes until two seconds pass without one after the
    // first: a target cluster that refused returns its reason besides the issuing
    // scheduler's failure. The exit code is that of the target cluster's data (its
    // return type 0) when any came, else the first one's.
    time_t until = ::time(nullptr) + waitSeconds;
    bool got = false, fromTarget = false;
    int code = 1;
    while (::time(nullptr) < until) {
        zv::PeerIdentity who;
        int fd = zv::acceptAuthenticated(lfd, 1000, who);
        if (fd < 0) continue;
        if (who.uid != 0 || !zvcmd::sameHost(who.addr, host)) {
            std::fprintf(
                stderr,
                "%s: return data from %s (uid %d) is ignored: only the scheduler's machine answers.\n", kProg,
                who.addrText().c_str(), static_cast<int>(who.uid));
            ::close(fd);
            continue;
        }
        ReturnDataPtr d = zvcmd::readReturnData(fd);
        if (!d) continue;
        print(*d);
        std::fflush(stdout);
        if (timing) {
            std::fprintf(
                stderr, "%s: first return data after %.3f ms\n", kProg,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
            return d->rc & 0xff;
        }
        if (!got || (d->type == 0 && !fromTarget)) code = d->rc & 0xff;
        fromTarget = fromTarget || d->type == 0;
        if (!got) until = ::time(nullptr) + 2;
        got = true;
    }
    if (got) return code;
    std::fprintf(stderr, "%s: no return data within %d seconds.\n", kProg, waitSeconds);
    return 1;
}
