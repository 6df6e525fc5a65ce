// The step's environment: the ordered variables of each process kind, the
// persistence in the status file's records, the replace-or-add setters and what
// the administrator epilog is never handed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "StepEnvironment.h"
#include "model/Model.h"
#include "process/StatusFile.h"
#include "testsupport.h"

namespace {

// The status file's records in memory; restore answers fail for chosen codes.
class MemStore : public EnvRecordStore {
public:
    int append(int code, const std::string& v) override {
        records[code].push_back(v);
        return 0;
    }
    // A code listed in failing gets its chosen answer even when records exist for it. Otherwise a
    // missing or empty list is NoRecord, and in both cases out is left as it was. On Ok, out is
    // replaced by the stored list in the order of the appends.
    int restore(int code, std::vector<std::string>& out) const override {
        auto f = failing.find(code);
        if (f != failing.end()) return f->second;
        auto it = records.find(code);
        if (it == records.end() || it->second.empty()) return NoRecord;
        out = it->second;
        return Ok;
    }
    std::map<int, std::vector<std::string>> records;
    // Maps a record code to the answer that restore gives for it, so a test can make one of the
    // two records unreadable and leave the other intact.
    std::map<int, int> failing;
};

// The array has to end with a null pointer, as an environment for exec does. The loop stops one
// short of the size to leave that entry out, so an array holding just the terminator gives an
// empty list. An empty array fails the test and returns early, because back() needs an element.
std::vector<std::string> strings(const EnvArray& a) {
    std::vector<std::string> out;
    EXPECT_FALSE(a.empty());
    if (a.empty()) return out;
    EXPECT_EQ(a.back(), nullptr);
    for (size_t i = 0; i + 1 < a.size(); ++i) out.push_back(a[i]);
    return out;
}

std::vector<std::string> strings(const std::vector<string>& v) {
    std::vector<std::string> out;
    for (const string& s : v) out.push_back(s.c_str());
    return out;
}

// A serial job of one step: a master task with one instance.
struct StepFixture {
    Job* job;
    Step* step;
    // Without a master the step gets no node at all, so a test can build its own nodes and tasks
    // or check what happens when there is no command to report.
    explicit StepFixture(bool withMaster = true) {
        job = Job::createNew();
        // The fixture holds one reference to the job from here to its destructor. Tests declare
        // the fixture before their Environment, so the step that an Environment works on is still
        // there when that Environment goes.
        job->get_ref(nullptr);
        job->name_ = "nightly";
        job->id_ = "sub.example.12";
        auto* c = new Credential();
        c->user_name = "ann";
        job->credential(*c);
        step = Step::allocate();
        step->id(string("sched.example.12.0"));
        step->name_ = "0";
        StepVars* v = step->stepVars();
        v->class_name = "batch";
        v->account = "";
        v->setRareText(&StepVarsRare::group, "grpA");
        v->input = "/dev/null";
        v->output = "out.txt";
        v->error = "err.txt";
        v->iwd = "/home/ann/run";
        // OMP_NUM_THREADS is defined twice so that tests can see whether both definitions are
        // replaced. Other tests rely on there being four entries: the first one they push back
        // lands at index 4.
        v->environment = {"HOME=/home/ann", "OMP_NUM_THREADS=8", "LANG=C", "OMP_NUM_THREADS=2"};
        if (withMaster) {
            Node* node = new Node();
            Task* master = new Task();
            master->task_type = 1;
            master->taskVars()->executable = "/bin/prog";
            master->taskVars()->arguments = "a b";
            master->addTaskInstance(new TaskInstance());
            node->addTask(master);
            step->addNode(node);
        }
        job->addStep(step);
    }
    ~StepFixture() { job->rel_ref(nullptr); }
};

}  // namespace

TEST(StepEnvironment, PrologVariablesInOrderWithTheSavedOnesInRecord103) {
    StepFixture f;
    StepEnvSettings set;
    set.commDir = "/var/zorv/comm";
    set.startdPort = 9611;
    set.classNice = 4;
    Environment env;
    // initEnv ties the environment to the step and comes before the other init calls throughout
    // these tests.
    env.initEnv(f.step);
    MemStore store;
    string error;
    EXPECT_EQ(env.initPrologEnv(f.step, set, &store, error), 0);
    // ZORV_PID is the process that builds the environment, which here is the test itself.
    const std::string pid = std::to_string(::getpid());
    // name=value, saved
    const std::vector<std::pair<std::string, bool>> expected = {
        {"QX_RM_BATCH=yes", false},
        {"ZORVBATCH=yes", false},
        {"ZORV_ACTIVE=4.1.1.12", false},
        {"ZORV_COMM_DIR=/var/zorv/comm", false},
        {"ZORV_STEP_ID=sched.example.12.0", true},
        {"ZORV_JOB_NAME=nightly", true},
        {"ZORV_STEP_NAME=0", true},
        {"ZORV_STEP_OWNER=ann", true},
        {"ZORV_STEP_COMMAND=/bin/prog", true},
        {"ZORV_STEP_ARGS=a b", true},
        {"ZORV_STEP_IN=/dev/null", true},
        {"ZORV_STEP_OUT=out.txt", true},
        {"ZORV_STEP_ERR=err.txt", true},
        {"ZORV_STEP_INITDIR=/home/ann/run", true},
        {"ZORV_STEP_CLASS=batch", true},
        {"ZORV_STEP_ACCT=", true},
        {"ZORV_STEP_GROUP=grpA", true},
        {"ZORV_STEP_TYPE=SERIAL", true},
        {"ZORV_STARTD_PORT=9611", false},
        {"ZORV_STEP_NICE=4", false},
        {"ZORV_PID=" + pid, false},
    };
    std::vector<std::string> all, saved;
    // The table is split into the full list and the part marked as saved. Both keep the table's
    // order, so the comparisons check the order of the variables and of the records as well as
    // their contents.
    for (const auto& [e, s] : expected) {
        all.push_back(e);
        if (s) saved.push_back(e);
    }
    EXPECT_EQ(strings(env.stepVars()), all);
    EXPECT_EQ(store.records[103], saved);
    // The administrator prolog gets the step variables only.
    EXPECT_EQ(strings(env.getPrologEnv()), all);
}

TEST(StepEnvironment, ConditionalPrologVariables) {
    struct Case {
        const char* name;
        bool master;
        // setup may change the settings and the step, and it runs before the environment is built.
        // The strings in present and absent are prefixes, so "ZORV_QW_" rules out the whole family
        // of partition variables at once.
        std::function<void(StepEnvSettings&, Step*)> setup;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"no master task: no command, arguments or processor list",
         false,
         [](StepEnvSettings& s, Step*) { s.threadsPerTask = 2; },
         {"OMP_NUM_THREADS=2"},
         {"ZORV_STEP_COMMAND", "ZORV_STEP_ARGS", "QZSMPOPTS"}},
        {"preemption method 2 with a network",
         true,
         [](StepEnvSettings& s, Step* st) {
             // Gang scheduling depends on preemption, its method and the number of networks
             // together. This row has method 2 and one network and gets the variable. The next row
             // changes the method to 1, and the one after it keeps the network count untouched,
             // and both must go without.
             s.preemption = true;
             s.preemptionMethod = 2;
             st->number_of_networks_ = 1;
         },
         {"GANG_SCHEDULER=enabled"},
         {}},
        {"preemption method 1 is not gang scheduling",
         true,
         [](StepEnvSettings& s, Step* st) {
             s.preemption = true;
             s.preemptionMethod = 1;
             st->number_of_networks_ = 1;
         },
         {},
         {"GANG_SCHEDULER"}},
        {"no network usage: no gang scheduling",
         true,
         [](StepEnvSettings& s, Step*) {
             s.preemption = true;
             s.preemptionMethod = 3;
         },
         {},
         {"GANG_SCHEDULER"}},
        {"memory affinity, staging, bulk transfer without threads",
         true,
         [](StepEnvSettings& s, Step*) {
             // The thread count stays at its default here, so neither OMP_NUM_THREADS nor
             // QZSMPOPTS may appear beside the three variables that the flags ask for.
             s.memAffinity = true;
             s.stagingIn = true;
             s.stagingInExitCode = 3;
             s.bulkTransfer = true;
         },
         {"MEMORY_AFFINITY=MCM", "ZV_DSTG_IN_EXIT_CODE=3", "MP_USE_BULK_XFER=yes"},
         {"OMP_NUM_THREADS", "QZSMPOPTS"}},
        {"a serial step names no partition",
         true,
         [](StepEnvSettings& s, Step*) { s.partition.name = "R00"; },
         {},
         {"ZORV_QW_"}},
        {"a block-machine step without base partitions or I/O nodes, of unknown kinds",
         true,
         [](StepEnvSettings& s, Step*) {
             // Job type 4 brings in the partition variables even when the partition is nearly
             // empty. The numbers 7 and 9 match no known connection or type and must come out as
             // UNKNOWN.
             s.jobType = 4;
             s.partition.connection = 7;
             s.partition.type = 9;
         },
         {"ZORV_QW_PARTITION=", "ZORV_QW_SIZE=0", "ZORV_QW_SHAPE=0x0x0", "ZORV_QW_CONNECTION=UNKNOWN",
          "ZORV_QW_BPS=", "ZORV_QW_IONODES=", "ZORV_QW_PARTITION_TYPE=UNKNOWN"},
         {}},
        {"serial step with CPU ids: processor options",
         true,
         [](StepEnvSettings& s, Step*) {
             // Eight CPU ids shared by four threads are taken two apart, which gives 0,2,4,6.
             s.threadsPerTask = 4;
             s.cpuIds = [](const TaskInstance&) { return std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}; };
         },
         {"OMP_NUM_THREADS=4", "QZSMPOPTS=parthds=4:procs=0,2,4,6"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepFixture f(c.master);
        StepEnvSettings set;
        c.setup(set, f.step);
        Environment env;
        env.initEnv(f.step);
        string error;
        // With a null store the variables are built all the same and nothing is saved, so these
        // rows check the list alone.
        env.initPrologEnv(f.step, set, nullptr, error);
        std::vector<std::string> vars = strings(env.stepVars());
        auto has = [&](const std::string& prefix) {
            for (const std::string& v : vars)
                if (v.rfind(prefix, 0) == 0) return true;
            return false;
        };
        for (const std::string& p : c.present) EXPECT_TRUE(has(p)) << p;
        for (const std::string& a : c.absent) EXPECT_FALSE(has(a)) << a;
    }
}

// A block-machine step's partition: its seven variables in order between the memory
// affinity and the staging exit code, all saved, and the name, size and type also in
// the starter's own environment.
TEST(StepEnvironment, BlockMachinePartitionVariables) {
    StepFixture f;
    StepEnvSettings set;
    set.jobType = 4;
    set.memAffinity = true;
    set.stagingIn = true;
    BlockPartition& bp = set.partition;
    bp.name = "R01-M0";
    bp.size = 512;
    // The three extents are printed in index order with an x between them: 8x4x16.
    bp.shape[0] = 8, bp.shape[1] = 4, bp.shape[2] = 16;
    bp.connection = BlockPartition::PREFER_TORUS;
    bp.basePartitions = {string("R010"), string("R011")};
    bp.ioNodes = {string("R01-M0-N04-J00")};
    bp.type = BlockPartition::SMP;
    ::unsetenv("ZORV_QW_PARTITION");
    Environment env;
    env.initEnv(f.step);
    MemStore store;
    string error;
    ASSERT_EQ(env.initPrologEnv(f.step, set, &store, error), 0);
    const std::vector<std::string> expected = {"MEMORY_AFFINITY=MCM",
                                               "ZORV_QW_PARTITION=R01-M0",
                                               "ZORV_QW_SIZE=512",
                                               "ZORV_QW_SHAPE=8x4x16",
                                               "ZORV_QW_CONNECTION=PREFER_TORUS",
                                               "ZORV_QW_BPS=R010,R011",
                                               "ZORV_QW_IONODES=R01-M0-N04-J00",
                                               "ZORV_QW_PARTITION_TYPE=SMP",
                                               "ZV_DSTG_IN_EXIT_CODE=0"};
    std::vector<std::string> vars = strings(env.stepVars());
    // The block is located by its first entry and then compared as one run of nine. Anything
    // between the expected variables, or a changed order, therefore fails the test.
    auto at = std::find(vars.begin(), vars.end(), expected.front());
    ASSERT_NE(at, vars.end());
    // The length is cut to what is left in vars, so a list that ends too early fails the
    // comparison instead of being read past its end.
    EXPECT_EQ(std::vector<std::string>(at, at + std::min<long>(expected.size(), vars.end() - at)), expected);
    std::vector<std::string> saved = store.records[Environment::kStepVarRecord];
    // The loop runs over indexes 1 to 7 of the nine entries, which leaves out the memory affinity
    // at the front and the staging exit code at the end and checks the seven partition variables.
    for (size_t i = 1; i + 1 < expected.size(); ++i)
        EXPECT_NE(std::find(saved.begin(), saved.end(), expected[i]), saved.end()) << expected[i];
    // The variable was removed from the process environment before the call, so a value found now
    // was put there by initPrologEnv.
    EXPECT_STREQ(::getenv("ZORV_QW_PARTITION"), "R01-M0");
    EXPECT_STREQ(::getenv("ZORV_QW_SIZE"), "512");
    EXPECT_STREQ(::getenv("ZORV_QW_PARTITION_TYPE"), "SMP");
    EXPECT_EQ(::getenv("ZORV_QW_SHAPE"), nullptr) << "only the name, size and type go to the starter's own";
}

TEST(StepEnvironment, ThreadsReplaceTheUsersOwnThreadCountAndExtendItsOptions) {
    StepFixture f;
    // Two definitions of the options are added to show that duplicates are treated differently:
    // both thread counts are replaced, but only the last QZSMPOPTS is extended.
    f.step->stepVars()->environment.push_back("QZSMPOPTS=spins=0");
    f.step->stepVars()->environment.push_back("QZSMPOPTS=yields=1");
    StepEnvSettings set;
    set.threadsPerTask = 3;
    set.cpuIds = [](const TaskInstance&) { return std::vector<int>{0, 1, 2, 3}; };
    Environment env;
    env.initEnv(f.step);
    MemStore store;
    string error;
    env.initPrologEnv(f.step, set, &store, error);
    // The changes are made in place in the step's own job environment, so entries keep their
    // positions and their number. The user's option yields=1 stays in front of the parts that are
    // appended. Four ids for three threads give the list 0,2,1.
    EXPECT_EQ(strings(f.step->stepVars()->environment),
              (std::vector<std::string>{"HOME=/home/ann", "OMP_NUM_THREADS=3", "LANG=C", "OMP_NUM_THREADS=3",
                                        "QZSMPOPTS=spins=0", "QZSMPOPTS=yields=1:parthds=3:procs=0,2,1"}));
    const std::vector<std::string>& saved = store.records[103];
    // The record gets the full extended text, user's part included, and not just the appended
    // options.
    EXPECT_EQ(saved.back(), "QZSMPOPTS=yields=1:parthds=3:procs=0,2,1");
}

TEST(StepEnvironment, CpuListSpreadsAtMostThreadsIds) {
    struct Case {
        std::vector<int> ids;
        int t;
        const char* list;
    };
    // The results fit a stride of the number of ids divided by t, rounded up. Eight ids for 3
    // threads give stride 3 and 0,3,6. Four ids for 3 threads give stride 2, so the list takes 0
    // and 2 and then starts again at 1. With more threads than ids each id is listed once, and no
    // ids give an empty text.
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, 4, "0,2,4,6"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, 3, "0,3,6"},
        {{0, 1, 2, 3}, 3, "0,2,1"},
        {{5}, 4, "5"},
        {{4, 5}, 1, "4"},
        {{}, 4, ""},
        {{0, 1, 2, 3}, 8, "0,1,2,3"},
    };
    for (const Case& c : cases) EXPECT_STREQ(Environment::cpuList(c.ids, c.t).c_str(), c.list);
}

TEST(StepEnvironment, ParallelStepCountsEveryInstanceOfItsTasks) {
    // The fixture is made without its master so that the node can hold the master and the worker
    // task side by side.
    StepFixture f(false);
    Node* node = new Node();
    Task* master = new Task();
    master->task_type = 1;
    master->addTaskInstance(new TaskInstance());
    node->addTask(master);
    Task* worker = new Task();
    for (int i = 0; i < 3; ++i) {
        auto* ti = new TaskInstance();
        ti->index = i;
        worker->addTaskInstance(ti);
    }
    node->addTask(worker);
    f.step->addNode(node);
    StepEnvSettings set;
    set.jobType = 1;
    set.jobTypeText = "PARALLEL";
    set.threadsPerTask = 2;
    // The second instance has no CPUs and no resource set: the numbers keep counting.
    set.cpuIds = [](const TaskInstance& ti) {
        // Instance 0 gets CPUs 0 and 1, instance 2 gets 4 and 5, and instance 1 gets none, which
        // leaves a gap in the numbering.
        return ti.index == 1 ? std::vector<int>{} : std::vector<int>{ti.index * 2, ti.index * 2 + 1};
    };
    set.rsetName = [](const TaskInstance& ti) {
        return ti.index == 1 ? string() : string("rs") + string(ti.index);
    };
    Environment env;
    env.initEnv(f.step);
    string error;
    env.initPrologEnv(f.step, set, nullptr, error);
    // The resource set variables are appended after the ones from initPrologEnv, so the two calls
    // have to stay in this order for the tail compared below.
    env.initRSetEnv(f.step, set, nullptr, error);
    std::vector<std::string> vars = strings(env.stepVars());
    // The numbers in the names are the worker's instance indexes plus one. Instance 1 yields no
    // SMPOPTSTASK2 and no RM_RSETTASK2 but still counts, so the total is 3. The master's own
    // instance is not part of it.
    std::vector<std::string> tail(vars.end() - 6, vars.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"OMP_NUM_THREADS=2", "SMPOPTSTASK1=parthds=2:procs=0,1",
                                              "SMPOPTSTASK3=parthds=2:procs=4,5", "SMPOPTSCOUNT=3",
                                              "RM_RSETTASK1=rs0", "RM_RSETTASK3=rs2"}));

    // Only the master task: the count is 0.
    StepFixture g;
    Environment env2;
    env2.initEnv(g.step);
    // The parallel settings are used again on a step that has a master and no worker, so the total
    // has nothing to count.
    env2.initPrologEnv(g.step, set, nullptr, error);
    EXPECT_EQ(strings(env2.stepVars()).back(), "SMPOPTSCOUNT=0");
}

TEST(StepEnvironment, ProcessorListStopsAbove128Hosts) {
    // The two sizes sit on either side of the limit. At 128 hosts the list is set and saved; at
    // 129 it is left out as a whole, not cut short, and no record is written.
    for (size_t n : {size_t(128), size_t(129)}) {
        StepFixture f;
        std::vector<string> hosts;
        std::string expected = "ZORV_PROCESSOR_LIST=";
        for (size_t i = 0; i < n; ++i) {
            hosts.push_back(string("h") + string(static_cast<int>(i)));
            // A space follows the last host too, so two hosts would read "h0 h1 ".
            expected += "h" + std::to_string(i) + " ";
        }
        Environment env;
        MemStore store;
        env.initResourceList(f.step, hosts, &store);
        if (n == 128) {
            EXPECT_EQ(strings(env.stepVars()), std::vector<std::string>{expected});
            EXPECT_EQ(store.records[103], std::vector<std::string>{expected});
        } else {
            EXPECT_TRUE(env.stepVars().empty());
            EXPECT_TRUE(store.records.empty());
        }
    }
}

TEST(StepEnvironment, EachProcessKindGetsItsListsInOrder) {
    StepFixture f;
    Environment env;
    env.initEnv(f.step);
    string error;
    StepEnvSettings set;
    MemStore store;
    env.initPrologEnv(f.step, set, &store, error);
    env.initTaskEnv(f.step);
    string fromProlog("FROM_PROLOG=1");
    env.addUserVar(&fromProlog, &store);
    env.setPrologExitStatus(0, &store);
    // The exit codes are passed on as raw wait statuses: an exit with 1 sits in the second byte
    // and gives 256, while a death by signal 9 gives plain 9.
    env.setUePrologExitStatus(256, &store);  // the prolog exited 1
    env.setMasterExitStatus(9, &store);      // the task was killed by SIGKILL

    // The identity entries come first in each list that has them. No user data was set on this
    // environment, so USER, HOME and SHELL are present but empty, and PATH has its fixed default.
    const std::vector<std::string> identity = {
        "USER=", "HOME=", "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11", "SHELL="};
    const std::vector<std::string> job = strings(f.step->stepVars()->environment);
    const std::vector<std::string> user = {"FROM_PROLOG=1"};
    const std::vector<std::string> steps = strings(env.stepVars());
    const std::vector<std::string> codes = {"ZORV_PROLOG_EXIT_CODE=0", "ZORV_USER_PROLOG_EXIT_CODE=256",
                                            "ZORV_JOB_STEP_EXIT_CODE=9"};
    // The parts are passed as pointers, so that the expected lists can be put together in
    // different orders without copying a part more than once.
    auto cat = [](std::initializer_list<const std::vector<std::string>*> parts) {
        std::vector<std::string> out;
        for (auto* p : parts) out.insert(out.end(), p->begin(), p->end());
        return out;
    };
    EXPECT_EQ(strings(env.getPrologEnv()), steps);
    // The task gets identity, job environment, user variables and step variables. The user epilog
    // gets the same plus the exit codes.
    EXPECT_EQ(strings(env.getTaskEnv()), cat({&identity, &job, &user, &steps}));
    EXPECT_EQ(strings(env.getUeEpilogEnv()), cat({&identity, &job, &user, &steps, &codes}));
    // The administrator epilog gets no job environment, unlike the user epilog, but it does see
    // the variables that the user's prolog added.
    EXPECT_EQ(strings(env.getEpilogEnv()), cat({&identity, &user, &steps, &codes}));

    // A recovering starter: the saved records come back; the exit codes now sit at
    // the end of the step variables and reach each epilog once.
    Environment back;
    // The job environment is not among the records. It comes from the step again, which is why
    // initEnv is called on the new object as well as restore.
    back.initEnv(f.step);
    ASSERT_EQ(back.restore(store), 0);
    back.initTaskEnv(f.step);
    EXPECT_EQ(strings(back.userVars()), user);
    EXPECT_TRUE(back.exitCodes().empty());
    std::vector<std::string> ue = strings(back.getUeEpilogEnv());
    std::vector<std::string> adm = strings(back.getEpilogEnv());
    // A count of exactly one catches both a code lost in the restart and a code handed over twice,
    // from the step variables and from the exit code list.
    for (const std::string& code : codes) {
        EXPECT_EQ(std::count(ue.begin(), ue.end(), code), 1) << code;
        EXPECT_EQ(std::count(adm.begin(), adm.end(), code), 1) << code;
    }
    EXPECT_EQ(std::count(adm.begin(), adm.end(), "ZORV_PID=" + std::to_string(::getpid())), 0)
        << "unsaved entries are not restored";
}

// The records go to the step's status file and come back from it after a restart.
TEST(StepEnvironment, StatusFileKeepsUserAndStepVariables) {
    zvtest::TempDir tmp;
    StatusFile sf(tmp.path(), "sched.example.12.0");
    ASSERT_EQ(sf.create(), StatusFile::Ok);
    EnvRecordStoreOf<StatusFile> file(sf);
    StepFixture f;
    {
        // This environment ends with its block, so what the second one holds afterwards must have
        // come through the status file.
        Environment env;
        env.initEnv(f.step);
        string error;
        env.initPrologEnv(f.step, StepEnvSettings(), &file, error);
        // One value has spaces in it, which must not split the record when it is read back.
        string a("A=1"), b("B=two words");
        env.addUserVar(&a, &file);
        env.addUserVar(&b, &file);
        env.setPrologExitStatus(256, &file);
    }
    Environment back;
    ASSERT_EQ(back.restore(file), 0);
    EXPECT_EQ(strings(back.userVars()), (std::vector<std::string>{"A=1", "B=two words"}));
    std::vector<std::string> steps = strings(back.stepVars());
    ASSERT_FALSE(steps.empty());
    // The list starts with the step id because the four variables before it in a fresh environment
    // are not saved. The prolog's exit code is last, as it was appended last.
    EXPECT_EQ(steps.front(), "ZORV_STEP_ID=sched.example.12.0");
    EXPECT_EQ(steps.back(), "ZORV_PROLOG_EXIT_CODE=256");
    // A fresh file without records: nothing to restore.
    zvtest::TempDir other;
    StatusFile empty(other.path(), "x.1.0");
    ASSERT_EQ(empty.create(), StatusFile::Ok);
    EnvRecordStoreOf<StatusFile> none(empty);
    Environment nothing;
    // A new status file has neither record. The missing step variables are what makes restore
    // answer 1, as the table in RestoreFailures shows.
    EXPECT_EQ(nothing.restore(none), 1);
}

TEST(StepEnvironment, RestoreFailures) {
    struct Case {
        const char* name;
        std::map<int, int> failing;
        bool withUsers, withSteps;
        int result;
    };
    // Record 102 holds the user variables and 103 the step variables. A step may well have no user
    // variables, so their absence is accepted, while missing step variables are a failure. A
    // record that exists but cannot be read fails in either place.
    const Case cases[] = {
        {"both records", {}, true, true, 0},
        {"no user variables: the step variables still come back", {}, false, true, 0},
        {"no step variables", {}, true, false, 1},
        {"unreadable user variables", {{102, 2}}, true, true, 1},
        {"unreadable step variables", {{103, 3}}, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStore store;
        if (c.withUsers) store.records[102] = {"A=1"};
        if (c.withSteps) store.records[103] = {"ZORV_STEP_ID=x"};
        store.failing = c.failing;
        Environment env;
        EXPECT_EQ(env.restore(store), c.result);
        // The contents are compared only after a success; what a failed restore leaves in the
        // environment is not fixed by this test.
        if (c.result == 0) {
            EXPECT_EQ(strings(env.stepVars()), std::vector<std::string>{"ZORV_STEP_ID=x"});
        }
    }
}

TEST(StepEnvironment, FindAndReplaceOrAdd) {
    StepFixture f;
    // PWDX goes in ahead of PWD on purpose: a search by bare prefix would stop at it and overwrite
    // the wrong entry.
    f.step->stepVars()->environment.push_back("PWDX=/elsewhere");
    f.step->stepVars()->environment.push_back("PWD=/old");
    Environment env;
    env.initEnv(f.step);
    // PWD in the job environment is overwritten in place; PWDX is not a match.
    env.setPwdVar(string("/home/ann/run"));
    EXPECT_TRUE(env.userVars().empty());
    string* pwd = env.findUserVar(string("PWD"));
    ASSERT_NE(pwd, nullptr);
    EXPECT_STREQ(pwd->c_str(), "PWD=/home/ann/run");
    // The returned pointer leads to the entry in the step itself, which proves that setPwdVar
    // changed the definition where it stood and added no second one.
    EXPECT_EQ(pwd, &f.step->stepVars()->environment.back());
    EXPECT_STREQ(f.step->stepVars()->environment[4].c_str(), "PWDX=/elsewhere");
    // A user variable wins over the job environment's definition.
    string lang("LANG=fr");
    env.addUserVar(&lang);
    // LANG is still defined in the job environment, so finding the new entry shows that the user
    // variables are searched first. It is the front entry because PWD did not go into that list.
    EXPECT_EQ(env.findUserVar(string("LANG")), &env.userVars().front());
    // A name nowhere defined is added to the user variables.
    env.setQxRmExecString(string("run it"));
    EXPECT_STREQ(env.userVars().back().c_str(), "QX_RM_EXEC_STRING=run it");
    // A name has to match in full and in case: neither the beginning of LANG nor its lower-case
    // spelling finds it.
    EXPECT_EQ(env.findUserVar(string("LAN")), nullptr);
    EXPECT_EQ(env.findUserVar(string("lang")), nullptr);

    // Without a job environment only the user variables are searched.
    Environment bare;
    // A null step is accepted by both init calls. The task environment then consists of the four
    // identity entries alone.
    bare.initEnv(nullptr);
    EXPECT_EQ(bare.findUserVar(string("HOME")), nullptr);
    bare.initTaskEnv(nullptr);
    EXPECT_EQ(strings(bare.getTaskEnv()).size(), 4u);

    f.step->stepVars()->setRareText(&StepVarsRare::ckpt_dir, "/ckpt");
    f.step->stepVars()->setRareText(&StepVarsRare::ckpt_file, "f.ck");
    // A relative checkpoint file is joined to its directory with a slash, giving /ckpt/f.ck. An
    // absolute one is used as it is and the directory is ignored. The second call has to replace
    // the value set by the first, or the search would still find the old path.
    env.setCkptFile(f.step);
    EXPECT_STREQ(env.findUserVar(string("ZORV_CKPT_FILE"))->c_str(), "ZORV_CKPT_FILE=/ckpt/f.ck");
    f.step->stepVars()->setRareText(&StepVarsRare::ckpt_file, "/abs/f.ck");
    env.setCkptFile(f.step);
    EXPECT_STREQ(env.findUserVar(string("ZORV_CKPT_FILE"))->c_str(), "ZORV_CKPT_FILE=/abs/f.ck");
}

TEST(StepEnvironment, RestartLines) {
    StepFixture f;
    StepEnvSettings set;
    set.commDir = "/c";
    set.startdPort = 77;
    Environment env;
    string text("X=1\n");
    // The result is the number of lines added, eight here. They are appended to the text, so the
    // line already in it stays in front, and an empty account still gets its own line.
    EXPECT_EQ(env.setRestartEnv(f.step, set, text), 8);
    EXPECT_STREQ(text.c_str(),
                 ("X=1\nZORV_STEP_ID=sched.example.12.0\nZORV_COMM_DIR=/c\nZORV_JOB_NAME=nightly\n"
                  "ZORV_STEP_CLASS=batch\nZORV_STEP_ACCT=\nZORV_STEP_GROUP=grpA\nZORV_STARTD_PORT=77\n"
                  "ZORV_PID=" +
                  std::to_string(::getpid()) + "\n")
                     .c_str());
}

// The administrator epilog runs as the administrator: the user's own prolog must
// not be able to steer it through loader or shell start-up variables.
TEST(StepEnvironment, AdministratorEpilogLeavesOutUnsafeUserVariables) {
    zvtest::TempDir tmp;
    const std::string shut = tmp.file("shut");
    ASSERT_EQ(::mkdir(shut.c_str(), 0700), 0);
    // entry is the full name=value text as the user's prolog would set it; kept says whether the
    // administrator epilog may see it.
    struct Case {
        std::string entry;
        bool kept;
    };
    // The last rows are near misses that must stay: LDX, MY_LD_PRELOAD, ENVIRONMENT and IFS_MODE
    // only resemble names that are left out, so a filter matching loosely would fail here. PWD is
    // judged by its value and stays when the directory exists. An entry with an empty name passes
    // too.
    const Case cases[] = {
        {"LD_PRELOAD=/tmp/evil.so", false},
        {"LD_LIBRARY_PATH=/tmp", false},
        {"LD_AUDIT=/tmp/a.so", false},
        {"BASH_ENV=/tmp/rc", false},
        {"ENV=/tmp/rc", false},
        {"IFS=/", false},
        {"BASH_FUNC_ls%%=() { rm -rf ~; }", false},
        {"SHELLOPTS=xtrace", false},
        {"PATH=/tmp/bin", false},
        {"GCONV_PATH=/tmp", false},
        {"CDPATH=/tmp", false},
        {"PS4=$(id)", false},
        {"PYTHONSTARTUP=/tmp/x.py", false},
        {"PERL5OPT=-Mevil", false},
        {"TMPDIR=/tmp/mine", false},
        {"PWD=" + tmp.path(), true},
        {"pwd=/nonexistent/dir", false},  // a PWD entry (any case) that cannot be entered
        {"PWD=" + tmp.file("missing"), false},
        {"LDX=1", true},
        {"MY_LD_PRELOAD=1", true},
        {"ENVIRONMENT=prod", true},
        {"IFS_MODE=1", true},
        {"FOO=bar", true},
        {"=1", true},
    };
    StepFixture f;
    Environment env;
    env.initEnv(f.step);
    // This call supplies the identity entries, among them the default PATH that must be the single
    // one left in the administrator's list.
    env.initTaskEnv(f.step);
    for (const Case& c : cases) {
        string e(c.entry.c_str());
        env.addUserVar(&e);
    }
    std::vector<std::string> adm = strings(env.getEpilogEnv());
    std::vector<std::string> task = strings(env.getTaskEnv());
    for (const Case& c : cases) {
        // Whole entries are counted, name and value, so the default PATH is not mistaken for the
        // user's /tmp/bin.
        EXPECT_EQ(std::count(adm.begin(), adm.end(), c.entry), c.kept ? 1 : 0) << c.entry;
        // The user's own processes still get every variable the user set.
        EXPECT_EQ(std::count(task.begin(), task.end(), c.entry), 1) << c.entry;
    }
    // The task identity's PATH stays the only PATH the administrator epilog sees.
    EXPECT_EQ(
        std::count_if(adm.begin(), adm.end(), [](const std::string& s) { return s.rfind("PATH=", 0) == 0; }),
        1);
}
