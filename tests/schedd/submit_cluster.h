// The scheduler with the central manager stand-in and test users, for tests that
// submit jobs and act on them: zvsubmit and the submit library run as a user, the
// administrative commands and queries run as a user (in a child process of the test
// program: the DISABLED_ SubmitClient tests), and commands sent by the central
// manager stand-in through its control socket. Include once per test program.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CmdParms.h"
#include "Submit.h"
#include "TransAction.h"
#include "cmds/AdminCmds.h"
#include "cmds/ClusterCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/ManagerCmds.h"
#include "cmds/QueryCmds.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "model/ModelRoute.h"
#include "net/NetFile.h"
#include "route/Element.h"
#include "schedd_cluster.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "test_users.h"

namespace {

using zvtest::countOf;
using zvtest::readFile;
using zvtest::writeFile;

std::string selfExe() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Run in a child process as a test user: one submission through the library, in the
// mode ZV_SUB_MODE names; prints the answers.
TEST(SubmitClient, DISABLED_Run) {
    const char* port = std::getenv("ZV_SUB_PORT");
    const char* jcf = std::getenv("ZV_SUB_JCF");
    const char* mode = std::getenv("ZV_SUB_MODE");
    ASSERT_TRUE(port && jcf && mode);
    zvsubmit::JobSpec spec;
    std::string error;
    ASSERT_TRUE(zvsubmit::parseFile(jcf, spec, error)) << error;
    zvsubmit::SubmitOptions o;
    o.host = "localhost";
    o.port = std::atoi(port);
    o.jcfPath = jcf;
    std::string m = mode;
    int other = std::getenv("ZV_SUB_OTHER") ? std::atoi(std::getenv("ZV_SUB_OTHER")) : 0;
    if (m == "forge-uid") o.alterJob = [&](Job* j) { j->credential()->uid = other; };
    if (m == "forge-name") o.alterJob = [&](Job* j) { j->credential()->user_name = "root"; };
    if (m == "forge-gid") o.alterJob = [&](Job* j) { j->credential()->gid = 0; };
    if (m == "forge-groups") o.alterJob = [&](Job* j) { j->credential()->groups.push_back(0); };
    if (m == "abort0") o.abortExecutable = 0;
    if (m == "abort2") o.abortExecutable = 2;
    if (m == "v99") o.protocolVersion = 99;
    if (m == "forward") o.arrivalCommand = CMD_ForwardRemoteJobCmd;
    // "hold": the arrival waits in its file transfer until the file ZV_SUB_GATE exists.
    if (m == "hold")
        o.beforeFiles = [] {
            std::printf("holding\n");
            std::fflush(stdout);
            const char* gate = std::getenv("ZV_SUB_GATE");
            for (int i = 0; gate && i < 6000 && ::access(gate, F_OK) != 0; ++i) ::usleep(10000);
        };
    // key:<n>: the job comes with the job queue key n.
    if (m.rfind("key:", 0) == 0) {
        int key = std::atoi(m.c_str() + 4);
        o.alterJob = [key](Job* j) { j->queue_key_ = key; };
    }
    zvsubmit::SubmitResult r = zvsubmit::submit(spec, o);
    std::printf("first %d second %d ok %d id %s msg %s\n", r.firstAnswer, r.secondAnswer, r.ok ? 1 : 0,
                r.jobId.c_str(), r.message.c_str());
}

// Run in a child as a test user: ZV_SUB_COUNT submissions of ZV_SUB_JCF from
// ZV_SUB_THREADS threads at once; prints "acked <id>" for each acknowledged job as
// soon as its second answer came.
TEST(SubmitClient, DISABLED_Burst) {
    const char* port = std::getenv("ZV_SUB_PORT");
    const char* jcf = std::getenv("ZV_SUB_JCF");
    ASSERT_TRUE(port && jcf && std::getenv("ZV_SUB_THREADS") && std::getenv("ZV_SUB_COUNT"));
    zvsubmit::JobSpec spec;
    std::string error;
    ASSERT_TRUE(zvsubmit::parseFile(jcf, spec, error)) << error;
    std::atomic<int> left{std::atoi(std::getenv("ZV_SUB_COUNT"))};
    std::mutex out;
    std::vector<std::thread> ts;
    for (int t = std::atoi(std::getenv("ZV_SUB_THREADS")); t > 0; --t)
        ts.emplace_back([&] {
            zvsubmit::SubmitOptions o;
            o.host = "localhost";
            o.port = std::atoi(port);
            o.jcfPath = jcf;
            while (left-- > 0) {
                zvsubmit::SubmitResult r = zvsubmit::submit(spec, o);
                if (!r.ok) continue;
                std::lock_guard<std::mutex> g(out);
                std::printf("acked %s\n", r.jobId.c_str());
                std::fflush(stdout);
            }
        });
    for (auto& t : ts) t.join();
}

// A bare administrative command (drain, resume), GetJobid with its answer, or
// ControlAccounting with the integer 0 and its answer (EnableNegotiatorQueue: its
// answer).
class AdminOut : public OutboundTransAction {
public:
    // await: read the answer (a refused command gets none).
    AdminOut(int command, bool await) : OutboundTransAction(command, ZV_STREAM_SOCKET), await_(await) {
        // ZV_SUB_SELF: the route word names the scheduler as the sender, as its own
        // drain and resume after a spool failure do.
        senderType = std::getenv("ZV_SUB_SELF") ? ZV_ROUTE_SCHEDD : ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        if (command == CMD_ControlAccounting) {
            Element* e = Element::allocate_int(0);
            Element::route_encode(*stream, e);
            e->deallocate();
        }
        if (command == CMD_ClearJobQueueKeyCmd) {
            int key = std::getenv("ZV_SUB_KEY") ? std::atoi(std::getenv("ZV_SUB_KEY")) : 0;
            stream->route(key);
        }
        if (command == CMD_Purge) {
            // The hosts of ZV_SUB_HOSTS (blank-separated); the record names root,
            // whoever sends it.
            CtlParms p;
            p.user_name = "root";
            p.user_id = 0;
            std::istringstream hosts(std::getenv("ZV_SUB_HOSTS") ? std::getenv("ZV_SUB_HOSTS") : "");
            for (std::string h; hosts >> h;) p.class_names.push_back(h.c_str());
            if (!p.route(*stream)) return;
        }
        if (!stream->endofrecord(TRUE) || !await_) return;
        stream->decode();
        if (command == CMD_GetJobid) {
            string host;
            if (stream->skiprecord() && stream->route(host) && stream->route(number)) text = host.c_str();
        } else if (command == CMD_ControlAccounting || command == CMD_Purge ||
                   command == CMD_EnableNegotiatorQueue) {
            if (stream->skiprecord()) stream->route(number);
        }
    }
    int reInit(int) override { return 0; }
    std::string text;
    int number = -99;

private:
    bool await_;
};

// Run in a child as a test user: ZV_SUB_CMD is the command number, negative when no
// answer is to be awaited.
TEST(SubmitClient, DISABLED_Admin) {
    int cmd = std::atoi(std::getenv("ZV_SUB_CMD"));
    auto* t = new AdminOut(cmd < 0 ? -cmd : cmd, cmd > 0);
    t->get_ref("test");
    SynchronousQueue q("localhost", std::atoi(std::getenv("ZV_SUB_PORT")), ZV_STREAM_SOCKET);
    q.send(t);
    std::printf("answer %s %d\n", t->text.c_str(), t->number);
    t->rel_ref("test");
}

// A step of a query answer that also keeps the scheduler's own step fields (the
// ones JobModify sets), as text by field number.
class QueryStep : public Step {
public:
    int insert(int specNumber, Element* e) override {
        if (e && specNumber >= SPEC_STEP_WALL_HARD_ORIGINAL && specNumber <= SPEC_STEP_QUILLWARD_PARTITION) {
            std::string v;
            if (e->type() == ZV_ARRAY)
                for (int x : zv::toInts(e)) v += (v.empty() ? "" : "x") + std::to_string(x);
            else
                v = e->to_string().c_str();
            scheduler[specNumber] = v;
        }
        return Step::insert(specNumber, e);
    }
    // ",oh=..,os=..,cv=..,cp=..,qz=..,qs=..,qc=..,qp=.." for the fields that came.
    std::string schedulerFields() const {
        static const char* const names[] = {"oh", "os", "cv", "cp", "qz", "qs", "qc", "qp"};
        std::string out;
        for (const auto& [n, v] : scheduler)
            out += std::string(",") + names[n - SPEC_STEP_WALL_HARD_ORIGINAL] + "=" + v;
        return out;
    }
    std::map<int, std::string> scheduler;
};

// Query (31) with the flags, user and lists of ZV_Q_*; prints "jobs <id>[<step ids>] ... end <n>".
class QueryOut : public OutboundTransAction {
public:
    QueryOut() : OutboundTransAction(CMD_Query, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        // A stalled reader: a small receive window, and nothing read for that long.
        if (stall > 0) {
            int small = 4096;
            ::setsockopt(stream->get_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        if (!parms.route(*stream) || !stream->endofrecord(TRUE)) return;
        if (stall > 0) {
            std::printf("stalled\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(stall));
            out += " stalled";
            return;
        }
        stream->decode();
        if (!stream->skiprecord()) return;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(*stream, e) || !e) {
                out += " undecodable";
                return;
            }
            if (e->sub_type() == ZV_INT) {
                out += " end " + std::to_string(e->to_int());
                e->deallocate();
                return;
            }
            if (Job* j = dynamic_cast<Job*>(e)) {
                out += std::string(" ") + j->id().c_str() +
                       (detail ? "@" + std::to_string(j->queue_date_) : "") + "[";
                for (Step* st = j->getFirstStep(); st; st = j->getNextStep(st)) {
                    out += std::string(st->id().c_str()).substr(j->id().length());
                    if (detail)
                        out += ":st=" + std::to_string(st->state()) +
                               ",f=" + std::to_string(st->hold_flags_) +
                               ",p=" + std::to_string(st->user_priority_) +
                               ",cc=" + std::to_string(st->completion_code_) +
                               ",lh=" + std::to_string(st->last_hold_time_) +
                               ",ls=" + std::to_string(st->last_system_hold_time_) +
                               ",el=" + std::to_string(st->eligibility_time_) +
                               (st->stepVars()
                                    ? ",wh=" + std::to_string(st->stepVars()->limits().wall_hard) +
                                          ",ws=" + std::to_string(st->stepVars()->limits().wall_soft) +
                                          ",ac=" + std::string(st->stepVars()->account.c_str())
                                    : std::string()) +
                               (dynamic_cast<QueryStep*>(st) ? dynamic_cast<QueryStep*>(st)->schedulerFields()
                                                             : std::string());
                    out += ",";
                }
                out += "]";
            }
            e->deallocate();
        }
    }
    int reInit(int) override { return 0; }
    QueryParms parms;
    bool detail = false;
    int stall = 0;
    std::string out = "jobs";
};

std::vector<string> split(const char* v) {
    std::vector<string> out;
    std::string t = v ? v : "";
    size_t p = 0;
    while (p < t.size()) {
        size_t c = t.find(',', p);
        if (c == std::string::npos) c = t.size();
        if (c > p) out.push_back(string(t.substr(p, c - p).c_str()));
        p = c + 1;
    }
    return out;
}

TEST(SubmitClient, DISABLED_Query) {
    // A dispatched step's machine list decodes into machines of the registry.
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    Step::_allocFcn = []() -> Step* { return new QueryStep(); };
    auto* t = new QueryOut();
    t->get_ref("test");
    t->parms.flags = static_cast<unsigned>(std::strtoul(std::getenv("ZV_Q_FLAGS"), nullptr, 0));
    t->parms.user_id = static_cast<int>(::getuid());
    t->parms.user_name = std::getenv("ZV_Q_USER");
    t->parms.owners() = split(std::getenv("ZV_Q_OWNERS"));
    t->parms.jobIds() = split(std::getenv("ZV_Q_JOBS"));
    t->parms.stepIds() = split(std::getenv("ZV_Q_STEPS"));
    t->detail = std::getenv("ZV_Q_DETAIL") != nullptr;
    if (const char* st = std::getenv("ZV_Q_STALL")) t->stall = std::atoi(st);
    for (const string& n : split(std::getenv("ZV_Q_FIELDS")))
        t->parms.numbers.push_back(std::atoi(n.c_str()));
    SynchronousQueue q("localhost", std::atoi(std::getenv("ZV_SUB_PORT")), ZV_STREAM_SOCKET);
    q.send(t);
    std::printf("%s\n", t->out.c_str());
    t->rel_ref("test");
}

// A command with typed items ("s:<text>", "i:<int>", separated by blanks in
// ZV_API_ITEMS), then ZV_API_ANSWERS int answers; prints "answers a,b" (the answers
// that came; "none" when none did).
class ApiOut : public OutboundTransAction {
public:
    ApiOut(int command, std::vector<std::string> items, int answers)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), items_(std::move(items)), answers_(answers) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        for (const std::string& it : items_) {
            if (it.rfind("i:", 0) == 0) {
                int v = std::atoi(it.c_str() + 2);
                if (!stream->route(v)) return;
            } else {
                string v(it.rfind("s:", 0) == 0 ? it.c_str() + 2 : it.c_str());
                if (!stream->route(v)) return;
            }
        }
        if (!stream->endofrecord(TRUE)) return;
        stream->decode();
        for (int i = 0; i < answers_; ++i) {
            int a = 0;
            if (!stream->skiprecord() || !stream->route(a)) return;
            got.push_back(a);
        }
    }
    int reInit(int) override { return 0; }
    std::vector<int> got;

private:
    std::vector<std::string> items_;
    int answers_;
};

TEST(SubmitClient, DISABLED_Api) {
    std::vector<std::string> items;
    std::string all = std::getenv("ZV_API_ITEMS") ? std::getenv("ZV_API_ITEMS") : "";
    for (size_t p = 0; p < all.size();) {
        size_t b = all.find(' ', p);
        if (b == std::string::npos) b = all.size();
        if (b > p) items.push_back(all.substr(p, b - p));
        p = b + 1;
    }
    auto* t =
        new ApiOut(std::atoi(std::getenv("ZV_API_CMD")), items, std::atoi(std::getenv("ZV_API_ANSWERS")));
    t->get_ref("test");
    SynchronousQueue q("localhost", std::atoi(std::getenv("ZV_SUB_PORT")), ZV_STREAM_SOCKET);
    q.send(t);
    std::string out = "answers";
    for (size_t i = 0; i < t->got.size(); ++i) out += (i ? "," : " ") + std::to_string(t->got[i]);
    if (t->got.empty()) out += " none";
    std::printf("%s\n", out.c_str());
    t->rel_ref("test");
}

// GetHistory (49) with the selector ZV_H_SELECT, acknowledged with ZV_H_ACK; the file
// received goes to ZV_H_OUT. Prints "history <status>[ bytes=<n>]".
class HistoryOut : public OutboundTransAction {
public:
    HistoryOut() : OutboundTransAction(CMD_GetHistory, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        int selector = std::atoi(std::getenv("ZV_H_SELECT")), ack = std::atoi(std::getenv("ZV_H_ACK"));
        if (!stream->route(selector) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(status)) return;
        if (status != 1) return;
        int fd = ::open(std::getenv("ZV_H_OUT"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        FileDesc out(fd, FileDesc::PLAIN_FILE);
        NetFile nf("history", &out, *stream);
        bytes = nf.receive();
        stream->encode();
        if (bytes >= 0) stream->route(ack) && stream->endofrecord(TRUE);
    }
    int reInit(int) override { return 0; }
    int status = -99;
    long long bytes = -1;
};

TEST(SubmitClient, DISABLED_History) {
    auto* t = new HistoryOut();
    t->get_ref("test");
    SynchronousQueue q("localhost", std::atoi(std::getenv("ZV_SUB_PORT")), ZV_STREAM_SOCKET);
    q.send(t);
    if (t->status == 1)
        std::printf("history %d bytes=%lld\n", t->status, t->bytes);
    else
        std::printf("history %d\n", t->status);
    t->rel_ref("test");
}

class Submit : public zvtest::ScheddCluster {
protected:
    bool rootJobs = true;
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "test users need root");
        ASSERT_TRUE(users.ok()) << users.why();
        administrators = "root " + users.admin.name;
        zvtest::ScheddCluster::SetUp();
        if (HasFatalFailure()) return;
        if (!configExtra.empty()) writeConfig(configExtra);
        if (HasFatalFailure()) return;
        startPeers();
        // Queued steps stay queued: the central manager stand-in starts none of them.
        ASSERT_EQ(zvtest::controlSocket(dir.file("negotiator.ctl"), "pause"), "ok\n");
        // Several tests submit as root (as another scheduler forwards, or to hold an
        // arrival): the scheduler takes jobs of root unless a test says otherwise.
        if (rootJobs) extraEnv.push_back("ZV_ROOT_JOBS=1");
        startReady();
        writeFile(dir.file("prog.sh"), "#!/bin/sh\necho hello\n");
        ::chmod(dir.file("prog.sh").c_str(), 0755);
    }
    // A job command file of n steps, readable by the test users.
    std::string jobFile(int steps, const std::string& extra = "", const std::string& notification = "never") {
        std::string t = "# test job\n[job]\nname = t\nnotification = " + notification + "\n";
        for (int i = 0; i < steps; ++i)
            t += "[step s" + std::to_string(i) + "]\nexecutable = " + dir.file("prog.sh") +
                 "\nclass = small\n" + extra;
        std::string path = dir.file("job" + std::to_string(++files_) + ".cmd");
        writeFile(path, t);
        ::chmod(path.c_str(), 0644);
        return path;
    }
    // zvsubmit as the user; its exit code and output.
    int zvsubmit(const zvtest::TestUser& u, const std::string& jcf, std::string& out,
                 const std::vector<std::string>& extra = {}) {
        std::string o = dir.file("sub" + std::to_string(++runs_) + ".out");
        std::vector<std::string> args = {zvtest::kBuild + "/platform/submit/zvsubmit", "-h", "localhost",
                                         "-p", std::to_string(streamPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(jcf);
        auto c = zvtest::TestUsers::runAs(u, args, env(), o);
        int rc = c->exitCode();
        out = readFile(o);
        return rc;
    }
    // This test program in a child as the user, running one disabled client test
    // (SubmitClient.DISABLED_<test>) with the fixture's environment and the extra
    // entries; the printed line from `marker` on (all of the output without it).
    std::string runClient(const zvtest::TestUser& u, const std::string& test, const std::string& out,
                          const std::vector<std::string>& extra, const std::string& marker) {
        std::string o;
        auto c = startClient(u, test, out, extra, o);
        EXPECT_EQ(c->exitCode(), 0) << readFile(o);
        return lineOf(readFile(o), marker);
    }
    // The same, started and left running; o is set to its output file.
    std::unique_ptr<zvtest::Child> startClient(const zvtest::TestUser& u, const std::string& test,
                                               const std::string& out, const std::vector<std::string>& extra,
                                               std::string& o) {
        o = dir.file(out + std::to_string(++runs_) + ".out");
        std::vector<std::string> e = env();
        e.push_back("ZV_SUB_PORT=" + std::to_string(streamPort));
        e.insert(e.end(), extra.begin(), extra.end());
        return zvtest::TestUsers::runAs(
            u, {selfExe(), "--gtest_also_run_disabled_tests", "--gtest_filter=SubmitClient.DISABLED_" + test},
            e, o);
    }
    // The line of text from marker on (all of text without it).
    static std::string lineOf(const std::string& t, const std::string& marker) {
        size_t p = t.find(marker);
        return p == std::string::npos ? t : t.substr(p, t.find('\n', p) - p);
    }
    // The library client in a child as the user, in a mode; its printed line.
    std::string client(const zvtest::TestUser& u, const std::string& jcf, const std::string& mode) {
        return runClient(
            u, "Run", "cl",
            {"ZV_SUB_JCF=" + jcf, "ZV_SUB_MODE=" + mode, "ZV_SUB_OTHER=" + std::to_string(users.other.uid)},
            "first ");
    }
    // One administrative command as the user; its printed answer ("answer <text> <n>").
    std::string admin(const zvtest::TestUser& u, int command, int key = 0) {
        return runClient(u, "Admin", "ad",
                         {"ZV_SUB_KEY=" + std::to_string(key), "ZV_SUB_CMD=" + std::to_string(command)},
                         "answer ");
    }
    // GetHistory (49) as the user: the selector, the acknowledgement, where the file
    // goes; the printed answer ("history <status>[ bytes=<n>]").
    std::string history(const zvtest::TestUser& u, int selector, int ack, const std::string& out) {
        return runClient(
            u, "History", "hi",
            {"ZV_H_SELECT=" + std::to_string(selector), "ZV_H_ACK=" + std::to_string(ack), "ZV_H_OUT=" + out},
            "history ");
    }
    // Purge (71) of the machines as the user; its printed answer.
    std::string purge(const zvtest::TestUser& u, const std::string& hosts) {
        return runClient(u, "Admin", "ad",
                         {"ZV_SUB_HOSTS=" + hosts, "ZV_SUB_CMD=" + std::to_string(CMD_Purge)}, "answer ");
    }
    // The same with the scheduler as the sender in the route word.
    std::string adminAsScheduler(const zvtest::TestUser& u, int command) {
        return runClient(u, "Admin", "ad", {"ZV_SUB_SELF=1", "ZV_SUB_CMD=" + std::to_string(command)},
                         "answer ");
    }
    // A query as the user; its printed answer.
    std::string query(const zvtest::TestUser& u, unsigned flags, const std::string& owners = "",
                      const std::string& jobs = "", const std::string& steps = "",
                      const std::string& name = "", bool detail = false, const std::string& fields = "") {
        std::vector<std::string> e = {"ZV_Q_FLAGS=" + std::to_string(flags),
                                      "ZV_Q_USER=" + (name.empty() ? u.name : name),
                                      "ZV_Q_OWNERS=" + owners,
                                      "ZV_Q_JOBS=" + jobs,
                                      "ZV_Q_STEPS=" + steps,
                                      "ZV_Q_FIELDS=" + fields};
        if (detail) e.push_back("ZV_Q_DETAIL=1");
        return runClient(u, "Query", "q", e, "jobs");
    }
    // An API command as the user: items as ApiOut takes them; "answers ..." printed.
    std::string api(const zvtest::TestUser& u, int command, const std::string& items, int answers) {
        return runClient(u, "Api", "api",
                         {"ZV_API_CMD=" + std::to_string(command), "ZV_API_ITEMS=" + items,
                          "ZV_API_ANSWERS=" + std::to_string(answers)},
                         "answers");
    }
    // One line to the central manager stand-in's control socket; its answer line.
    std::string negotiator(const std::string& line) {
        return zvtest::controlLine(dir.file("negotiator.ctl"), line);
    }
    // One command sent by the central manager stand-in (control socket "send").
    std::string cmSend(const std::string& args) { return negotiator("send " + args); }
    // The spool files of an accepted job once they are written (they follow the
    // acknowledgement): spoolFiles(prefix) when it is want, or what it is after a while.
    std::vector<std::string> writtenSpoolFiles(const std::string& prefix,
                                               const std::vector<std::string>& want) {
        zvtest::waitFor([&] { return spoolFiles(prefix) == want; }, std::chrono::seconds(10));
        return spoolFiles(prefix);
    }
    std::vector<std::string> spoolFiles(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& f : std::filesystem::directory_iterator(dir.file("spool"))) {
            std::string n = f.path().filename().string();
            if (n.rfind(prefix, 0) == 0) out.push_back(n);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string keyName(int key) {
        char b[32];
        std::snprintf(b, sizeof b, "job%06d", key);
        return b;
    }
    // The number of a job id "<host>.<number>".
    static int numberOf(const std::string& id) { return std::atoi(id.substr(id.rfind('.') + 1).c_str()); }
    static std::string idIn(const std::string& line) {
        size_t p = line.find(" id ");
        return p == std::string::npos ? "" : line.substr(p + 4, line.find(' ', p + 4) - p - 4);
    }
    // About 10 MB of jobs (4 of 300 steps with long arguments): a listing of them is
    // beyond what the socket buffers take. Their ids are appended to ids.
    void submitLargeJobs(std::vector<std::string>& ids) {
        const std::string args = "arguments = " + std::string(8000, 'x') + "\n";
        for (int i = 0; i < 4; ++i) {
            ids.push_back(idIn(client(users.owner, jobFile(300, args), "plain")));
            ASSERT_FALSE(ids.back().empty());
        }
    }
    // With a peer stalled on a large answer: once the answer has had time to fill the
    // buffers, a submission and a query of it go on, within limit seconds.
    void expectSubmissionAndQueryGoOn(double limit, const char* stalled) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto t0 = std::chrono::steady_clock::now();
        std::string id = idIn(client(users.owner, jobFile(1), "plain"));
        ASSERT_FALSE(id.empty());
        std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", id);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(q, "jobs " + id + "[.0,] end 9");
        EXPECT_LT(took, limit) << "the submission and the query waited for the stalled " << stalled;
    }

    // More global settings for the configuration (before the daemons start).
    std::string configExtra;
    zvtest::TestUser root{"root", 0, 0};
    zvtest::TestUsers users;
    int files_ = 0, runs_ = 0;
};

}  // namespace
