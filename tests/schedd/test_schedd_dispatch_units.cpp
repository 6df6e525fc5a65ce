// Dispatch in process on the real daemon object: the rule table that picks a job
// command's machines, the job-command and start-order failure tables over real
// step objects, a root send that cannot start, the central manager report wire at
// peer versions 201 and 202 (golden bytes), and the retry counts of the job
// announcement and of the direct step orders.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CmReports.h"
#include "EntryQuestions.h"
#include "ResMgrEvents.h"
#include "Spool.h"
#include "StepOrders.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "base/printer.h"
#include "base/zverror.h"
#include "cmds/JobCmds.h"
#include "cmds/StepCmds.h"
#include "config/ZvConfig.h"
#include "model/Job.h"
#include "model/RmEvent.h"
#include "model/SchedulerRegistration.h"
#include "net/Hierarchical.h"
#include "schedd_test_helpers.h"
#include "store/JobQueue.h"
#include "store/SpoolDb.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

using zvtest::LogCapture;

// Communiques handed to the root-send seam instead of being sent.
std::mutex g_sent_m;
std::vector<HierarchicalCommunique*> g_sent;
int captureSend(void (*)(void*), void* arg) {
    std::lock_guard<std::mutex> g(g_sent_m);
    g_sent.push_back(static_cast<HierarchicalCommunique*>(arg));
    return 0;
}
int failSend(void (*)(void*), void*) { return -1; }

class DispatchUnits : public ::testing::Test {
protected:
    void SetUp() override {
        installZmFactories();
        zv::registerModelTypes();
        log_ = new LogCapture();
        printer_ = new Printer(log_, D_ALWAYS | D_ERROR | D_JOB | D_HIERARCHICAL | D_FULLDEBUG);
        Printer::setDefPrinter(printer_);
        ScheddDispatch::startThread = captureSend;
    }
    void TearDown() override {
        ASSERT_TRUE(zvtest::waitFor([&] { return d.threadsRunning() == 0; }));
        d.forEachStep([](ScheddStep* e) {
            for (size_t i = 0; i < e->machines.size(); ++i) e->dequeueStep(static_cast<int>(i));
        });
        for (ZmJob* j : jobs_) {
            d.deleteJob(j);
            j->rel_ref("test");
        }
        for (HierarchicalCommunique* c : sent()) delete c;
        g_sent.clear();
        ScheddDispatch::startThread = captureSend;
        Printer::setDefPrinter(nullptr);
        delete printer_;
    }
    std::vector<HierarchicalCommunique*> sent() {
        std::lock_guard<std::mutex> g(g_sent_m);
        return g_sent;
    }
    // A job with one step in state, one (registered) machine per status code.
    ScheddStep* step(const std::string& id, int state, const std::vector<int>& codes) {
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        job->id_ = id.c_str();
        auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
        s->id_ = (id + ".0").c_str();
        s->state_ = state;
        s->dispatch_time_ = 5000000000LL;
        for (size_t k = 0; k < codes.size(); ++k) {
            std::string name = id + "-m" + std::to_string(k);
            Status* st = s->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine(name.c_str())));
            st->state(codes[k]);
        }
        job->addStep(s);
        jobs_.push_back(job);
        EXPECT_EQ(d.insertJob(job, 0), 0);
        ScheddStep* e = d.findStep(s->id(), "test");
        if (e) e->rel_stepRef("test");
        return e;
    }
    int code(ScheddStep* e, int i) { return zv::statusCodeAt(e, i); }

    ZmDaemon d;
    LogCapture* log_ = nullptr;
    Printer* printer_ = nullptr;
    std::vector<ZmJob*> jobs_;
};

TEST_F(DispatchUnits, RuleTableChoosesDestinationsSkipsAndRequeues) {
    enum { NONE, DEST, SKIP };
    struct Case {
        int command, status, answer, where, after;
    } cases[] = {
        {89, 0, 1, NONE, 11},  {89, 13, 1, NONE, 11}, {89, 11, 1, NONE, 11},  {89, 4, 0, DEST, 4},
        {53, 0, 1, SKIP, 13},  {53, 14, 1, SKIP, 13}, {53, 11, 1, SKIP, 11},  {53, 13, 1, SKIP, 13},
        {53, 3, 0, DEST, 8},   {53, 19, 0, DEST, 8},  {53, 5, 0, NONE, 5},    {56, 11, 1, SKIP, 0},
        {56, 14, 1, SKIP, 0},  {56, 0, 1, SKIP, 0},   {56, 2, 0, DEST, 10},   {56, 12, 0, SKIP, 12},
        {56, 15, 0, SKIP, 15}, {56, 6, 0, NONE, 6},   {55, 0, 1, SKIP, 0},    {55, 13, 1, SKIP, 13},
        {55, 4, 1, DEST, 4},   {219, 4, 1, DEST, 4},  {219, 11, 1, DEST, 11}, {17, 4, 1, NONE, 4},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("command " + std::to_string(c.command) + " status " + std::to_string(c.status));
        ScheddStep* e = step("rt" + std::to_string(n++), Step::RUNNING, {c.status});
        ASSERT_NE(e, nullptr);
        std::vector<string> dest, skipped;
        e->Lock("test");
        int r = d.dispatch().getDestinationNodes(c.command, e, 0, zv::statusAt(e, 0), dest, skipped);
        e->UnLock("test");
        EXPECT_EQ(r, c.answer);
        EXPECT_EQ(dest.size(), c.where == DEST ? 1u : 0u);
        EXPECT_EQ(skipped.size(), c.where == SKIP ? 1u : 0u);
        EXPECT_EQ(code(e, 0), c.after);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(DispatchUnits, JobCommandsGoInOneCommuniqueWithTheSkippedMachines) {
    // Vacate: one machine running, one vacated: only the first is told, the second
    // travels as skipped, and the answer says a machine needed it.
    ScheddStep* e = step("vac", Step::RUNNING, {3, 15});
    e->Lock("test");
    EXPECT_EQ(d.dispatch().sendCommands(e, CMD_VacateJob), 0);
    e->UnLock("test");
    ASSERT_EQ(sent().size(), 1u);
    HierarchicalCommunique* c = sent()[0];
    ASSERT_EQ(c->destinationCount(), 1);
    EXPECT_EQ(c->destination(0), "vac-m0");
    auto* cmd = dynamic_cast<ScheddJobCmd*>(c->data());
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->code, CMD_VacateJob);
    EXPECT_EQ(cmd->dispatchTime, 5000000000LL);
    EXPECT_EQ(cmd->failedNodes, std::vector<string>{string("vac-m1")});
    EXPECT_EQ(c->mode(), 0);
    EXPECT_EQ(code(e, 0), 10);

    // Complete with every machine done or idle: nothing is sent, all end at 11.
    ScheddStep* f = step("cmp", Step::RUNNING, {11, 0});
    f->Lock("test");
    EXPECT_EQ(d.dispatch().sendCommands(f, CMD_CompleteJob), 1);
    f->UnLock("test");
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(code(f, 0), 11);
    EXPECT_EQ(code(f, 1), 11);

    // A verify still queued to the machine is not queued again.
    ScheddStep* v = step("ver", Step::RUNNING, {4});
    v->machineDispatch.assign(1, 0x4);
    v->Lock("test");
    EXPECT_EQ(d.dispatch().sendCommands(v, CMD_VerifyJob), 1);
    v->UnLock("test");
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_NE(log_->text().find("previous verify request still queued to ver-m0. Not queuing new one."),
              std::string::npos);
}

// Machines a start order could not reach get it again, from the root, while
// deliveries are left; after the last one they are reset and the step is rejected.
// A node that took the order and failed it rejects the step at once. A step with
// network statements has a one-root tree: its retry carries the whole tree and
// delivers only to the machines missed.
TEST_F(DispatchUnits, StartOrderFailuresRetryUnreachedMachinesAndRejectOnOthers) {
    struct Case {
        const char* name;
        int delivery;
        std::vector<int> errors;          // per machine, 0: not failed
        std::vector<int> after;           // status codes after the report (when not rejected)
        std::vector<std::string> resent;  // machines of the order sent again
        std::string rejection;            // logged, empty when the step is not rejected
        bool network = false;
    } cases[] = {
        {"unreached", 1, {0x20, 0, 0x20}, {1, 1, 1}, {"unreached-m0", "unreached-m2"}, ""},
        {"third", 3, {0, 0x20, 0}, {1, 1, 1}, {"third-m1"}, ""},
        {"last",
         4,
         {0x20, 0, 0x20},
         {0, 1, 0},
         {},
         "JOB_START: Step last.0 failed to send job to Startd on last-m0 4 times."},
        {"refused",
         1,
         {0x20, 0x8, 0x4},
         {},
         {},
         "The Step (refused.0) is being rejected due to error(Node has no information on the step) on node "
         "(refused-m1)"},
        {"tables", 1, {0x20, 0, 0x20}, {1, 1, 1}, {"tables-m0", "tables-m2"}, "", true},
        {"tableslast",
         4,
         {0, 0x20, 0},
         {1, 0, 1},
         {},
         "JOB_START: Step tableslast.0 failed to send job to Startd on tableslast-m1 4 times.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t sentBefore = sent().size();
        ScheddStep* e = step(c.name, Step::PENDING, {1, 1, 1});
        if (c.network) e->step->setRareText(&StepRare::network_usages, "MPI,7,US,1");
        auto* o = static_cast<ScheddJobStartOrder*>(ScheddJobStartOrder::allocScheddJobStartOrder(1));
        o->get_ref("test");
        o->setStep(e->step);
        o->delivery = c.delivery;
        for (size_t i = 0; i < c.errors.size(); ++i)
            if (c.errors[i])
                o->addErrorMachine(string((std::string(c.name) + "-m" + std::to_string(i)).c_str()),
                                   c.errors[i]);
        o->reportFailure();
        ASSERT_TRUE(zvtest::waitFor([&] { return d.threadsRunning() == 0; }));
        if (c.rejection.empty()) {
            for (size_t i = 0; i < c.after.size(); ++i)
                EXPECT_EQ(code(e, static_cast<int>(i)), c.after[i]) << i;
        }
        EXPECT_EQ(log_->text().find(c.rejection.empty() ? std::string(c.name) + ".0 is being rejected"
                                                        : c.rejection) != std::string::npos,
                  !c.rejection.empty())
            << log_->text();
        // Start orders sent again (a rejection sends job commands of its own).
        std::vector<HierarchicalCommunique*> orders;
        std::vector<HierarchicalCommunique*> all = sent();
        for (size_t i = sentBefore; i < all.size(); ++i)
            if (dynamic_cast<ScheddJobStartOrder*>(all[i]->data())) orders.push_back(all[i]);
        EXPECT_EQ(orders.size(), c.resent.empty() ? 0u : 1u);
        if (orders.size() == 1 && !c.resent.empty()) {
            HierarchicalCommunique* r = orders[0];
            std::vector<std::string> names, addressed;
            for (int i = 0; i < r->destinationCount(); ++i) {
                names.push_back(r->destination(i).c_str());
                if (r->addressed(i)) addressed.push_back(r->destination(i).c_str());
            }
            EXPECT_EQ(addressed, c.resent);
            EXPECT_EQ(r->oneRoot(), c.network);
            EXPECT_EQ(r->deliversOnly(), c.network);
            if (c.network) {
                std::vector<std::string> whole;
                for (int i = 0; i < 3; ++i) whole.push_back(std::string(c.name) + "-m" + std::to_string(i));
                EXPECT_EQ(names, whole) << "the whole tree";
                // A machine that took the first send does not stop the retry.
                zv::statusAt(e, 1)->state(Status::READY);
            } else {
                EXPECT_EQ(names, c.resent);
                EXPECT_EQ(r->fanout(), static_cast<int>(c.resent.size()))
                    << "every retried machine is sent from here";
            }
            auto* again = static_cast<ScheddJobStartOrder*>(r->data());
            EXPECT_EQ(again->delivery, c.delivery + 1);
            EXPECT_EQ(again->dispatchTime, e->step->dispatch_time_);
            EXPECT_NE(log_->text().find("JOB_START: Step " + std::string(c.name) +
                                        ".0 cannot reach the node daemon on " + c.resent[0]),
                      std::string::npos);
            // Sent again only while the step still waits for that dispatch.
            EXPECT_TRUE(d.dispatch().startOrderStillWanted(*again, *r));
            e->step->dispatch_time_ += 1;
            EXPECT_FALSE(d.dispatch().startOrderStillWanted(*again, *r));
            e->step->dispatch_time_ -= 1;
        }
        o->rel_ref("test");
    }
}

// A step with network statements goes down a tree with one root (the exchange of
// its tables merges at the root); others keep the transport's top nodes.
TEST_F(DispatchUnits, StepsWithNetworkStatementsGoDownATreeWithOneRoot) {
    for (bool network : {false, true}) {
        SCOPED_TRACE(network ? "network" : "plain");
        size_t before = sent().size();
        ScheddStep* e = step(network ? "net" : "plain", Step::PENDING, {1, 1, 1, 1});
        if (network) e->step->setRareText(&StepRare::network_usages, "MPI,7,US,1");
        e->Lock("test");
        d.dispatch().sendStartOrders(e, e->step);
        e->UnLock("test");
        ASSERT_EQ(sent().size(), before + 1);
        HierarchicalCommunique* c = sent().back();
        EXPECT_EQ(c->oneRoot(), network);
        EXPECT_FALSE(c->deliversOnly());
        EXPECT_EQ(c->destinationCount(), 4);
        EXPECT_EQ(c->parentOf(1), network ? 0 : -1);
    }
}

// A start tells the registered outside schedulers (UpdateStep with the step) even
// when its start orders cannot go.
TEST_F(DispatchUnits, StartOrderWhoseThreadCannotStartLeavesTheStepIdle) {
    ScheddDispatch::startThread = failSend;
    std::vector<std::string> events;
    zv_schedd_event_tap = [&events](RmEvent* ev) { events.push_back(ev->describe().c_str()); };
    ScheddStep* e = step("nothread", Step::IDLE, {});
    e->Lock("test");
    // The central manager's assignment, as JobStart reads it into the Idle step.
    for (const char* m : {"nothread-a", "nothread-b"})
        e->step->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine(m)));
    EXPECT_EQ(d.dispatch().initiateStepStart(e, e->step), 1) << log_->text();
    e->UnLock("test");
    zv_schedd_event_tap = nullptr;
    EXPECT_NE(std::find(events.begin(), events.end(), "12 203 nothread.0"), events.end());
    EXPECT_NE(log_->text().find("Unable to allocate thread"), std::string::npos);
    // Reported as not reached, then taken back: nothing keeps the step Pending.
    ASSERT_TRUE(zvtest::waitFor([&] {
        e->ShareLock("test");
        int s = e->step->state();
        e->UnLock("test");
        return s == Step::IDLE;
    })) << log_->text();
}

// The job queue's explicit syncs wait in the fault seam until released; the tree's
// sends are recorded and fail (the node cannot be resolved).
std::mutex g_hold_m;
std::condition_variable g_hold_cv;
bool g_sync_waiting = false, g_sync_released = false, g_sent_before_sync = false;
int g_sends = 0;
int holdSync(const char* op) {
    if (std::string(op) != "sync") return 0;
    std::unique_lock<std::mutex> g(g_hold_m);
    g_sync_waiting = true;
    g_hold_cv.notify_all();
    // Held at most 5 s: a sync on the answer's path is then a failure, not a hang.
    g_hold_cv.wait_for(g, std::chrono::seconds(5), [] { return g_sync_released; });
    return 0;
}
int recordSend(const string&, string&, int&) {
    std::lock_guard<std::mutex> g(g_hold_m);
    if (!g_sync_released) g_sent_before_sync = true;
    ++g_sends;
    g_hold_cv.notify_all();
    return 0;
}
// The root-send threads asked for: the first is run by the test, later ones (the
// retries of an order that could not be sent) are only kept.
std::vector<std::pair<void (*)(void*), void*>> g_threads;
int keepThread(void (*fn)(void*), void* arg) {
    std::lock_guard<std::mutex> g(g_sent_m);
    g_threads.emplace_back(fn, arg);
    g_sent.push_back(static_cast<HierarchicalCommunique*>(arg));
    return 0;
}

// JobStart from the central manager: the answer comes once the step's Pending store
// is committed, without waiting for the disk (the manager's next order on the
// connection goes on); the start order waits for the job queue's sync and reaches
// no node before it, so no node runs a start the disk may not have.
TEST_F(DispatchUnits, JobStartAnswersBeforeTheSyncAndItsStartOrderWaitsForIt) {
    zvtest::TempDir tmp;
    std::string spool = tmp.file("spool");
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    auto cfg = std::make_unique<ZvConfig>();
    cfg->parseText(("SPOOL = " + spool + "\n[machine js-m0]\n").c_str(), "/cfg/Zorv_config");
    cfg->refineConfigObjects();
    d.setConfiguration(std::move(cfg));
    ZvError* err = d.spool().createJobQueue();
    ASSERT_EQ(err, nullptr) << (err ? err->explain().c_str() : "");
    ASSERT_NE(step("js", Step::IDLE, {}), nullptr);
    ZmJob* job = jobs_.back();
    job->number_ = 3;
    job->queue_key_ = 3;
    ASSERT_EQ(d.spool().jobQueue->store(*job), 0);

    // The manager's copy of the step: one machine, one task instance.
    Step* order = Step::allocate();
    order->get_ref("test");
    order->id_ = "js.0";
    order->dispatch_time_ = 5000000100LL;
    auto* node = new Node();
    auto* task = new Task();
    node->addTask(task);
    order->addNode(node);
    order->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine("js-m0")))->state(Status::PENDING);
    node->addMachine("js-m0");
    auto* ti = new TaskInstance();
    ti->machine_name = "js-m0";
    task->addTaskInstance(ti);

    ScheddDispatch::startThread = keepThread;
    HierarchicalCommunique::setAddressResolver(recordSend);
    zv::SpoolDb::setFaultHook(holdSync);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    struct timeval tenSeconds = {10, 0};
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds);
    {
        NetRecordStream cm(new FileDesc(sv[1], FileDesc::UNIX_STREAM), true);
        NetRecordStream schedd(new FileDesc(sv[0], FileDesc::UNIX_STREAM), true);
        string id = "js.0";
        cm.encode();
        cm.setRouteFlag(0x32000003u);
        ASSERT_TRUE(cm.route(id) && Element::route_encode(cm, order) && cm.endofrecord(TRUE));
        schedd.decode();
        ASSERT_TRUE(schedd.skiprecord());
        schedd.setRouteFlag(0x32000003u);
        d.dispatch().jobStartCommand(schedd);
        int answer = 0;
        cm.decode();
        ASSERT_TRUE(cm.skiprecord() && cm.route(answer));
        EXPECT_EQ(answer, 1) << log_->text();
    }
    // Answered with nothing synced; the store is committed: Pending there.
    {
        std::lock_guard<std::mutex> g(g_hold_m);
        EXPECT_FALSE(g_sync_waiting);
    }
    std::unique_ptr<Context> stored(d.spool().jobQueue->fetch(3));
    ASSERT_TRUE(stored);
    Job* back = dynamic_cast<Job*>(stored.get());
    ASSERT_TRUE(back && back->getFirstStep());
    EXPECT_EQ(back->getFirstStep()->state(), Step::PENDING);

    // The start order's thread: it waits for the sync, then sends.
    std::pair<void (*)(void*), void*> first;
    {
        std::lock_guard<std::mutex> g(g_sent_m);
        ASSERT_EQ(g_threads.size(), 1u);
        first = g_threads[0];
        g_sent.clear();  // the thread frees its communique
    }
    std::thread root([&] { first.first(first.second); });
    {
        std::unique_lock<std::mutex> g(g_hold_m);
        ASSERT_TRUE(g_hold_cv.wait_for(g, std::chrono::seconds(10), [] { return g_sync_waiting; }));
        EXPECT_FALSE(g_hold_cv.wait_for(g, std::chrono::milliseconds(100), [] { return g_sends > 0; }));
        g_sync_released = true;
        g_hold_cv.notify_all();
    }
    root.join();
    zv::SpoolDb::setFaultHook(nullptr);
    HierarchicalCommunique::setAddressResolver(nullptr);
    {
        std::lock_guard<std::mutex> g(g_hold_m);
        EXPECT_GT(g_sends, 0);
        EXPECT_FALSE(g_sent_before_sync);
    }
    // The order could not reach its node: its retry is queued (kept here, not run).
    {
        std::lock_guard<std::mutex> g(g_sent_m);
        for (auto& t : g_threads)
            if (t != first) delete static_cast<HierarchicalCommunique*>(t.second);
        g_threads.clear();
        g_sent.clear();
    }
    order->rel_ref("test");
}

// ---- the central manager's report wire

class Snapshot : public XdrMemStream {
public:
    using XdrMemStream::XdrMemStream;
    bool_t endofrecord(bool_t) override {
        if (!at) at = position();
        return TRUE;
    }
    size_t at = 0;
};

std::vector<char> golden(const std::string& name, const std::vector<char>& now) {
    std::string path = std::string(ZV_SOURCE_DIR) + "/tests/schedd/golden/" + name + ".bin";
    if (std::getenv("ZV_REGEN_GOLDEN")) {
        std::ofstream out(path, std::ios::binary);
        out.write(now.data(), static_cast<std::streamsize>(now.size()));
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(DispatchUnits, ReportWireByPeerVersion) {
    struct Case {
        const char* golden;
        int command, version;
        std::function<OutboundTransAction*()> make;
    } cases[] = {
        {"cm_vacated_201", 12, 201,
         [] { return new JobStatusOutboundTransaction(12, "h.1.0", 5000000000LL, 1); }},
        {"cm_vacated_202", 12, 202,
         [] { return new JobStatusOutboundTransaction(12, "h.1.0", 5000000000LL, 1); }},
        {"cm_running_202", 9, 202,
         [] { return new JobStatusOutboundTransaction(9, "h.1.0", 5000000000LL, 1); }},
        {"cm_rejected_202", 11, 202,
         [] { return new CMRejectOutboundTransaction(11, "h.1.0", 5000000000LL, string("node-a")); }},
        {"cm_completed_202", 10, 202,
         [] { return new CMCompletionOutboundTransaction(10, "h.1.0", 5000000000LL, 3); }},
    };
    std::map<std::string, size_t> sizes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        Machine* cm = Machine::get_machine((std::string("cm-v") + std::to_string(c.version)).c_str());
        cm->setVersion(c.version);
        OutboundTransAction* t = c.make();
        t->get_ref("test");
        t->setMachine(cm);
        Snapshot s(4096);
        s.encode();
        t->stream = &s;
        t->do_command();
        t->stream = nullptr;
        std::vector<char> now(s.buffer(), s.buffer() + s.at);
        EXPECT_EQ(now, golden(c.golden, now));
        sizes[c.golden] = now.size();
        t->rel_ref("test");
    }
    // The vacate-and-hold int goes only to peers above 201.
    EXPECT_EQ(sizes["cm_vacated_202"], sizes["cm_vacated_201"] + 4);
}

// A vacate order that its node refuses (-1) or that is purged from its queue ends
// the step's part on that machine as vacated: the step's one machine is done, so the
// vacate completes and the step is Idle again, not left waiting for the machine.
TEST_F(DispatchUnits, RefusedOrPurgedVacateOrderEndsTheMachinesPart) {
    struct Case {
        const char* id;
        bool purged;  // else answered -1
        const char* logged;
    } cases[] = {
        {"vac1", false, "VACATE_FRGN_JOB: Step vac1.0 enqueued to Startd on ?."},
        {"vac2", true, "VACATE_FRGN_JOB: Calling purgeIdle for step vac2.0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ScheddStep* e = step(c.id, Step::VACATE_PENDING, {Status::RUNNING});
        ASSERT_NE(e, nullptr);
        log_->clear();
        auto* t = new StartdVacateOutboundTransaction(d, e, 0);
        t->get_ref("test");
        if (c.purged) {
            e->Lock("test");
            t->cancel();
            e->UnLock("test");
        } else {
            // What the node sends back: the step id it was given, then -1.
            XdrMemStream answer(256);
            answer.encode();
            string id = e->stepId;
            int refused = -1;
            ASSERT_TRUE(answer.route(id) && answer.route(refused));
            XdrMemStream s(answer.buffer(), answer.position());
            s.decode();
            t->stream = &s;
            t->do_command();
            t->stream = nullptr;
            EXPECT_EQ(t->result, 1);
        }
        EXPECT_NE(log_->text().find(c.logged), std::string::npos) << log_->text();
        e->ShareLock("test");
        EXPECT_EQ(e->step->state(), Step::IDLE) << log_->text();
        e->UnLock("test");
        t->rel_ref("test");
    }
}

TEST_F(DispatchUnits, JobArrivedIsSentSixTimesThenTheCentralManagerIsReset) {
    // A recurring job's announcement gives up under the name of the end of its run.
    struct Case {
        int command;
        const char* tag;
    } cases[] = {{CMD_JobArrived, "JOB_NEW("}, {CMD_RecurringJobArrived, "stepsHaveTerminated("}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        log_->clear();
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        job->id_ = "arr.1";
        auto* entry = new ScheddJob(job);
        entry->get_ref("test");
        auto* t = new JobArrivedOutboundTransaction(c.command, entry);
        t->get_ref("test");
        int sends = 1;
        while (t->reInit(sends) == 1) ++sends;
        EXPECT_EQ(sends, 6);
        std::string gaveUp = std::string(c.tag) + "virtual int JobArrivedOutboundTransaction::reInit(int)): ";
        EXPECT_NE(
            log_->text().find(gaveUp + "Job arr.1 tried to send to central manager 6 times. Giving up."),
            std::string::npos)
            << log_->text();
        EXPECT_NE(log_->text().find(gaveUp + "Queuing ResetCMOutboundTransaction to central manager."),
                  std::string::npos);
        t->rel_ref("test");
        entry->rel_ref("test");
        job->rel_ref("test");
    }
}

// A preempt or resume order that cannot be written says what it could not send.
TEST_F(DispatchUnits, PreemptAndResumeOrdersLogWhatTheyCouldNotSend) {
    class Refusing : public XdrMemStream {
    public:
        using XdrMemStream::XdrMemStream;
        bool_t endofrecord(bool_t) override { return FALSE; }
    };
    struct Case {
        int command;
        const char* tag;
        bool endOnly;  // the id fits, the end of the record fails
        const char* logged;
    } cases[] = {
        {CMD_JobPreempt, "PREEMPT_JOB", false, "PREEMPT_JOB: Step so1.0 cannot send id to ?.  errno = "},
        {CMD_JobPreempt, "PREEMPT_JOB", true, "PREEMPT_JOB: Cannot send endofrecord to ?. errno = "},
        {CMD_JobResume, "RESUME_JOB", false, "RESUME_JOB: Step so1.0 cannot send id to ?.  errno = "},
        {CMD_JobResume, "RESUME_JOB", true, "RESUME_JOB: Cannot send endofrecord to ?. errno = "},
    };
    ScheddStep* e = step("so1", Step::RUNNING, {Status::RUNNING});
    ASSERT_NE(e, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        log_->clear();
        auto* t = new StepIdOrder(c.command, e, c.tag);
        t->get_ref("test");
        Refusing s(c.endOnly ? 256 : 4);
        s.encode();
        t->stream = &s;
        t->do_command();
        t->stream = nullptr;
        EXPECT_EQ(t->result, 0);
        EXPECT_NE(log_->text().find(c.logged), std::string::npos) << log_->text();
        t->rel_ref("test");
    }
}

// The master port of a parallel step goes out in one communique once every machine
// of the step is Ready, and not before.
TEST_F(DispatchUnits, MasterPortGoesOutOnceEveryMachineIsReady) {
    struct Case {
        const char* id;
        std::vector<int> codes;
        size_t sent;
    } cases[] = {
        {"mp1", {Status::READY, Status::PENDING}, 0},
        {"mp2", {Status::READY, Status::READY}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        log_->clear();
        size_t before = sent().size();
        ScheddStep* e = step(c.id, Step::STARTING, c.codes);
        ASSERT_NE(e, nullptr);
        e->step->job_type_ = 1;
        d.dispatch().recordMasterPort(e->stepId, 4711);
        e->Lock("test");
        d.dispatch().tryToSendMasterPort(e);
        e->UnLock("test");
        ASSERT_EQ(sent().size() - before, c.sent) << log_->text();
        if (!c.sent) continue;
        HierarchicalCommunique* h = sent().back();
        ASSERT_EQ(h->destinationCount(), 2);
        auto* p = dynamic_cast<ScheddMasterPort*>(h->data());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->masterPort, 4711);
        EXPECT_EQ(std::string(p->masterHost.c_str()), std::string(c.id) + "-m0");
        // The steps of the send, in their order.
        std::string t = log_->text(), id = e->stepId.c_str();
        size_t at = 0;
        for (const std::string& line : std::vector<std::string>{
                 "H_SENDPORT: void ZmDaemon::tryToSendMasterPort(ScheddStep*): Instantiating Job "
                 "Start Order for step " +
                     id + ".",
                 "H_SENDPORT:void ZmDaemon::tryToSendMasterPort(ScheddStep*):Set ScheddMasterPort as "
                 "data for HierarchicalCommunique for step " +
                     id + ".",
                 "H_SENDPORT: void ZmDaemon::tryToSendMasterPort(ScheddStep*): HC originator is "}) {
            at = t.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << t;
        }
    }
}

// A registration list from the resource manager is logged one registration at a
// time, and an added registration is sent the scheduler's jobs.
TEST_F(DispatchUnits, RegistrationListIsLoggedAndAnAddedRegistrationGetsTheJobs) {
    ASSERT_NE(step("reg", Step::IDLE, {}), nullptr);
    struct Case {
        int action;
        const char* logged[3];
    } cases[] = {
        {1,
         {"Receive SchedulerRegistrationInbound.",
          "SchedulerRegistration = <outside, oh, 0>, action = "
          "SCHEDULER_REGISTRATION_ADD",
          "Send ZVR_ALL_JOBS_EVENT to the new registered process, job cont is 1."}},
        {2,
         {"Receive SchedulerRegistrationInbound.",
          "SchedulerRegistration = <outside, oh, 0>, action = SCHEDULER_REGISTRATION_REMOVE", nullptr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        log_->clear();
        ContextList<SchedulerRegistration> list;
        zv::initRegistrationList(list);
        auto* r = new SchedulerRegistration();
        r->id = "outside";
        r->hostname = "oh";   // port 0: the event is built but not sent
        list.insert_last(r);  // the list's reference is the only one
        XdrMemStream out(4096);
        out.encode();
        ASSERT_TRUE(list.encodeFastPath(out));
        int action = c.action;
        ASSERT_TRUE(out.route(action));
        list.clearList();
        XdrMemStream in(out.buffer(), out.position());
        in.decode();
        SchedulerRegistrationInboundTransaction t(in, nullptr);
        t.opaque = static_cast<ZvNetProcess*>(&d);
        t.do_command();
        for (const char* line : c.logged) {
            if (!line) continue;
            EXPECT_NE(log_->text().find(line), std::string::npos) << line << "\n" << log_->text();
        }
    }
    EXPECT_EQ(zv_schedd_registrations().getSchedulerRegistration("outside"), nullptr);
}

// The direct step orders share one retry rule: a counted order with limit N goes
// N + 1 times and then takes its consequence for the step; the others are sent
// until delivered or purged.
TEST_F(DispatchUnits, DirectStepOrdersAreRetriedByTheirLimitsThenGiveUp) {
    struct Case {
        const char* what;
        std::function<OutboundStepTransAction*(ScheddStep*)> make;
        int sends;  // 0: never gives up
        const char* giveUp;
        const char* consequence;  // the forced thread for the step's machine
    } cases[] = {
        {"wall clock 35",
         [&](ScheddStep* e) { return new ExtendWallClockLimitsOutboundTransaction(e, 60, 1, 0); }, 0, nullptr,
         nullptr},
        {"eligible 235", [&](ScheddStep* e) { return new JobEligibleOutboundTransaction(e); }, 0, nullptr,
         nullptr},
        {"vacate 56", [&](ScheddStep* e) { return new StartdVacateOutboundTransaction(d, e, 0); }, 4,
         "VACATE_FRGN_JOB: Step ord3.0 cannot contact Startd on ?. Purging vacate request.",
         "successfully started to vacate step."},
        {"complete 89", [&](ScheddStep* e) { return new CompleteJobOutboundTransaction(d, e, 1); }, 6,
         "COMPLETE_JOB: Step ord4.0 tried to send to Startd on ? 6 times. Giving up.",
         "successfully started to remove step."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A step of its own, held here: giving up may remove it from the tree.
        ScheddStep* e = step("ord" + std::to_string(++n), Step::RUNNING, {Status::RUNNING, Status::RUNNING});
        ASSERT_NE(e, nullptr);
        e->get_stepRef("test");
        log_->clear();
        OutboundStepTransAction* t = c.make(e);
        t->get_ref("test");
        int sends = 1;
        while (t->reInit(sends) == 1 && sends < 50) ++sends;
        if (c.sends == 0) {
            EXPECT_EQ(sends, 50);
        } else {
            EXPECT_EQ(sends, c.sends);
            EXPECT_NE(log_->text().find(c.giveUp), std::string::npos) << log_->text();
            EXPECT_NE(log_->text().find(c.consequence), std::string::npos) << log_->text();
        }
        t->rel_ref("test");
        EXPECT_TRUE(zvtest::waitFor([&] { return d.threadsRunning() == 0; }));
        e->rel_stepRef("test");
    }
}

}  // namespace
