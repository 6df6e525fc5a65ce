// Send queues against a real receiving end on loopback: order, one kept connection
// closed by the end-of-transmission command, datagrams, Unix-domain sockets, retries,
// reconnects, hold/purge, what the destructor gives back, and direct sends by the
// caller on the kept connection.
// ZV_TEST_LABEL_CONCURRENCY
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransAction.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "frame/NetProcess.h"
#include "log_capture.h"
#include "loop_server.h"
#include "munge_fixture.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"
#include "testsupport.h"

namespace {

struct Log {
    std::atomic<int> dequeued{0};
    std::atomic<int> reinits{0};
    std::atomic<int> sends{0};
    std::atomic<int> destroyed{0};
};

// Sends one int; on streams waits for the receiver's ack. limit: failed sends retried.
class AckTx : public OutboundTransAction {
public:
    AckTx(int value, int limit, Log* log, SocketType type = ZV_STREAM_SOCKET)
        : OutboundTransAction(19, type), value_(value), limit_(limit), log_(log) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_RESMGR;
    }
    ~AckTx() override { ++log_->destroyed; }
    void do_command() override {
        ++log_->sends;
        int ok = stream->route(value_) && stream->endofrecord(TRUE);
        if (ok && socketType() == ZV_STREAM_SOCKET) {
            stream->decode();
            int ack = 0;
            ok = stream->skiprecord() && stream->route(ack) && ack == 1;
        }
        result = ok ? 1 : 0;
    }
    int reInit(int attempts) override {
        ++log_->reinits;
        return attempts <= limit_ ? 1 : 0;
    }
    void dequeued() override {
        ++log_->dequeued;
        OutboundTransAction::dequeued();
    }

private:
    int value_;
    int limit_;
    Log* log_;
};

class QueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { munge_ = std::make_unique<zvtest::MungeDaemon>(); }
    static void TearDownTestSuite() { munge_.reset(); }
    void TearDown() override {
        if (HasFailure() && munge_) std::fprintf(stderr, "munged log:\n%s\n", munge_->log().c_str());
    }
    static bool haveMunge() { return munge_ && munge_->ok(); }
    static std::unique_ptr<zvtest::MungeDaemon> munge_;
};
std::unique_ptr<zvtest::MungeDaemon> QueueTest::munge_;

TEST_F(QueueTest, TwoTransactionsThenEotOnOneConnectionInOrder) {
    zvtest::TempDir dir;
    struct Case {
        const char* name;
        zvtest::LoopServer::Kind kind;
        SocketType type;
    } cases[] = {
        {"tcp", zvtest::LoopServer::TCP, ZV_STREAM_SOCKET},
        {"unix", zvtest::LoopServer::UNIX, ZV_STREAM_SOCKET},
        {"udp", zvtest::LoopServer::UDP, ZV_DGRAM_SOCKET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind != zvtest::LoopServer::UNIX && !haveMunge()) {
            ZV_REQUIRE(false, munge_->error());
        }
        std::string path = dir.file(std::string(c.name) + ".sock");
        zvtest::LoopServer server(c.kind, path);
        MachineQueue* q = c.kind == zvtest::LoopServer::UNIX
                              ? new MachineQueue(path.c_str(), c.type)
                              : new MachineQueue("127.0.0.1", server.port(), c.type);
        q->setIdleTime(50);
        Log log;
        q->enQueue(new AckTx(1, 0, &log, c.type));
        q->enQueue(new AckTx(2, 0, &log, c.type));
        if (c.type == ZV_STREAM_SOCKET) {
            ASSERT_TRUE(zvtest::waitFor([&] { return server.eotCount() == 1; }));
            EXPECT_EQ(server.connections(), 1);
            EXPECT_EQ(q->connectionCount(), 1);
        } else {
            ASSERT_TRUE(zvtest::waitFor([&] { return server.arrivals().size() == 2; }));
        }
        auto a = server.arrivals();
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a[0].command, 19);
        EXPECT_EQ(a[0].value, 1);
        EXPECT_EQ(a[1].value, 2);
        EXPECT_EQ(a[0].connection, a[1].connection);
        ASSERT_TRUE(zvtest::waitFor([&] { return log.destroyed == 2; }));
        EXPECT_EQ(log.dequeued, 2);
        EXPECT_EQ(log.reinits, 0);
        q->rel_ref("test");
    }
}

// Sends one int once `open` is set (a receiver slow to answer, as seen from the sender);
// a connection the receiver dropped meanwhile is retried.
class GatedTx : public AckTx {
public:
    GatedTx(int value, Log* log, std::atomic<bool>* open) : AckTx(value, 3, log), open_(open) {}
    void do_command() override {
        while (!*open_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        AckTx::do_command();
    }

private:
    std::atomic<bool>* open_;
};

TEST_F(QueueTest, LanesOfOnePortSendSideBySideAndKeepTheirOwnOrder) {
    ZV_REQUIRE(haveMunge(), munge_->error());
    zvtest::LoopServer server(zvtest::LoopServer::TCP);
    Machine* m = Machine::get_machine("127.0.0.1");
    ASSERT_NE(m, nullptr);
    const int port = server.port();
    EXPECT_EQ(m->queueFor(port, ZV_STREAM_SOCKET, 0), m->queueFor(port, ZV_STREAM_SOCKET));
    EXPECT_NE(m->queueFor(port, ZV_STREAM_SOCKET, 1), m->queueFor(port, ZV_STREAM_SOCKET));
    Log log;
    std::atomic<bool> open{false};
    m->queueTransaction(port, new GatedTx(1, &log, &open), ZV_STREAM_SOCKET, 0);
    m->queueTransaction(port, new AckTx(2, 0, &log), ZV_STREAM_SOCKET, 0);
    m->queueTransaction(port, new AckTx(3, 0, &log), ZV_STREAM_SOCKET, 1);
    m->queueTransaction(port, new AckTx(4, 0, &log), ZV_STREAM_SOCKET, 1);
    // Lane 1 is not held up by the send lane 0 is stuck in.
    ASSERT_TRUE(zvtest::waitFor([&] { return server.arrivals().size() == 2; }));
    auto a = server.arrivals();
    EXPECT_EQ(a[0].value, 3);
    EXPECT_EQ(a[1].value, 4);
    // A transaction goes once its answer is read, just after the server logged it.
    ASSERT_TRUE(zvtest::waitFor([&] { return log.destroyed == 2; }));
    open = true;
    ASSERT_TRUE(zvtest::waitFor([&] { return log.destroyed == 4; }));
    a = server.arrivals();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[2].value, 1);
    EXPECT_EQ(a[3].value, 2);
    EXPECT_EQ(a[2].connection, a[3].connection);
    EXPECT_NE(a[0].connection, a[2].connection);
    m->cancelTransactions();
    // The machine goes with its queues, which join their senders.
    Machine::clear_registry();
}

TEST_F(QueueTest, ClosedPortWithLimitThreeDeliversFourTimesThenGivesUp) {
    MachineQueue* q = new MachineQueue("127.0.0.1", zvtest::freePort(), ZV_STREAM_SOCKET);
    q->setRetryDelay(1);
    Log log;
    q->enQueue(new AckTx(7, 3, &log));
    ASSERT_TRUE(zvtest::waitFor([&] { return log.destroyed == 1; }));
    EXPECT_EQ(log.reinits, 4);  // answers 1, 1, 1, then 0
    EXPECT_EQ(log.dequeued, 1);
    EXPECT_EQ(q->queuedCount(), 0);
    q->rel_ref("test");
}

TEST_F(QueueTest, OrderIsKeptAcrossReconnects) {
    zvtest::TempDir dir;
    std::string path = dir.file("r.sock");
    zvtest::LoopServer server(zvtest::LoopServer::UNIX, path);
    server.closeAfter(2);
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->setRetryDelay(1);
    Log log;
    for (int i = 1; i <= 7; ++i) q->enQueue(new AckTx(i, 5, &log));
    ASSERT_TRUE(zvtest::waitFor([&] { return log.destroyed == 7; }));
    auto a = server.arrivals();
    ASSERT_EQ(a.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(a[i].value, i + 1);
    EXPECT_GE(server.connections(), 4);
    EXPECT_EQ(a[6].connection, server.connections());
    q->rel_ref("test");
}

TEST_F(QueueTest, RetryPauseEndsWhenItsReceiverIsHeardFrom) {
    zvtest::TempDir dir;
    std::string path = dir.file("late.sock");
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->setRetryDelay(30000);
    Log log;
    q->enQueue(new AckTx(5, 3, &log));
    ASSERT_TRUE(zvtest::waitFor([&] { return log.reinits == 1; }));  // nobody listened yet
    zvtest::LoopServer server(zvtest::LoopServer::UNIX, path);
    // Word from another kind of daemon leaves the pause as it is.
    q->retryNowFor(ZV_ROUTE_STARTD);
    EXPECT_FALSE(zvtest::waitFor([&] { return !server.arrivals().empty(); }, std::chrono::milliseconds(300)));
    q->retryNowFor(ZV_ROUTE_RESMGR);
    ASSERT_TRUE(zvtest::waitFor([&] { return log.destroyed == 1; }, std::chrono::seconds(5)));
    auto a = server.arrivals();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].value, 5);
    EXPECT_EQ(log.reinits, 1);
    EXPECT_EQ(log.dequeued, 1);
    q->rel_ref("test");
}

// A peer that stays away: a transaction whose reInit never gives up (the default)
// keeps its place, the queue's pause grows after the steady attempts up to its bound
// (fewer attempts, a few log lines), and once the peer is back and heard from both it
// and the one queued behind it are delivered, in order.
TEST_F(QueueTest, PeerThatStaysAwayIsTriedLessOftenAndLosesNothing) {
    zvtest::TempDir dir;
    std::string path = dir.file("away.sock");
    auto* out = new zvtest::LogCaptureOut();
    Printer printer(out, D_ALWAYS);
    Printer::setDefPrinter(&printer);
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->setRetryDelay(10);
    q->setRetryBackoff(3, 160);
    Log log;
    q->enQueue(new AckTx(1, 1 << 30, &log));
    q->enQueue(new AckTx(2, 1 << 30, &log));
    // At a steady 10 ms about 150 attempts in 1.5 s; with the pause doubling from the
    // fourth failure (20, 40, 80, then 160 ms) about 3 + 11.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int tried = log.reinits;
    EXPECT_GE(tried, 6);
    EXPECT_LE(tried, 20);
    std::string text = out->text();
    EXPECT_NE(text.find("MachineQueue: Command 19 to path " + path +
                        " has failed 3 times; next attempt in 10 ms.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("has failed 8 times; next attempt in 160 ms.\n"), std::string::npos) << text;
    size_t lines = 0;
    for (size_t p = text.find("MachineQueue: Command 19"); p != std::string::npos;
         p = text.find("MachineQueue:", p + 1))
        ++lines;
    EXPECT_LE(lines, 4u) << text;
    EXPECT_EQ(log.dequeued, 0);
    EXPECT_EQ(q->queuedCount(), 2);
    zvtest::LoopServer server(zvtest::LoopServer::UNIX, path);
    q->retryNowFor(ZV_ROUTE_RESMGR);
    ASSERT_TRUE(zvtest::waitFor([&] { return log.destroyed == 2; }, std::chrono::seconds(5)));
    auto a = server.arrivals();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].value, 1);
    EXPECT_EQ(a[1].value, 2);
    q->rel_ref("test");
    Printer::setDefPrinter(nullptr);
}

TEST_F(QueueTest, HoldPurgeAndDestructorGiveTransactionsBack) {
    zvtest::TempDir dir;
    std::string path = dir.file("h.sock");
    zvtest::LoopServer server(zvtest::LoopServer::UNIX, path);
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->hold();
    Log log;
    std::vector<AckTx*> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(new AckTx(i, 0, &log));
        mine.back()->get_ref("test");
        q->enQueue(mine.back());
        EXPECT_EQ(mine.back()->display_ref(), 2);
    }
    EXPECT_EQ(q->queuedCount(), 3);

    // Purge drops them without sending.
    q->purge();
    EXPECT_EQ(q->queuedCount(), 0);
    EXPECT_EQ(log.dequeued, 3);
    for (auto* t : mine) EXPECT_EQ(t->display_ref(), 1);

    // The destructor hands back what is still queued.
    Log log2;
    std::vector<AckTx*> more;
    for (int i = 0; i < 2; ++i) {
        more.push_back(new AckTx(i, 0, &log2));
        more.back()->get_ref("test");
        q->enQueue(more.back());
    }
    q->rel_ref("test");
    EXPECT_EQ(log2.dequeued, 2);
    EXPECT_EQ(log2.sends, 0);
    EXPECT_EQ(log.sends, 0);
    for (auto* t : more) {
        EXPECT_EQ(t->display_ref(), 1);
        t->rel_ref("test");
    }
    for (auto* t : mine) t->rel_ref("test");
    EXPECT_EQ(log.destroyed + log2.destroyed, 5);
    EXPECT_TRUE(server.arrivals().empty());
}

TEST_F(QueueTest, ReleaseAfterHoldSendsInOrder) {
    zvtest::TempDir dir;
    std::string path = dir.file("d.sock");
    zvtest::LoopServer server(zvtest::LoopServer::UNIX, path);
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->hold();
    Log log;
    for (int i = 1; i <= 3; ++i) q->enQueue(new AckTx(i, 0, &log));
    EXPECT_EQ(q->queuedCount(), 3);
    q->drain();  // ends the hold and waits until everything went out
    EXPECT_EQ(q->queuedCount(), 0);
    auto a = server.arrivals();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].value, 3);
    q->rel_ref("test");
}

// enQueueDirect: once the connection is kept and the queue idle, the calling thread
// sends at once (dequeued has run when the call returns), on the same connection and
// in order with what went through the sender.
TEST_F(QueueTest, DirectSendsRunOnTheCallerOnTheKeptConnection) {
    zvtest::TempDir dir;
    std::string path = dir.file("direct.sock");
    zvtest::LoopServer server(zvtest::LoopServer::UNIX, path);
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->setIdleTime(10000);
    Log log;
    // No connection yet: the first goes through the sender, which opens it.
    q->enQueueDirect(new AckTx(1, 0, &log));
    ASSERT_TRUE(zvtest::waitFor([&] { return log.dequeued == 1; }));
    EXPECT_EQ(q->directCount(), 0);
    for (int i = 2; i <= 6; ++i) {
        q->enQueueDirect(new AckTx(i, 0, &log));
        EXPECT_EQ(log.dequeued, i) << "sent and given back before the call returned";
    }
    EXPECT_EQ(q->directCount(), 5);
    // Held: queued, not sent.
    q->hold();
    q->enQueueDirect(new AckTx(7, 0, &log));
    EXPECT_EQ(log.dequeued, 6);
    q->release();
    q->drain();
    auto a = server.arrivals();
    ASSERT_EQ(a.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(a[i].value, i + 1);
        EXPECT_EQ(a[i].connection, 1);
    }
    EXPECT_EQ(q->connectionCount(), 1);
    EXPECT_EQ(log.reinits, 0);
    q->rel_ref("test");
    EXPECT_TRUE(zvtest::waitFor([&] { return server.eotCount() == 1; }));
    EXPECT_EQ(log.destroyed, 7);
}

// A kept connection that the receiver closed is replaced before a send: the
// transaction goes on a new connection at once, without a failure or a retry.
TEST_F(QueueTest, KeptConnectionClosedByTheReceiverIsReplacedBeforeASend) {
    zvtest::TempDir dir;
    std::string path = dir.file("closed.sock");
    zvtest::LoopServer server(zvtest::LoopServer::UNIX, path);
    server.closeAfter(1);
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->setIdleTime(10000);
    Log log;
    q->enQueue(new AckTx(1, 0, &log));
    ASSERT_TRUE(zvtest::waitFor([&] { return log.dequeued == 1; }));
    // The receiver has closed the kept connection after one transaction.
    ASSERT_TRUE(zvtest::waitFor([&] { return server.closedCount() == 1 && server.arrivals().size() == 1; }));
    q->enQueueDirect(new AckTx(2, 0, &log));
    EXPECT_EQ(log.dequeued, 2);
    // The receiver closes every connection after one transaction.
    ASSERT_TRUE(zvtest::waitFor([&] { return server.closedCount() == 2; }));
    q->enQueue(new AckTx(3, 0, &log));
    ASSERT_TRUE(zvtest::waitFor([&] { return log.dequeued == 3; }));
    EXPECT_EQ(log.reinits, 0);
    auto a = server.arrivals();
    ASSERT_EQ(a.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i].value, i + 1);
        EXPECT_EQ(a[i].connection, i + 1);
    }
    q->rel_ref("test");
}

// A direct send that fails asks reInit once: a retried transaction is handed to the
// sender, which sends it again on a new connection after the pause; one whose limit is
// spent is given up before the call returns.
TEST_F(QueueTest, FailedDirectSendKeepsRetrySemantics) {
    zvtest::TempDir dir;
    std::string path = dir.file("retry.sock");
    zvtest::LoopServer server(zvtest::LoopServer::UNIX, path);
    server.dropAfter(1);
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->setIdleTime(10000);
    q->setRetryDelay(1);
    Log log;
    q->enQueue(new AckTx(1, 0, &log));
    ASSERT_TRUE(zvtest::waitFor([&] { return log.dequeued == 1; }));
    // The receiver takes the next request on the kept connection and closes it unanswered.
    q->enQueueDirect(new AckTx(2, 3, &log));
    EXPECT_EQ(q->directCount(), 1);
    EXPECT_EQ(log.reinits, 1);
    ASSERT_TRUE(zvtest::waitFor([&] { return log.dequeued == 2; }));
    q->enQueueDirect(new AckTx(3, 0, &log));  // dropped again after 2: no retry allowed
    EXPECT_EQ(q->directCount(), 2);
    EXPECT_EQ(log.dequeued, 3) << "given up before the call returned";
    EXPECT_EQ(log.reinits, 2);
    auto a = server.arrivals();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].value, 1);
    EXPECT_EQ(a[1].value, 2);
    EXPECT_EQ(a[1].connection, 2);
    q->rel_ref("test");
    EXPECT_EQ(log.destroyed, 3);
}

// Threads sending through enQueue and enQueueDirect at once: every transaction
// arrives once, and each thread's arrive in the order it sent them.
TEST_F(QueueTest, ConcurrentDirectAndQueuedSendsKeepEachSendersOrder) {
    zvtest::TempDir dir;
    std::string path = dir.file("conc.sock");
    zvtest::LoopServer server(zvtest::LoopServer::UNIX, path);
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->setIdleTime(10000);
    Log log;
    q->enQueue(new AckTx(0, 0, &log));
    ASSERT_TRUE(zvtest::waitFor([&] { return log.dequeued == 1; }));
    constexpr int kThreads = 4, kEach = 40;
    std::vector<std::thread> senders;
    for (int t = 1; t <= kThreads; ++t)
        senders.emplace_back([q, t, &log] {
            for (int k = 1; k <= kEach; ++k) {
                auto* tx = new AckTx(t * 1000 + k, 0, &log);
                if ((k + t) % 3 == 0)
                    q->enQueue(tx);
                else
                    q->enQueueDirect(tx);
            }
        });
    for (auto& th : senders) th.join();
    q->drain();
    ASSERT_TRUE(zvtest::waitFor([&] { return log.destroyed == 1 + kThreads * kEach; }));
    auto a = server.arrivals();
    ASSERT_EQ(a.size(), static_cast<size_t>(1 + kThreads * kEach));
    std::vector<int> last(kThreads + 1, 0);
    for (size_t i = 1; i < a.size(); ++i) {
        int t = a[i].value / 1000, k = a[i].value % 1000;
        ASSERT_TRUE(t >= 1 && t <= kThreads) << a[i].value;
        EXPECT_EQ(k, last[t] + 1) << "thread " << t;
        last[t] = k;
        EXPECT_EQ(a[i].connection, 1);
    }
    EXPECT_EQ(log.reinits, 0);
    q->rel_ref("test");
}

TEST(QueueTraces, NamesAndReferenceTraces) {
    uint64_t saved = dprintf_flags();
    dprintf_set_flags(saved | D_LOCK | D_REFCOUNT);
    testing::internal::CaptureStderr();
    MachineQueue* a = new MachineQueue("somehost", 9605, ZV_STREAM_SOCKET);
    MachineQueue* b = new MachineQueue("/x", ZV_DGRAM_SOCKET);
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    dprintf_set_flags(saved);
    EXPECT_NE(err.find(": Machine Queue port 9605 reference count incremented to 1\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find(": Machine Queue path /x reference count incremented to 1\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find(": Machine Queue port 9605 reference count decremented to 0\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("MachineQueue::MachineQueue(const char*, int, SocketType): Transaction["),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("MachineQueue::~MachineQueue(): Transaction["), std::string::npos) << err;
    EXPECT_NE(err.find("] reference count decremented to 0\n"), std::string::npos) << err;
}

}  // namespace

namespace {

// A daemon's frame whose central manager moves to another address.
class MovingManager : public ZvNetProcess {
public:
    MovingManager() : ZvNetProcess(1) {}
    int negotiatorPort() override { return port; }
    std::atomic<int> port{0};
};

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

// What the queue to the old central manager has not sent yet, when the masters name a
// new one, goes to the new one instead of being dropped with the old queue.
TEST_F(QueueTest, TransactionsNotYetSentFollowTheCentralManagerToItsNewAddress) {
    if (!haveMunge()) {
        ZV_REQUIRE(false, munge_->error());
    }
    zvtest::LoopServer server(zvtest::LoopServer::TCP);
    MovingManager p;
    p.port = closedPort();
    p.cmChange(string("127.0.0.1"));
    Log log;
    ASSERT_EQ(p.queueNegotiator(new AckTx(7, 1000, &log)), 1);
    // Refused by the old address, the transaction waits out its retry pause in the queue.
    ASSERT_TRUE(zvtest::waitFor([&] { return log.reinits >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p.port = server.port();
    p.cmChange(string("127.0.0.1"));
    ASSERT_TRUE(zvtest::waitFor([&] { return server.arrivals().size() == 1; }, std::chrono::seconds(10)))
        << "the transaction was dropped with the old queue";
    EXPECT_EQ(server.arrivals()[0].value, 7);
    ASSERT_TRUE(zvtest::waitFor([&] { return log.destroyed == 1; }));
    EXPECT_EQ(log.dequeued, 1);
}
