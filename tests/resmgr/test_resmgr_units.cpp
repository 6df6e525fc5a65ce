// The resource manager's pieces in process: job key set choices and the keys file,
// the registrations file, the machine state table with its events, and the events'
// wire form (RmApiEvent 203) by event id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Consumables.h"
#include "KeySets.h"
#include "Registrations.h"
#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "base/printer.h"
#include "model/Job.h"
#include "model/RmEvent.h"
#include "model/SchedulerRegistration.h"
#include "model/Step.h"
#include "net/MachineGroup.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

using namespace zvtest;

namespace {
// Gives two lower-case digits per byte, so 0xd4 becomes "d4" from d[13] and d[4]. The loop
// variable must be unsigned: a negative char would index before the table.
std::string hex(const std::string& b) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : b) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// The daemon object every machine record of the process reaches (its constructor
// installs the machine factory); events are caught by the tap.
struct Daemon {
    // The daemon object is made once and not deleted here, so its state and its machine records
    // carry over from one test to the next; tests that change them put them back or use names of
    // their own.
    Daemon() {
        if (!ResMgrDaemon::theResMgr) new ResMgrDaemon();
        // The tap captures this object, so events land in the list of the Daemon that was made
        // last. Two of them must not overlap: the end of either clears the tap for both.
        ResMgrDaemon::eventTap = [this](RmEvent* e) { events.push_back(e->describe().c_str()); };
    }
    ~Daemon() { ResMgrDaemon::eventTap = nullptr; }
    ResMgrDaemon* d() { return ResMgrDaemon::theResMgr; }
    std::vector<std::string> events;
};
}  // namespace

// ---- job key sets

class KeySetTest : public ::testing::Test {
protected:
    void SetUp() override {
        m.setSpoolDirectory(dir.path().c_str());
        // A short pause between lock attempts keeps the locked-file case quick.
        m.file().lockSleepMs = 10;
    }
    std::string keys() { return readFile(dir.file("keys")); }
    TempDir dir;
    JobKeySetManager m;
};

TEST_F(KeySetTest, ChoosesTheSmallestFreeStart) {
    // held is put in place first, then asks requests a range and start is what it must get. The
    // lowest free start wins, not the one after the highest: with a at 0x10000 and c at 0x30000, b
    // gets 0x20000, and with a single holder at 0x7ffe0000 the next name gets 0x10000.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> held;
        std::string asks;
        int start;  // 0: none
    } cases[] = {
        {"first scheduler", {}, "a", 0x10000},
        {"the next new name", {{"a", 0x10000}}, "b", 0x20000},
        {"a known name", {{"a", 0x10000}, {"b", 0x20000}}, "b", 0x20000},
        {"a hole", {{"a", 0x10000}, {"c", 0x30000}}, "b", 0x20000},
        {"the last start", {{"a", 0x7ffe0000}}, "b", 0x10000},
    };
    for (const Case& c : cases) {
        // A new manager and an empty directory per row keep the ranges of one row out of the next.
        // Loading succeeds although no file exists yet.
        JobKeySetManager k;
        TempDir d;
        k.setSpoolDirectory(d.path().c_str());
        ASSERT_TRUE(k.loadJobKeySets()) << c.what;
        for (auto& h : c.held) {
            JobKeySet* s = new JobKeySet();
            s->_name = h.first.c_str();
            s->_job_key_range_start = h.second;
            // Ranges are added directly with a chosen start, which allows holes that
            // getJobKeySet() would not leave by itself.
            k.addJobKeySet(s);
        }
        JobKeySet* got = k.getJobKeySet(c.asks.c_str());
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->_job_key_range_start, c.start) << c.what;
    }
}

TEST_F(KeySetTest, RangesRunOutAndKnownNamesKeepTheirs) {
    ASSERT_TRUE(m.loadJobKeySets());
    int i = 0;
    // The counter is long long because the step after 0x7fff0000 gives 0x80000000, which does not
    // fit an int. Starts run from 0x10000 in steps of 0x10000, so the loop takes all 0x7fff =
    // 32767 of them.
    for (long long start = 0x10000; start <= 0x7fff0000; start += 0x10000, ++i) {
        JobKeySet* s = new JobKeySet();
        s->_name = string::format("h%d", i);
        s->_job_key_range_start = static_cast<int>(start);
        m.addJobKeySet(s);
    }
    EXPECT_EQ(i, 32767);
    // With no start left, a new name gets null rather than a range that is already held.
    EXPECT_EQ(m.getJobKeySet("newcomer"), nullptr);
    // A known name needs no free start. h0 holds 0x10000, so h5 holds 0x10000 + 5 * 0x10000 =
    // 0x60000.
    JobKeySet* k = m.getJobKeySet("h5");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->_job_key_range_start, 0x60000);
}

TEST_F(KeySetTest, FileGoldenBytesAndReload) {
    ASSERT_TRUE(m.loadJobKeySets());
    // Asking for a new name is enough to write the file; there is no separate save call.
    ASSERT_TRUE(m.getJobKeySet("alpha"));
    // One record: 212, 0, 0, 1, key int element 0, type 205, "alpha", 0x10000, the end marker.
    EXPECT_EQ(hex(keys()),
              "8000004c"
              "000000d4000000000000000000000001"
              "0000001d00000000000000cd00000005616c706861000000"
              "00010000"
              "00000037000000152e656e64206f6620636f6e74657874206c6973742e000000"
              // The check: "ZVCK", the record's length, its CRC-32C.
              "5a56434b"
              "00000050"
              "0a731b0d");
    std::string before = keys();
    ASSERT_TRUE(m.getJobKeySet("alpha"));
    EXPECT_EQ(keys(), before) << "a known name does not write the file";
    // A second manager on the same directory stands for a restarted daemon: what it knows about
    // alpha comes from the file alone.
    JobKeySetManager again;
    again.setSpoolDirectory(dir.path().c_str());
    ASSERT_TRUE(again.loadJobKeySets());
    JobKeySet* k = again.getJobKeySet("alpha");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->_job_key_range_start, 0x10000);
}

TEST_F(KeySetTest, FileRemovedWhileRunningKeepsEveryRange) {
    ASSERT_TRUE(m.loadJobKeySets());
    ASSERT_TRUE(m.getJobKeySet("a"));
    ASSERT_TRUE(m.getJobKeySet("b"));
    ::unlink(dir.file("keys").c_str());
    // The ranges of a and b now exist only in memory. If the missing file were taken as an empty
    // list, c would get 0x10000, which a still holds; the expected 0x30000 shows that memory
    // counted.
    JobKeySet* c = m.getJobKeySet("c");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->_job_key_range_start, 0x30000);
    JobKeySetManager again;
    again.setSpoolDirectory(dir.path().c_str());
    ASSERT_TRUE(again.loadJobKeySets());
    // A reload proves that the rewrite put a and b back beside c; without them a restart would
    // give their starts away again.
    EXPECT_EQ(again.list().number(), 3) << "the re-created file holds every range, not only the new one";
}

TEST_F(KeySetTest, LongerFileThanItsRecordLoads) {
    ASSERT_TRUE(m.loadJobKeySets());
    ASSERT_TRUE(m.getJobKeySet("a"));
    std::string one = keys();
    // Old bytes behind the record (a longer list written before).
    writeFile(dir.file("keys"), one + std::string(200, '\x7f'));
    // The reader has to stop at the end of the record; the 200 bytes behind it must neither fail
    // the load nor add an entry.
    JobKeySetManager again;
    again.setSpoolDirectory(dir.path().c_str());
    EXPECT_TRUE(again.loadJobKeySets());
    EXPECT_EQ(again.list().number(), 1);
}

TEST_F(KeySetTest, UnreadableFileAssignsNothing) {
    // The length 10 is passed because the bytes contain zeros; without it the string would end
    // after its first byte.
    writeFile(dir.file("keys"), std::string("\x80\x00\x00\x08\x00\x00\x00\xd4\x00\x00", 10));
    EXPECT_FALSE(m.loadJobKeySets());
    EXPECT_EQ(m.getJobKeySet("a"), nullptr) << "a range another daemon may hold must not be handed out";
    // Once the file is sound again the range is assigned.
    ::unlink(dir.file("keys").c_str());
    // No second loadJobKeySets() is made: getJobKeySet() has to look at the file again by itself,
    // or a failed load would block assignments until a restart.
    JobKeySet* k = m.getJobKeySet("a");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->_job_key_range_start, 0x10000);
}

TEST_F(KeySetTest, LockedFileIsGivenUp) {
    ASSERT_TRUE(m.loadJobKeySets());
    // A second handle on the same file, used only in the child process below.
    SpoolListFile other("test", "keys");
    other.setDirectory(dir.path().c_str());
    // fcntl locks are per process: another process holds it.
    pid_t pid = ::fork();
    // The child opens the file, holds it for three seconds and leaves through _exit(), which skips
    // the destructors and exit handlers copied from the parent, among them the one of the
    // temporary directory.
    if (pid == 0) {
        other.open();
        ::sleep(3);
        ::_exit(0);
    }
    // The file's existence shows that the child has reached open(), but not yet that it holds the
    // lock; the pause after this gives it time for that.
    ASSERT_TRUE(waitFor([&] { return ::access(dir.file("keys").c_str(), F_OK) == 0; }));
    ::usleep(300000);
    // Two attempts with the 10 ms pause set in SetUp() end well inside the child's three seconds,
    // so the refusal comes from the lock and not from a wait that outlasted it.
    m.file().lockAttempts = 2;
    EXPECT_EQ(m.getJobKeySet("a"), nullptr);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The kernel drops a process's fcntl locks when it ends, and waitpid() has seen it end, so the
    // same request now gets through.
    EXPECT_TRUE(m.getJobKeySet("a"));
}

// ---- registrations file

TEST(Registrations, FileGoldenBytesAndFileFirst) {
    TempDir dir;
    rmdSchedulerRegistrationManager m;
    m.setSpoolDirectory(dir.path().c_str());
    ASSERT_TRUE(m.loadSchedulerRegistrations());
    SchedulerRegistration* r = new SchedulerRegistration();
    r->id = "s1";
    r->hostname = "h";
    r->port = 7;
    // The time needs more than 32 bits: its halves are 1 and 2, so a cut or swapped half would
    // show in the bytes below.
    r->registration_time = 0x100000002LL;
    ASSERT_TRUE(m.add(r));
    // The literals join into one text, and their breaks need not fall between values: the two
    // short pieces after the host's letter share the digits of the port.
    EXPECT_EQ(hex(readFile(dir.file("scheduler_registrations"))),
              "8000005c"
              "000000d4000000000000000000000001"
              "000000370000000273310000"
              "000000ba"
              "000000027331000000000001680000000"
              "0000007"
              "0000000100000002"
              "00000037000000152e656e64206f6620636f6e74657874206c6973742e000000"
              "5a56434b"
              "00000060"
              "a6db492f");
    // Another process sharing the spool added one: the next change keeps it.
    rmdSchedulerRegistrationManager other;
    other.setSpoolDirectory(dir.path().c_str());
    ASSERT_TRUE(other.loadSchedulerRegistrations());
    SchedulerRegistration* r2 = new SchedulerRegistration();
    r2->id = "s2";
    ASSERT_TRUE(other.add(r2));
    // remove() must read the file before it changes it: m learns of s2 that way, where writing its
    // own list back would have lost it. The result is 1 when an entry was removed and 0 when there
    // was none, as the second call shows.
    EXPECT_EQ(m.remove("s1"), 1);
    ASSERT_TRUE(m.getSchedulerRegistration("s2"));
    EXPECT_EQ(m.remove("s1"), 0);
}

// The registration list a scheduler gets (210): the fast path of each registration,
// then the action; read back as the scheduler reads it.
TEST(Registrations, ListGoldenBytesAsTheSchedulerReadsThem) {
    SchedulerRegistrationOutboundTransaction* t = new SchedulerRegistrationOutboundTransaction();
    // The test holds a reference of its own, so the transaction can still be read after
    // do_command(); rel_ref() at the end of its use gives it back.
    t->get_ref(nullptr);
    // The daemon's own entry has no id and no registration time, which must travel as an empty
    // text and a zero; the other entry has all four fields set.
    SchedulerRegistration* own = new SchedulerRegistration();
    own->hostname = "rm";
    own->port = 9618;
    SchedulerRegistration* ext = new SchedulerRegistration();
    ext->id = "ext1";
    ext->hostname = "sched";
    ext->port = 7000;
    ext->registration_time = 0x65000000LL;
    t->addSchedulerRegistration(own);
    t->addSchedulerRegistration(ext);
    t->_scheduler_registration_action = 1;
    MemoryRecordStream mem;
    t->stream = &mem;
    t->do_command();
    ASSERT_EQ(t->result, 1);
    // Record mark; list property 0, delete-on-removal 0, update mode 1; per
    // registration its id as a string element, then type 186 with id, host, port and
    // the 64-bit time; the end marker; the action.
    EXPECT_EQ(hex(std::string(mem.bytes().data(), mem.bytes().size())),
              "80000084"
              "000000000000000000000001"
              "0000003700000000"
              "000000ba"
              "00000000"
              "00000002726d0000"
              "00002592"
              "0000000000000000"
              "000000370000000465787431"
              "000000ba"
              "0000000465787431"
              "000000057363686564000000"
              "00001b58"
              "0000000065000000"
              "00000037000000152e656e64206f6620636f6e74657874206c6973742e000000"
              "00000001");
    // The stream is a local of this test, so the transaction must let go of it before its last
    // reference is dropped.
    t->stream = nullptr;
    t->rel_ref(nullptr);

    // The written bytes are read through a new stream, and skiprecord() has to come first to place
    // it at the start of the record.
    MemoryRecordStream in(mem.bytes().data(), mem.bytes().size());
    in.skiprecord();
    ContextList<SchedulerRegistration> list;
    zv::initRegistrationList(list);
    // The start value -1 differs from the expected 1, so an action that was not read cannot pass.
    int action = -1;
    ASSERT_TRUE(list.decodeFastPath(in));
    ASSERT_TRUE(in.route(action));
    EXPECT_EQ(action, 1);
    std::vector<std::string> got;
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    // A null cursor starts the walk and a null entry ends it. The order is part of the comparison:
    // the daemon's own entry comes first, as it was added.
    while (SchedulerRegistration* r = list.next(c))
        got.push_back(std::string(r->id.c_str()) + "@" + r->hostname.c_str() + ":" + std::to_string(r->port) +
                      "/" + std::to_string(r->registration_time));
    EXPECT_EQ(got,
              (std::vector<std::string>{"@rm:9618/0", "ext1@sched:7000/" + std::to_string(0x65000000LL)}));
}

// ---- ScheddReset 22 on the wire

// The answer to a ScheddReset (the scheduler's body is empty): the record with the
// job key range start, here the second scheduler's. The golden bytes
// (tests/resmgr/golden/schedd_reset_22.hex) are read by the scheduler's test too.
TEST(ScheddReset, AnswerGoldenBytes) {
    Daemon daemon;
    TempDir dir;
    ResMgrDaemon* d = daemon.d();
    d->keySets.lock().p();
    d->keySets.setSpoolDirectory(dir.path().c_str());
    ASSERT_TRUE(d->keySets.loadJobKeySets());
    // gold-first takes the lowest range, 0x10000, so the scheduler named in the command gets
    // 0x20000. The lock is released again before the command runs.
    ASSERT_NE(d->keySets.getJobKeySet("gold-first"), nullptr);
    d->keySets.lock().v();
    MemoryRecordStream mem;
    {
        ScheddResetCommand t(mem, Machine::get_machine("gold-second"));
        t.opaque = static_cast<ZvNetProcess*>(d);
        t.do_command();
        EXPECT_EQ(t.result, 1);
    }
    std::string golden = readFile(std::string(ZV_SOURCE_DIR) + "/tests/resmgr/golden/schedd_reset_22.hex");
    // Strips the newlines at the end of the text file, since hex() yields none. If nothing else is
    // in it, find_last_not_of() gives npos, npos + 1 is 0, and the comparison is made with an
    // empty text.
    golden.erase(golden.find_last_not_of("\n") + 1);
    EXPECT_EQ(hex(std::string(mem.bytes().data(), mem.bytes().size())), golden);
    d->keySets.lock().p();
    // The key sets belong to the daemon object that outlives this test, while their directory does
    // not, so the ranges handed out here are cleared.
    d->keySets.destroyJobKeySets();
    d->keySets.lock().v();
}

// ---- events on the wire

TEST(RmEvents, RoundTripByEventId) {
    Daemon daemon;
    // line is what describe() must give after the trip: the event id, the type number on the wire,
    // then the job, step or machine concerned. Events about the resource manager itself end after
    // the two numbers.
    struct Case {
        int type;
        int id;
        std::string line;
    } cases[] = {
        {RM_EVENT_ADD_JOB, 0, "0 187 h.1"},
        {RM_EVENT_DELETE_JOB, 1, "1 188 h.1"},
        {RM_EVENT_JOB_STATE_CHANGE, 2, "2 189 h.1.0"},
        {RM_EVENT_MACHINE_CONFIG, 3, "3 190 evt-m1"},
        {RM_EVENT_MACHINE_UPDATE, 4, "4 191 evt-m1"},
        {RM_EVENT_MACHINE_DOWN, 5, "5 192 evt-m1"},
        {RM_EVENT_RESMGR_UP, 6, "6 193"},
        {RM_EVENT_RESMGR_DOWN, 7, "7 194"},
        {RM_EVENT_JOBMGR_UP, 8, "8 195 evt-m1"},
        {RM_EVENT_JOBMGR_DOWN, 9, "9 196 evt-m1"},
        {RM_EVENT_ALL_JOBS, 10, "10 197 h.1"},
        {RM_EVENT_ALL_MACHINES, 11, "11 198 evt-m1"},
        {RM_EVENT_UPDATE_STEP, 12, "12 203 h.1.0"},
        {RM_EVENT_JOB_ID_CHANGED, 13, "13 204 h.1"},
        {RM_EVENT_MACHINE_UPDATE_ADAPTER, 14, "14 206 evt-m1"},
    };
    Machine* m = Machine::get_machine("evt-m1");
    for (const Case& c : cases) {
        RmEvent* e = RmEvent::allocate(c.type);
        ASSERT_TRUE(e) << c.type;
        EXPECT_EQ(e->event_id, c.id);
        // Each cast below yields null for an event of another class, so one loop body fills
        // whichever fields the allocated event has and skips the rest.
        if (auto* n = dynamic_cast<RmNameEvent*>(e))
            n->name = c.type == RM_EVENT_DELETE_JOB ? "h.1" : "evt-m1";
        if (auto* me = dynamic_cast<RmMachineEvent*>(e)) me->router.addHost(m);
        if (auto* je = dynamic_cast<RmJobsEvent*>(e)) {
            Job* j = new Job();
            j->id_ = "h.1";
            Step* s = Step::allocate();
            s->id("h.1.0");
            j->addStep(s);
            je->addJob(j);
        }
        if (auto* se = dynamic_cast<RmStepEvent*>(e)) {
            Step* s = Step::allocate();
            s->id("h.1.0");
            se->setStep(s);
        }
        if (auto* sc = dynamic_cast<RmStateChangeEvent*>(e)) {
            sc->step_id = "h.1.0";
            // The usage block is filled to its full fixed size; the size of 144 is checked again
            // after decoding.
            sc->usage.assign(RmStateChangeEvent::USAGE_BYTES, 'u');
            // The time is one above 2^32, so a 32-bit field anywhere on the way would bring back
            // 1.
            sc->completion_time = 0x1'0000'0001LL;
        }
        if (auto* ic = dynamic_cast<RmJobIdChangedEvent*>(e)) {
            ic->job_id = "h.1";
            ic->new_job_manager = "g";
        }
        MemoryRecordStream s;
        s.encode();
        ASSERT_TRUE(zv::encodeRmEvent(s, e)) << c.type;
        // Closing the record completes its mark, which skiprecord() on the reading side relies on.
        ASSERT_TRUE(s.endofrecord(TRUE));
        // The original is released before decoding, so what comes back is built from the bytes
        // alone.
        e->rel_ref(nullptr);
        MemoryRecordStream r(s.bytes().data(), s.bytes().size());
        r.decode();
        ASSERT_TRUE(r.skiprecord());
        int type = 0;
        RmEvent* back = zv::decodeRmEvent(r, &type);
        ASSERT_TRUE(back) << c.type;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::string(back->describe().c_str()), c.line);
        if (auto* sc = dynamic_cast<RmStateChangeEvent*>(back)) {
            EXPECT_EQ(sc->completion_time, 0x1'0000'0001LL) << "64-bit times";
            EXPECT_EQ(sc->usage.size(), 144u);
        }
        // decodeRmEvent() hands its caller a reference, which has to be dropped as for an
        // allocated event.
        back->rel_ref(nullptr);
    }
    MemoryRecordStream bad;
    bad.encode();
    // 205 lies between two valid event types, 204 and 206, so a plain range check on the type
    // number would let it through. It is a variable because route() takes its argument by
    // reference, for reading and writing alike.
    int unknown = 205;
    bad.route(unknown);
    bad.endofrecord(TRUE);
    MemoryRecordStream r(bad.bytes().data(), bad.bytes().size());
    r.decode();
    r.skiprecord();
    EXPECT_EQ(zv::decodeRmEvent(r), nullptr) << "a key set is not an event";
}

// An event body is encoded into a buffer grown by trial: the tries that outgrow
// theirs log no "Failed to route" lines, and the body holds the whole event.
TEST(RmEvents, BodyLargerThanTheFirstTryIsWholeAndLogsNoFailure) {
    TempDir dir;
    // Log lines go to a file only while this printer is the default one, so it is set before the
    // encoding that is to be watched.
    Printer printer(new PrinterToFile(nullptr, dir.file("log").c_str(), 0), D_ALWAYS);
    Printer::setDefPrinter(&printer);
    auto* e = static_cast<RmJobsEvent*>(RmEvent::allocate(RM_EVENT_ALL_JOBS));
    // Forty jobs with a step each make the body larger than the 4096 bytes asserted below; with
    // only a few jobs the buffer might not have to grow and the test would show nothing.
    for (int n = 0; n < 40; ++n) {
        Job* j = new Job();
        j->id_ = ("h." + std::to_string(n)).c_str();
        Step* s = Step::allocate();
        s->id(j->id_ + ".0");
        j->addStep(s);
        e->addJob(j);
    }
    std::shared_ptr<const RmEventBody> body = zv_encode_rm_event_body(e, ZV_ROUTE_SCHEDD);
    // Unset before the first ASSERT: a failing one returns from the test and destroys the printer,
    // which must not still be the default then.
    Printer::setDefPrinter(nullptr);
    ASSERT_TRUE(body);
    EXPECT_GT(body->bytes.size(), size_t(1) << 12);
    // The body carries no record mark, so it is read with a plain memory stream and without
    // skiprecord().
    XdrMemStream r(body->bytes.data(), body->bytes.size());
    r.decode();
    RmEvent* back = zv::decodeRmEvent(r);
    ASSERT_TRUE(back);
    auto* jobs = dynamic_cast<RmJobsEvent*>(back);
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->jobs.size(), 40u);
    back->rel_ref(nullptr);
    e->rel_ref(nullptr);
    EXPECT_EQ(readFile(dir.file("log")).find("Failed to route"), std::string::npos)
        << readFile(dir.file("log"));
}

TEST(RmEvents, GoldenBytesOfAJobMgrUpEvent) {
    RmEvent* e = RmEvent::allocate(RM_EVENT_JOBMGR_UP);
    static_cast<RmNameEvent*>(e)->name = "node1";
    XdrMemStream s(256);
    s.encode();
    ASSERT_TRUE(zv::encodeRmEvent(s, e));
    e->rel_ref(nullptr);
    // type 195, event id 8, empty text, "node1".
    EXPECT_EQ(hex(std::string(s.buffer(), s.position())),
              "000000c3"
              "00000008"
              "00000000"
              "000000056e6f646531000000");
}

// ---- machine state table

TEST(MachineRecord, StateTable) {
    Daemon daemon;
    // Each row sets the flags, runs one action and compares the flags, the scheduler state and the
    // exact list of events in order. A job manager down event is due only if the scheduler was up:
    // machine_down() on a merely connected machine clears the flag silently, whereas with
    // everything up it sends 192 and then 196 and leaves only RESD_KNOWN.
    struct Case {
        const char* what;
        uint32_t before;
        std::function<void(ResMgrMachine*)> act;
        uint32_t after;
        int scheddState;
        std::vector<std::string> events;
    } cases[] = {
        {"reset",
         0,
         [](ResMgrMachine* m) {
             m->set_connected(1);
             m->schedd_reset(22);
         },
         RESD_CONNECTED | RESD_SCHEDD_UP,
         0,
         {"8 195 st-m"}},
        {"reset again",
         RESD_CONNECTED | RESD_SCHEDD_UP,
         [](ResMgrMachine* m) { m->schedd_reset(22); },
         RESD_CONNECTED | RESD_SCHEDD_UP,
         0,
         {"8 195 st-m"}},
        {"down when up",
         RESD_CONNECTED | RESD_SCHEDD_UP,
         [](ResMgrMachine* m) { m->schedd_down(); },
         RESD_CONNECTED,
         7,
         {"9 196 st-m"}},
        {"down when down", RESD_CONNECTED, [](ResMgrMachine* m) { m->schedd_down(); }, RESD_CONNECTED, 7, {}},
        {"machine down, all up",
         RESD_CONNECTED | RESD_SCHEDD_UP | RESD_STARTD_UP | RESD_KNOWN,
         [](ResMgrMachine* m) { m->machine_down(); },
         RESD_KNOWN,
         7,
         {"5 192 st-m", "9 196 st-m"}},
        {"machine down, nothing up", RESD_CONNECTED, [](ResMgrMachine* m) { m->machine_down(); }, 0, 7, {}},
    };
    for (const Case& c : cases) {
        // get_machine() gives the same record for the same name, so flags, time stamp and caught
        // events are set back for each row. schedd_state is not, and keeps the value of the row
        // before until the action changes it.
        ResMgrMachine* m = static_cast<ResMgrMachine*>(Machine::get_machine("st-m"));
        m->resd_flags = c.before;
        m->time_stamp = 0;
        daemon.events.clear();
        m->lock().p();
        c.act(m);
        m->lock().v();
        EXPECT_EQ(m->resd_flags, c.after) << c.what;
        EXPECT_EQ(m->schedd_state, c.scheddState) << c.what;
        EXPECT_EQ(daemon.events, c.events) << c.what;
        // The two schedd_down() rows are left out: nothing is expected of the time stamp there.
        if (std::string(c.what) != "down when up" && std::string(c.what) != "down when down") {
            EXPECT_GT(m->time_stamp, 0) << c.what << ": the time stamp is renewed";
        }
    }
}

// ---- liveness of a region manager

// A region manager reports every machine update interval and is judged over two of
// them: a report up to two intervals old keeps its region (one that came half an
// interval late among them), an older one loses it, and the region's adapters go
// HB_REGION_DOWN with a MachineUpdateAdapter event.
TEST(Liveness, RegionManagerIsGivenUpAfterTwoSilentIntervals) {
    TempDir dir;
    // D_LOCK is switched on in addition, because the end of the test reads the lock trace from
    // this log.
    Printer printer(new PrinterToFile(nullptr, dir.file("log").c_str(), 0), D_ALWAYS | D_LOCK);
    Printer::setDefPrinter(&printer);
    Daemon daemon;
    ResMgrDaemon* d = daemon.d();
    RmRegionState lv;
    lv.name = "lv";
    d->setRegions({lv});
    ResMgrMachine* rm = static_cast<ResMgrMachine*>(Machine::get_machine("lv-rm"));
    ResMgrMachine* node = static_cast<ResMgrMachine*>(Machine::get_machine("lv-node"));
    // Both machines are configured members of the region: one is its manager, and the other
    // carries the adapter whose state is watched.
    for (ResMgrMachine* m : {rm, node}) {
        m->configured = 1;
        m->region = "lv";
    }
    RmAdapter a;
    a.name = "en0";
    a.address = "10.9.0.2";
    a.netmask = "255.255.255.0";
    node->adapters = {a};
    // monitor_machines() is called with an interval of 10, so the limit is 2 * 10 = 20 seconds: a
    // report aged exactly 20 still counts, and 21 is the first age that loses the region.
    struct Case {
        long long age;
        bool lost;
    } cases[] = {{10, false}, {15, false}, {20, false}, {21, true}, {60, true}};
    for (const Case& c : cases) {
        // Again when the clock ticked during the pass: the age is then not the one meant.
        for (;;) {
            long long now = ResMgrMachine::now();
            // A pass may already have cleared the flag, the active manager and the heartbeat, so a
            // repeated try has to set all of them again and forget the events caught so far.
            rm->resd_flags = RESD_REGMGR_UP;
            rm->regmgr_time_stamp = now - c.age;
            node->adapters[0].heartbeat = RM_HB_UP;
            d->setActiveRegMgr("lv", "lv-rm");
            daemon.events.clear();
            d->monitor_machines(10);
            // The time is the same before and after the pass, so the pass saw the age that was
            // meant. Without this, a tick could turn 20 into 21.
            if (ResMgrMachine::now() == now) break;
        }
        RmRegionState r;
        ASSERT_TRUE(d->getRegion("lv", r));
        EXPECT_EQ(rm->has(RESD_REGMGR_UP), !c.lost) << c.age;
        EXPECT_EQ(std::string(r.active.c_str()), c.lost ? "None" : "lv-rm") << c.age;
        EXPECT_EQ(node->adapters[0].heartbeat, c.lost ? RM_HB_REGION_DOWN : RM_HB_UP) << c.age;
        // The event names the node that owns the adapter, not the silent region manager.
        bool announced =
            std::find(daemon.events.begin(), daemon.events.end(), "14 206 lv-node") != daemon.events.end();
        EXPECT_EQ(announced, c.lost) << c.age;
    }
    // Each pass that changes something holds the update queues lock, traced as asked,
    // held and released.
    printer.flushPrint();
    std::string l = readFile(dir.file("log"));
    Printer::setDefPrinter(nullptr);
    size_t asked = l.find(" LOCK: Update Queues lock requested for monitor_machines\n");
    size_t held = l.find(" LOCK: Update Queues lock was acquired for monitor_machines\n");
    size_t released = l.find(" LOCK: Queues lock was released for monitor_machines\n");
    ASSERT_NE(asked, std::string::npos) << l;
    // find() gives npos, the largest size_t, for a missing line. A missing "acquired" line passes
    // this comparison but fails the next one, and a missing "released" line would pass the next
    // one, hence the separate check after it.
    EXPECT_LT(asked, held);
    EXPECT_LT(held, released);
    EXPECT_NE(released, std::string::npos);
    // The region and both machine records stay in the process after this test, so they are taken
    // out of later monitoring passes.
    d->setRegions({});
    for (ResMgrMachine* m : {rm, node}) m->configured = 0;
}

// ---- node daemon reports: consumable resources and machine group instances

namespace {
// A node daemon's StartdInfo buffer: its group instance (with a level), then the
// machine context with the capacity fields the consumable rows read.
std::vector<char> startdReport(const std::string& name, const std::string& level, int cpus, long long memory,
                               long long swapKb = 0, long long lpSize = 0, long long lpCount = 0) {
    XdrMemStream s(4096);
    s.encode();
    // A field is its specification number followed by the tagged value. The element is given back
    // as soon as it is written, so callers hand over a newly allocated one and keep nothing.
    auto field = [&](int spec, Element* e) {
        s.route(spec);
        Element::route_encode(s, e);
        e->deallocate();
    };
    // These are variables because route() takes references; a routed 0 where a specification
    // number is due ends the field list of a context.
    int t = ZV_CONTEXT, sub = ZV_MACHINE_GROUP_INSTANCE, end = 0;
    s.route(t);
    s.route(sub);
    field(SPEC_MGI_NAME, Element::allocate_string("reported.0"));
    field(SPEC_MGI_LEVEL, Element::allocate_string(level.c_str()));
    s.route(end);
    sub = ZV_MACHINE;
    s.route(t);
    s.route(sub);
    field(SPEC_MACHINE_NAME, Element::allocate_string(name.c_str()));
    field(SPEC_MACHINE_CPUS, Element::allocate_int(cpus));
    field(SPEC_MACHINE_REAL_MEMORY, Element::allocate_int64(memory));
    // The total adds the large pages to the ordinary memory, turned from bytes to megabytes by the
    // shift: 2 MB pages times 512 is 2^30 bytes, >> 20 gives 1024, and with 2048 the total is
    // 3072.
    field(SPEC_MACHINE_TOTAL_REAL_MEMORY, Element::allocate_int64(memory + ((lpSize * lpCount) >> 20)));
    field(SPEC_MACHINE_SWAP_SPACE, Element::allocate_int64(swapKb));
    field(SPEC_MACHINE_LARGE_PAGE_SIZE, Element::allocate_int64(lpSize));
    field(SPEC_MACHINE_LARGE_PAGE_COUNT, Element::allocate_int64(lpCount));
    s.route(end);
    return std::vector<char>(s.buffer(), s.buffer() + s.position());
}

// Prints each resource as name=initial/second with an R when its RESET flag is set, then a space,
// which is why the expected texts below end in one.
std::string resourcesOf(ResMgrMachine* m) {
    std::string out;
    for (const RmResource& r : m->resources)
        out += std::string(r.name.c_str()) + "=" + std::to_string(r.initial) + "/" +
               std::to_string(r.second) + (r.flags & RmResource::RESET ? "R" : "") + " ";
    return out;
}
}  // namespace

TEST(NodeReports, ConsumablesFollowWhatTheNodeReports) {
    Daemon daemon;
    const std::vector<string> all = {"ConsumableCpus", "ConsumableMemory", "ConsumableVirtualMemory",
                                     "ConsumableLargePageMemory"};
    // Swap and large pages default to zero, so rows that are not about them give only CPUs and
    // memory.
    struct Report {
        int cpus;
        long long memory, swapKb = 0, lpSize = 0, lpCount = 0;
    };
    // after[i] is the state after report i, and reports build on each other. ConsumableCpus(8)
    // goes to 4 on a report of 4 and back to 8 on one of 16, so the configured count stays the
    // ceiling. Memory differs: 4096 drops to 2048 and stays there when 8192 is reported. For
    // virtual memory, swap comes in kilobytes: 4096 * 1024 of them are 4096 MB, plus 2048 real
    // gives 6144.
    struct Case {
        const char* what;
        const char* configured;
        bool cluster, machine, largePageInReal;
        std::vector<Report> reports;
        std::vector<std::string> after;  // the resources after each report
    } cases[] = {
        {"ALL follows the CPU count even without enforcement",
         "ConsumableCpus(ALL)",
         false,
         false,
         false,
         {{4, 1000}, {16, 1000}},
         {"ConsumableCpus=4/4R ", "ConsumableCpus=16/16R "}},
        {"enforced CPUs: never above the node's nor the configured count",
         "ConsumableCpus(8)",
         true,
         true,
         false,
         {{4, 1000}, {16, 1000}},
         {"ConsumableCpus=4/4R ", "ConsumableCpus=8/8R "}},
        {"memory is lowered, never raised",
         "ConsumableMemory(4096)",
         true,
         true,
         false,
         {{4, 2048}, {4, 8192}},
         {"ConsumableMemory=2048/2048R ", "ConsumableMemory=2048/2048R "}},
        {"off in the cluster: nothing changes",
         "ConsumableCpus(8) ConsumableMemory(4096)",
         false,
         true,
         false,
         {{4, 2048}},
         {"ConsumableCpus=8/8 ConsumableMemory=4096/4096 "}},
        {"off on the machine: nothing changes",
         "ConsumableCpus(8) ConsumableMemory(4096)",
         true,
         false,
         false,
         {{4, 2048}},
         {"ConsumableCpus=8/8 ConsumableMemory=4096/4096 "}},
        {"virtual memory: real plus swap",
         "ConsumableVirtualMemory(100000)",
         true,
         true,
         false,
         {{4, 2048, 4096 * 1024}},
         {"ConsumableVirtualMemory=6144/6144R "}},
        {"large pages: size times count in megabytes",
         "ConsumableLargePageMemory(4096)",
         true,
         true,
         false,
         {{4, 2048, 0, 2 << 20, 512}},
         {"ConsumableLargePageMemory=1024/1024R "}},
        {"large pages counted in real memory",
         "ConsumableMemory(100000)",
         true,
         true,
         true,
         {{4, 2048, 0, 2 << 20, 512}},
         {"ConsumableMemory=3072/3072R "}},
    };
    int k = 0;
    for (const Case& c : cases) {
        ConsumablePolicy p;
        p.cluster = c.cluster;
        p.enforced = all;
        p.largePageInReal = c.largePageInReal;
        daemon.d()->setConsumablePolicy(p);
        // A new machine name per row gives a record without resources or reports from earlier
        // rows.
        std::string name = "qom" + std::to_string(k++);
        ResMgrMachine* m = static_cast<ResMgrMachine*>(Machine::get_machine(name.c_str()));
        m->lock().p();
        // The machine's own switch is set before resdInit() puts the configured amounts in place,
        // both under the machine's lock; the lock is released before the reports are fed in.
        m->enforces_resources = c.machine;
        m->resdInit(parseResources(c.configured));
        m->lock().v();
        for (size_t i = 0; i < c.reports.size(); ++i) {
            const Report& r = c.reports[i];
            ASSERT_EQ(
                m->startdInfo(startdReport(name, "1.0", r.cpus, r.memory, r.swapKb, r.lpSize, r.lpCount)), 1);
            EXPECT_EQ(resourcesOf(m), c.after[i]) << c.what << ", report " << i;
        }
    }
    // The policy belongs to the shared daemon object, so the default is put back for later tests.
    daemon.d()->setConsumablePolicy(ConsumablePolicy());
    // Words without an amount or with a bad one are not resources; the last of a name counts.
    EXPECT_EQ(parseResources("ConsumableCpus ConsumableMemory(x) Gpu(2) Gpu(3) Disk()").size(), 1u);
    EXPECT_EQ(parseResources("Gpu(2) Gpu(3)").front().initial, 3);
}

TEST(NodeReports, MachinesShareTheInstanceOfTheirLevel) {
    Daemon daemon;
    // The rows are one continuing story, not separate cases. When mg1 reports level 2.0, blue.0
    // still has mg2, so blue.1 is created; once mg2 follows, blue.0 is empty and disappears. When
    // mg3 then reports 1.0 it gets blue.2, not the freed name.
    struct Step {
        const char* machine;
        const char* level;
        const char* instance;            // the machine's instance afterwards
        std::vector<std::string> group;  // the group's instances afterwards, "name:members"
    } steps[] = {
        {"mg1", "1.0", "blue.0", {"blue.0:mg1"}},
        {"mg2", "1.0", "blue.0", {"blue.0:mg1,mg2"}},
        {"mg1", "1.0", "blue.0", {"blue.0:mg1,mg2"}},
        {"mg1", "2.0", "blue.1", {"blue.0:mg2", "blue.1:mg1"}},
        {"mg2", "2.0", "blue.1", {"blue.1:mg1,mg2"}},
        {"mg3", "1.0", "blue.2", {"blue.1:mg1,mg2", "blue.2:mg3"}},
    };
    for (const char* n : {"mg1", "mg2", "mg3"}) {
        ResMgrMachine* m = static_cast<ResMgrMachine*>(Machine::get_machine(n));
        // The group must be set before the first report, since the instance names are built from
        // it; the name "reported.0" inside the report is not the one the machine ends up with.
        m->machine_group = "blue";
    }
    for (const Step& st : steps) {
        ResMgrMachine* m = static_cast<ResMgrMachine*>(Machine::get_machine(st.machine));
        ASSERT_EQ(m->startdInfo(startdReport(st.machine, st.level, 2, 1000)), 1);
        EXPECT_EQ(std::string(m->group_instance.c_str()), st.instance) << st.machine << " " << st.level;
        std::vector<std::string> shown;
        // Writes each instance as its name and its members joined by commas, such as
        // "blue.0:mg1,mg2", so that order and membership are compared at once.
        for (const auto& i : daemon.d()->machineGroups.instances("blue")) {
            std::string members;
            for (const string& x : i.machines)
                members += (members.empty() ? "" : ",") + std::string(x.c_str());
            shown.push_back(std::string(i.name.c_str()) + ":" + members);
        }
        EXPECT_EQ(shown, st.group) << st.machine << " " << st.level;
    }
}

// ---- lock order between machines and the registrations

// A thread holding a machine's lock queues events (a scheduler's reset sends its
// registration list); a machine event reads its machine under that lock. The second
// must not hold the registrations' lock while it waits, or the two wait on each other.
TEST(RmEvents, AMachineEventWaitingForItsMachineHoldsNoRegistrationsLock) {
    Daemon daemon;
    TempDir dir;
    ResMgrDaemon* d = daemon.d();
    d->registrations.setSpoolDirectory(dir.path().c_str());
    // A registration has to exist for the queued event to have a receiver.
    SchedulerRegistration* reg = new SchedulerRegistration();
    reg->id = "lock-order";
    reg->hostname = "localhost";
    reg->port = 9;
    d->registrations.lock().p();
    ASSERT_TRUE(d->registrations.loadSchedulerRegistrations());
    ASSERT_TRUE(d->registrations.add(reg));
    d->registrations.lock().v();
    ResMgrMachine* m = static_cast<ResMgrMachine*>(Machine::get_machine("lock-order-node"));
    // This thread plays the holder of the machine's lock; the event thread then has to wait when
    // it reads the machine.
    m->lock().p();
    std::thread event([&] {
        RmEvent* e = RmEvent::allocate(RM_EVENT_MACHINE_UPDATE);
        static_cast<RmMachineEvent*>(e)->router.addHost(m);
        d->queueEvent(e);
        e->rel_ref(nullptr);
    });
    // Gives the event thread time to get as far as its wait for the machine, so that the probe
    // below meets it there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<bool> taken{false};
    // The registrations' lock is tried from a separate thread, so that if it is held, only that
    // thread hangs and the test can still release the machine and report the failure.
    std::thread other([&] {
        d->registrations.lock().p();
        taken = true;
        d->registrations.lock().v();
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!taken && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The result is kept before the machine's lock is released: afterwards the event thread moves
    // on, and the probe would get the lock in any case.
    bool takenWhileHeld = taken;
    // Must come before the joins, because the event thread cannot finish while the machine is
    // locked. The check itself waits until both threads are joined.
    m->lock().v();
    event.join();
    other.join();
    EXPECT_TRUE(takenWhileHeld);
    d->registrations.lock().p();
    // The daemon object outlives the test, so its registration is removed and later events are not
    // queued for it.
    d->registrations.removeSchedulerRegistration("lock-order");
    d->registrations.lock().v();
}
