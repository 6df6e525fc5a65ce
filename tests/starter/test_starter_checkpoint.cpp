// Checkpoint orders (94) to a running serial step and the updates (93) the starter
// sends the node daemon: the refusals before a checkpoint, the request the node
// daemon answers, the checkpoint program's result (or its absence) and the action
// the order asks for afterwards.
#include "model/Checkpoint.h"
#include "model/Status.h"
#include "orders_harness.h"

namespace zvtest {
namespace {

struct CkptCase {
    const char* name;
    std::map<std::string, std::string> job;  // job file settings
    std::vector<std::string> node;           // further node daemon options
    const char* program;                     // the checkpoint program's script; null: none installed
    int kind;                                // -1: a flush by SIGUSR2
    std::vector<std::string> updates;        // in order: what each update line holds
    int finalState;                          // 0: the step runs on
};

const std::string kHeaderOk = "printf '" + [] {
    std::string z;
    for (int i = 0; i < 16; ++i) z += "\\000";
    return z;
}() + "saved by the program'\n";

const std::vector<CkptCase>& ckptCases() {
    static const std::vector<CkptCase> cases = {
        {"the node daemon denies",
         {},
         {"-K", "deny"},
         nullptr,
         CkptParms::CKPT,
         {"ckpt-update event=0", "ckpt-update event=4", "a checkpoint is pending or already in progress"},
         0},
        {"no checkpoint program",
         {},
         {},
         nullptr,
         CkptParms::CKPT,
         {"ckpt-update event=0", "ckpt-update event=3 result=-1",
          "terminated abnormally (exit code = 4 signal = 0)"},
         0},
        {"a flush vacates even after a failed checkpoint",
         {},
         {},
         nullptr,
         CkptParms::CKPT_FLUSH,
         {"ckpt-update event=0", "ckpt-update event=3 result=-1"},
         Status::VACATED},
        {"a flush by signal checkpoints first",
         {},
         {},
         "ok",
         -1,
         {"ckpt-update event=0", "ckpt-update event=3 result=0"},
         Status::VACATED},
        {"the program's result, then the step is removed",
         {},
         {},
         "ok",
         CkptParms::CKPT_CANCEL,
         {"ckpt-update event=0", "ckpt-update event=3 result=0", "saved by the program"},
         Status::REMOVED},
        {"a failed program leaves a removal undone",
         {},
         {},
         "exit 3\n",
         CkptParms::CKPT_CANCEL,
         {"ckpt-update event=0", "ckpt-update event=3 result=-1", "exit code = 3"},
         0},
    };
    return cases;
}

class StepCheckpoint : public StepOrders, public ::testing::WithParamInterface<int> {};

TEST_P(StepCheckpoint, OrderUpdatesAndAction) {
    const CkptCase& c = ckptCases()[static_cast<size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    if (c.program) {
        std::string body = std::string(c.program) == "ok" ? kHeaderOk : std::string(c.program);
        writeFile(dir.file("bin/zvckptstarter"), "#!/bin/sh\n" + body);
        ::chmod(dir.file("bin/zvckptstarter").c_str(), 0755);
    }
    RunningStep r = startRunning(c.job, c.node);
    ASSERT_TRUE(r.ok) << events();
    if (c.kind < 0)
        r.starter->signal(SIGUSR2);
    else
        request(r.path, 94, [&c](ZvStream& s) {
            CkptParms p;
            p.command_type = CkptParms::KIND_STARTD;
            p.step_id = "west.12.0";
            p.ckpt_type = c.kind;
            return p.route(s);
        });
    ASSERT_TRUE(eventsHave(c.updates.back())) << events();
    std::string ev = events();
    size_t at = 0;
    for (const std::string& u : c.updates) {
        size_t next = ev.find(u, at);
        EXPECT_NE(next, std::string::npos) << u << "\n" << ev;
        if (next != std::string::npos) at = next;
    }
    if (c.finalState) {
        EXPECT_EQ(r.starter->exitCode(), 0);
        EXPECT_EQ(finalState(), c.finalState) << events();
        return;
    }
    // The step runs on until it is removed.
    EXPECT_NE(::kill(r.starter->pid(), 0), -1) << "the step runs on";
    r.starter->signal(SIGINT);
    EXPECT_EQ(r.starter->exitCode(), 0);
    EXPECT_EQ(finalState(), Status::REMOVED) << events();
}

INSTANTIATE_TEST_SUITE_P(Cases, StepCheckpoint, ::testing::Range(0, static_cast<int>(ckptCases().size())),
                         orderCaseName);

// An abort order with no checkpoint running only traces; nothing goes to the node
// daemon and the step runs on.
TEST_F(StepOrders, AbortWithoutACheckpointOnlyTraces) {
    RunningStep r = startRunning();
    ASSERT_TRUE(r.ok) << events();
    request(r.path, 94, [](ZvStream& s) {
        CkptParms p;
        p.step_id = "west.12.0";
        p.ckpt_type = CkptParms::CKPT_ABORT;
        return p.route(s);
    });
    EXPECT_TRUE(logHas(r.starter->pid(), "Request to abort checkpoint operation is ignored"))
        << starterLog(r.starter->pid());
    EXPECT_EQ(events().find("ckpt-update"), std::string::npos) << events();
    r.starter->signal(SIGINT);
    EXPECT_EQ(r.starter->exitCode(), 0);
}

// An order that arrives while a checkpoint program runs is refused to the node
// daemon (event 4) and changes nothing: the running checkpoint keeps its kind
// (continue), so the step is not removed when it ends well.
TEST_F(StepOrders, AnOrderDuringACheckpointIsRefusedAndChangesNothing) {
    writeFile(dir.file("bin/zvckptstarter"), "#!/bin/sh\nsleep 1\n" + kHeaderOk);
    ::chmod(dir.file("bin/zvckptstarter").c_str(), 0755);
    RunningStep r = startRunning();
    ASSERT_TRUE(r.ok) << events();
    for (int kind : {static_cast<int>(CkptParms::CKPT), static_cast<int>(CkptParms::CKPT_CANCEL)})
        request(r.path, 94, [kind](ZvStream& s) {
            CkptParms p;
            p.command_type = CkptParms::KIND_STARTD;
            p.step_id = "west.12.0";
            p.ckpt_type = kind;
            return p.route(s);
        });
    ASSERT_TRUE(eventsHave("ckpt-update event=3 result=0")) << events();
    std::string ev = events();
    size_t refused = ev.find("ckpt-update event=4");
    ASSERT_NE(refused, std::string::npos) << ev;
    EXPECT_NE(ev.find("a checkpoint is pending or already in progress", refused), std::string::npos) << ev;
    EXPECT_LT(refused, ev.find("ckpt-update event=3")) << "refused while the program ran";
    ::usleep(300000);
    EXPECT_NE(::kill(r.starter->pid(), 0), -1) << "the step runs on\n" << events();
    EXPECT_EQ(finalState(), Status::RUNNING) << events();
    r.starter->signal(SIGINT);
    EXPECT_EQ(r.starter->exitCode(), 0);
}

// A parallel step of the checkpoint component (flag 0x100): an order runs the
// component's program as the job's user with the step id and the checkpoint file
// ("-k" for an order that ends the step), its end and output become the end update,
// and an abort interrupts it (only programs of that type get SIGINT).
TEST_F(ParallelHarness, ParallelComponentStepRunsTheComponentsProgram) {
    std::string tr = dir.file("trace");
    writeFile(dir.file("bin/zv_pelk-checkpoint"),
              "#!/bin/sh\necho \"args $* uid=$(id -u)\" >> " + tr +
                  "/pelk\n"
                  "trap 'echo interrupted; exit 1' INT\n"
                  "if [ \"$3\" != -k ]; then while :; do sleep 0.05; done; fi\necho saved\nexit 0\n");
    ::chmod(dir.file("bin/zv_pelk-checkpoint").c_str(), 0755);
    configure("STARTER_EXIT_TIMER = 20\nPARALLEL_LAUNCHER = " + dir.file("scripts/launcher") + "\n");
    std::string go = dir.file("trace/go");
    std::string launcher = script("launcher", "while [ ! -f " + go + " ]; do sleep 0.05; done\nexit 0\n");
    startNodeDaemon({"-t", "1", "-J",
                     jobFile({{"exe", launcher},
                              {"tasks", "1"},
                              {"flags", "256"},
                              {"ckpt_dir", dir.file("iwd")},
                              {"ckpt_file", "ck"}})});
    Child& s = startStarter(stepArgs("west.12.0"));
    ASSERT_TRUE(eventsHave("status 2")) << events();
    std::string path = comm() + "/." + std::to_string(s.pid()) + "_startd_sun";
    request(path, 64, [](ZvStream&) { return 1; });
    ASSERT_TRUE(logHas(s.pid(), "Main task program started"));
    auto order = [&](int kind) {
        request(path, 94, [kind](ZvStream& st) {
            CkptParms p;
            p.command_type = CkptParms::KIND_STARTD;
            p.step_id = "west.12.0";
            p.ckpt_type = kind;
            return p.route(st);
        });
    };
    std::string uid = std::to_string(users->owner.uid);
    order(CkptParms::CKPT);
    ASSERT_TRUE(waitFor([&] {
        return trace("pelk").find("args west.12.0 " + dir.file("iwd/ck/ckpt_0") + " uid=" + uid) !=
               std::string::npos;
    })) << trace("pelk")
        << events();
    order(CkptParms::CKPT_ABORT);
    ASSERT_TRUE(eventsHave("ckpt-update event=3 result=1")) << events();
    EXPECT_NE(events().find("interrupted"), std::string::npos) << events();
    EXPECT_TRUE(logHas(s.pid(), "Sending SIGINT to zv_pelk-checkpoint ("));
    order(CkptParms::CKPT_CANCEL);
    ASSERT_TRUE(eventsHave("ckpt-update event=3 result=0")) << events();
    EXPECT_NE(trace("pelk").find("args west.12.0 " + dir.file("iwd/ck/ckpt_0") + " -k uid=" + uid),
              std::string::npos)
        << trace("pelk");
    EXPECT_NE(events().find("saved"), std::string::npos) << events();
    writeFile(go, "");
    EXPECT_EQ(s.exitCode(), 0);
}

// A parallel step of the checkpoint component clears its job's leftover workload
// partitions before its set-up completes and when it completes, only when
// CKPT_PARTITIONS begins with "ostrelvesk": by the listing's states, as root, each
// name one argument, the job id in PELK_JOBID; a partition in state B is stopped
// whatever its job.
TEST_F(ParallelHarness, ComponentStepsClearTheirJobsWorkloadPartitions) {
    const std::string tr = dir.file("trace");
    auto program = [&](const std::string& name) {
        const std::string path = dir.file("bin/" + name);
        writeFile(path, "#!/bin/sh\necho \"$(id -u) " + name + " $* $PELK_JOBID\" >> " + tr + "/vesk\n");
        ::chmod(path.c_str(), 0755);
        return path;
    };
    const std::string list = dir.file("bin/lsvesk");
    writeFile(list, "#!/bin/sh\necho \"$(id -u) lsvesk $*\" >> " + tr +
                        "/vesk\ncat <<'E'\n#name:state:kind\nwest.12.0-a:F:x\nwest.12.0-b:P:x\n"
                        "west.12.0-c:A:x\nwest.12.0-d:D:x\nwest.12.0x-g:A:x\nother-e:A:x\nother-f:B:x\nE\n");
    ::chmod(list.c_str(), 0755);
    const std::string programs = "VESK_LIST_COMMAND = " + list +
                                 "\nVESK_STOP_COMMAND = " + program("stopvesk") +
                                 "\nVESK_RESUME_COMMAND = " + program("resumeveskt") +
                                 "\nVESK_KILL_COMMAND = " + program("killvesk") + "\n";
    const std::string pass =
        "0 lsvesk -c\n"
        "0 resumeveskt west.12.0-a west.12.0\n0 stopvesk -F west.12.0-a west.12.0\n"
        "0 killvesk west.12.0-b west.12.0\n"
        "0 stopvesk -F west.12.0-c west.12.0\n"
        "0 stopvesk -F other-f west.12.0\n";
    struct Case {
        const char* what;
        std::string marker;
        std::string expected;
    } cases[] = {
        {"the component's partitions", "ostrelvesk v2", pass + pass},
        {"another marker", "none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nextStep();
        ::unlink((tr + "/vesk").c_str());
        configure("STARTER_EXIT_TIMER = 20\nCKPT_PARTITIONS = " + c.marker +
                  "\nPARALLEL_LAUNCHER = " + dir.file("scripts/launcher") + "\n" + programs);
        const std::string launcher = script("launcher", "exit 0\n");
        startNodeDaemon({"-t", "1", "-J",
                         jobFile({{"exe", launcher},
                                  {"tasks", "1"},
                                  {"flags", "256"},
                                  {"ckpt_dir", dir.file("iwd")},
                                  {"ckpt_file", "ck"}})});
        Child& s = startStarter(stepArgs("west.12.0"));
        ASSERT_TRUE(eventsHave("status 2")) << events();
        request(comm() + "/." + std::to_string(s.pid()) + "_startd_sun", 64, [](ZvStream&) { return 1; });
        EXPECT_EQ(s.exitCode(), 0) << events() << readFile(dir.file("starter.out"));
        EXPECT_EQ(trace("vesk"), c.expected);
    }
}

// The real checkpoint program against a task that links the checkpoint library: a
// hold (kind 3) checkpoints the counter, its task ends after the snapshot and the
// step is Vacated; the same step started again with the restart flag gets
// "CHECKPOINT=yes" (no privilege check runs) and its output goes on from the saved
// count, with nothing written twice.
TEST_F(StepOrders, HoldCheckpointsTheCounterAndTheRestartGoesOn) {
    const std::string built = std::string(ZV_BUILD_DIR);
    ASSERT_EQ(
        ::symlink((built + "/platform/ckpt/zvckptstarter").c_str(), dir.file("bin/zvckptstarter").c_str()),
        0);
    // A restart must not need the privilege check.
    setCheckPriv(1, "the privilege check ran");
    configure("STARTER_EXIT_TIMER = 5\n");
    std::map<std::string, std::string> job = {
        {"exe", built + "/tests/ckpt/zvckpt_counter"}, {"ckpt_dir", dir.file("iwd")}, {"ckpt_file", "ck"}};
    auto lines = [&] {
        std::vector<long> v;
        std::istringstream in(iwdFile("task.out"));
        for (std::string l; std::getline(in, l);) v.push_back(std::atol(l.c_str() + 5));
        return v;
    };
    setCheckPriv(0);
    startNodeDaemon({"-J", jobFile(job)});
    Child& first = startStarter(stepArgs("west.12.0"));
    ASSERT_TRUE(waitFor([&] { return lines().size() >= 5; })) << events();
    auto order = [&](int kind) {
        request(comm() + "/." + std::to_string(first.pid()) + "_startd_sun", 94, [kind](ZvStream& s) {
            CkptParms p;
            p.command_type = CkptParms::KIND_STARTD;
            p.step_id = "west.12.0";
            p.ckpt_type = kind;
            return p.route(s);
        });
    };
    // A checkpoint that lets the step run on goes to ckpt_0 (no tag yet) ...
    order(CkptParms::CKPT);
    ASSERT_TRUE(eventsHave("ckpt-update event=3 result=0")) << events();
    std::string base = dir.file("iwd/ck");
    EXPECT_EQ(::access((base + "/ckpt_0").c_str(), F_OK), 0);
    size_t before = lines().size();
    ASSERT_TRUE(waitFor([&] { return lines().size() > before + 3; })) << "the step runs on";
    // ... the hold's to ckpt_1, and ckpt_0 goes.
    order(CkptParms::CKPT_HOLD);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(finalState(), Status::VACATED) << events();
    EXPECT_EQ(countIn(events(), "ckpt-update event=3 result=0"), 2) << events();
    EXPECT_EQ(::access((base + "/ckpt_1").c_str(), F_OK), 0);
    EXPECT_NE(::access((base + "/ckpt_0").c_str(), F_OK), 0);
    size_t saved = lines().size();
    ASSERT_GE(saved, 5u);

    nextStep();
    setCheckPriv(1, "the privilege check ran");
    job["flags"] = "2";
    job["args"] = std::to_string(saved + 15);
    startNodeDaemon({"-J", jobFile(job), "-k", "west.12.0"});
    Child& again = startStarter(stepArgs("west.12.0"));
    EXPECT_EQ(again.exitCode(), 0);
    EXPECT_EQ(finalState(), Status::COMPLETED) << events();
    std::vector<long> v = lines();
    ASSERT_EQ(v.size(), saved + 15) << iwdFile("task.out");
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<long>(i + 1)) << iwdFile("task.out");
    EXPECT_EQ(events().find("the privilege check ran"), std::string::npos) << events();
}

}  // namespace
}  // namespace zvtest
