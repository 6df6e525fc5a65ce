// Job arrival over real connections: zvsubmit and the submit library run as test
// users against Zorv_schedd with the central manager stand-in. The spool names, the
// owner check against the authenticated user, an old submitter without a job command
// file, and what a broken transfer leaves behind.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "CmdParms.h"
#include "Submit.h"
#include "TransAction.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "route/Element.h"
#include "stream/ZvStream.h"
#include "schedd_cluster.h"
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
    zvsubmit::SubmitResult r = zvsubmit::submit(spec, o);
    std::printf("first %d second %d ok %d id %s msg %s\n", r.firstAnswer, r.secondAnswer, r.ok ? 1 : 0,
                r.jobId.c_str(), r.message.c_str());
}

// A bare administrative command (drain, resume), GetJobid with its answer, or
// ControlAccounting with the integer 0 and its answer.
class AdminOut : public OutboundTransAction {
public:
    // await: read the answer (a refused command gets none).
    AdminOut(int command, bool await) : OutboundTransAction(command, ZV_STREAM_SOCKET), await_(await) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        if (command == CMD_ControlAccounting) {
            Element* e = Element::allocate_int(0);
            Element::route_encode(*stream, e);
            e->deallocate();
        }
        if (!stream->endofrecord(TRUE) || !await_) return;
        stream->decode();
        if (command == CMD_GetJobid) {
            string host;
            if (stream->skiprecord() && stream->route(host) && stream->route(number)) text = host.c_str();
        } else if (command == CMD_ControlAccounting) {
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

// Query (31) with the flags, user and lists of ZV_Q_*; prints "jobs <id>[<step ids>] ... end <n>".
class QueryOut : public OutboundTransAction {
public:
    QueryOut() : OutboundTransAction(CMD_Query, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        if (!parms.route(*stream) || !stream->endofrecord(TRUE)) return;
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
                out += std::string(" ") + j->id().c_str() + "[";
                for (Step* st = j->getFirstStep(); st; st = j->getNextStep(st)) {
                    out += std::string(st->id().c_str()).substr(j->id().length());
                    if (detail)
                        out += ":st=" + std::to_string(st->state()) + ",f=" + std::to_string(st->hold_flags_) +
                               ",p=" + std::to_string(st->user_priority_) + ",cc=" +
                               std::to_string(st->completion_code_) + ",lh=" + std::to_string(st->last_hold_time_) +
                               ",ls=" + std::to_string(st->last_system_hold_time_);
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
    auto* t = new QueryOut();
    t->get_ref("test");
    t->parms.flags = static_cast<unsigned>(std::strtoul(std::getenv("ZV_Q_FLAGS"), nullptr, 0));
    t->parms.user_id = static_cast<int>(::getuid());
    t->parms.user_name = std::getenv("ZV_Q_USER");
    t->parms.owners() = split(std::getenv("ZV_Q_OWNERS"));
    t->parms.jobIds() = split(std::getenv("ZV_Q_JOBS"));
    t->parms.stepIds() = split(std::getenv("ZV_Q_STEPS"));
    t->detail = std::getenv("ZV_Q_DETAIL") != nullptr;
    SynchronousQueue q("localhost", std::atoi(std::getenv("ZV_SUB_PORT")), ZV_STREAM_SOCKET);
    q.send(t);
    std::printf("%s\n", t->out.c_str());
    t->rel_ref("test");
}

class Submit : public zvtest::ScheddCluster {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "test users need root");
        ASSERT_TRUE(users.ok()) << users.why();
        administrators = "root " + users.admin.name;
        zvtest::ScheddCluster::SetUp();
        if (HasFatalFailure()) return;
        startPeers();
        startReady();
        writeFile(dir.file("prog.sh"), "#!/bin/sh\necho hello\n");
        ::chmod(dir.file("prog.sh").c_str(), 0755);
    }
    // A job command file of n steps, readable by the test users.
    std::string jobFile(int steps, const std::string& extra = "") {
        std::string t = "# test job\n[job]\nname = t\nnotification = never\n";
        for (int i = 0; i < steps; ++i)
            t += "[step s" + std::to_string(i) + "]\nexecutable = " + dir.file("prog.sh") + "\nclass = small\n" + extra;
        std::string path = dir.file("job" + std::to_string(++files_) + ".cmd");
        writeFile(path, t);
        ::chmod(path.c_str(), 0644);
        return path;
    }
    // zvsubmit as the user; its exit code and output.
    int zvsubmit(const zvtest::TestUser& u, const std::string& jcf, std::string& out,
                 const std::vector<std::string>& extra = {}) {
        std::string o = dir.file("sub" + std::to_string(++runs_) + ".out");
        std::vector<std::string> args = {zvtest::kBuild + "/platform/submit/zvsubmit", "-h", "localhost", "-p",
                                         std::to_string(streamPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(jcf);
        auto c = zvtest::TestUsers::runAs(u, args, env(), o);
        int rc = c->exitCode();
        out = readFile(o);
        return rc;
    }
    // The library client in a child as the user, in a mode; its printed line.
    std::string client(const zvtest::TestUser& u, const std::string& jcf, const std::string& mode) {
        std::string o = dir.file("cl" + std::to_string(++runs_) + ".out");
        std::vector<std::string> e = env();
        e.push_back("ZV_SUB_PORT=" + std::to_string(streamPort));
        e.push_back("ZV_SUB_JCF=" + jcf);
        e.push_back("ZV_SUB_MODE=" + mode);
        e.push_back("ZV_SUB_OTHER=" + std::to_string(users.other.uid));
        auto c = zvtest::TestUsers::runAs(
            u, {selfExe(), "--gtest_also_run_disabled_tests", "--gtest_filter=SubmitClient.DISABLED_Run"}, e, o);
        EXPECT_EQ(c->exitCode(), 0) << readFile(o);
        std::string t = readFile(o);
        size_t p = t.find("first ");
        return p == std::string::npos ? t : t.substr(p, t.find('\n', p) - p);
    }
    // One administrative command as the user; its printed answer ("answer <text> <n>").
    std::string admin(const zvtest::TestUser& u, int command) {
        std::string o = dir.file("ad" + std::to_string(++runs_) + ".out");
        std::vector<std::string> e = env();
        e.push_back("ZV_SUB_PORT=" + std::to_string(streamPort));
        e.push_back("ZV_SUB_CMD=" + std::to_string(command));
        auto c = zvtest::TestUsers::runAs(
            u, {selfExe(), "--gtest_also_run_disabled_tests", "--gtest_filter=SubmitClient.DISABLED_Admin"}, e, o);
        EXPECT_EQ(c->exitCode(), 0) << readFile(o);
        std::string t = readFile(o);
        size_t p = t.find("answer ");
        return p == std::string::npos ? t : t.substr(p, t.find('\n', p) - p);
    }
    // A query as the user; its printed answer.
    std::string query(const zvtest::TestUser& u, unsigned flags, const std::string& owners = "",
                      const std::string& jobs = "", const std::string& steps = "", const std::string& name = "",
                      bool detail = false) {
        std::string o = dir.file("q" + std::to_string(++runs_) + ".out");
        std::vector<std::string> e = env();
        e.push_back("ZV_SUB_PORT=" + std::to_string(streamPort));
        e.push_back("ZV_Q_FLAGS=" + std::to_string(flags));
        e.push_back("ZV_Q_USER=" + (name.empty() ? u.name : name));
        e.push_back("ZV_Q_OWNERS=" + owners);
        e.push_back("ZV_Q_JOBS=" + jobs);
        e.push_back("ZV_Q_STEPS=" + steps);
        if (detail) e.push_back("ZV_Q_DETAIL=1");
        auto c = zvtest::TestUsers::runAs(
            u, {selfExe(), "--gtest_also_run_disabled_tests", "--gtest_filter=SubmitClient.DISABLED_Query"}, e, o);
        EXPECT_EQ(c->exitCode(), 0) << readFile(o);
        std::string t = readFile(o);
        size_t p = t.find("jobs");
        return p == std::string::npos ? t : t.substr(p, t.find('\n', p) - p);
    }
    // One command sent by the central manager stand-in (control socket "send").
    std::string cmSend(const std::string& args) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir.file("negotiator.ctl");
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return "no control socket";
        }
        std::string line = "send " + args + "\n";
        (void)!::write(fd, line.data(), line.size());
        std::string got;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') got += c;
        ::close(fd);
        return got;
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

    zvtest::TestUser root{"root", 0, 0};
    zvtest::TestUsers users;
    int files_ = 0, runs_ = 0;
};

TEST_F(Submit, ZvsubmitSpoolsFilesAndQueuesTheJob) {
    std::string out;
    ASSERT_EQ(zvsubmit(users.owner, jobFile(2), out), 0) << out;
    size_t q = out.find('"');
    ASSERT_NE(q, std::string::npos) << out;
    std::string id = out.substr(q + 1, out.find('"', q + 1) - q - 1);
    int key = numberOf(id);
    EXPECT_EQ(spoolFiles(keyName(key)),
              (std::vector<std::string>{keyName(key) + ".ickpt.0", keyName(key) + ".ickpt.1", keyName(key) + ".jcf"}));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("spool/" + keyName(key) + ".ickpt.0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(dir.file("spool/" + keyName(key) + ".ickpt.1")), "#!/bin/sh\necho hello\n");
    // The next submission gets the next number.
    ASSERT_EQ(zvsubmit(users.other, jobFile(1), out), 0) << out;
    EXPECT_NE(out.find("." + std::to_string(key + 1) + "\""), std::string::npos) << out;
}

TEST_F(Submit, BadJobCommandFilesSendNothing) {
    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {"[job]\n[step a]\nexecutable = /bin/true\ncolour = red\n", ":4: unknown step key \"colour\""},
        {"[job]\nnotification = sometimes\n[step a]\nexecutable = /bin/true\n", ":2: notification must be"},
        {"[job]\n[step a]\nclass = small\n", ":2: step \"a\" names no executable"},
        {"[job]\n[step a]\nexecutable = /bin/true\nhard wall clock limit = 1:x\n", ":4: \"hard wall clock limit\""},
        {"[job]\n[step a]\nexecutable = /bin/true\nnodes = 0\n", ":4: nodes must be"},
        {"name = x\n", ":1: \"name\" outside a section"},
        {"[job]\n", ":1: no [step NAME] section"},
        {"[job]\n[step a]\nexecutable = " + std::string("/no/such/prog") + "\n", ":2: executable /no/such/prog cannot"},
    };
    for (const Case& c : cases) {
        std::string path = dir.file("bad" + std::to_string(++files_) + ".cmd");
        writeFile(path, c.text);
        ::chmod(path.c_str(), 0644);
        std::string out;
        EXPECT_EQ(zvsubmit(users.owner, path, out), 2) << c.text;
        EXPECT_NE(out.find(path + c.message), std::string::npos) << out;
    }
    EXPECT_EQ(countOf(log(), "@@@ GetJobid"), 0u);
    EXPECT_EQ(countOf(log(), "JOB_ARRIVED"), 0u);
}

// The owner must be the user the connection authenticated: a job that names another
// uid, another name, or a group that is not the user's, is refused at the first answer
// and leaves nothing in the spool.
TEST_F(Submit, OwnerMustBeTheAuthenticatedUser) {
    for (const char* mode : {"forge-uid", "forge-name", "forge-gid", "forge-groups"}) {
        std::string line = client(users.owner, jobFile(1), mode);
        EXPECT_NE(line.find("first 0 second -1 ok 0"), std::string::npos) << mode << ": " << line;
        std::string id = idIn(line);
        ASSERT_FALSE(id.empty()) << line;
        EXPECT_TRUE(spoolFiles(keyName(numberOf(id))).empty()) << mode;
    }
    EXPECT_EQ(countOf(log(), "failed security validation"), 4u) << log();
    // The owner itself, through the same path, is taken.
    std::string line = client(users.owner, jobFile(1), "plain");
    EXPECT_NE(line.find("first 1 second 1 ok 1"), std::string::npos) << line;
}

TEST_F(Submit, OldSubmitterSendsNoJobCommandFile) {
    std::string line = client(users.other, jobFile(1), "v99");
    ASSERT_NE(line.find("first 1 second 1 ok 1"), std::string::npos) << line;
    std::string k = keyName(numberOf(idIn(line)));
    EXPECT_EQ(spoolFiles(k), (std::vector<std::string>{k + ".ickpt.0"}));
}

// A transfer broken off at the first or the third executable leaves no file of the
// job: neither the executables already renamed into place nor the temporary one.
TEST_F(Submit, BrokenTransferLeavesNothing) {
    for (const char* mode : {"abort0", "abort2"}) {
        std::string line = client(users.owner, jobFile(3), mode);
        EXPECT_NE(line.find("first 1"), std::string::npos) << line;
        EXPECT_NE(line.find("ok 0"), std::string::npos) << line;
        std::string id = idIn(line);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(logHas("TERMINATE_JOB: Job " + id + " is terminating.")) << mode;
        EXPECT_TRUE(spoolFiles(keyName(numberOf(id))).empty()) << mode;
    }
    EXPECT_NE(log().find("RECEIVE_EXECUTABLES: Error receiving file"), std::string::npos);
    // The scheduler goes on taking jobs.
    std::string line = client(users.owner, jobFile(1), "plain");
    EXPECT_NE(line.find("ok 1"), std::string::npos) << line;
}

}  // namespace

namespace {

// Drain and resume come from the local master (root here) or the daemon itself; a
// drained scheduler hands out no job number and draws none, and after the resume the
// next number follows the last one drawn. The accounting switch is the local
// master's too: an administrator who is not root is refused.
TEST_F(Submit, DrainedSchedulerGivesNoJobNumber) {
    std::string a = admin(users.owner, CMD_GetJobid);
    int last = std::atoi(a.substr(a.rfind(' ') + 1).c_str());
    ASSERT_GE(last, 0) << a;
    EXPECT_NE(admin(users.owner, CMD_DrainSchedd).find("answer"), std::string::npos);
    ASSERT_TRUE(logHas("refused: the sender must be the local master or this daemon"));
    EXPECT_EQ(log().find("DRAIN_COMMAND: Schedd is draining."), std::string::npos);
    admin(root, CMD_DrainSchedd);
    ASSERT_TRUE(logHas("DRAIN_COMMAND: Schedd is draining."));
    EXPECT_EQ(admin(users.owner, CMD_GetJobid), "answer Drained -1");
    std::string out;
    EXPECT_EQ(zvsubmit(users.owner, jobFile(1), out), 1);
    EXPECT_NE(out.find("drained"), std::string::npos) << out;
    admin(root, CMD_ResumeSchedd);
    ASSERT_TRUE(logHas("RESUME_COMMAND: Schedd is resuming"));
    a = admin(users.owner, CMD_GetJobid);
    EXPECT_EQ(std::atoi(a.substr(a.rfind(' ') + 1).c_str()), last + 1) << a;
    EXPECT_EQ(admin(users.admin, -CMD_ControlAccounting), "answer  -99");
    EXPECT_TRUE(logHas("(ControlAccounting) from localhost (uid " + std::to_string(users.admin.uid) +
                       ") refused: the sender must be the local master;"))
        << log();
    EXPECT_EQ(admin(root, CMD_ControlAccounting), "answer  1");
}

}  // namespace

namespace {

// Query answers: every job, by owner, by job id and by step id (only the asked
// steps, each job once), and only the ending integer for a user id that does not
// match its name, an empty tree or no query bit.
TEST_F(Submit, QueryAnswersTheSelectedJobs) {
    EXPECT_EQ(query(users.owner, QueryParms::QUERY_ALL), "jobs end 9");
    std::string a = client(users.owner, jobFile(3), "plain");
    std::string b = client(users.other, jobFile(1), "plain");
    std::string ja = idIn(a), jb = idIn(b);
    ASSERT_FALSE(ja.empty() || jb.empty()) << a << b;
    struct Case {
        const char* name;
        unsigned flags;
        std::string owners, jobs, steps, user, want;
    } cases[] = {
        {"all", QueryParms::QUERY_ALL, "", "", "", "", "jobs " + ja + "[.0,.1,.2,] " + jb + "[.0,] end 9"},
        {"all wins over job ids", QueryParms::QUERY_ALL | QueryParms::QUERY_JOBID, "", jb, "", "",
         "jobs " + ja + "[.0,.1,.2,] " + jb + "[.0,] end 9"},
        {"by owner", QueryParms::QUERY, users.other.name, "", "", "", "jobs " + jb + "[.0,] end 9"},
        {"no owners", QueryParms::QUERY, "", "", "", "", "jobs end 9"},
        {"by job id, unknown ones left out", QueryParms::QUERY_JOBID, "", jb + ",nosuch.1," + ja, "", "",
         "jobs " + jb + "[.0,] " + ja + "[.0,.1,.2,] end 9"},
        {"two steps of one job", QueryParms::QUERY_STEPID, "", "", ja + ".0," + ja + ".2", "",
         "jobs " + ja + "[.0,.2,] end 9"},
        {"job and step ids of the same job: once, whole", QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID, "",
         ja, ja + ".1", "", "jobs " + ja + "[.0,.1,.2,] end 9"},
        {"name not the uid's", QueryParms::QUERY_ALL, "", "", "", "root", "jobs end 9"},
        {"no query bit", 0, "", "", "", "", "jobs end 9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(query(users.owner, c.flags, c.owners, c.jobs, c.steps, c.user), c.want) << c.name;
    EXPECT_TRUE(logHas("QUERY: Sender root doesn't match userid"));
    EXPECT_TRUE(logHas("QUERY: Unknown query command type."));
}

}  // namespace

namespace {

// The central manager's changes of a queued step: JobFlags (with the hold times a
// peer of this version sends), JobPrio (negative too) and JobNotRun (code 1002, the
// step ends Not Run). A step that is not in the tree still gets the answer 1. Only
// the central manager may send them: a user's JobNotRun is refused.
TEST_F(Submit, CentralManagerChangesAQueuedStep) {
    std::string line = client(users.owner, jobFile(2), "plain");
    std::string id = idIn(line);
    ASSERT_FALSE(id.empty()) << line;
    std::string port = std::to_string(streamPort);
    auto send = [&](const std::string& cmd, const std::string& items) {
        return cmSend(cmd + " localhost " + port + " 2 1 " + items);
    };
    EXPECT_EQ(send("4", "s:" + id + ".0 i:16 i:1000 i:-5 i:7"), "sent 4 answers=1");
    EXPECT_EQ(send("5", "s:" + id + ".1 i:-7"), "sent 5 answers=1");
    std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
    EXPECT_NE(q.find(".0:st=0,f=16,p=50,cc=0,lh=-5,ls=7,"), std::string::npos) << q;
    EXPECT_NE(q.find(".1:st=0,f=0,p=-7,cc=0"), std::string::npos) << q;
    EXPECT_TRUE(logHas("JOB_FLAGS: Step " + id + ".0 new state HOLD."));
    // Released again: Idle; a change that keeps the step held logs no state change.
    EXPECT_EQ(send("4", "s:" + id + ".0 i:0 i:0 i:0 i:0"), "sent 4 answers=1");
    EXPECT_TRUE(logHas("JOB_FLAGS: Step " + id + ".0 new state IDLE."));
    EXPECT_EQ(send("4", "s:" + id + ".1 i:8 i:0 i:0 i:0"), "sent 4 answers=1");
    EXPECT_EQ(send("4", "s:" + id + ".1 i:24 i:0 i:0 i:0"), "sent 4 answers=1");
    EXPECT_EQ(zvtest::countOf(log(), "JOB_FLAGS: Step " + id + ".1 new state"), 1u);
    // Unknown steps: answered, reported removed by id.
    EXPECT_EQ(send("4", "s:nosuch.1.0 i:16 i:0 i:0 i:0"), "sent 4 answers=1");
    EXPECT_EQ(send("5", "s:nosuch.1.0 i:3"), "sent 5 answers=1");
    EXPECT_TRUE(logHas("JOB_FLAGS: Cannot find step nosuch.1.0. Sending REMOVED to CM."));
    // Not run: the step ends with completion code 1002.
    EXPECT_EQ(send("65", "s:" + id + ".0 s:no_machine_fits"), "sent 65 answers=1");
    EXPECT_TRUE(zvtest::waitFor([&] {
        return query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true).find(".0:st=13,f=0,p=50,cc=1002") !=
               std::string::npos;
    })) << query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
    // A JobNotRun from a user is refused by the sender rule.
    size_t before = log().size();
    admin(users.owner, -CMD_JobNotRun);
    EXPECT_TRUE(zvtest::waitFor([&] {
        return log().find("(JobNotRun) from localhost (uid " + std::to_string(users.owner.uid) +
                              ") refused: the sender must be the central manager",
                          before) != std::string::npos;
    })) << log().substr(before);
}

}  // namespace

namespace {

// A JobFlags whose store fails puts the old flag word back, through the queues: the
// step is shown with its old flags and is not held.
TEST_F(Submit, JobFlagsKeepsTheOldFlagsWhenTheStoreFails) {
    std::string line = client(users.owner, jobFile(1), "plain");
    std::string id = idIn(line);
    ASSERT_FALSE(id.empty()) << line;
    // Restarted with the next single-step store failing.
    schedd.reset();
    extraEnv = {"ZV_SPOOL_FAULT=put:0:1"};
    startSchedd();
    ASSERT_TRUE(fileHas("log/SchedLog", "ready: stream port", 2));
    std::string port = std::to_string(streamPort);
    EXPECT_EQ(cmSend("4 localhost " + port + " 2 1 s:" + id + ".0 i:16 i:0 i:0 i:0"), "sent 4 answers=1");
    ASSERT_TRUE(logHas("JOB_FLAGS: Step " + id + ".0 cannot store new flags.")) << log();
    std::string q = query(users.owner, QueryParms::QUERY_JOBID, "", id, "", "", true);
    EXPECT_NE(q.find(".0:st=0,f=0,"), std::string::npos) << q;
}

}  // namespace
