// The parallel job manager under zv_fakestartd: a step of job type 1 with a master
// task (the launcher) and two task instances on this machine. The test plays the
// launcher's daemon: it hands sockets to the starter's hand-over socket and speaks
// the start requests on them.
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "frame/NetProcess.h"
#include "munge_fixture.h"
#include "net/Auth.h"
#include "orders_harness.h"
#include "stream/FileDesc.h"

namespace zvtest {
namespace {

using ParallelStep = ParallelHarness;

// One start request: a socket pair, one end passed to the starter with the command;
// the test keeps the other end.
class StartRequest {
public:
    StartRequest(const std::string& handOver, int command) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        mine_ = sv[0];
        int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", handOver.c_str());
        bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 &&
                  ::write(sock, &command, sizeof command) == 4;
        if (ok) {
            char data[2] = {0, 0};
            iovec iov{data, sizeof data};
            char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &sv[1], sizeof(int));
            ok = ::sendmsg(sock, &msg, 0) == 2;
        }
        ::close(sock);
        ::close(sv[1]);
        if (!ok) return;
        desc_ = std::make_unique<FileDesc>(mine_, FileDesc::UNIX_STREAM);
        stream_ = std::make_unique<NetRecordStream>(desc_.get());
        stream_->setReadTimeout(20000);
    }
    bool ok() const { return stream_ != nullptr; }
    // One int read as one record (-100 when none came).
    int readInt() {
        if (!stream_) return -100;
        stream_->decode();
        int v = -100;
        if (!stream_->skiprecord() || !stream_->route(v)) return -100;
        return v;
    }
    bool sendTask(int task, const std::string& command) {
        stream_->encode();
        string c(command.c_str());
        return stream_->route(task) && stream_->route(c) && stream_->endofrecord(TRUE);
    }
    // zvspawn's record: the manager pid (master node only), the command, the I/O flag.
    bool sendSpawn(int managerPid, const std::string& command, int io) {
        stream_->encode();
        string c(command.c_str());
        return (managerPid < 0 || stream_->route(managerPid)) && stream_->route(c) && stream_->route(io) &&
               stream_->endofrecord(TRUE);
    }
    bool sendCommand(const std::string& command) {
        stream_->encode();
        string c(command.c_str());
        return stream_->route(c) && stream_->endofrecord(TRUE);
    }
    // What the task wrote on its standard output, up to the first newline.
    std::string readLine() {
        std::string line;
        char ch;
        while (::read(mine_, &ch, 1) == 1 && ch != '\n') line += ch;
        return line;
    }

private:
    int mine_ = -1;
    std::unique_ptr<FileDesc> desc_;
    std::unique_ptr<NetRecordStream> stream_;
};

TEST_F(ParallelStep, TasksStartOnHandedOverSocketsAndEndWithTheLauncher) {
    configure("STARTER_EXIT_TIMER = 20\n");
    std::string go = dir.file("trace/go");
    std::string launcher = script("launcher", "while [ ! -f " + go + " ]; do sleep 0.05; done\nexit 0\n");
    startNodeDaemon({"-t", "1", "-J", jobFile({{"exe", launcher}, {"tasks", "2"}})});
    Child& s = startStarter(stepArgs("west.12.0"));
    ASSERT_TRUE(eventsHave("status 2")) << "the step reports READY without starting the launcher";
    EXPECT_TRUE(logHas(s.pid(), "Launching PARALLEL job manager"));
    // The master node fetched the full job from the scheduler before its set-up.
    std::string ev = events();
    EXPECT_NE(ev.find("fulljob west.12.0\nfulljob ack 1\n"), std::string::npos) << ev;
    EXPECT_LT(ev.find("fulljob ack 1"), ev.find("status 2")) << ev;
    EXPECT_TRUE(logHas(s.pid(), "The full job west.12 came from the schedd on"));
    EXPECT_EQ(countIn(starterLog(s.pid()), "Main task program started"), 0);

    // The host file: one line per task instance, mode 0644.
    std::string hostFile = dir.file("execute/west.12.0.machinefile");
    EXPECT_EQ(readFile(hostFile), host + "\n" + host + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(hostFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // InitiateExecutable starts the launcher; a second one is ignored.
    std::string path = comm() + "/." + std::to_string(s.pid()) + "_startd_sun";
    request(path, 64, [](ZvStream&) { return 1; });
    ASSERT_TRUE(logHas(s.pid(), "Main task program started"));
    request(path, 64, [](ZvStream&) { return 1; });
    EXPECT_TRUE(logHas(s.pid(), "Ignoring request to start executable because step is not in a READY state"));
    EXPECT_EQ(countIn(starterLog(s.pid()), "Main task program started"), 1);

    std::string handOver = comm() + "/." + std::to_string(s.pid()) + "_pos_sun";
    // Each task reports SIGTERM on its socket before it ends.
    std::string task = "trap 'echo term; exit 3' TERM; echo up; while :; do sleep 0.05; done";
    struct Case {
        const char* name;
        int command;  // 76 one task, 130 every ready task
        int task;
        std::string text;
        int reply;
    };
    const Case cases[] = {
        {"unknown task id", 76, 7, task, -1},
        {"task 0 starts", 76, 0, "echo $ZORV_HOSTFILE; " + task, 0},
        {"task 0 again", 76, 0, task, -2},
        {"every ready task: task 1", 130, -1, task, 0},
        {"every ready task: none left", 130, -1, task, -2},
    };
    std::vector<std::unique_ptr<StartRequest>> started;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = std::make_unique<StartRequest>(handOver, c.command);
        ASSERT_TRUE(r->ok());
        if (c.command == 130) {
            EXPECT_EQ(r->readInt(), 0) << "the acknowledgement comes first";
            ASSERT_TRUE(r->sendCommand(c.text));
        } else {
            ASSERT_TRUE(r->sendTask(c.task, c.text));
        }
        EXPECT_EQ(r->readInt(), c.reply) << starterLog(s.pid());
        if (c.reply != 0) continue;
        if (c.task == 0) {
            EXPECT_EQ(r->readLine(), hostFile) << "ZORV_HOSTFILE names the host file";
        }
        EXPECT_EQ(r->readLine(), "up");
        started.push_back(std::move(r));
    }
    EXPECT_TRUE(eventsHave("status 4")) << "every task runs";

    // The launcher ends first: one SIGTERM round ends the tasks, then the step.
    writeFile(go, "");
    for (auto& r : started) {
        // The shell may report its killed sleep first.
        std::string line = r->readLine();
        while (line == "Terminated") line = r->readLine();
        EXPECT_EQ(line, "term");
    }
    EXPECT_EQ(s.exitCode(), 0);
    std::string log = starterLog(s.pid());
    EXPECT_EQ(countIn(log, "Sending signal 15 to task"), 2) << "one SIGTERM round";
    EXPECT_EQ(countIn(log, "master task and all other tasks have completed"), 1) << log;
    EXPECT_NE(::access(hostFile.c_str(), F_OK), 0) << "the host file goes at the end";
    EXPECT_EQ(finalState(), 11) << events();
    EXPECT_TRUE(waitFor([&] { return processesOf(users->owner) == 0; })) << psOf(users->owner);
}

// The master node writes the checkpoint control file beside the step's checkpoint
// as the owner before READY: in the owner's directory it holds the step, its task
// count and geometry; a directory the owner cannot write rejects the step; without
// the directory the step goes on without the file.
// The scheduler refuses the full job: the step is rejected before any set-up.
TEST_F(ParallelStep, AFullJobTheSchedulerRefusesRejectsTheStep) {
    configure("STARTER_EXIT_TIMER = 20\n");
    startNodeDaemon({"-t", "1", "-F", "refuse", "-J", jobFile({{"exe", "/bin/true"}, {"tasks", "2"}})});
    Child& s = startStarter(stepArgs("west.12.0"));
    EXPECT_EQ(s.exitCode(), 0);
    EXPECT_TRUE(logHas(s.pid(), "Cannot receive job data from schedd on")) << starterLog(s.pid());
    EXPECT_EQ(finalState(), 12) << events();
    EXPECT_EQ(events().find("status 2"), std::string::npos) << "never READY: " << events();
    EXPECT_NE(::access(dir.file("execute/west.12.0.machinefile").c_str(), F_OK), 0) << "no host file";
}

struct CntlCase {
    const char* name;
    int dir;  // 0 none, 1 the owner's, 2 root's
    int state;
};

class CkptControlFile : public ParallelHarness, public ::testing::WithParamInterface<CntlCase> {};

TEST_P(CkptControlFile, IsWrittenAsTheOwnerBeforeReady) {
    const CntlCase& c = GetParam();
    configure("STARTER_EXIT_TIMER = 20\n");
    std::string ckpt = dir.file("ckpt");
    if (c.dir) {
        ASSERT_EQ(::mkdir(ckpt.c_str(), 0755), 0);
        if (c.dir == 1) chown(ckpt, users->owner);
    }
    startNodeDaemon(
        {"-t", "1", "-J",
         jobFile({{"exe", "/bin/true"}, {"tasks", "2"}, {"ckpt_dir", ckpt}, {"ckpt_file", "img"}})});
    Child& s = startStarter(stepArgs("west.12.0"));
    std::string file = ckpt + "/img.cntl";
    if (c.state == 2) {
        ASSERT_TRUE(eventsHave("status 2")) << events();
        if (c.dir == 1) {
            EXPECT_EQ(readFile(file), "step west.12.0\ntasks 2\ntask_geometry {(0,1)}\n");
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, users->owner.uid);
        } else {
            EXPECT_NE(::access(file.c_str(), F_OK), 0);
        }
        s.signal(SIGTERM);
        s.exitCode();
    } else {
        EXPECT_EQ(s.exitCode(), 0);
        EXPECT_EQ(finalState(), c.state) << events();
        EXPECT_TRUE(logHas(s.pid(), "Cannot create the checkpoint control file " + file));
        EXPECT_NE(::access(file.c_str(), F_OK), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Directories, CkptControlFile,
                         ::testing::Values(CntlCase{"owners", 1, 2}, CntlCase{"roots", 2, 12},
                                           CntlCase{"none", 0, 2}),
                         [](const ::testing::TestParamInfo<CntlCase>& i) {
                             return std::string(i.param.name);
                         });

// CPU sets of a parallel step's tasks under each RSET_SUPPORT setting: with
// "affinity" and "user" every task of this machine runs on its own share of the
// starter's CPUs (every second CPU for two tasks); only "affinity" records the sets
// (records 25 and 106) and frees them at the end; "none" leaves the tasks on every
// CPU.
std::set<int> cpuList(const std::string& text) {
    std::set<int> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        int a = 0, b = 0;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2)
            for (int c = a; c <= b; ++c) out.insert(c);
        else if (std::sscanf(part.c_str(), "%d", &a) == 1)
            out.insert(a);
    }
    return out;
}

std::vector<int> ownCpus() {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

class ParallelCpuSets : public ParallelHarness {
protected:
    // Starts the launcher of a step of two tasks (more settings in extra) and count
    // of the tasks with the command; the tasks' first lines.
    std::vector<std::string> runTasks(const std::string& support, const std::string& command,
                                      const std::map<std::string, std::string>& extra = {},
                                      const std::string& config = "", int count = 2) {
        // A restart runs the launcher's restart program: here the launcher too.
        configure("STARTER_EXIT_TIMER = 20\nPARALLEL_LAUNCHER_RESTART = " + dir.file("scripts/launcher") +
                  "\n" + config + "[machine default]\nRSET_SUPPORT = " + support + "\n");
        std::string launcher = script("launcher", "while [ ! -f " + go + " ]; do sleep 0.05; done\nexit 0\n");
        std::map<std::string, std::string> job = {{"exe", launcher}, {"tasks", "2"}};
        for (auto& [k, v] : extra) job[k] = v;
        startNodeDaemon({"-t", "1", "-J", jobFile(job)});
        starter = &startStarter(stepArgs("west.12.0"));
        EXPECT_TRUE(eventsHave("status 2"));
        request(comm() + "/." + std::to_string(starter->pid()) + "_startd_sun", 64,
                [](ZvStream&) { return 1; });
        EXPECT_TRUE(logHas(starter->pid(), "Main task program started"));
        std::vector<std::string> lines;
        for (int task = 0; task < count; ++task) {
            auto r = std::make_unique<StartRequest>(
                comm() + "/." + std::to_string(starter->pid()) + "_pos_sun", 76);
            EXPECT_TRUE(r->ok() && r->sendTask(task, command));
            EXPECT_EQ(r->readInt(), 0) << starterLog(starter->pid());
            lines.push_back(r->readLine());
            tasks.push_back(std::move(r));
        }
        return lines;
    }
    void finish() {
        writeFile(go, "");
        EXPECT_EQ(starter->exitCode(), 0);
        EXPECT_EQ(finalState(), 11) << events();
    }
    std::string go = dir.file("trace/go");
    Child* starter = nullptr;
    std::vector<std::unique_ptr<StartRequest>> tasks;
};

struct CpuSetCase {
    const char* support;
    bool own, recorded;
};

class ParallelCpuSetSettings : public ParallelCpuSets, public ::testing::WithParamInterface<CpuSetCase> {};

TEST_P(ParallelCpuSetSettings, EachTaskRunsOnItsShareAndAffinitySetsAreRecorded) {
    const CpuSetCase& c = GetParam();
    std::vector<int> own = ownCpus();
    ZV_REQUIRE(own.size() >= 2, "two CPUs for two tasks' sets");
    std::set<int> all(own.begin(), own.end()), even, odd;
    for (size_t i = 0; i < own.size(); ++i) (i % 2 ? odd : even).insert(own[i]);
    std::vector<std::string> lines =
        runTasks(c.support, "sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status; exec sleep 30");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(cpuList(lines[0]), c.own ? even : all) << lines[0];
    EXPECT_EQ(cpuList(lines[1]), c.own ? odd : all) << lines[1];
    StatusFile f(dir.file("execute"), "west.12.0");
    int32_t flag = 0;
    std::string names;
    if (c.recorded) {
        EXPECT_EQ(f.restore(25, flag), StatusFile::Ok);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(f.restore(106, names), StatusFile::Ok);
        EXPECT_EQ(names, "west.12.0.0 west.12.0.1");
    } else {
        EXPECT_FALSE(f.restore(25, flag) == StatusFile::Ok && flag == 1) << "no sets recorded";
    }
    finish();
    std::string log = starterLog(starter->pid());
    EXPECT_EQ(countIn(log, "The CPU set west.12.0.0 is freed."), c.recorded ? 1 : 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Settings, ParallelCpuSetSettings,
                         ::testing::Values(CpuSetCase{"affinity", true, true},
                                           CpuSetCase{"user", true, false}, CpuSetCase{"none", false, false}),
                         [](const ::testing::TestParamInfo<CpuSetCase>& i) {
                             return std::string(i.param.support);
                         });

// The mask text of a CPU set at one word (CPUs below 64).
std::string oneWordMask(const std::set<int>& set) {
    std::string m = " ";
    for (int c = 0; c < 64; c += 4)
        m += "0123456789abcdef"[8 * set.count(c) + 4 * set.count(c + 1) + 2 * set.count(c + 2) +
                                set.count(c + 3)];
    return m;
}

// A restarted step checkpointed through the component (flags 0x100 and 0x2) whose
// tasks have CPU sets: each task child, as the job's owner, reads the task map
// beside the checkpoint, has the extract tool write the image's CPU file into the
// image's work directory (mode 01777; a link there is not followed) and rewrites
// each task's mask for its new CPUs before the task runs. A task map with a short
// line refuses the task before its exec: the launcher's, which rebuilds first, and
// with it the step.
TEST_F(ParallelCpuSets, ARestartRebuildsTheImagesCpuDataAsTheOwner) {
    std::vector<int> own = ownCpus();
    ZV_REQUIRE(own.size() >= 2 && own.back() < 64, "two CPUs below 64 for two tasks' sets");
    std::set<int> even, odd;
    for (size_t i = 0; i < own.size(); ++i) (i % 2 ? odd : even).insert(own[i]);
    std::string ckpt = dir.file("ckpt"), base = ckpt + "/img", work = base + "/.5";
    for (const std::string& d : {ckpt, base, work}) {
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        chown(d, users->owner);
    }
    writeFile(base + "/.task_map.0", "5\n0 1\n30 31\n");
    chown(base + "/.task_map.0", users->owner);
    std::string target = dir.file("root-only");
    writeFile(target, "root's\n");
    ::chmod(target.c_str(), 0600);
    ASSERT_EQ(::symlink(target.c_str(), (work + "/link").c_str()), 0);
    std::string tool = script("extractcpu",
                              "id -u > \"$4.uid\"; echo \"$@\" > \"$4.args\"\n"
                              "printf '30 1 0000000000000000\\n31 1 0000000000000000\\n' > \"$4\"\n");
    std::vector<std::string> lines = runTasks("affinity", "echo up; exec sleep 30",
                                              {{"flags", "258"}, {"ckpt_dir", ckpt}, {"ckpt_file", "img"}},
                                              "CKPT_EXTRACTCPU = " + tool + "\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"up", "up"})) << starterLog(starter->pid());
    std::string cpuFile = work + "/cpu_data";
    EXPECT_EQ(readFile(cpuFile), "30 1" + oneWordMask(even) + "\n31 1" + oneWordMask(odd) + "\n");
    EXPECT_EQ(readFile(cpuFile + ".args"), "-d " + base + "/ckpt_current/5 -x " + cpuFile + "\n");
    EXPECT_EQ(readFile(cpuFile + ".uid"), std::to_string(users->owner.uid) + "\n")
        << "the tool runs as the owner";
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the link in the work directory is not followed";
    finish();
}

TEST_F(ParallelCpuSets, ATaskMapWithAShortLineRefusesTheTask) {
    std::string ckpt = dir.file("ckpt"), base = ckpt + "/img";
    for (const std::string& d : {ckpt, base}) {
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        chown(d, users->owner);
    }
    writeFile(base + "/.task_map.0", "5\n0 1\n30\n");
    std::string tool = script("extractcpu", "touch \"$4.ran\"\n");
    runTasks("affinity", "echo up; exec sleep 30",
             {{"flags", "258"}, {"ckpt_dir", ckpt}, {"ckpt_file", "img"}}, "CKPT_EXTRACTCPU = " + tool + "\n",
             0);
    EXPECT_TRUE(logHas(starter->pid(), "The CPU data of the checkpoint cannot be rebuilt for the restart."));
    EXPECT_NE(::access((base + "/.5/cpu_data.ran").c_str(), F_OK), 0) << "the tool is not run";
    writeFile(go, "");
    EXPECT_EQ(starter->exitCode(), 0);
    EXPECT_EQ(finalState(), 12) << events();
}

// The master task of a parallel step of the checkpoint component (flag 0x100) is
// the configured launcher: the step's executable when it is the launcher (by path
// or name), else the launcher alone with the executable in QX_RM_EXEC_STRING; a
// restart (0x2) runs the launcher's restart program with the restart file.
struct LauncherCase {
    const char* name;
    const char* exe;  // "launcher": the configured launcher's path
    const char* flags;
    const char* trace;  // which program ran
    std::string line;   // what it saw ($CKPT: the checkpoint directory)
};

class LauncherCommand : public ParallelHarness, public ::testing::WithParamInterface<LauncherCase> {};

TEST_P(LauncherCommand, IsTheConfiguredLauncher) {
    const LauncherCase& c = GetParam();
    std::string tr = dir.file("trace");
    std::string body = "echo \"args=$*|qx=$QX_RM_EXEC_STRING|info=$ZORV_JOBINFO_FILE\" > " + tr + "/";
    std::string drx = script("drx", body + "drx\n");
    std::string restart = script("drxrestart", body + "drxrestart\n");
    configure("STARTER_EXIT_TIMER = 20\nPARALLEL_LAUNCHER = " + drx +
              "\nPARALLEL_LAUNCHER_RESTART = " + restart + "\n");
    std::string ckpt = dir.file("ckpt");
    ASSERT_EQ(::mkdir(ckpt.c_str(), 0755), 0);
    chown(ckpt, users->owner);
    std::string exe = std::string(c.exe) == "launcher" ? drx : std::string(c.exe);
    startNodeDaemon({"-t", "1", "-J",
                     jobFile({{"exe", exe},
                              {"args", "-n 2"},
                              {"tasks", "1"},
                              {"flags", c.flags},
                              {"ckpt_dir", ckpt},
                              {"ckpt_file", "img"}})});
    Child& s = startStarter(stepArgs("west.12.0"));
    ASSERT_TRUE(eventsHave("status 2")) << events();
    request(comm() + "/." + std::to_string(s.pid()) + "_startd_sun", 64, [](ZvStream&) { return 1; });
    EXPECT_EQ(s.exitCode(), 0);
    std::string line = c.line;
    size_t at = line.find("$CKPT");
    if (at != std::string::npos) line.replace(at, 5, ckpt);
    EXPECT_EQ(readFile(tr + "/" + c.trace), line + "\n") << starterLog(s.pid());
}

INSTANTIATE_TEST_SUITE_P(
    Executables, LauncherCommand,
    ::testing::Values(
        LauncherCase{"ByItsPath", "launcher", "256", "drx", "args=-n 2|qx=|info="},
        LauncherCase{"ByItsName", "drx", "256", "drx", "args=-n 2|qx=|info="},
        LauncherCase{"AnotherProgram", "/bin/echo", "256", "drx", "args=|qx=/bin/echo -n 2|info="},
        LauncherCase{"Restart", "launcher", "258", "drxrestart", "args=$CKPT/img|qx=|info=obsolete"}),
    [](const ::testing::TestParamInfo<LauncherCase>& i) { return std::string(i.param.name); });

// An MPICH step on its master node: the fake node daemon is the step's scheduler
// too (MpichReady, MpichTerminateStep); the test plays zvspawn on the hand-over
// socket.
class MpichStep : public ParallelHarness {
protected:
    // Starts the step of tasks instances (flag 0x40) and waits for READY.
    Child* start(int tasks, const std::string& launcher) {
        configure("STARTER_EXIT_TIMER = 20\n");
        startNodeDaemon({"-t", "1", "-J",
                         jobFile({{"exe", launcher}, {"tasks", std::to_string(tasks)}, {"flags", "64"}})});
        if (HasFatalFailure()) return nullptr;
        Child* s = &startStarter(stepArgs("west.12.0"));
        if (!eventsHave("status 2")) {
            ADD_FAILURE() << "READY: " << events();
            return nullptr;
        }
        handOver = comm() + "/." + std::to_string(s->pid()) + "_pos_sun";
        std::string path = comm() + "/." + std::to_string(s->pid()) + "_startd_sun";
        request(path, 64, [](ZvStream&) { return 1; });
        EXPECT_TRUE(logHas(s->pid(), "Main task program started"));
        return s;
    }
    // One spawn: the master flag, then the reply.
    int spawn(int manager, const std::string& command, int io,
              std::unique_ptr<StartRequest>* keep = nullptr) {
        auto r = std::make_unique<StartRequest>(handOver, 167);
        if (!r->ok()) return -100;
        int master = r->readInt();
        EXPECT_EQ(master, 1) << "the master node says so";
        if (!r->sendSpawn(manager, command, io)) return -100;
        int reply = r->readInt();
        if (keep) *keep = std::move(r);
        return reply;
    }

    std::string handOver;
};

TEST_F(MpichStep, EveryTaskCountsOnceAndTheManagerEndsAfterTheLast) {
    // What an earlier run left in the output file goes before the tasks append.
    writeFile(dir.file("iwd/task.out"), "old run\n");
    chown(dir.file("iwd/task.out"), users->owner);
    std::string go = dir.file("trace/go"), done = dir.file("trace/done");
    std::string launcher = script("mpiexec", "while [ ! -f " + done + " ]; do sleep 0.05; done\nexit 0\n");
    Child* s = start(4, launcher);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(logHas(s->pid(), "Launching MPICH job manager"));
    ASSERT_TRUE(eventsHave("mpich-ready west.12.0 ")) << events();
    EXPECT_FALSE(iwdHas("task.out") && iwdFile("task.out") == "old run\n") << "the old output is removed";

    // The spawner's task manager: it gets SIGCONT and SIGTERM once every task ended.
    Child manager(
        {"/bin/sh", "-c",
         "trap 'echo term > " + dir.file("trace/manager") + "; exit 0' TERM; while :; do sleep 0.05; done"},
        {}, dir.file("manager.out"));
    std::string wait = "while [ ! -f " + go + " ]; do sleep 0.05; done; ";
    struct Case {
        const char* name;
        std::string command;
        int io;
    };
    const Case cases[] = {
        {"forwarded I/O, normal end", wait + "echo forwarded $ZORV_TOTAL_TASKS", 1},
        {"file size limit: recorded", wait + "kill -XFSZ $$", 1},
        {"CPU limit without the limit flag: recorded", wait + "kill -XCPU $$", 1},
        {"no I/O: the step's files, appended", wait + "echo appended $ZORV_COMM_DIR", 0},
    };
    std::vector<std::unique_ptr<StartRequest>> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<StartRequest> r;
        EXPECT_EQ(spawn(manager.pid(), c.command, c.io, &r), 0) << starterLog(s->pid());
        kept.push_back(std::move(r));
    }
    EXPECT_EQ(spawn(manager.pid(), "true", 1), -7) << "no task is ready";
    writeFile(go, "");
    EXPECT_EQ(kept[0]->readLine(), "forwarded 4");
    EXPECT_TRUE(waitFor([&] { return trace("manager") == "term\n"; })) << starterLog(s->pid());
    writeFile(done, "");
    EXPECT_EQ(s->exitCode(), 0);
    std::string log = starterLog(s->pid());
    EXPECT_EQ(countIn(log, "completed normally."), 2) << log;
    EXPECT_EQ(countIn(log, "Size Limit exceeded."), 1);
    EXPECT_EQ(countIn(log, ", Limit exceeded."), 1);
    EXPECT_EQ(events().find("mpich-terminate"), std::string::npos) << "no task ended abnormally";
    EXPECT_EQ(iwdFile("task.out"), "appended " + comm() + "\n");
    EXPECT_EQ(finalState(), 11) << events();
    EXPECT_TRUE(waitFor([&] { return processesOf(users->owner) == 0; })) << psOf(users->owner);
}

TEST_F(MpichStep, AbnormalEndsAskTheSchedulerOnceToTerminate) {
    std::string launcher = script("mpiexec", "sleep 60\n");
    Child* s = start(2, launcher);
    ASSERT_NE(s, nullptr);
    // Both tasks run before either ends.
    std::string go = dir.file("trace/go");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(spawn(0, "while [ ! -f " + go + " ]; do sleep 0.05; done; kill -USR1 $$", 1), 0);
    writeFile(go, "");
    ASSERT_TRUE(eventsHave("mpich-terminate west.12.0 ")) << events();
    EXPECT_NE(events().find("is terminated with a signal 10."), std::string::npos) << events();
    // The scheduler removes the step; here the node daemon's remove order does.
    EXPECT_TRUE(waitFor([&] { return countIn(starterLog(s->pid()), "Task (1) exited on") == 1; }));
    EXPECT_EQ(countIn(events(), "mpich-terminate"), 1) << events();
    s->signal(SIGINT);
    EXPECT_EQ(s->exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return processesOf(users->owner) == 0; })) << psOf(users->owner);
}

TEST_F(MpichStep, ASpawnAfterAnEndRunsTheNextTask) {
    std::string launcher = script("mpiexec", "sleep 60\n");
    Child* s = start(2, launcher);
    ASSERT_NE(s, nullptr);
    Child manager(
        {"/bin/sh", "-c",
         "trap 'echo term > " + dir.file("trace/manager") + "; exit 0' TERM; while :; do sleep 0.05; done"},
        {}, dir.file("manager.out"));
    // Task 0 ends before the node's second spawn: its instance is ready again, yet
    // the spawn runs task 1, and both ends complete the step.
    EXPECT_EQ(spawn(manager.pid(), "exit 0", 0), 0);
    ASSERT_TRUE(waitFor([&] { return countIn(starterLog(s->pid()), "Task (0) exited on") == 1; }));
    EXPECT_EQ(spawn(manager.pid(), "exit 0", 0), 0);
    EXPECT_TRUE(waitFor([&] { return trace("manager") == "term\n"; })) << starterLog(s->pid());
    std::string log = starterLog(s->pid());
    EXPECT_EQ(countIn(log, "Task (1) exited on"), 1) << log;
    EXPECT_EQ(countIn(log, "has reported its end before"), 0) << log;
    EXPECT_EQ(countIn(log, "All 2 tasks of the step have reported their end."), 1) << log;
    s->signal(SIGINT);
    EXPECT_EQ(s->exitCode(), 0);
}

TEST_F(MpichStep, ARepeatedTaskEndCountsOnce) {
    std::string launcher = script("mpiexec", "sleep 60\n");
    Child* s = start(2, launcher);
    ASSERT_NE(s, nullptr);
    Child manager(
        {"/bin/sh", "-c",
         "trap 'echo term > " + dir.file("trace/manager") + "; exit 0' TERM; while :; do sleep 0.05; done"},
        {}, dir.file("manager.out"));
    // Task 1 ends and is started again (its instance is ready again): its second
    // end is not a second task; the step is complete once task 0 ends too.
    std::string go = dir.file("trace/go");
    EXPECT_EQ(spawn(manager.pid(), "while [ ! -f " + go + " ]; do sleep 0.05; done", 0), 0);
    EXPECT_EQ(spawn(manager.pid(), "exit 0", 0), 0);
    ASSERT_TRUE(waitFor([&] { return countIn(starterLog(s->pid()), "completed normally.") == 1; }));
    EXPECT_EQ(spawn(manager.pid(), "exit 0", 0), 0);
    ASSERT_TRUE(logHas(s->pid(), "has reported its end before; it is counted once."));
    EXPECT_EQ(trace("manager"), "") << "task 0 is still missing";
    writeFile(go, "");
    EXPECT_TRUE(waitFor([&] { return trace("manager") == "term\n"; })) << starterLog(s->pid());
    s->signal(SIGINT);
    EXPECT_EQ(s->exitCode(), 0);
}

struct LateStatusCase {
    const char* name;
    bool sent;
    const char* says;
};

class MpichLateStatus : public MpichStep, public ::testing::WithParamInterface<LateStatusCase> {};

// The master task can end before another host's starter has sent the status of
// its task: the master starter keeps its port open for it, boundedly.
TEST_P(MpichLateStatus, IsAwaitedAfterTheMasterTaskEnds) {
    const LateStatusCase& c = GetParam();
    std::string go = dir.file("trace/go");
    Child* s = start(2, script("mpiexec", "while [ ! -f " + go + " ]; do sleep 0.05; done\n"));
    ASSERT_NE(s, nullptr);
    // Task 0 runs here; task 1 stands for a task of another host.
    EXPECT_EQ(spawn(0, "exit 0", 0), 0);
    ASSERT_TRUE(waitFor([&] { return countIn(starterLog(s->pid()), "completed normally.") == 1; }));
    writeFile(go, "");
    ASSERT_TRUE(logHas(s->pid(), "Waiting up to 5000 ms for the end of 1 more tasks of the step."))
        << starterLog(s->pid());
    if (c.sent) {
        std::string log = starterLog(s->pid());
        std::string key = "Mpich Master Port is ";
        size_t at = log.find(key);
        ASSERT_NE(at, std::string::npos) << log;
        int port = std::atoi(log.c_str() + at + key.size());
        zv::auth::setMungeSocket(munge.envEntry().substr(std::strlen("ZORV_MUNGE_SOCKET=")).c_str());
        auto* t = new Request(
            168,
            [](ZvStream& z) {
                int id = 1, status = 0, limit = 0;
                return z.route(id) && z.route(status) && z.route(limit);
            },
            NO_REPLY);
        t->senderType = ZV_ROUTE_STARTER;
        t->get_ref("test");
        SynchronousQueue q(ZvNetProcess::localHostName().c_str(), port, ZV_STREAM_SOCKET);
        q.send(t);
        t->rel_ref("test");
    }
    EXPECT_EQ(s->exitCode(std::chrono::seconds(15)), 0);
    std::string log = starterLog(s->pid());
    EXPECT_EQ(countIn(log, c.says), 1) << log;
    EXPECT_EQ(countIn(log, "Task (1) exited on"), c.sent ? 1 : 0) << log;
}

INSTANTIATE_TEST_SUITE_P(
    MpichStep, MpichLateStatus,
    ::testing::Values(LateStatusCase{"arrives", true, "All 2 tasks of the step have reported their end."},
                      LateStatusCase{
                          "never_arrives", false,
                          "1 tasks of the step have not reported their end; cleaning up without them."}),
    [](const ::testing::TestParamInfo<LateStatusCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zvtest
