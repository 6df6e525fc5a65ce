// The scheduler's side of the user proxy. Against a scripted proxy (bytes written
// as the real one writes them): the argument vector, the acknowledgements and the
// ready flag's refusal, the reaper. Against the real zvuserproxy as root with test
// users: deletes and copies as the owner, two schedulers' proxies forwarding files
// over a socket pair, and the re-parse of a job command file read back into the
// scheduler's job.
// ZV_TEST_LABEL_CONCURRENCY
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../config/shmguard.h"
#include "UserProxyProcess.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "child.h"
#include "config/ZvConfig.h"
#include "model/Credential.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "test_users.h"
#include "testsupport.h"

namespace {

using zvtest::readFile;
using zvtest::writeFile;

const std::string kBuild = ZV_BUILD_DIR;

// XDR record bytes as a proxy writes them.
struct Record {
    std::string bytes;
    Record& i(int v) {
        for (int s = 24; s >= 0; s -= 8) bytes += static_cast<char>((static_cast<unsigned>(v) >> s) & 0xff);
        return *this;
    }
    Record& text(const std::string& t) {
        i(static_cast<int>(t.size()));
        bytes += t;
        while (bytes.size() % 4) bytes += '\0';
        return *this;
    }
    std::string framed() const {
        Record h;
        h.i(static_cast<int>(0x80000000u | static_cast<unsigned>(bytes.size())));
        return h.bytes + bytes;
    }
};

std::string octal(const std::string& b) {
    std::string out;
    char e[8];
    for (unsigned char c : b) {
        std::snprintf(e, sizeof e, "\\%03o", c);
        out += e;
    }
    return out;
}

ZmJob* jobOf(const std::string& user, uid_t uid, gid_t gid) {
    installZmFactories();
    auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
    job->get_ref("test");
    auto* c = new Credential();
    c->user_name = user.c_str();
    c->uid = static_cast<int>(uid);
    c->gid = static_cast<int>(gid);
    c->home_dir = "/";
    job->credential(*c);
    return job;
}

// A proxy that writes the given records, notes its arguments and waits for SIGTERM.
class ScriptedProxy : public ::testing::Test {
protected:
    void SetUp() override { UserProxyProcess::setProgramDirectory(dir.path().c_str()); }
    void TearDown() override { UserProxyProcess::setProgramDirectory(""); }
    void script(const std::vector<Record>& records, const std::string& err = "") {
        std::string out;
        for (const Record& r : records) out += r.framed();
        std::string path = dir.file("zvuserproxy");
        writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"$2\" \"$3\" > " + dir.file("args") + "\n" +
                            (err.empty() ? "" : "echo '" + err + "' >&2\n") + "printf '" + octal(out) +
                            "'\nexec sleep 30\n");
        ::chmod(path.c_str(), 0755);
    }
    zvtest::TempDir dir;
};

// Each acknowledgement as the scheduler takes it, after a delete and after a copy.
TEST_F(ScriptedProxy, AcknowledgementsGiveTheResultsAndTheirTexts) {
    struct Case {
        int ack;
        const char* op;
        int result;
        const char* text;  // in the message ("" nothing)
    } cases[] = {
        {1, "delete", 0, ""},
        {5, "copy", 0, ""},
        {-1, "delete", -1, ""},
        {0, "copy", -2, "2539-890 The zvuserproxy child process of the Schedd on"},
        {0, "delete", -2, "2539-894 The zvuserproxy child process of the Schedd on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ack) + " " + c.op);
        Record ack;
        ack.i(c.ack);
        if (c.ack == 0) ack.text("zvuserproxy: the proxy's own words\n");
        script({Record().i(1), ack});
        ZmJob* job = jobOf("ann", 1000, 1000);
        string msg;
        auto* p = new UserProxyProcess(c.op[0] == 'd' ? "-d" : "-rw", job, msg);
        p->get_ref("test");
        std::vector<string> a = {"/x/one"}, b = {"/x/two"};
        int rc = c.op[0] == 'd' ? p->deleteFiles(a) : p->copyLocalFiles(a, b, 1);
        EXPECT_EQ(rc, c.result);
        std::string m = msg.c_str();
        if (*c.text) {
            EXPECT_NE(m.find(c.text), std::string::npos) << m;
            EXPECT_NE(m.find("the proxy's own words"), std::string::npos) << m;
        } else {
            EXPECT_EQ(m, "");
        }
        p->rel_ref("test");
        job->rel_ref("test");
    }
}

// A proxy that cannot become the owner: 2539-887 and its text, -2, and the proxy is
// still ended (its standard error reported into the message).
TEST_F(ScriptedProxy, NotReadyGivesItsTextAndTheProxyIsEnded) {
    script({Record().i(0).text("zvuserproxy: 2539-871 Cannot set the uid\n")}, "what the proxy said last");
    ZmJob* job = jobOf("ann", 1000, 1000);
    string msg;
    auto* p = new UserProxyProcess("-d", job, msg);
    p->get_ref("test");
    std::vector<string> a = {"/x/one"};
    EXPECT_EQ(p->deleteFiles(a), -2);
    std::string m = msg.c_str();
    EXPECT_NE(m.find("2539-887 The zvuserproxy child process cannot continue on"), std::string::npos) << m;
    EXPECT_LT(m.find("2539-887"), m.find("2539-871 Cannot set the uid")) << m;
    EXPECT_NE(m.find("what the proxy said last"), std::string::npos) << m;
    p->rel_ref("test");
    job->rel_ref("test");
}

// The long re-parse argument reaches the proxy whole, as its third argument; a
// program that cannot be started gives 2539-884 and -2.
TEST_F(ScriptedProxy, ReparseArgumentIsOneArgumentAndAMissingProgramIsReported) {
    script({Record().i(1)});
    ZmJob* job = jobOf("ann", 1000, 1000);
    string msg;
    auto* p = new UserProxyProcess(nullptr, "-p /home/ann 7 sched 2 run 140 -w", job, msg, 140);
    p->get_ref("test");
    ASSERT_EQ(p->spawnChild(), 0);
    EXPECT_EQ(p->giveChildIdentity(), 0);
    p->childTermination();
    p->rel_ref("test");
    // Two arguments after the program's name: -i and the whole mode.
    EXPECT_EQ(readFile(dir.file("args")), "2\n-i\n-p /home/ann 7 sched 2 run 140 -w\n\n");

    UserProxyProcess::setProgramDirectory(dir.file("nowhere").c_str());
    auto* q = new UserProxyProcess("-d", job, msg);
    q->get_ref("test");
    std::vector<string> a = {"/x"};
    EXPECT_EQ(q->deleteFiles(a), -2);
    EXPECT_NE(std::string(msg.c_str()).find("2539-884 The Schedd on"), std::string::npos) << msg.c_str();
    q->rel_ref("test");
    job->rel_ref("test");
}

// The reaper holds its own reference: the object lives until both the creator and
// the reaper let go. When the reaper cannot start, its reference goes at once.
class CountedProxy : public UserProxyProcess {
public:
    CountedProxy(ZmJob* job, string& msg, std::atomic<int>& gone)
        : UserProxyProcess("-d", job, msg), gone_(gone) {}
    ~CountedProxy() override { ++gone_; }

private:
    std::atomic<int>& gone_;
};

TEST_F(ScriptedProxy, ReaperDropsItsReferenceOnceTheChildEnded) {
    script({Record().i(1), Record().i(1)});
    ZmJob* job = jobOf("ann", 1000, 1000);
    for (bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "reaper refused" : "reaper runs");
        UserProxyProcess::reaperStartFault = fault ? +[] { return -11; } : nullptr;
        std::atomic<int> gone{0};
        string msg;
        auto* p = new CountedProxy(job, msg, gone);
        p->get_ref("test");
        std::vector<string> a = {"/x"};
        EXPECT_EQ(p->deleteFiles(a), 0);
        if (fault) {
            EXPECT_EQ(p->display_ref(), 1);  // the creator's alone
        }
        EXPECT_EQ(gone.load(), 0);
        p->rel_ref("test");
        EXPECT_TRUE(zvtest::waitFor([&] { return gone.load() == 1; }));
    }
    UserProxyProcess::reaperStartFault = nullptr;
    job->rel_ref("test");
}

// ---- the real proxy

class RealProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the proxy is started as root");
        ZV_REQUIRE(users.ok(), users.why());
        ::chmod(dir.path().c_str(), 0755);
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        char h[256] = {};
        ::gethostname(h, sizeof h - 1);
        writeFile(dir.file("Zorv.cfg"),
                  std::string("ZorvUserid = root\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = ") + base +
                      "\n");
        writeFile(dir.file("Zorv_config"), "LOG = " + dir.file("log") + "\nCOMM = " + dir.path() +
                                               "\nBIN = " + kBuild + "/helpers/zvuserproxy\n[machine " + h +
                                               "]\n");
        zvtest::Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
        ::setenv("ZORV_CONFIG", dir.file("Zorv.cfg").c_str(), 1);
        UserProxyProcess::setProgramDirectory((kBuild + "/helpers/zvuserproxy").c_str());
        for (const char* d : {"owner", "other"}) {
            ::mkdir(dir.file(d).c_str(), 0755);
            const zvtest::TestUser& u = d[0] == 'o' && d[1] == 'w' ? users.owner : users.other;
            ::chown(dir.file(d).c_str(), u.uid, u.gid);
        }
        writeFile(dir.file("rootonly"), "root's\n");
        ::chmod(dir.file("rootonly").c_str(), 0600);
    }
    void TearDown() override {
        ::unsetenv("ZORV_CONFIG");
        UserProxyProcess::setProgramDirectory("");
    }
    std::vector<std::string> env() { return {"ZORV_CONFIG=" + dir.file("Zorv.cfg")}; }
    void ownerFile(const std::string& path, const std::string& text, const zvtest::TestUser& u) {
        writeFile(path, text);
        ::chown(path.c_str(), u.uid, u.gid);
        ::chmod(path.c_str(), 0600);
    }
    uid_t ownerOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    zvtest::TestUsers users;
};

// Deletes and copies of a job's cluster files, as the owner.
TEST_F(RealProxy, ClusterFilesAreDeletedAndCopiedAsTheOwner) {
    ZmJob* job = jobOf(users.owner.name, users.owner.uid, users.owner.gid);
    const std::string in = dir.file("owner/in"), inCopy = dir.file("owner/in.copy");
    const std::string out = dir.file("owner/out"), outCopy = dir.file("owner/out.copy");
    ownerFile(in, "input\n", users.owner);
    ownerFile(out, "output\n", users.owner);
    job->cluster_input_files_ = {(in + ", " + inCopy).c_str()};
    job->cluster_output_files_ = {(outCopy + ", " + out).c_str(), (dir.file("owner/same")).c_str()};
    string msg;
    {
        auto* p = new UserProxyProcess("-rw", job, msg);
        p->get_ref("test");
        EXPECT_EQ(p->copyInputFiles(1), 0) << msg.c_str();
        p->rel_ref("test");
        EXPECT_EQ(readFile(inCopy), "input\n");
        EXPECT_EQ(ownerOf(inCopy), users.owner.uid);
    }
    {
        auto* p = new UserProxyProcess("-rw", job, msg);
        p->get_ref("test");
        EXPECT_EQ(p->copyOutputFiles(), 0) << msg.c_str();
        p->rel_ref("test");
        EXPECT_EQ(readFile(outCopy), "output\n");
    }
    // Nothing copied: nothing to delete, no proxy started.
    {
        auto* p = new UserProxyProcess("-d", job, msg);
        p->get_ref("test");
        EXPECT_EQ(p->deleteFiles(), 0);
        EXPECT_FALSE(p->started());
        p->rel_ref("test");
    }
    // Copied input files go; a root file among them stays and is reported.
    job->clusterFileFlags = 0x2 | 0x4;
    job->cluster_input_files_ = {(in + ", " + inCopy).c_str(), ("/x, " + dir.file("rootonly")).c_str()};
    {
        auto* p = new UserProxyProcess("-d", job, msg);
        p->get_ref("test");
        EXPECT_EQ(p->deleteFiles(), -2);
        p->rel_ref("test");
    }
    std::string m = msg.c_str();
    EXPECT_NE(m.find("2539-894"), std::string::npos) << m;
    EXPECT_NE(m.find("2539-865"), std::string::npos) << m;
    struct stat st {};
    EXPECT_NE(::stat(inCopy.c_str(), &st), 0);
    EXPECT_NE(::stat(out.c_str(), &st), 0);  // the output copy's remote name
    EXPECT_EQ(::stat(dir.file("rootonly").c_str(), &st), 0);
    EXPECT_EQ(::stat(in.c_str(), &st), 0);
    job->rel_ref("test");
}

// Two schedulers: A's proxy reads the owner's files, A forwards them on a socket
// pair, B forwards them to its proxy, which writes them as B's owner.
class TwoSchedulers : public RealProxy {
protected:
    struct Ends {
        int a = -1, b = -1;
        std::unique_ptr<FileDesc> fa, fb;
        std::unique_ptr<NetRecordStream> sa, sb;
        Ends() {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
            fa = std::make_unique<FileDesc>(sv[0], FileDesc::UNIX_STREAM);
            fb = std::make_unique<FileDesc>(sv[1], FileDesc::UNIX_STREAM);
            sa = std::make_unique<NetRecordStream>(fa.get());
            sb = std::make_unique<NetRecordStream>(fb.get());
            sa->setReadTimeout(20000);
            sb->setReadTimeout(20000);
        }
    };
    // Runs A's send and B's receive at once; their results.
    std::pair<int, int> transfer(std::vector<string> from, std::vector<string> to, string& ma, string& mb) {
        Ends e;
        ZmJob* ja = jobOf(users.owner.name, users.owner.uid, users.owner.gid);
        ZmJob* jb = jobOf(users.other.name, users.other.uid, users.other.gid);
        auto* a = new UserProxyProcess(e.sa.get(), "-r", ja, ma, -1);
        auto* b = new UserProxyProcess(e.sb.get(), "-w", jb, mb, -1);
        a->get_ref("test");
        b->get_ref("test");
        int rb = 99;
        std::thread tb([&] { rb = b->receiveFiles(to, 1); });
        int ra = a->sendFiles(from);
        tb.join();
        a->rel_ref("test");
        b->rel_ref("test");
        ja->rel_ref("test");
        jb->rel_ref("test");
        return {ra, rb};
    }
};

TEST_F(TwoSchedulers, FilesReadAsOneOwnerAreWrittenAsTheOther) {
    ownerFile(dir.file("owner/f1"), "first\n", users.owner);
    ownerFile(dir.file("owner/f2"), std::string(300000, 'x'), users.owner);
    string ma, mb;
    auto r = transfer({dir.file("owner/f1").c_str(), dir.file("owner/f2").c_str()},
                      {dir.file("other/g1").c_str(), dir.file("other/g2").c_str()}, ma, mb);
    EXPECT_EQ(r.first, 0) << ma.c_str();
    EXPECT_EQ(r.second, 0) << mb.c_str();
    EXPECT_EQ(readFile(dir.file("other/g1")), "first\n");
    EXPECT_TRUE(readFile(dir.file("other/g2")) == std::string(300000, 'x'));
    EXPECT_EQ(ownerOf(dir.file("other/g2")), users.other.uid);
}

// B's proxy cannot write the second file: the first stays written, B answers -2 with
// its proxy's text, A sees the refusal (-1). A's proxy cannot read the first: A -2
// with 2539-890 and its proxy's text, B -1.
TEST_F(TwoSchedulers, ARefusedFileEndsTheListOnBothSides) {
    ownerFile(dir.file("owner/f1"), "first\n", users.owner);
    ownerFile(dir.file("owner/f2"), "second\n", users.owner);
    string ma, mb;
    auto r = transfer({dir.file("owner/f1").c_str(), dir.file("owner/f2").c_str()},
                      {dir.file("other/g1").c_str(), dir.file("owner/g2").c_str()}, ma, mb);
    EXPECT_EQ(r.first, -1) << ma.c_str();
    EXPECT_EQ(r.second, -2) << mb.c_str();
    EXPECT_EQ(readFile(dir.file("other/g1")), "first\n");
    EXPECT_NE(std::string(mb.c_str()).find("2539-866"), std::string::npos) << mb.c_str();

    string ma2, mb2;
    r = transfer({dir.file("rootonly").c_str()}, {dir.file("other/h1").c_str()}, ma2, mb2);
    EXPECT_EQ(r.first, -2) << ma2.c_str();
    EXPECT_EQ(r.second, -1) << mb2.c_str();
    std::string m = ma2.c_str();
    EXPECT_NE(m.find("2539-890"), std::string::npos) << m;
    EXPECT_NE(m.find("2539-868"), std::string::npos) << m;
}

// ---- the re-parse

namespace zvreparse {

std::unique_ptr<ZvConfig> configOf(const std::string& text) {
    auto c = std::make_unique<ZvConfig>();
    c->parseText((text + "[machine alpha]\n").c_str(), "/cfg/Zorv_config");
    c->refineConfigObjects();
    return c;
}

}  // namespace zvreparse

class Reparse : public RealProxy {
protected:
    void SetUp() override {
        RealProxy::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        spool = dir.file("spool");
        ::mkdir(spool.c_str(), 0700);
        d.setConfiguration(zvreparse::configOf("SPOOL = " + spool + "\n"));
        writeFile(
            spool + "/job000007.jcf",
            "[job]\nname = again\n[step a]\nexecutable = /bin/true\n[step b]\nexecutable = /bin/true\n");
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        peerFd = std::make_unique<FileDesc>(sv[0], FileDesc::UNIX_STREAM);
        otherFd = std::make_unique<FileDesc>(sv[1], FileDesc::UNIX_STREAM);
        peer = std::make_unique<NetRecordStream>(peerFd.get());
    }
    void TearDown() override {
        d.releaseTrees("test");
        for (ZmJob* j : jobs) j->rel_ref("test");
        RealProxy::TearDown();
    }
    // The scheduler's copy of the job as it arrived: steps with master tasks whose
    // executables the re-parse must keep.
    ZmJob* arrived(int steps, const std::string& exe = "/spool/run") {
        ZmJob* job = jobOf(users.owner.name, users.owner.uid, users.owner.gid);
        job->number_ = 7;
        job->queue_key_ = 7;
        job->id_ = "sched.7";
        job->schedd_host_ = "sched";
        for (int i = 0; i < steps; ++i) {
            auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
            s->id_ = ("sched.7." + std::to_string(i)).c_str();
            auto* v = new StepVars();
            v->iwd = dir.path().c_str();
            v->environment = {"A=1"};
            s->stepVars(v);
            auto* node = new Node();
            auto* task = new Task();
            task->task_type = 1;
            task->taskVars()->executable = exe.c_str();
            task->taskVars()->arguments = "-x 1";
            task->taskVars()->exec_size = 4096;
            node->addTask(task);
            s->addNode(node);
            job->addStep(s);
        }
        EXPECT_EQ(d.insertJob(job, 1), 0);
        jobs.push_back(job);
        return job;
    }
    ZmDaemon d;
    std::string spool;
    std::unique_ptr<FileDesc> peerFd, otherFd;
    std::unique_ptr<NetRecordStream> peer;
    std::vector<ZmJob*> jobs;
};

// The job command file parsed again as the owner comes back into the scheduler's
// job: the job keeps its identity and spool number, every task its executable and
// arguments (route command 140), the environment is cleared; no file work, so the
// proxy is ended.
TEST_F(Reparse, TheReparsedJobComesBackWithTheTasksKept) {
    ZmJob* job = arrived(2);
    string msg;
    UserProxyProcess* p = nullptr;
    string mode("-w");
    EXPECT_EQ(job->startUserProxy(d, *peer, msg, &p, mode), 0) << msg.c_str();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->mode(), string(("-p " + dir.path() + " 7 sched 2 /spool/run 140").c_str()));
    p->rel_ref("test");
    EXPECT_EQ(job->id_, string("sched.7"));
    EXPECT_EQ(job->queue_key_, 7);
    EXPECT_EQ(job->name_, string("again"));
    EXPECT_EQ(job->stepCount(), 2);
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
        ASSERT_TRUE(s->masterTask());
        EXPECT_EQ(s->masterTask()->taskVars()->executable, string("/spool/run"));
        EXPECT_EQ(s->masterTask()->taskVars()->arguments, string("-x 1"));
        EXPECT_TRUE(s->stepVars()->environment.empty());
    }
    EXPECT_EQ(std::string(job->credential()->user_name.c_str()), users.owner.name);
}

// Refusals: a step count the file does not give (-3, 2539-878); a field that would
// not reach the proxy whole (-2, nothing started); a job command file that is not
// there (-1, 2539-876).
TEST_F(Reparse, RefusalsGiveTheirResults) {
    {
        ZmJob* job = arrived(3);
        string msg;
        UserProxyProcess* p = nullptr;
        EXPECT_EQ(job->startUserProxy(d, *peer, msg, &p, string("")), -3);
        EXPECT_NE(std::string(msg.c_str()).find("2539-878"), std::string::npos) << msg.c_str();
        if (p) p->rel_ref("test");
        d.releaseTrees("test");
    }
    {
        ZmJob* job = arrived(2, "/spool/my run");
        string msg;
        UserProxyProcess* p = nullptr;
        EXPECT_EQ(job->startUserProxy(d, *peer, msg, &p, string("")), -2);
        EXPECT_EQ(p, nullptr);
        EXPECT_NE(std::string(msg.c_str()).find("cannot be passed to the zvuserproxy process"),
                  std::string::npos)
            << msg.c_str();
        d.releaseTrees("test");
    }
    {
        ::unlink((spool + "/job000007.jcf").c_str());
        ZmJob* job = arrived(2);
        string msg;
        UserProxyProcess* p = nullptr;
        EXPECT_EQ(job->startUserProxy(d, *peer, msg, &p, string("")), -1);
        EXPECT_NE(std::string(msg.c_str()).find("2539-876"), std::string::npos) << msg.c_str();
        if (p) p->rel_ref("test");
    }
}

// The re-parse against a scripted proxy that sends the verdict and the job it
// "parsed": the verdicts the scheduler does not take, and the class checks of a
// scale-across job's steps (route command 100 for a distributed copy).
class ScriptedReparse : public ScriptedProxy {
protected:
    void SetUp() override {
        ScriptedProxy::SetUp();
        spool = dir.file("spool");
        ::mkdir(spool.c_str(), 0700);
        d.setConfiguration(
            zvreparse::configOf("SPOOL = " + spool +
                                "\n[class narrow]\n[class wide]\nALLOW_SCALE_ACROSS = true\n"
                                "WALL_CLOCK_LIMIT_HARD = 3600\nDEFAULT_RESOURCES = licence(2)\n"));
        writeFile(spool + "/job000007.jcf", "[job]\n[step a]\nexecutable = /bin/true\n");
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        peerFd = std::make_unique<FileDesc>(sv[0], FileDesc::UNIX_STREAM);
        otherFd = std::make_unique<FileDesc>(sv[1], FileDesc::UNIX_STREAM);
        peer = std::make_unique<NetRecordStream>(peerFd.get());
    }
    // A one-step job as the scheduler or the proxy holds it.
    static ZmJob* oneStep(int flags, const char* cls, long long wallHard) {
        ZmJob* job = jobOf("ann", 1000, 1000);
        job->number_ = 7;
        job->queue_key_ = 7;
        job->id_ = "sched.7";
        job->schedd_host_ = "sched";
        auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
        s->id_ = "sched.7.0";
        auto* v = new StepVars();
        v->iwd = "/home/ann";
        v->flags = flags;
        v->class_name = cls;
        v->setLimits().wall_hard = wallHard;
        s->stepVars(v);
        auto* node = new Node();
        auto* task = new Task();
        task->task_type = 1;
        task->taskVars()->executable = "/spool/run";
        node->addTask(task);
        s->addNode(node);
        job->addStep(s);
        return job;
    }
    // The proxy's records: ready, ready for the file, the verdict and the job.
    std::vector<Record> answers(int verdict, ZmJob* parsed, int routeCommand) {
        std::vector<Record> r = {Record().i(1), Record().i(1), Record().i(verdict)};
        if (!parsed) return r;
        MemoryRecordStream m;
        m.setRouteFlag(0x82000000u | static_cast<unsigned>(routeCommand));
        m.encode();
        EXPECT_TRUE(Element::route_encode(m, parsed) && m.endofrecord(TRUE));
        raw = std::string(m.bytes().begin(), m.bytes().end());
        return r;
    }
    void script(const std::vector<Record>& records, const std::string& err = "") {
        std::string out;
        for (const Record& r : records) out += r.framed();
        out += raw;
        std::string path = dir.file("zvuserproxy");
        writeFile(path, "#!/bin/sh\n" + (err.empty() ? "" : "echo '" + err + "' >&2\n") + "printf '" +
                            octal(out) + "'\nexec sleep 30\n");
        ::chmod(path.c_str(), 0755);
    }
    ZmDaemon d;
    std::string spool, raw;
    std::unique_ptr<FileDesc> peerFd, otherFd;
    std::unique_ptr<NetRecordStream> peer;
};

TEST_F(ScriptedReparse, VerdictsAndClassChecks) {
    constexpr int SA = StepVars::SV_SCALE_ACROSS, DIST = StepVars::SV_DISTRIBUTED;
    struct Case {
        const char* what;
        int verdict;
        int flags;  // the scheduler's step and the parsed one
        const char* cls;
        long long wallHard;
        int result;
        const char* text;
    } cases[] = {
        {"unknown verdict", 7, 0, "narrow", -1, -3, "2539-878"},
        {"parse error", 2, 0, "narrow", -1, -3, "the parser complains"},
        {"step count", 3, 0, "narrow", -1, -3, "2539-878"},
        {"not scale-across", 1, 0, "narrow", -1, 0, ""},
        {"class refuses", 1, SA | DIST, "narrow", -1, -4,
         "Class narrow does not allow jobs that require scale-across"},
        {"wall clock", 1, SA | DIST, "wide", 7200, -5, "The hard wall clock limit"},
        {"defaults", 1, SA | DIST, "wide", 3600, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZmJob* job = oneStep(c.flags, c.cls, c.wallHard);
        ZmJob* parsed = oneStep(c.flags, c.cls, c.wallHard);
        int route = c.flags & DIST ? 100 : 140;
        raw.clear();
        script(answers(c.verdict, c.verdict == 1 ? parsed : nullptr, route),
               c.verdict == 2 ? "the parser complains" : "");
        string msg;
        UserProxyProcess* p = nullptr;
        EXPECT_EQ(job->startUserProxy(d, *peer, msg, &p, string("")), c.result) << msg.c_str();
        if (p) {
            EXPECT_EQ(p->routeCommand(), route);
            p->rel_ref("test");
        }
        std::string m = msg.c_str();
        if (*c.text) {
            EXPECT_NE(m.find(c.text), std::string::npos) << m;
        }
        Task* t = job->getFirstStep()->masterTask();
        bool defaults = std::string(c.what) == "defaults";
        EXPECT_EQ(t->resources.size(), defaults ? 1u : 0u);
        if (defaults && !t->resources.empty()) {
            EXPECT_EQ(t->resources[0], string("licence(2)"));
        }
        job->rel_ref("test");
        parsed->rel_ref("test");
    }
}

}  // namespace
