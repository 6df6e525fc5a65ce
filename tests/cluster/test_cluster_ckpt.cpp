// Checkpoint, hold, release and restart end to end on a one-machine cluster: the
// owner's running counter (a task that links the checkpoint library) is
// checkpointed by `zvckpt -k hold`, the step is vacated and held; released, it
// starts again from the checkpoint (restart flag 0x2 from the scheduler, as the
// starter reads it) and its output goes on from the saved count to the end. A step
// whose checkpointing is not enabled is refused with 6/15 by the scheduler, and by
// its starter when the order goes straight to the node daemon, and runs on. The
// completed step's checkpoint goes to the clean-up program through the file list. A
// node without the checkpoint component rejects checkpointable steps (reason 30)
// until the scheduler holds them.
#include "ckpt_cluster.h"

namespace zvtest {
namespace {

class ClusterCkpt : public CkptClusterJob {
protected:
    void SetUp() override {
        CkptClusterJob::SetUp();
        if (HasFatalFailure()) return;
        extraSettings += "STARTER_DEBUG = 0x20000120201\n";
        // The spool is the administrator's, as an installation makes it: the
        // checkpoint file list is written with the administrator's identity.
        ::mkdir(dir.file("spool").c_str(), 0755);
        ASSERT_EQ(::chown(dir.file("spool").c_str(), users.admin.uid, users.admin.gid), 0);
        // The clean-up program records its arguments and the list it got, and
        // leaves two lines of its own in it.
        ::mkdir(dir.file("trace").c_str(), 0777);
        ::chmod(dir.file("trace").c_str(), 0777);
        std::string tr = dir.file("trace");
        writeFile(dir.file("bin/ckpt_cleanup"), "#!/bin/sh\necho \"$0 $# $1 $2 $(id -un)\" >> " + tr +
                                                    "/cleanup.args\ncat \"$1\" >> " + tr +
                                                    "/cleanup.lists\nprintf 'keep1\\nkeep2\\n' > \"$1\"\n");
        ::chmod(dir.file("bin/ckpt_cleanup").c_str(), 0755);
        extraSettings +=
            "CKPT_CLEANUP_INTERVAL = 1\nCKPT_CLEANUP_PROGRAM = " + dir.file("bin/ckpt_cleanup") + "\n";
    }
    std::vector<long> lines() {
        std::vector<long> v;
        std::istringstream in(readFile(dir.file("job/task.out")));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("line ", 0) == 0) v.push_back(std::atol(l.c_str() + 5));
        return v;
    }
    std::string jobFile(const std::string& name, const std::string& checkpoint, int count) {
        std::string p = dir.file("job/" + name + ".cmd");
        writeFile(p, "[job]\nname = " + name + "\nnotification = never\n[step one]\nexecutable = " + kBuild +
                         "/tests/ckpt/zvckpt_counter\narguments = " + std::to_string(count) +
                         "\ninitial directory = " + dir.file("job") +
                         "\noutput = task.out\nerror = task.err\ncheckpoint = " + checkpoint +
                         "\ncheckpoint file = ck\n");
        return p;
    }
    bool queued(const std::string& job) {
        Run l = zvq();
        return l.status == 0 && l.out.find(job + ".") != std::string::npos;
    }
};

TEST_F(ClusterCkpt, HoldCheckpointsReleaseRestartsAndTheOutputGoesOn) {
    bringUp();
    if (HasFatalFailure()) return;
    const int total = 1500;
    std::string job = submit(jobFile("counter", "yes", total));
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0";
    ASSERT_TRUE(waitFor([&] { return lines().size() >= 5; }, std::chrono::seconds(30)))
        << "the counter did not start\n"
        << zvq().out;

    Run c = zvckpt("hold", step);
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("zvckpt: " + step + ": "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("result 0."), std::string::npos) << c.out;
    // The task ended after its snapshot; the step waits, held.
    std::string base = dir.file("job/ck");
    EXPECT_EQ(::access((base + "/ckpt_0").c_str(), F_OK), 0) << "no checkpoint file";
    ASSERT_TRUE(
        waitFor([&] { return zvq().out.find("Hold") != std::string::npos; }, std::chrono::seconds(20)))
        << zvq().out;
    size_t saved = lines().size();
    ::usleep(500000);
    EXPECT_EQ(lines().size(), saved) << "the task still runs";
    EXPECT_LT(saved, static_cast<size_t>(total));
    std::string cm = readFile(dir.file("cm.rec"));
    EXPECT_NE(cm.find("93 CkptUpdate " + step + " event=3 result=0"), std::string::npos) << cm;

    // Released, the step starts again from its checkpoint and runs to its end.
    Run rel = run({kBuild + "/platform/usercmd/zvrelease", step}, &users.owner);
    EXPECT_EQ(rel.status, 0) << rel.out;
    ASSERT_TRUE(waitFor([&] { return !queued(job); }, std::chrono::seconds(60)))
        << "the restarted step did not end\n"
        << zvq().out;
    std::vector<long> v = lines();
    ASSERT_EQ(v.size(), static_cast<size_t>(total)) << readFile(dir.file("job/task.err"));
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<long>(i + 1)) << "line " << i + 1;
    std::string err = readFile(base + "/ckpt_err");
    EXPECT_NE(err.find("restarted from " + base + "/ckpt_0 (sequence 1)"), std::string::npos) << err;

    // The completed step's checkpoint went to the clean-up program as the
    // administrator, as {program, temporary list, interval}; its two leftover lines are the list now.
    ASSERT_TRUE(waitFor(
        [&] { return readFile(dir.file("trace/cleanup.lists")).find(base + "\n") != std::string::npos; },
        std::chrono::seconds(10)))
        << readFile(dir.file("trace/cleanup.lists"));
    std::string args = readFile(dir.file("trace/cleanup.args"));
    EXPECT_NE(args.find(dir.file("bin/ckpt_cleanup") + " 2 " + dir.file("spool/ckpt_file_list_")),
              std::string::npos)
        << args;
    EXPECT_NE(args.find(" 1 " + users.admin.name + "\n"), std::string::npos) << args;
    EXPECT_TRUE(waitFor([&] {
        return readFile(dir.file("spool/ckpt_file_list")).find("keep1\nkeep2\n") == 0;
    })) << readFile(dir.file("spool/ckpt_file_list"));
    EXPECT_NE(log("SchedLog").find("CkptFileCleanup: cannot rename"), std::string::npos)
        << "a pass without a list runs nothing";
    Run left = run({"/bin/sh", "-c", "ls " + dir.file("spool") + " | grep -c ckpt_file_list_ || true"});
    EXPECT_EQ(left.out, "0\n") << "no temporary list is left";
}

TEST_F(ClusterCkpt, AStepNotEnabledForCheckpointsIsRefusedAndRunsOn) {
    // Such a step's executable is copied to the execute directory as its owner.
    ::chmod(dir.file("execute").c_str(), 01777);
    bringUp();
    if (HasFatalFailure()) return;
    std::string job = submit(jobFile("plain", "no", 300));
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0";
    ASSERT_TRUE(waitFor([&] { return lines().size() >= 5; }, std::chrono::seconds(30))) << zvq().out;
    Run c = zvckpt("hold", step);
    EXPECT_EQ(c.status, 1) << c.out;
    EXPECT_NE(c.out.find("checkpointing is not enabled for the job step"), std::string::npos) << c.out;
    // The same order sent straight to the node daemon (as its scheduler) reaches the
    // step's starter, which refuses it too; the refusal comes back to the scheduler.
    Run o = run({kBuild + "/tests/startd/zv_fakeschedd", "order", "-h", host, "-p",
                 std::to_string(startdPort), "-s", step, "-y", "3"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(waitFor([&] {
        return log("SchedLog")
                   .find(step + " Checkpoint could not start: Zorv_starter: Request to checkpoint job step " +
                         step + " is ignored because checkpointing is not enabled for the job step.") !=
               std::string::npos;
    })) << log("SchedLog");
    size_t before = lines().size();
    EXPECT_TRUE(waitFor([&] { return lines().size() > before + 5; })) << "the step runs on";
    EXPECT_TRUE(waitFor([&] { return !queued(job); }, std::chrono::seconds(30))) << zvq().out;
    EXPECT_EQ(lines().size(), 300u);
}

TEST_F(ClusterCkpt, ACheckpointableStepOnANodeWithoutTheComponentIsRejectedAndHeld) {
    // The node without the checkpoint component.
    size_t at = extraSettings.find("CKPT_COMPONENT");
    ASSERT_NE(at, std::string::npos);
    extraSettings.erase(at, extraSettings.find('\n', at) + 1 - at);
    bringUp();
    if (HasFatalFailure()) return;
    std::string job = submit(jobFile("counter", "yes", 300));
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0";
    ASSERT_TRUE(waitFor(
        [&] {
            return log("SchedLog").find("REJECT_STEP: Step " + step + " reject_count=") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << log("SchedLog");
    std::string sl = log("SchedLog");
    EXPECT_NE(sl.find("The job step " + step +
                      " will be rejected because the pelk component must be installed in order to run a "
                      "checkpointable job step."),
              std::string::npos)
        << sl;
    EXPECT_TRUE(waitFor(
        [&] {
            return log("SchedLog")
                       .find("REJECT_STEP: Step " + step + " put on hold because it has been rejected") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << log("SchedLog");
    EXPECT_TRUE(lines().empty()) << "the task never ran";
}

}  // namespace
}  // namespace zvtest
