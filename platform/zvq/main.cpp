// zvq [-v] [-h <host>] [-p <port>] [-u <owner>]...
// zvq [-v] [-h <host>] [-p <port>] -s <step or job id>...
// The job queue listing stand-in: sends Query (31) for every job (or for the jobs of
// the owners given with -u) to the scheduler, naming the fields it prints, and
// prints one line per step:
//   <step id> <owner> <state>[  reason: <the step's messages, on one line>]
// -s lists only the steps named (a step id host.job.step) and every step of the
// jobs named (host.job), in the same lines; a remote job query of another cluster
// runs it so. -h names the scheduler's machine (default: this machine when the configuration
// makes it a scheduler, else its first scheduler machine), -p its stream port
// (default: SCHEDD_STREAM_PORT of the configuration, 9605). Without both the
// configuration must be found. Exit status 0 when the scheduler answered (an empty
// queue prints nothing), 1 when there is no configuration, the scheduler could not
// be reached or its answer could not be read, 2 on bad usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CmdParms.h"
#include "RouteWord.h"
#include "TransAction.h"
#include "UserCommand.h"
#include "base/UserDb.h"
#include "base/version.h"
#include "cmds/QueryCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Step.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"

namespace {

// The step's messages (what the scheduler appended for the user) on one line.
std::string reason(const string& messages) {
    std::string out;
    bool blank = false;
    for (const char* p = messages.c_str(); *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == ' ') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += static_cast<char>(c);
    }
    return out.empty() ? out : "  reason: " + out;
}

// An Idle step with a hold bit is shown as held.
const char* stateOf(Step* s) {
    if (s->state() == Step::IDLE && (s->hold_flags_ & (0x2 | 0x8 | 0x10 | 0x8000)))
        return Step::stateName(Step::HOLD);
    return s->stateName();
}

class QueryOut : public OutboundTransAction {
public:
    QueryOut() : OutboundTransAction(CMD_Query, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        out.clear();
        answered = false;
        stream->encode();
        if (!parms.route(*stream) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord()) return;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(*stream, e) || !e) {
                undecodable = true;
                return;
            }
            if (e->sub_type() == ZV_INT) {
                e->deallocate();
                answered = true;
                result = 1;
                return;
            }
            if (Job* j = dynamic_cast<Job*>(e)) {
                std::string owner = j->credential() ? j->credential()->user_name.c_str() : "?";
                for (Step* s = j->getFirstStep(); s; s = j->getNextStep(s)) {
                    out += s->id().c_str();
                    out += ' ';
                    out += owner;
                    out += ' ';
                    out += stateOf(s);
                    out += reason(s->getMessages());
                    out += '\n';
                }
            }
            e->deallocate();
        }
    }
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }

    QueryParms parms;
    // The lines, each ended by a newline.
    std::string out;
    bool answered = false;
    bool undecodable = false;
};

int usage() {
    std::fprintf(stderr, "Usage: zvq [-v] [-h host] [-p port] [-u owner]... | -s id...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Machines of the decoded steps' machine lists are the model's machines.
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    std::string host;
    int port = 0;
    std::vector<string> owners;
    bool listing = false;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "+vh:p:u:s")) != -1) {
        switch (c) {
            case 'v':
                std::fputs(zv_version_text(argv[0]).c_str(), stdout);
                return 0;
            case 'h':
                host = optarg;
                break;
            case 'p':
                port = std::atoi(optarg);
                break;
            case 'u':
                owners.push_back(string(optarg));
                break;
            case 's':
                listing = true;
                break;
            default:
                return usage();
        }
    }
    std::vector<string> stepIds, jobIds;
    if (listing) {
        if (optind == argc || !owners.empty()) return usage();
        for (int i = optind; i < argc; ++i) {
            int dots = 0;
            for (const char* p = argv[i]; *p; ++p) dots += *p == '.';
            (dots >= 2 ? stepIds : jobIds).push_back(string(argv[i]));
        }
    } else if (optind != argc) {
        return usage();
    }
    if (port <= 0 || host.empty()) {
        std::string why;
        std::unique_ptr<ZvConfig> cfg = zvcmd::readConfiguration(why);
        if (!cfg) {
            std::fprintf(stderr, "%s\n", zvcmd::noConfiguration("zvq", why).c_str());
            return 1;
        }
        if (port <= 0) port = cfg->intValue(cfg->cluster(), "SCHEDD_STREAM_PORT");
        if (host.empty()) host = zvcmd::schedulerHost(*cfg);
        if (host.empty()) {
            std::fprintf(stderr, "zvq: the configuration names no scheduler machine (SCHEDD_HOST)\n");
            return 1;
        }
    }
    if (port <= 0) port = 9605;

    auto* t = new QueryOut;
    t->get_ref("zvq");
    uid_t uid = ::getuid();
    t->parms.user_id = static_cast<int>(uid);
    t->parms.user_name = userNameOf(uid);
    // Only what the lines print: the step ids, the owner, the state with its holds and
    // the messages.
    t->parms.numbers = {SPEC_JOB_ID,  SPEC_JOB_CREDENTIAL, SPEC_CRED_USER_NAME,  SPEC_JOB_STEPS,
                        SPEC_STEP_ID, SPEC_STEP_STATE,     SPEC_STEP_HOLD_FLAGS, SPEC_STEP_MESSAGES};
    if (listing) {
        t->parms.flags =
            (stepIds.empty() ? 0 : QueryParms::QUERY_STEPID) | (jobIds.empty() ? 0 : QueryParms::QUERY_JOBID);
        t->parms.stepIds() = stepIds;
        t->parms.jobIds() = jobIds;
    } else if (owners.empty()) {
        t->parms.flags = QueryParms::QUERY_ALL;
    } else {
        t->parms.flags = QueryParms::QUERY;
        t->parms.owners() = owners;
    }
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    q.send(t);
    bool ok = t->answered;
    bool undecodable = t->undecodable;
    std::fwrite(t->out.data(), 1, t->out.size(), stdout);
    t->rel_ref("zvq");
    if (!ok) {
        if (undecodable)
            std::fprintf(stderr, "zvq: the answer of the scheduler on %s port %d cannot be read\n",
                         host.c_str(), port);
        else if (q.failure().length())
            std::fprintf(stderr, "zvq: %s\n", zvcmd::unreachable("scheduler", host, port, q).c_str());
        else
            std::fprintf(stderr, "zvq: no answer from the scheduler on %s port %d\n", host.c_str(), port);
        return 1;
    }
    return 0;
}
