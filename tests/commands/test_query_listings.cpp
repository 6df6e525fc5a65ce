// Every listing of zvrq and zvrstatus printed from built objects, against golden
// files (tests/commands/golden), with TZ=UTC and with the catalogue used and not
// used (its texts must equal the defaults). ZV_UPDATE_GOLDEN=1 rewrites the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "JobRecords.h"
#include "MachineStatus.h"
#include "TransAction.h"
#include "command/CommandHelpers.h"
#include "command/Formats.h"
#include "command/QueriedObjects.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Topology.h"
#include "net/Adapter.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {

// Built from the source directory set at compile time, so the working directory does not matter
// and an update writes into the source tree.
std::string goldenPath(const std::string& name) {
    return std::string(ZV_SOURCE_DIR) + "/tests/commands/golden/" + name;
}

// A missing file gives an empty string, so the comparison fails instead of the program.
std::string readAll(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The output of fn, with and without the catalogue, compared to the golden file.
template <class Fn>
void expectGolden(const std::string& name, Fn fn) {
    // fn runs twice, so it must print the same each time and build anything it uses up anew. Each
    // run has its own string, the capture ends before the strings are compared, and the catalogue
    // is left switched on for whatever follows.
    std::string with, without;
    setCatalogUse(1);
    outCapture(&with);
    fn();
    setCatalogUse(0);
    outCapture(&without);
    fn();
    outCapture(nullptr);
    setCatalogUse(1);
    EXPECT_EQ(with, without) << name << ": the catalogue's texts differ from the defaults";
    // Any value of the variable counts, even 0. The text written is the one made with the
    // catalogue, also when the check above has failed.
    if (std::getenv("ZV_UPDATE_GOLDEN")) {
        std::ofstream(goldenPath(name)) << with;
        return;
    }
    EXPECT_EQ(with, readAll(goldenPath(name))) << name;
}

// Builds jobs and machines in memory and prints them through the same functions as the commands.
// jobs and machines record what a test built, in order of creation: the list helpers read them,
// and TearDown releases their contents. SetUp puts the global switches into a known state for each
// test.
class Listings : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        zv::registerModelTypes();
        // Makes Machine::get_machine create ZvMachine objects. The static_casts to ZvMachine in
        // the tests depend on it.
        Machine::_allocFcn = [](const char* n) -> Machine* { return new ZvMachine(n); };
        // Resets what an earlier test may have left, such as the 1 set by the wide listing.
        W_option = 0;
        Cmd_Debug = 0;
    }
    void TearDown() override {
        // Drops the reference that job() took. Machines are not counted and are deleted.
        for (Job* j : jobs) j->rel_ref(nullptr);
        for (ZvrMachine* m : machines) delete m;
    }

    // 2026-03-14 09:26 UTC plus minutes.
    static long long at(int minutes) { return 1773480360LL + 60LL * minutes; }

    // Adds a step to job j, with its identifier made from the job's: number 1 of job
    // "node1.example.org.17" becomes "node1.example.org.17.1". The step is not recorded in the
    // fixture; it is reached through its job.
    Step* step(Job* j, int number, int state, const char* cls) {
        Step* s = Step::allocate();
        s->id(string::format("%s.%d", j->id().c_str(), number));
        s->number_ = number;
        s->name_ = string::format("step%d", number);
        s->state_ = state;
        s->stepVars()->class_name = cls;
        s->stepVars()->setRareText(&StepVarsRare::group, "physics");
        s->stepVars()->account = "acct7";
        s->stepVars()->image_size = 2048;
        j->addStep(s);
        return s;
    }
    Job* job(const char* host, int number, const char* owner, int queued) {
        Job* j = new Job();
        // This reference belongs to the fixture and is the one TearDown releases.
        j->get_ref(nullptr);
        j->number_ = number;
        j->id_ = string::format("%s.%d", host, number);
        j->name_ = string::format("%s.%d", host, number);
        j->schedd_host_ = "schedd1.example.org";
        j->submit_host_ = host;
        j->queue_date_ = at(queued);
        j->scheduler_id_ = string::format("%s.%d", host, number);
        Credential* c = new Credential();
        c->user_name = owner;
        c->group_name = "staff";
        j->credential(*c);
        jobs.push_back(j);
        return j;
    }
    // Three jobs with seven steps in mixed states, submitted in the reverse of the order they are
    // built. The 21-letter host, the long owner and the long class name do not fit narrow columns,
    // and step number 10 has two digits.
    void queue() {
        Job* a = job("node1.example.org", 17, "alice", 0);
        step(a, 0, Step::IDLE, "batch");
        Step* r = step(a, 1, Step::RUNNING, "short");
        r->dispatch_time_ = at(5);
        r->addMachine(static_cast<ZvMachine*>(Machine::get_machine("compute3.example.org")));
        Job* b = job("abcdefghijklmnopqrstu", 123456, "bob_with_a_long_name", -30);
        Step* h = step(b, 0, Step::IDLE, "a_very_long_class_name");
        // The state stays idle; the hold comes only from the flag.
        h->hold_flags_ = Step::HOLD_USER;
        Step* c = step(b, 1, Step::COMPLETED, "batch");
        c->completion_date_ = at(20);
        c->completion_code_ = 1234;
        step(b, 2, Step::PENDING, "batch");
        // 23 is a state without a name, so the listing must show an unknown step too.
        Step* gone = step(b, 3, 23, "batch");
        (void)gone;
        Job* d = job("node1", 1234567, "carol", -60);
        step(d, 10, Step::IDLE, "batch");
    }
    std::vector<Job*> jobs;
    std::vector<ZvrMachine*> machines;

    void listJobs(int mode, std::vector<int> cats = {}, int all = 1) {
        // The display gets a copy with a null at the end, which the count leaves out. Whatever it
        // does to the array, jobs keeps its order for the second run.
        std::vector<Job*> arr = jobs;
        arr.push_back(nullptr);
        // Columns can widen while a listing is made, so each listing starts from the default
        // widths.
        init_default_disp_recs();
        ZvqListingOptions o;
        o.mode = mode;
        o.categories = cats;
        o.query_all_jobs = all;
        DisplayJobInfo(arr.data(), static_cast<int>(jobs.size()), o);
    }

    // A machine as the resource manager answers it.
    ZvrMachine* machine(const char* name, const char* arch, int inq, double load, const char* startd) {
        auto* m = new ZvrMachine(name);
        // Appends one pair to the record; a field is not looked up or replaced here.
        auto put = [&](int spec, Element* e) { m->record.fields.emplace_back(spec, e); };
        put(SPEC_MACHINE_NAME, Element::allocate_string(name));
        put(SPEC_MACHINE_ARCHITECTURE, Element::allocate_string(arch));
        put(SPEC_MACHINE_OPSYS, Element::allocate_string("Linux6"));
        put(SPEC_MACHINE_LOAD_AVERAGE, Element::allocate_float(load));
        put(SPEC_MACHINE_KEYBOARD_IDLE, Element::allocate_int(12));
        put(SPEC_MACHINE_STARTD_STATE, Element::allocate_string(startd));
        put(SPEC_MACHINE_SWAP_SPACE, Element::allocate_int64(4194304));
        put(SPEC_MACHINE_REAL_MEMORY, Element::allocate_int64(16384));
        put(SPEC_MACHINE_DISK, Element::allocate_int64(2147483648LL));
        put(SPEC_MACHINE_CPUS, Element::allocate_int(8));
        put(ZVR_SPEC_SCHEDD_STATE, Element::allocate_int(0));
        ArrayElement* counts = new ArrayElement(ZV_INT);
        // The array is read by position, so each of the ZVR_COUNTS places gets a value: inq at the
        // total, 2 at the running count and 0 elsewhere.
        for (int i = 0; i < ZVR_COUNTS; ++i)
            counts->append(Element::allocate_int(i == ZVR_COUNT_TOTAL     ? inq
                                                 : i == ZVR_COUNT_RUNNING ? 2
                                                                          : 0));
        put(ZVR_SPEC_SCHEDD_COUNTS, counts);
        ArrayElement* res = new ArrayElement(ZV_STRING);
        res->append(Element::allocate_string("ConsumableMemory(16384,8192,0)"));
        res->append(Element::allocate_string("ConsumableCpus(8,6,2)"));
        put(ZVR_SPEC_RESOURCES, res);
        put(ZVR_SPEC_RSET_SUPPORT, Element::allocate_int(0));
        ArrayElement* exprs = new ArrayElement(ZV_STRING);
        // The expressions include a line break with a tab, blanks around a letter and an empty
        // text, which the long listing has to bring onto one line.
        for (const char* e : {"(LoadAvg < 2.0)  &&\n\t(KeyboardIdle > 60)", "F", " T ", "", "F"})
            exprs->append(Element::allocate_string(e));
        put(ZVR_SPEC_POLICY_EXPRESSIONS, exprs);
        McmManager mcms;
        for (int i = 0; i < 2; ++i) {
            ZvMcm* mc = new ZvMcm(i);
            // Memory node 0 gets CPUs 0 to 3 and node 1 gets CPUs 4 to 7. Each has 8388608 kb,
            // which is 8 gb.
            mc->cpus({i * 4, i * 4 + 1, i * 4 + 2, i * 4 + 3});
            mc->memoryKb(8388608);
            mcms.mcms().push_back(mc);
        }
        put(SPEC_MACHINE_MCM_LIST, mcms.toElement());
        std::vector<ZvAdapter> adapters(1);
        adapters[0].name = "eth0";
        adapters[0].address = "10.0.0.5";
        adapters[0].netmask = "255.255.255.0";
        adapters[0].heartbeat = HB_UP;
        put(SPEC_MACHINE_ADAPTERS, zv::adapterListElement(adapters, true));
        put(ZVR_SPEC_TIME_STAMP, Element::allocate_int64(at(3)));
        // Runs after the last put, so that the index covers every field.
        m->index();
        machines.push_back(m);
        return m;
    }
    // The names are not in alphabetical order, and the values strain the columns: 12000 jobs,
    // loads up to 123456, an empty architecture and a startd state that is no usual one.
    void cluster() {
        machine("x86node2.example.org", "x86_64", 3, 5.0, "Idle");
        machine("x86node1.example.org", "x86_64", 12000, 150.5, "Checkpointing");
        machine("powernode.example.org", "ppc64", 0, 123456.0, "Down");
        machine("weird", "", 1, 1234.4, "Strange");
    }
    void listMachines(int mode, std::vector<int> cats = {}, bool summary = false) {
        std::vector<MACH_STATUS_SHORT> rows(machines.size());
        // The rows are made from the records on each call, so the second run does not see what the
        // display did to the first run's rows.
        for (size_t i = 0; i < machines.size(); ++i) CreateMachStatusShort(*machines[i], rows[i]);
        DisplayRows(mode, rows, cats);
        if (summary) {
            ZvsSummary s;
            s.configuredResd = s.activeResd = "x86node1.example.org";
            // One configured machine is present, one is absent and one only submits. The other
            // three machines of cluster() are not in this list, so the summary meets unconfigured
            // ones as well.
            std::vector<MACH_STATUS_SUMMARY> cfg(3);
            cfg[0].name = "x86node1.example.org";
            cfg[1].name = "gone.example.org";
            cfg[2].name = "submit.example.org";
            cfg[2].submit_only = 1;
            s.begin(cfg);
            // begin must have set the configured list before rows are added, and display comes
            // after the last row.
            for (const MACH_STATUS_SHORT& r : rows) s.add(r);
            outPrintf(15, 6, "%1$s\n", "");
            s.display();
        }
    }
};

// The catalogue is there: its text wins over a default with the same fields.
TEST_F(Listings, CatalogueHoldsTheListingTexts) {
    setCatalogUse(1);
    // The default differs from the catalogue's text on purpose: only so does the result tell which
    // of the two was used.
    EXPECT_STREQ(catalogText(14, 3, "%1$s: none\n"), "%1$s: There is currently no job status to report.\n");
    EXPECT_STREQ(catalogText(15, 213, "N"), "Name");
    setCatalogUse(0);
    EXPECT_STREQ(catalogText(15, 213, "N"), "N");
    setCatalogUse(1);
}

TEST_F(Listings, JobQueueStandardSortedByState) {
    queue();
    expectGolden("zvrq_standard.txt", [&] { listJobs(ZVQ_STANDARD); });
}

TEST_F(Listings, JobQueueWideNeverShortens) {
    queue();
    // TearDown does not set this back; the next SetUp does.
    W_option = 1;
    expectGolden("zvrq_wide.txt", [&] { listJobs(ZVQ_STANDARD, {}, 0); });
}

TEST_F(Listings, JobQueueCustomAndRaw) {
    queue();
    std::vector<int> cats;
    for (const char* n : {"id", "o", "st", "cc", "dc", "h", "jt", "nw"}) {
        int f = 0;
        // Each name is checked against the flags collected so far, so a repeated name would be
        // refused. The flag is appended only after the check.
        ASSERT_EQ(CheckUserFormat(n, cats.data(), static_cast<int>(cats.size()), &f), 0);
        cats.push_back(f);
    }
    expectGolden("zvrq_custom.txt", [&] { listJobs(ZVQ_CUSTOM, cats); });
    expectGolden("zvrq_raw.txt", [&] { listJobs(ZVQ_RAW, cats); });
}

// Each listing's request names only some fields: the rows printed from jobs that
// travelled with just those fields (as the resource manager encodes them) equal the
// rows of the whole jobs, for the standard listing and for each category of -f and -r.
TEST_F(Listings, JobQueueListingsNeedNoFieldTheirRequestLeavesOut) {
    queue();
    // These changes give fields of the first job values other than the defaults; a field missing
    // from a request would otherwise print the same. The image size of 200000000000 also needs
    // more than 32 bits.
    Step* serial = jobs[0]->getFirstStep();
    Step* parallel = jobs[0]->getNextStep(serial);
    parallel->job_type_ = 1;
    parallel->stepVars()->flags |= StepVars::SV_MPICH;
    serial->hold_until_ = at(90);
    serial->stepVars()->image_size = 200000000000LL;
    // Carries nothing but the list of requested fields. do_command is empty because the
    // transaction is never run.
    class Named : public TransAction {
    public:
        GenericVector* specificationVector() override { return &fields; }
        void do_command() override {}
        SimpleVector<int> fields;
    };
    // Sends a job through a memory stream with only the named fields and returns the decoded copy,
    // which the caller releases.
    auto travelled = [](Job* j, const std::vector<int>& fields) {
        Named named;
        for (int f : fields) named.fields.insert(f);
        Thread* self = Thread::current();
        TransAction* saved = self->transaction;
        // The encoder finds the requested fields through the current thread's transaction. The old
        // one must be put back before this function returns, because named is a local object.
        self->transaction = &named;
        MemoryRecordStream out;
        out.encode();
        Element* e = j;
        EXPECT_TRUE(out.route(e));
        EXPECT_TRUE(out.endofrecord(TRUE));
        self->transaction = saved;
        std::vector<char> bytes = out.bytes();
        MemoryRecordStream in(bytes.data(), bytes.size());
        in.decode();
        // Moves to the first record before anything is decoded from it.
        in.skiprecord();
        Element* got = nullptr;
        EXPECT_TRUE(Element::route_decode(in, got));
        // Gives null if the decoded object is no Job, which is why the release loop at the end of
        // the test checks each copy.
        Job* copy = dynamic_cast<Job*>(got);
        EXPECT_NE(copy, nullptr);
        return copy;
    };
    auto listed = [&](const std::vector<Job*>& js, int mode, const std::vector<int>& cats) {
        std::vector<Job*> arr = js;
        arr.push_back(nullptr);
        init_default_disp_recs();
        ZvqListingOptions o;
        o.mode = mode;
        o.categories = cats;
        std::string text;
        outCapture(&text);
        DisplayJobInfo(arr.data(), static_cast<int>(js.size()), o);
        outCapture(nullptr);
        return text;
    };
    struct Case {
        int mode;
        std::vector<const char*> names;
    };
    // There are 38 cases: the standard listing, each of the 18 categories alone with -f and with
    // -r, and all 18 together with -r. Alone, a category cannot borrow a field that another one
    // requested.
    std::vector<Case> cases = {{ZVQ_STANDARD, {}}};
    const char* all[] = {"jn", "sn", "id", "o",  "st", "dq", "dd", "dc", "dh",
                         "cc", "is", "jt", "nh", "nw", "gl", "gu", "a",  "h"};
    for (const char* n : all) {
        cases.push_back({ZVQ_CUSTOM, {n}});
        cases.push_back({ZVQ_RAW, {n}});
    }
    cases.push_back({ZVQ_RAW, std::vector<const char*>(std::begin(all), std::end(all))});
    for (const Case& c : cases) {
        std::vector<int> cats;
        std::string label = c.mode == ZVQ_STANDARD ? "standard" : c.mode == ZVQ_RAW ? "-r" : "-f";
        for (const char* n : c.names) {
            int f = 0;
            ASSERT_EQ(CheckUserFormat(n, cats.data(), static_cast<int>(cats.size()), &f), 0);
            cats.push_back(f);
            label += std::string(" %") + n;
        }
        std::vector<Job*> copies;
        // ListingFields gives the fields for this mode and these categories, and the copy travels
        // with just those. If a column reads a field missing from that list, its text differs from
        // the whole job's, and the label names the case.
        for (Job* j : jobs) copies.push_back(travelled(j, ListingFields(c.mode, cats)));
        EXPECT_EQ(listed(copies, c.mode, cats), listed(jobs, c.mode, cats)) << label;
        for (Job* j : copies)
            if (j) j->deallocate();
    }
}

// The first job gets a serial step with limits, checkpoint names and resource requests on both its
// node and its task. The second adds a running parallel step, so one listing covers both forms.
TEST_F(Listings, JobQueueLong) {
    queue();
    Step* s = jobs[0]->getFirstStep();
    s->stepVars()->setRareText(&StepVarsRare::ckpt_dir, "/ck/");
    s->stepVars()->setRareText(&StepVarsRare::ckpt_file, "f1");
    s->stepVars()->setLimits().wall_hard = 3600;
    s->stepVars()->setLimits().wall_soft = 7200;
    s->stepVars()->setLimits().data_hard = 1073741824;
    Node* n = new Node();
    Task* t = new Task();
    t->taskVars()->executable = "/bin/simulate";
    t->taskVars()->arguments = "--fast";
    t->addResourceReq("ConsumableCpus", 2);
    t->addResourceReq("ConsumableMemory", 1024);
    n->addResourceReq("Licence", 3);
    n->addTask(t);
    s->addNode(n);
    // A running parallel step: the requests of its non-master task, the consumables its
    // three instances hold, its two network statements and its node block.
    Job* p = job("node2.example.org", 18, "dave", 2);
    Step* ps = step(p, 0, Step::RUNNING, "parallel");
    ps->job_type_ = 1;
    // Two network statements, separated by a semicolon.
    ps->setRareText(&StepRare::network_usages, "sn_all,0,US,1;mpi,42,IP,2");
    Node* pn = new Node();
    pn->name = "workers";
    pn->min = pn->max = 2;
    pn->addMachine("compute1.example.org");
    pn->addMachine("compute2.example.org");
    Task* master = new Task();
    // Type 1 marks the master task. Its request for one CPU differs from the worker's four, so a
    // mix-up would show in the listing.
    master->task_type = 1;
    master->taskVars()->executable = "/usr/bin/poe";
    master->addResourceReq("ConsumableCpus", 1);
    pn->addTask(master);
    Task* worker = new Task();
    worker->addResourceReq("ConsumableCpus", 4);
    worker->addResourceReq("ConsumableMemory", 512);
    // The same request twice, to show how the listing treats a repeat.
    worker->addResourceReq("ConsumableMemory", 512);
    // The third instance has no machine name.
    const char* hosts[3] = {"compute1.example.org", "compute2.example.org", ""};
    for (int i = 0; i < 3; ++i) {
        TaskInstance* ti = new TaskInstance();
        ti->task_id = i;
        ti->machine_name = hosts[i];
        worker->addTaskInstance(ti);
    }
    pn->addTask(worker);
    ps->addNode(pn);
    ps->addMachine(static_cast<ZvMachine*>(Machine::get_machine("compute1.example.org")));
    ps->addMachine(static_cast<ZvMachine*>(Machine::get_machine("compute2.example.org")));
    expectGolden("zvrq_long.txt", [&] { listJobs(ZVQ_LONG); });
}

// Each run of blanks, tabs and line breaks becomes one blank, and those at the ends go away. The
// line break and tab before "(KeyboardIdle" turn into a single blank, and a text of blanks alone
// becomes empty.
TEST(LongListingTexts, ExpressionsOnOneLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"(LoadAvg < 2.0)  &&\n\t(KeyboardIdle > 60)", "(LoadAvg < 2.0) && (KeyboardIdle > 60)"},
        {"  T \n", "T"},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatExpression2(c.first), c.second) << c.first;
}

TEST(LongListingTexts, RequestsInstancesNetworkUsagesAndTrees) {
    // Memory amounts are in megabytes and printed in a fitting unit: 1024 becomes "1 gb" and 1536
    // becomes "1.500 gb". The names match in any case. Two equal requests print once and are not
    // added up. Other names keep their number as it is, up to the largest unsigned 64-bit value. A
    // malformed request is dropped: no parentheses, no name, no closing one, a sign, a letter
    // after the digits or no digits.
    struct Req {
        std::vector<string> in;
        const char* out;
    } reqs[] = {
        {{"ConsumableCpus(2)", "ConsumableMemory(1024)"}, "ConsumableCpus(2) ConsumableMemory(1 gb)"},
        {{"consumablevirtualmemory(1536)", "consumablevirtualmemory(1536)"},
         "consumablevirtualmemory(1.500 gb)"},
        {{"ConsumableLargePageMemory(0)", "Licence(18446744073709551615)"},
         "ConsumableLargePageMemory(0 b) Licence(18446744073709551615)"},
        {{"broken", "(3)", "x(3", "x(-1)", "x(1a)", "x()"}, ""},
        {{}, ""},
    };
    for (const Req& r : reqs) EXPECT_EQ(FormatResourceReqs(r.in), r.out);

    // The host is cut at its first dot, so ".hidden" leaves nothing before the colon, while an
    // empty name prints as "null". A host of 60 letters keeps 47 and gets a '-', 48 characters in
    // all. A null instance gives an empty text.
    ZVQ_TASK_INST a{3, "node7.example.org"}, b{0, ""}, c{1, ".hidden"}, d{2, std::string(60, 'x')};
    EXPECT_EQ(FormatTaskInstance(&a), "node7:3:");
    EXPECT_EQ(FormatTaskInstance(&b), "null:0:");
    EXPECT_EQ(FormatTaskInstance(&c), ":1:");
    EXPECT_EQ(FormatTaskInstance(&d), std::string(47, 'x') + "-:2:");
    EXPECT_EQ(FormatTaskInstance(nullptr), "");

    // The number of each statement comes first, then its last, first and third parts:
    // "mpi,42,IP,2" starts as "42(2,mpi,IP". Lines after the first are indented by 21 blanks. Text
    // that is no statement gives nothing.
    EXPECT_EQ(FormatNetworkUsage("sn_all,0,US,1;mpi,42,IP,2"),
              "0(1,sn_all,US,0,0),\n" + std::string(21, ' ') + "42(2,mpi,IP,1,0),\n");
    EXPECT_EQ(FormatNetworkUsage(""), "");
    EXPECT_EQ(FormatNetworkUsage("not a statement"), "");

    std::vector<ZVQ_MACH> ms;
    // The hosts are printed as m0, m1, m3, m2, m4, not in list order. "SOME_RUNNING" appears as
    // "RUNNING", and an empty status leaves nothing after the colon. With a cluster name the
    // heading starts after a blank line, names the cluster and has no underline.
    for (int i = 0; i < 5; ++i) ms.push_back({"m" + std::to_string(i), i == 1 ? "SOME_RUNNING" : ""});
    std::string out;
    outCapture(&out);
    DisplayStepHTreePreorder(ms, 2, 0, 0, 1, nullptr);
    DisplayStepHTreePreorder(ms, 2, 0, 0, 1, "east");
    outCapture(nullptr);
    const std::string tree = "    m0:\n    m1:RUNNING\n    m3:\n    m2:\n    m4:\n";
    EXPECT_EQ(out, "Job Step Status on Allocated Hosts \n----------------------------------\n\n" + tree +
                       "\nJob Step Status on Allocated Hosts, from cluster east\n" + tree);
}

TEST_F(Listings, MachineStatusStandardWithSummary) {
    cluster();
    expectGolden("zvrstatus_standard.txt", [&] { listMachines(ZVS_STANDARD, {}, true); });
}

// Four listings of the same machines. Only the custom and raw ones take the categories; the
// resource and memory node listings print fixed contents.
TEST_F(Listings, MachineStatusCustomRawResourcesMcms) {
    cluster();
    std::vector<int> cats;
    for (const char* n : {"n", "inq", "l", "sts", "v", "d", "cpu"}) {
        int f = 0;
        ASSERT_EQ(CheckStatusFormat(n, cats.data(), static_cast<int>(cats.size()), &f), 0);
        cats.push_back(f);
    }
    expectGolden("zvrstatus_custom.txt", [&] { listMachines(ZVS_CUSTOM, cats); });
    expectGolden("zvrstatus_raw.txt", [&] { listMachines(ZVS_RAW, cats); });
    expectGolden("zvrstatus_resources.txt", [&] { listMachines(ZVS_RESOURCES); });
    expectGolden("zvrstatus_mcms.txt", [&] { listMachines(ZVS_MCMS); });
}

TEST_F(Listings, MachineStatusLongAdaptersRegions) {
    ZvrMachine* m = machine("x86node1.example.org", "x86_64", 3, 0.5, "Idle");
    // A record without a single field, so the golden file fixes what the long listing prints when
    // everything is absent. It joins machines to be freed in TearDown and to appear in the adapter
    // listing.
    ZvrMachine* bare = new ZvrMachine("bare.example.org");
    bare->index();
    machines.push_back(bare);
    REGION_STATUS r{"r1", "x86node1.example.org", 10, 3};
    expectGolden("zvrstatus_long.txt", [&] {
        // A call with null comes before each machine, so its output is part of the golden text as
        // well.
        DisplayLongFormat(nullptr, nullptr);
        DisplayLongFormat(m, &r);
        DisplayLongFormat(nullptr, nullptr);
        DisplayLongFormat(bare, nullptr);
    });
    expectGolden("zvrstatus_adapters.txt", [&] {
        for (ZvrMachine* x : machines) {
            DisplayAdapterLongFormat(nullptr);
            DisplayAdapterLongFormat(x);
        }
    });
    // A region without a manager name and with zero counts, next to the filled one.
    REGION_STATUS r2{"r2", "", 0, 0};
    expectGolden("zvrstatus_regions.txt", [&] {
        DisplayRegionFormat(&r);
        DisplayRegionFormat(&r2);
    });
}

// The summary finds a present machine among the configured ones by its name in any
// case, the first of two equal names; 20,000 present machines all find theirs.
TEST(MachineSummary, PresentMachinesFoundByNameInAnyCase) {
    ZvsSummary s;
    std::vector<MACH_STATUS_SUMMARY> cfg(3);
    cfg[0].name = "Node1.Example.ORG";
    cfg[1].name = "node1.example.org";
    cfg[2].name = "node2.example.org";
    s.begin(cfg);
    MACH_STATUS_SHORT r;
    r.name = "NODE1.example.org";
    r.jobs_in_queue = 7;
    s.add(r);
    // Only the name changes; the machine matches no configured one and goes to the unconfigured
    // list under the name it came with.
    r.name = "stranger.example.org";
    s.add(r);
    EXPECT_EQ(s.configured[0].present, 1);
    EXPECT_EQ(s.configured[0].jobs_in_queue, 7);
    EXPECT_EQ(s.configured[1].present, 0);
    EXPECT_EQ(s.configured[2].present, 0);
    EXPECT_EQ(s.unconfigured, std::vector<std::string>{"stranger.example.org"});

    const int n = 20000;
    std::vector<MACH_STATUS_SUMMARY> many(n);
    for (int i = 0; i < n; ++i) many[static_cast<size_t>(i)].name = "m" + std::to_string(i) + ".example.org";
    ZvsSummary big;
    big.begin(many);
    // The machines arrive in the reverse of the configured order and with other letter case, so
    // neither position nor exact spelling can find them.
    for (int i = n - 1; i >= 0; --i) {
        MACH_STATUS_SHORT m;
        m.name = "M" + std::to_string(i) + ".EXAMPLE.org";
        big.add(m);
    }
    int present = 0;
    for (const MACH_STATUS_SUMMARY& c : big.configured) present += c.present;
    EXPECT_EQ(present, n);
    EXPECT_TRUE(big.unconfigured.empty());
}

}  // namespace
