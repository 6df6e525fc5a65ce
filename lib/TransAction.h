// Transaction bases: the route word, the transaction header, the command names and
// the three bases every program derives its requests from. This layer sits below the
// transport: peer machines are only named here and reached through zv::PeerOps.
// Reference counts are atomic (get_ref/rel_ref from any thread); the last rel_ref
// deletes the transaction and a release below zero aborts the process.
#pragma once

#include <cstdint>

#include "RouteWord.h"
#include "SenderRule.h"
#include "base/zvstring.h"
#include "sync/RefCounted.h"

class ZvStream;
class Machine;
class MachineQueue;
class Element;
class GenericVector;

// Printable name of a command number ("EndOfTransmission" for 0); "Unknown" when none.
// The numbers themselves are in Commands.h.
const char* transaction_name(int command);

enum SocketType { ZV_STREAM_SOCKET = 1, ZV_DGRAM_SOCKET = 2 };

namespace zv {
constexpr int kMinWireVersion = 1;
constexpr int kMaxWireVersion = 9999;

// The transaction header that opens every transaction's record on a connection.
// Encodes the protocol version (212) and the route word at the current position.
int writeTransactionHeader(ZvStream& s, uint32_t route_word);
// Decodes both (version must be 1..9999); stores s.route_flag and s.peer_version.
int readTransactionHeader(ZvStream& s, int& version, uint32_t& route_word);

// What the driver needs of a peer machine. The machine registry installs its
// functions before any machine exists; until then versions are ZV_PROTOCOL_VERSION
// and nothing is counted.
struct PeerOps {
    int (*lastKnownVersion)(Machine* m);
    // Counts one transaction of that kind on the machine (2 arrivals, 3 failures).
    void (*countTransaction)(Machine* m, int kind);
};
void setPeerOps(const PeerOps* ops);
// The peer's last known protocol version; ZV_PROTOCOL_VERSION for null.
int peerVersion(Machine* m);
void countTransaction(Machine* m, int kind);
}  // namespace zv

// The process-wide thread control that transaction bodies run under. Recursive for
// the holding thread; lose releases every hold of the calling thread (no-op if none).
void zv_gain_control();
void zv_lose_control();
// 1 when the calling thread holds the control.
int zv_holds_control();

class TransAction : public zv::RefCounted<TransAction> {
public:
    TransAction();
    virtual ~TransAction();
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;

    // Slot order matters to the programs: do not reorder.
    virtual int enableRoute(Element*) { return 1; }
    virtual int remoteVersion();
    virtual void set_thread_control();
    virtual GenericVector* specificationVector() { return nullptr; }
    virtual int get_ref(const char* name) { return refAcquire(name); }
    virtual int rel_ref(const char* name) { return refRelease(name); }
    virtual int display_ref() { return refCount(); }
    virtual uint32_t routeFlag() { return 0; }
    virtual void do_command() = 0;
    virtual void log_trans_start() {}
    virtual void log_trans_end() {}

    // One pass: set_thread_control, log_trans_start, do_command, log_trans_end.
    // Answers nonzero when complete, 0 when the body asked for another pass.
    int reExecute();

    // 1 success, 0 failure; set by do_command.
    int result = 1;

protected:
    // Called by a body that wants one more pass over the same object.
    void runAgain() { run_again_ = 1; }

    int run_again_ = 0;
};

// A transaction accepted on a connection. Stream and peer are not owned.
class InboundTransAction : public TransAction {
public:
    InboundTransAction(ZvStream& stream, Machine* peer);
    ~InboundTransAction() override;

    int remoteVersion() override;
    uint32_t routeFlag() override;
    // 0: may run; any other value makes the driver refuse the transaction.
    virtual int commandFilter() { return 0; }
    // Sets the result to 1 and answers 1.
    virtual int validateFailure();
    // Rows whose sender rule is SenderRule::StepMachine: asked by the driver after
    // commandFilter, before the body, once the frame admitted a daemon of the cluster.
    // It may read the step's identity from the stream (the body goes on from there).
    // 0: the peer is a machine of the step. The default refuses.
    virtual int stepSenderFilter() { return 1; }

    ZvStream* stream;
    Machine* peer;
    void* opaque = nullptr;
};

// A transaction queued to a peer. The queue references it while queued.
class OutboundTransAction : public TransAction {
public:
    OutboundTransAction(int command, SocketType type);
    ~OutboundTransAction() override;

    int remoteVersion() override;
    uint32_t routeFlag() override { return zv_route_word(senderType, receiverType, command); }

    // Runs one send on the stream: stores routeFlag() on it, writes the transaction
    // header and runs do_command. Answers result (0 also when the header failed).
    virtual int executeCommand(ZvStream* s);
    // The queue took the transaction / let it go.
    virtual void enqueued(MachineQueue* q);
    virtual void dequeued();
    // Put back at the front of its queue's send list (after a failed send).
    virtual void requeue();
    // The queue is about to send it.
    virtual void start();
    // Drops the transaction from its queue (dequeued follows).
    virtual void purge();
    virtual void cancel() {}
    // After a failed send: 1 send again, 0 give up. attempts = failed sends so far.
    virtual int reInit(int attempts);

    // Queue currently holding the transaction (null when not queued).
    MachineQueue* queue() const { return queue_; }
    // Peer machine the transaction goes to (may be null).
    Machine* machine() const { return machine_; }
    void setMachine(Machine* m) { machine_ = m; }
    SocketType socketType() const { return socket_type_; }
    // Set by purge: the queue drops the transaction instead of sending it.
    int purged() const { return purged_; }

    int command;
    ZvStream* stream = nullptr;
    int senderType = 0;
    int receiverType = 0;

protected:
    // Reads the peer's answer of one int, a record of its own: 1, or 0 (a untouched).
    int readAnswer(int& a);

    SocketType socket_type_;
    MachineQueue* queue_ = nullptr;
    Machine* machine_ = nullptr;
    int purged_ = 0;
};

// The end-of-transmission command of every send queue (command 0): ends the
// current record and sends it at once.
class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType type) : OutboundTransAction(0, type) {}
    void set_thread_control() override;
    void do_command() override;
};

// A transaction with a send limit: reInit answers 1 while attempts <= limit, so a
// limit N allows N+1 deliveries.
class RetryingOutboundTransAction : public OutboundTransAction {
public:
    RetryingOutboundTransAction(int command, SocketType type, int limit)
        : OutboundTransAction(command, type), limit_(limit) {}
    int reInit(int attempts) override { return attempts <= limit_ ? 1 : 0; }
    int limit() const { return limit_; }

private:
    int limit_;
};
