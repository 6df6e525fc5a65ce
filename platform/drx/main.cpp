// zvdrx [-m task|node|mpich] <command> [argument]...
// zvdrx -a <task id>[,<task id>]... <command text>      (the node agent of mode node)
// The parallel launcher stand-in, run by a parallel step as its master task. It reads
// the step's host file (ZORV_HOSTFILE: one host a line, line k is task k) and starts
// the command (its words joined by blanks) as every task of the step ZORV_STEP_ID:
//   task   (the default) per line, PassOpenSocketStartd 76 to that host's node daemon
//          with the task id and the command;
//   node   per host, SpawnParallelTaskManager 130 with a command that runs this program
//          as the host's node agent: it starts the host's tasks and reports their
//          process ids to its starter (TaskInstancePidsUpdateCmd 122);
//   mpich  per line, SpawnMpichParallelTaskCmd 167 (an MPICH step's manager counts
//          every task's end).
// A task is "/bin/sh -c" with ZVDRX_TASK_ID=<k> exported before the command; its
// standard files are the connection, and what it writes is copied to our standard
// output. A started task (or agent) first reads one line, which we send once its start
// was answered, so none of its output can reach us before the answer.
// The node daemons are found through the configuration (the segment, or ZORV_CONFIG).
// Exit status: 0 when every start was answered 0 and every output copied to its end;
// 1 when a start failed; 2 for bad usage or a missing ZORV_HOSTFILE or ZORV_STEP_ID.
// The agent exits 0 when every task of its host ended with status 0, else 1.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RouteWord.h"
#include "TransAction.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "cmds/ParallelCmds.h"
#include "command/MpichSpawn.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "frame/SingleThread.h"
#include "frame/TaskPids.h"
#include "stream/ZvStream.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: zvdrx [-m task|node|mpich] <command> [argument]...\n"
                 "       zvdrx -a <task id>[,<task id>]... <command text>\n");
    return 2;
}

// "'text'" for /bin/sh, whatever the text holds.
std::string shellQuote(const std::string& t) {
    std::string q = "'";
    for (char c : t) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string taskCommand(int id, const std::string& command, bool go) {
    return "export ZVDRX_TASK_ID=" + std::to_string(id) + "; " + (go ? "read -r ZVDRX_GO; " : "") + command;
}

// The node daemons' stream port; the configuration stays current for host addresses.
int startdPort() {
    static std::unique_ptr<ZvConfig> keep;
    int port = 9611;
    string why;
    if (std::unique_ptr<ZvConfig> cfg = ZvConfigReader::fromSegment(why)) {
        cfg->makeCurrent();
        port = cfg->intValue(cfg->cluster(), "STARTD_STREAM_PORT", port);
        keep = std::move(cfg);
    }
    return port;
}

// PassOpenSocketStartd 76 or SpawnParallelTaskManager 130 to a node daemon, then the
// start request to the step's starter on the same connection. answer: a descriptor
// of the task's standard files (above 0), or the starter's or node daemon's code.
class StartRequest : public OutboundTransAction {
public:
    StartRequest(int command, const std::string& step, int taskId, const std::string& text)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), step_(step), taskId_(taskId), text_(text) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        // The connection outlives the transaction: no end-of-transmission marker.
        result = 0;
        answer = -2;
        ZvStream& s = *stream;
        s.encode();
        string step(step_.c_str());
        if (!s.route(step) || !s.endofrecord(TRUE)) return;
        connected = true;
        // 76: the node daemon's 1; 130: the starter's acknowledgement 0; -8: the
        // node daemon has no such step of ours.
        s.decode();
        int first = 0;
        if (!s.skiprecord() || !s.route(first)) return;
        if (first != (command == CMD_PassOpenSocketStartd ? 1 : 0)) {
            answer = first < 0 ? first : -2;
            return;
        }
        s.encode();
        int id = taskId_;
        string text(text_.c_str());
        if (command == CMD_PassOpenSocketStartd && !s.route(id)) return;
        if (!s.route(text) || !s.endofrecord(TRUE)) return;
        s.decode();
        int reply = -2;
        if (!s.skiprecord() || !s.route(reply)) return;
        if (reply != 0) {
            answer = reply;
            return;
        }
        int fd = ::fcntl(s.get_fd(), F_DUPFD_CLOEXEC, 3);
        answer = fd > 0 ? fd : -2;
    }
    int reInit(int attempts) override { return !connected && attempts < 2 ? 1 : 0; }

    int answer = -2;
    bool connected = false;

private:
    std::string step_;
    int taskId_;
    std::string text_;
};

// Copies the descriptor to standard output until its end.
void copyOut(int fd) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(1, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            off += w;
        }
    }
}

const char* replyText(int code) {
    switch (code) {
        case -1:
            return "task id not found";
        case -2:
            return "no task ready, or the connection failed";
        case -7:
            return "all tasks have already started";
        case -8:
            return "the step is not known there, or it has ended";
        case -9:
            return "the step has already terminated";
        case -13:
            return "the step is preempted";
        default:
            return "refused";
    }
}

// One start in a child of ours: 0 when the task ran and its output was copied.
int startOne(const std::string& mode, const std::string& host, const std::string& step, int taskId,
             const std::string& text) {
    int fd;
    if (mode == "mpich") {
        fd = zv_spawn_mpich_task(host.c_str(), step.c_str(), text.c_str(), 1);
    } else {
        int command = mode == "node" ? CMD_SpawnParallelTaskManager : CMD_PassOpenSocketStartd;
        auto* t = new StartRequest(command, step, taskId, text);
        t->get_ref("zvdrx");
        SynchronousQueue q(host.c_str(), startdPort(), ZV_STREAM_SOCKET);
        q.send(t);
        fd = t->answer;
        t->rel_ref("zvdrx");
    }
    if (fd <= 0) {
        std::fprintf(stderr, "zvdrx: task %d on %s was not started: %s (%d).\n", taskId, host.c_str(),
                     replyText(fd), fd);
        return 1;
    }
    if (::write(fd, "\n", 1) != 1) {
        ::close(fd);
        return 1;
    }
    copyOut(fd);
    ::close(fd);
    return 0;
}

int agent(const char* ids, const std::string& command) {
    std::vector<int> taskIds;
    for (const char* p = ids; *p;) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p || v < 0) return usage();
        taskIds.push_back(static_cast<int>(v));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return usage();
    }
    std::vector<int> pids;
    for (int id : taskIds) {
        std::string text = taskCommand(id, command, false);
        pid_t c = ::fork();
        if (c == 0) {
            ::execl("/bin/sh", "sh", "-c", text.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (c < 0) {
            std::fprintf(stderr, "zvdrx: cannot start task %d: %s\n", id, std::strerror(errno));
            return 1;
        }
        pids.push_back(static_cast<int>(c));
    }
    if (!pids.empty() && zv_task_inst_pid_update(pids.data(), static_cast<int>(pids.size())) != 0)
        std::fprintf(stderr, "zvdrx: the task process ids did not reach the starter.\n");
    int rc = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        int st = 0;
        while (::waitpid(pids[i], &st, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) rc = 1;
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    Printer::setDefPrinter(new Printer(new PrinterToStderr, D_DEFAULT_FLAGS));
    if (argc >= 4 && std::strcmp(argv[1], "-a") == 0) return agent(argv[2], argv[3]);
    std::string mode = "task";
    int at = 1;
    if (argc > 2 && std::strcmp(argv[1], "-m") == 0) {
        mode = argv[2];
        at = 3;
    }
    if (mode != "task" && mode != "node" && mode != "mpich") return usage();
    if (at >= argc) return usage();
    std::string command;
    for (int i = at; i < argc; ++i) command += std::string(i > at ? " " : "") + argv[i];
    if (command.size() >= 8000) {
        std::fprintf(stderr, "zvdrx: the command is too long.\n");
        return 2;
    }
    const char* hostFile = std::getenv("ZORV_HOSTFILE");
    const char* step = std::getenv("ZORV_STEP_ID");
    if (!hostFile || !*hostFile || !step || !*step) {
        std::fprintf(stderr, "zvdrx: ZORV_HOSTFILE and ZORV_STEP_ID must be set.\n");
        return 2;
    }
    std::vector<std::string> hosts;
    {
        std::ifstream in(hostFile);
        if (!in) {
            std::fprintf(stderr, "zvdrx: cannot read the host file %s.\n", hostFile);
            return 2;
        }
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) hosts.push_back(line);
    }
    // One start per line, or per host with the host's task ids.
    struct Start {
        std::string host;
        int taskId;
        std::string text;
    };
    std::vector<Start> starts;
    if (mode == "node") {
        std::map<std::string, std::string> ids;
        std::vector<std::string> order;
        for (size_t k = 0; k < hosts.size(); ++k) {
            std::string& list = ids[hosts[k]];
            if (list.empty()) order.push_back(hosts[k]);
            list += (list.empty() ? "" : ",") + std::to_string(k);
        }
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        self[n] = 0;
        for (const std::string& h : order)
            starts.push_back(
                {h, -1,
                 "read -r ZVDRX_GO; exec " + shellQuote(self) + " -a " + ids[h] + " " + shellQuote(command)});
    } else {
        for (size_t k = 0; k < hosts.size(); ++k)
            starts.push_back(
                {hosts[k], static_cast<int>(k), taskCommand(static_cast<int>(k), command, true)});
    }
    std::fflush(stdout);
    std::vector<pid_t> children;
    for (const Start& s : starts) {
        pid_t c = ::fork();
        if (c == 0) ::_exit(startOne(mode, s.host, step, s.taskId, s.text));
        if (c < 0) {
            std::fprintf(stderr, "zvdrx: cannot fork: %s\n", std::strerror(errno));
            break;
        }
        children.push_back(c);
    }
    int rc = children.size() == starts.size() ? 0 : 1;
    for (pid_t c : children) {
        int st = 0;
        while (::waitpid(c, &st, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) rc = 1;
    }
    return rc;
}
