// zvhist [-v] [-r] [-h <host>] [-p <port>] [<history file>]
// The administrator's reader of the job history: each record, a line per step,
//   <step id> <owner> <state> <end> started <local date> ended <local date>
// (<end>: "exit <n>" or "signal <n>" from the completion code) and a line per machine,
//   machine <name> <end> user <seconds> system <seconds> maxrss <kilobytes>
// -r prints the raw fields instead:
//   <step id> <owner> <state> completion_code=<n> start=<t> end=<t>
//   machine <name> exit_status=<n> user_us=<n> system_us=<n> maxrss=<n>
// Without a file the scheduler's history file is fetched with GetHistory (49), which
// serves administrators only and is left as it is (-h and -p name the scheduler, by
// default the configuration's). Reading stops at the first record that does not
// decode. Exit status 0; 1 when the file cannot be read or fetched, or holds a record
// that is not a job; 2 on bad usage.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "RouteWord.h"
#include "TransAction.h"
#include "UserCommand.h"
#include "base/version.h"
#include "cmds/JobCmds.h"
#include "config/ZvConfig.h"
#include "frame/SingleThread.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "net/Machine.h"
#include "net/NetFile.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

int usage() {
    std::fprintf(stderr, "Usage: zvhist [-v] [-r] [-h host] [-p port] [history file]\n");
    return 2;
}

std::string date(long long t) {
    if (t <= 0) return "-";
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char b[64];
    if (!::localtime_r(&tt, &tm) || !std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm))
        return std::to_string(t);
    return b;
}

// A wait status as the way the process ended.
std::string ended(int code) {
    if (WIFSIGNALED(code)) return "signal " + std::to_string(WTERMSIG(code));
    if (WIFEXITED(code)) return "exit " + std::to_string(WEXITSTATUS(code));
    return "status " + std::to_string(code);
}

std::string seconds(long long us) {
    char b[64];
    std::snprintf(b, sizeof b, "%lld.%03lld", us / 1000000, us % 1000000 / 1000);
    return b;
}

// GetHistory (49) of the job history file; the answer's status (1: the file is in
// out), -4 when the scheduler did not answer.
class GetHistoryOut : public OutboundTransAction {
public:
    GetHistoryOut(int fd) : OutboundTransAction(CMD_GetHistory, ZV_STREAM_SOCKET), fd_(fd) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    int reInit(int) override { return 0; }
    void do_command() override {
        result = 0;
        int selector = 0;
        if (!stream->route(selector) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(status)) return;
        if (status == 1) {
            FileDesc f(fd_, FileDesc::PLAIN_FILE);
            NetFile nf("history", &f, *stream);
            long long n = nf.receive();
            f.release();
            if (n < 0) {
                status = -4;
                return;
            }
            // Acknowledged with 0: the scheduler keeps the file as it is.
            int ack = 0;
            stream->encode();
            if (!stream->route(ack) || !stream->endofrecord(TRUE)) return;
        }
        result = 1;
    }
    int status = -4;

private:
    int fd_;
};

bool fetch(std::string host, int port, std::string& bytes, std::string& why) {
    if (host.empty() || port <= 0) {
        std::unique_ptr<ZvConfig> cfg = zvcmd::readConfiguration(why);
        if (!cfg) {
            why = zvcmd::noConfiguration("zvhist", why).substr(8);
            return false;
        }
        if (port <= 0) port = cfg->intValue(cfg->cluster(), "SCHEDD_STREAM_PORT");
        if (host.empty()) host = zvcmd::schedulerHost(*cfg);
        if (host.empty()) {
            why = "the configuration names no scheduler machine (SCHEDD_HOST)";
            return false;
        }
    }
    int fd = ::memfd_create("zvhist", MFD_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot hold the file: ") + std::strerror(errno);
        return false;
    }
    auto* t = new GetHistoryOut(fd);
    t->get_ref("zvhist");
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    q.send(t);
    int status = t->status;
    t->rel_ref("zvhist");
    if (status == 1) {
        off_t n = ::lseek(fd, 0, SEEK_END);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0 && ::pread(fd, bytes.data(), bytes.size(), 0) != n) status = -4;
    }
    ::close(fd);
    switch (status) {
        case 1:
            return true;
        case -1:
            return true;  // empty
        case -2:
            why = "the scheduler on " + host + " has no job history file";
            return false;
        case -3:
            why = "only an administrator may read the history (the scheduler on " + host + " refused)";
            return false;
        default:
            why = q.failure().length()
                      ? zvcmd::unreachable("scheduler", host, port, q)
                      : "no history from the scheduler at " + host + " port " + std::to_string(port);
            return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Machines of the decoded steps' machine lists are the model's machines.
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    bool raw = false;
    std::string host;
    int port = 0;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "vrh:p:")) != -1) {
        switch (c) {
            case 'v':
                std::fputs(zv_version_text(argv[0]).c_str(), stdout);
                return 0;
            case 'r':
                raw = true;
                break;
            case 'h':
                host = optarg;
                break;
            case 'p':
                port = std::atoi(optarg);
                if (port <= 0 || port > 65535) return usage();
                break;
            default:
                return usage();
        }
    }
    if (argc - optind > 1) return usage();
    std::string bytes, source;
    if (optind < argc) {
        source = argv[optind];
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zvhist: cannot read %s\n", source.c_str());
            return 1;
        }
        std::stringstream all;
        all << in.rdbuf();
        bytes = all.str();
    } else {
        std::string why;
        if (!fetch(host, port, bytes, why)) {
            std::fprintf(stderr, "zvhist: %s\n", why.c_str());
            return 1;
        }
        source = "the scheduler's history";
    }
    MemoryRecordStream s(bytes.data(), bytes.size());
    s.setRouteFlag(ZV_ROUTE_HISTORY_RECORD);
    s.decode();
    size_t records = 0;
    while (!bytes.empty() && s.skiprecord()) {
        Element* e = nullptr;
        // The stream cannot tell the end of the file from a record cut short: the
        // records read so far are the file.
        if (!Element::route_decode(s, e) || !e) break;
        Job* j = dynamic_cast<Job*>(e);
        if (!j) {
            e->deallocate();
            std::fprintf(stderr, "zvhist: record %zu of %s is not a job\n", records + 1, source.c_str());
            return 1;
        }
        ++records;
        j->get_ref("zvhist");
        std::string owner = j->credential() ? j->credential()->user_name.c_str() : "?";
        for (Step* st = j->getFirstStep(); st; st = j->getNextStep(st)) {
            if (raw)
                std::printf("%s %s %s completion_code=%d start=%lld end=%lld\n", st->id().c_str(),
                            owner.c_str(), st->stateName(), st->completion_code_, st->start_time_,
                            st->completion_date_);
            else
                std::printf("%s %s %s %s started %s ended %s\n", st->id().c_str(), owner.c_str(),
                            st->stateName(), ended(st->completion_code_).c_str(),
                            date(st->start_time_).c_str(), date(st->completion_date_).c_str());
            for (ZvMachine* m : st->machines()) {
                Status* status = st->getStatus(m);
                DispatchUsage* u = status ? status->dispatchUsage() : nullptr;
                long long ut = u ? u->step_utime : 0LL, stime = u ? u->step_stime : 0LL,
                          rss = u ? u->maxrss : 0LL;
                int exit = status ? status->exitStatus() : 0;
                if (raw)
                    std::printf("  machine %s exit_status=%d user_us=%lld system_us=%lld maxrss=%lld\n",
                                m->name().c_str(), exit, ut, stime, rss);
                else
                    std::printf("  machine %s %s user %s s system %s s maxrss %lld KB\n", m->name().c_str(),
                                ended(exit).c_str(), seconds(ut).c_str(), seconds(stime).c_str(), rss);
            }
        }
        j->rel_ref("zvhist");
    }
    return 0;
}
