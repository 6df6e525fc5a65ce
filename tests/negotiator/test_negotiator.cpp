// The central manager stand-in as a real process on loopback: jobs announced by a
// scheduler are matched by its rule and started with JobStart, step ends free the
// starters, refusals follow their rule, a reset fetches the job list and releases
// the queue, and the collector answers the fair-share interval.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../config/shmguard.h"
#include "base/HostAddress.h"
#include "child.h"
#include "fake_schedd.h"
#include "munge_fixture.h"
#include "testsupport.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;

const std::string kBuild = ZV_BUILD_DIR;

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// One outbound transaction of the test, as a scheduler sends it: typed body, then
// the answers read back.
class Send : public OutboundTransAction {
public:
    Send(int command, std::function<int(ZvStream&)> body, int answers)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), body_(std::move(body)), answers_(answers) {
        senderType = 2;
        receiverType = 3;
    }
    void do_command() override {
        // The result stays 0 through each early return and becomes 1 only once the body is sent
        // and the expected answers are read.
        result = 0;
        if (!body_(*stream) || !stream->endofrecord(TRUE)) return;
        if (answers_ == 0) {
            result = 1;
            return;
        }
        // The stream is turned round to reading and moved on to the reply's record before the
        // first answer is routed.
        stream->decode();
        if (!stream->skiprecord()) return;
        for (int i = 0; i < answers_; ++i) {
            int a = 0;
            if (!stream->route(a)) return;
            got.push_back(a);
        }
        result = 1;
    }
    std::vector<int> got;

private:
    std::function<int(ZvStream&)> body_;
    int answers_;
};

// Runs one command over a fresh connection and returns its answers in order. A failure gives a
// single marker instead, -999 for no connection and -998 for a failed transaction, so even a
// command without answers can be checked: success is the empty vector.
std::vector<int> send(int port, int command, std::function<int(ZvStream&)> body, int answers) {
    Send t(command, std::move(body), answers);
    std::unique_ptr<NetRecordStream> s(zv::openStreamConnection("127.0.0.1", port, 5000));
    if (!s) return {-999};
    if (!t.executeCommand(s.get())) return {-998};
    EOTCmd eot(ZV_STREAM_SOCKET);
    eot.executeCommand(s.get());
    // The connection is declared after t and so destroyed before it; clearing the pointer keeps t
    // from holding a stream that is gone.
    t.stream = nullptr;
    return t.got;
}

// Builds a step of one node with one task. The machine count is both minimum and maximum, so a
// step asking for 2 cannot be started on 1.
Step* makeStep(const std::string& id, const std::string& cls, int nodes) {
    Step* s = Step::allocate();
    s->id(string(id.c_str()));
    s->stepVars()->class_name = cls.c_str();
    auto* n = new Node();
    n->min = n->max = nodes;
    auto* t = new Task();
    n->addTask(t);
    s->addNode(n);
    return s;
}

// Numbers the steps by position, so "sch.1" with four entries holds sch.1.0 to sch.1.3. The job
// comes back with a "test-made" reference that the caller has to drop.
Job* makeJob(const std::string& id, const std::vector<std::pair<std::string, int>>& steps) {
    Job* j = Job::createNew();
    j->id_ = id.c_str();
    j->scheduler_id_ = "_Zorvaen_scheduler_ID_";
    int i = 0;
    for (auto& [cls, nodes] : steps) j->addStep(makeStep(id + "." + std::to_string(i++), cls, nodes));
    j->get_ref("test-made");
    return j;
}

// The zeroed buffer and the length one short of it keep the name terminated even when it is cut
// off.
std::string hostName() {
    char h[256] = {0};
    ::gethostname(h, sizeof h - 1);
    return h;
}

// Each test gets its own directory, ports and configuration, and a fake scheduler that is already
// listening. The central manager is launched by start() and not by SetUp, so a test can set the
// scheduler's replies first.
class Negotiator : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(munge.ok(), munge.error());
        zv::registerModelTypes();
        Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
        zv::setHostAddresses({{"nodeA", "127.0.0.2"}, {"nodeB", "127.0.0.3"}});
        ::chmod(dir.path().c_str(), 0711);
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        zvtest::writeFile(dir.file("Zorv.cfg"), std::string("ZorvUserid = root\nZorvConfig = Zorv_config\n"
                                                            "ZorvConfigShmKeyBase = ") +
                                                    base + "\n");
        // The tests rest on these values: nodeA runs only class small and, with no MAX_STARTERS
        // line, shows one starter in the dump; nodeB runs only class other with two. The interval
        // of 3 is what the collector has to answer.
        zvtest::writeFile(dir.file("Zorv_config"),
                          "CENTRAL_MANAGER_PORT = " + std::to_string(cmPort) +
                              "\nCOLLECTOR_PORT = " + std::to_string(colPort) +
                              "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                              "\nFAIR_SHARE_INTERVAL = 3\n" + "[machine " + host +
                              "]\nCENTRAL_MANAGER = true\nSCHEDD_HOST = true\nSTARTD = false\n"
                              "[machine nodeA]\nADDRESS = 127.0.0.2\nCLASS = small\n"
                              "[machine nodeB]\nADDRESS = 127.0.0.3\nMAX_STARTERS = 2\nCLASS = other\n");
        // The configurator has to finish before the central manager is started; its output becomes
        // the failure message.
        Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
        ASSERT_TRUE(fake.ok());
    }
    // A sanitizer report in the process's output fails the test even if its own checks passed. The
    // output and the record file are printed only on failure, before the directory holding them
    // goes away.
    void TearDown() override {
        std::string t = readFile(dir.file("cm.out"));
        EXPECT_EQ(t.find("Sanitizer"), std::string::npos);
        if (HasFailure()) std::cerr << "---- cm.out\n" << t << "---- cm.rec\n" << rec() << "----\n";
    }
    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"),
                "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"};
    }
    // nodeA and nodeB have no node daemons: -u matches them all the same.
    void start() {
        cm = std::make_unique<Child>(
            std::vector<std::string>{kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.path(),
                                     "-o", dir.file("cm.rec"), "-u"},
            env(), dir.file("cm.out"));
        // The ready line alone is not enough. Waiting for the first queue release as well means
        // the start-up exchange is over before a test sends anything, and the reset test can wait
        // for a second release as its own.
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file("cm.out")).find("ready on port") != std::string::npos; }));
        // The start-up fetch of the (empty) job list.
        ASSERT_TRUE(waitFor([&] { return rec().find("118 EnableNegotiatorQueue") != std::string::npos; }));
    }
    // Reads the file afresh on each call, so a condition polling it sees new lines.
    std::string rec() { return readFile(dir.file("cm.rec")); }
    std::string control(const std::string& line) {
        return zvtest::controlSocket(dir.file("negotiator.ctl"), line);
    }
    // Announces the job as its scheduler would and returns the answer, {1} when it is accepted.
    // The "test" reference holds the job while the body is being encoded.
    std::vector<int> arrive(Job* j) {
        j->get_ref("test");
        auto r = send(
            cmPort, 7,
            [j](ZvStream& s) {
                s.setRouteFlag(0x23000007u);
                IntElement end(9);
                return Element::route_encode(s, j) && Element::route_encode(s, &end);
            },
            1);
        j->rel_ref("test");
        return r;
    }
    // Sends a step report made of the step id, a time of 0 and, unless extra is negative, one more
    // number. In the record of a Completed report the two show as dispatched=0 and code=0.
    std::vector<int> report(int command, const std::string& step, int extra = -1) {
        return send(
            cmPort, command,
            [&](ZvStream& s) {
                string id(step.c_str());
                int when = 0;
                return s.route(id) && s.route(when) && (extra < 0 || s.route(extra));
            },
            1);
    }
    // Counts the orders for this step that name exactly this one machine. The count covers the
    // whole test, so times = 2 asks for one start beyond an earlier one, and an order for several
    // machines does not match.
    bool startedOn(const std::string& step, const std::string& machine, size_t times = 1) {
        return waitFor([&] {
            size_t n = 0;
            for (auto& o : fake.starts())
                if (o.step == step && o.machines.size() == 1 && o.machines[0] == machine) ++n;
            return n >= times;
        });
    }

    zvtest::MungeDaemon munge{true};
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    // The ports come before the fake scheduler because its initializer already uses scheddPort.
    int cmPort = zvtest::freePort(), colPort = zvtest::freePort(), scheddPort = zvtest::freePort();
    zvtest::FakeSchedd fake{scheddPort};
    // Declared after the fake scheduler, the directory and the munge daemon, so the child is
    // destroyed before the things it uses.
    std::unique_ptr<Child> cm;
    std::string host = hostName();
};

TEST_F(Negotiator, MatchesByClassAndStartersAndFreesThemWhenStepsEnd) {
    // A failed ASSERT inside start() only leaves start(); this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(start());
    // .0 small -> nodeA (runs small); .1 other -> nodeB; .2 needs two machines: only
    // nodeB runs its class, so it waits; .3 small waits for nodeA's one starter.
    Job* j = makeJob("sch.1", {{"small", 1}, {"other", 1}, {"other", 2}, {"small", 1}});
    ASSERT_EQ(arrive(j), std::vector<int>{1});
    ASSERT_TRUE(startedOn("sch.1.0", "nodeA"));
    ASSERT_TRUE(startedOn("sch.1.1", "nodeB"));
    auto starts = fake.starts();
    for (auto& o : starts) {
        EXPECT_NEAR(static_cast<double>(o.dispatchTime), static_cast<double>(std::time(nullptr)), 30.0);
        EXPECT_EQ(o.statuses, std::vector<int>{Status::PENDING});
        // The machine has to be named in the task instances too, not just in the step's machine
        // list.
        EXPECT_EQ(o.instanceMachines, o.machines);
    }
    EXPECT_NE(control("dump").find("machine nodeA starters=1/1"), std::string::npos);
    // Running a cycle by hand shows at once that nothing more fits. nodeB still has one of its two
    // starters free, but sch.1.2 needs two machines, and sch.1.3 finds nodeA full.
    ASSERT_EQ(control("match"), "started 0\n");
    EXPECT_EQ(fake.starts().size(), 2u);

    // The end of .0 frees nodeA for .3.
    EXPECT_EQ(report(10, "sch.1.0", 0), std::vector<int>{1});
    ASSERT_TRUE(startedOn("sch.1.3", "nodeA"));
    EXPECT_NE(rec().find("10 Completed sch.1.0 dispatched=0 code=0 from " + host), std::string::npos);
    // Three orders in all: .0, .1 and now .3.
    EXPECT_EQ(fake.starts().size(), 3u);
    std::string d = control("dump");
    // The line break right after "machines=" makes the match fail if a machine is booked for the
    // waiting step.
    EXPECT_NE(d.find("step sch.1.2 schedd=" + host + " state=Idle machines=\n"), std::string::npos) << d;
    j->rel_ref("test-made");
}

TEST_F(Negotiator, RefusedStartsWaitForAReportAndBusyOnesRetry) {
    // The replies have to be in place before the job arrives, since a start may follow at once.
    fake.reply("sch.2.0", -1);
    fake.reply("sch.2.1", -4);
    ASSERT_NO_FATAL_FAILURE(start());
    Job* j = makeJob("sch.2", {{"small", 1}, {"other", 1}});
    ASSERT_EQ(arrive(j), std::vector<int>{1});
    ASSERT_TRUE(startedOn("sch.2.0", "nodeA"));
    // -4 comes back at the next cycles; -1 stays out.
    ASSERT_TRUE(startedOn("sch.2.1", "nodeB", 2));
    std::string d;
    // The fake scheduler records an order before it answers, so the refusal may still be under way
    // when startedOn returns; the dump is polled until it shows. The last dump is kept for the
    // checks and messages.
    ASSERT_TRUE(waitFor([&] {
        return (d = control("dump")).find("sch.2.0 schedd=" + host + " state=Idle refused") !=
               std::string::npos;
    })) << d;
    // The refused start has given its starter back: 0 of 1 in use.
    EXPECT_NE(d.find("machine nodeA starters=0/1"), std::string::npos) << d;
    // Expecting false means waiting out the full time limit, which leaves room for a wrong second
    // start to show.
    EXPECT_FALSE(startedOn("sch.2.0", "nodeA", 2));
    // A report of the step lets it in again.
    fake.reply("sch.2.0", 1);
    EXPECT_EQ(report(12, "sch.2.0", 0), std::vector<int>{1});
    EXPECT_TRUE(startedOn("sch.2.0", "nodeA", 2));
    j->rel_ref("test-made");
}

TEST_F(Negotiator, RecordsWhatAMasterSaysRunsOnItsMachine) {
    ASSERT_NO_FATAL_FAILURE(start());
    // This command has no answer, so the empty vector only proves that it was sent. What the
    // central manager made of it appears later in its record, hence the polling below.
    EXPECT_EQ(send(
                  cmPort, 169,
                  [](ZvStream& s) {
                      int a = 0, b = 1;
                      return s.route(a) && s.route(b);
                  },
                  0),
              std::vector<int>{});
    EXPECT_TRUE(waitFor([&] {
        return rec().find("169 SendCMDaemonsRunsHere from " + host + " startd=0 schedd=1") !=
               std::string::npos;
    })) << rec();
}

TEST_F(Negotiator, ResetFetchesTheJobListThenReleasesTheQueue) {
    ASSERT_NO_FATAL_FAILURE(start());
    // With matching paused, the fetched steps stay Idle and can be looked at in the dump before
    // one is started.
    ASSERT_EQ(control("pause"), "ok\n");
    Job* a = makeJob("sch.3", {{"small", 1}});
    Job* b = makeJob("sch.4", {{"other", 1}, {"other", 1}});
    fake.addJob(a);
    fake.addJob(b);
    EXPECT_EQ(send(
                  cmPort, 22, [](ZvStream&) { return 1; }, 0),
              std::vector<int>{});
    ASSERT_TRUE(waitFor(
        [&] { return rec().find("25 SendAllJobs to " + host + " jobs=2 count=2") != std::string::npos; }));
    // The first release belongs to start-up, so the reset's own is the second.
    ASSERT_TRUE(
        waitFor([&] { return countOf(rec(), "118 EnableNegotiatorQueue to " + host + " answer=1") >= 2; }));
    // In order: the list, then the release.
    auto cmds = fake.commands();
    // Start-up and reset each fetch the list and release the queue, which makes four commands. The
    // check also keeps the end() - 2 below within the vector.
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(std::vector<int>(cmds.end() - 2, cmds.end()), (std::vector<int>{25, 118}));
    std::string d = control("dump");
    for (const char* s : {"step sch.3.0 ", "step sch.4.0 ", "step sch.4.1 "})
        EXPECT_NE(d.find(s), std::string::npos) << d;
    // Still paused: the steps are known, and none has been started.
    EXPECT_TRUE(fake.starts().empty());
    ASSERT_EQ(control("resume"), "ok\n");
    EXPECT_TRUE(startedOn("sch.3.0", "nodeA"));
    a->rel_ref("test-made");
    b->rel_ref("test-made");
}

TEST_F(Negotiator, JobListAfterAResetKeepsRunningStepsOnTheirMachines) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The scheduler's list after its restart: .0 still runs on nodeA (its one starter),
    // .1 waits for the same class; .2 runs elsewhere and fits nodeB at once.
    Job* a = makeJob("sch.6", {{"small", 1}, {"small", 1}, {"other", 1}});
    // The first step is sch.6.0. It is given its state and machine before the job is handed to the
    // fake scheduler, so the list carries both.
    Step* running = a->getFirstStep();
    running->setState(Step::RUNNING);
    running->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine("nodeA")));
    fake.addJob(a);
    EXPECT_EQ(send(
                  cmPort, 22, [](ZvStream&) { return 1; }, 0),
              std::vector<int>{});
    ASSERT_TRUE(waitFor(
        [&] { return rec().find("25 SendAllJobs to " + host + " jobs=1 count=1") != std::string::npos; }));
    // Matched once the list is in, not only at the next tick of the timer; nodeA stays
    // booked by the running step.
    ASSERT_TRUE(startedOn("sch.6.2", "nodeB"));
    std::string d = control("dump");
    EXPECT_NE(d.find("step sch.6.0 schedd=" + host + " state=Running machines=nodeA\n"), std::string::npos)
        << d;
    EXPECT_NE(d.find("machine nodeA starters=1/1"), std::string::npos) << d;
    // nodeA's one starter is taken and nodeB does not run class small, so sch.6.1 has nowhere to
    // go.
    ASSERT_EQ(control("match"), "started 0\n");
    for (auto& o : fake.starts()) EXPECT_NE(o.step, "sch.6.1");
    // Its end frees the starter for .1.
    EXPECT_EQ(report(10, "sch.6.0", 0), std::vector<int>{1});
    EXPECT_TRUE(startedOn("sch.6.1", "nodeA"));
    a->rel_ref("test-made");
}

// A job sent again with its steps still Idle (a JobArrived resent, or a job list the
// scheduler took before the steps ended, crossing their reports) leaves the ended
// steps ended: neither is started a second time.
TEST_F(Negotiator, AJobSentAgainAfterItsStepsEndedLeavesThemEnded) {
    ASSERT_NO_FATAL_FAILURE(start());
    Job* a = makeJob("sch.9", {{"small", 1}, {"small", 1}});
    EXPECT_EQ(arrive(a), std::vector<int>{1});
    // nodeA has one starter, so sch.9.1 can start only after the report that ends sch.9.0.
    ASSERT_TRUE(startedOn("sch.9.0", "nodeA"));
    EXPECT_EQ(report(10, "sch.9.0", 0), std::vector<int>{1});
    ASSERT_TRUE(startedOn("sch.9.1", "nodeA"));
    EXPECT_EQ(report(8, "sch.9.1"), std::vector<int>{1});
    // The reports went to the central manager alone, so this job object still has its steps Idle
    // and is sent exactly as before.
    EXPECT_EQ(arrive(a), std::vector<int>{1});
    // Both steps would fit nodeA again now that its starter is free; 0 shows that their ended
    // state keeps them out.
    EXPECT_EQ(control("match"), "started 0\n");
    std::string d = control("dump");
    EXPECT_NE(d.find("step sch.9.0 schedd=" + host + " state=Completed machines=\n"), std::string::npos) << d;
    EXPECT_NE(d.find("step sch.9.1 schedd=" + host + " state=Removed machines=\n"), std::string::npos) << d;
    // Still the two starts from before the job was sent again.
    EXPECT_EQ(fake.starts().size(), 2u);
    a->rel_ref("test-made");
}

TEST_F(Negotiator, CollectorAnswersTheFairShareIntervalAndReservationsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<char> datum(60, 0);
    // The collector's answer is the FAIR_SHARE_INTERVAL of 3 from the configuration, and the
    // record gives the length of the datum sent.
    EXPECT_EQ(send(
                  colPort, 19, [&](ZvStream& s) { return s.routeBytes(datum); }, 1),
              std::vector<int>{3});
    EXPECT_NE(rec().find("19 ScheddInfo from " + host + " bytes=60"), std::string::npos);
    // A reservation request is answered with -2 instead of being left without a reply.
    EXPECT_EQ(send(
                  cmPort, 123, [](ZvStream&) { return 1; }, 1),
              std::vector<int>{-2});
    // The control socket makes it send a command of its own and shows the answers.
    std::string r = control("send 118 127.0.0.1 " + std::to_string(scheddPort) + " 2 1");
    EXPECT_EQ(r, "sent 118 answers=1\n");
    EXPECT_EQ(control("bogus"), "error: unknown command\n");
}

}  // namespace
