// Tree messages: a HierarchicalCommunique carries one payload (HierarchicalData) from
// an originator to a list of destinations down a tree of fan-out k. Position p of the
// destination list is served by position p/k - 1 (the originator for p < k); in the
// one-root shape by position (p-1)/k (the originator for p = 0 only). Each node
// delivers the payload and answers its delivery status to its parent; it forwards to its
// own children after the delivery or, when the payload says so, while it delivers; a node that cannot be
// reached is reported with HIC_ERR_UNREACHABLE and its children are served by its parent instead. Failures
// seen at the root go to the payload's reportFailure at once; those seen further down travel to the
// originator as HierarchicalFailureCmd (102) and reach reportFailure there. Connections to the nodes stay
// open between messages (a few per node, closed after a minute idle, reopened when a node closed one). Wire
// form: docs/wire.md.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"
#include "route/Context.h"
#include "sync/Semaphore.h"

class HierarchicalCommunique;

// Error codes of a failed destination (bits; a delivery failure carries the node's status).
enum HicError {
    HIC_ERR_NO_STEPS = 0x4,         // delivery status 4
    HIC_ERR_NO_INFO = 0x8,          // delivery status 8: the node knows nothing of it
    HIC_ERR_UNREACHABLE = 0x20,     // the node could not be connected or the send broke
    HIC_ERR_NO_ANSWER = 0x40,       // the node took the message but its status never came
    HIC_ERR_NOT_MEMBER = 0x80,      // delivery status 128
    HIC_ERR_TIME_MISMATCH = 0x100,  // delivery status 256
};

// Payload of a communique. Reference counted (traces at 0x200000000).
class HierarchicalData : public Context {
public:
    HierarchicalData() = default;
    ~HierarchicalData() override = default;

    virtual void destroy() {}
    // Called once on the originator when destinations failed (error list filled).
    virtual void reportFailure() {}
    // Runs on each destination node: sets status and, when given, signals done last.
    virtual void deliver(Semaphore* done, int& status, HierarchicalCommunique&) {
        status = 3;
        if (done) done->v();
    }
    virtual int enableRoute(Element*) { return 1; }

    // References traced at 0x200000000 ("+REF(HierarchicalData)"); destroy runs
    // before the last release deletes.
    zv::RefTrace refTrace() const override;
    void refLastRelease() override { destroy(); }

    // Failed destinations in the order they were found. Thread-safe.
    void addErrorMachine(const string& name, int code);
    int errorCount();
    // The code of failure i and its machine name; -1 when i is out of range.
    int getErrorMachine(int i, string& name);
    void clearErrors();
    static const char* hicErrorString(int code);
    // 1 when a delivery status means the node failed it.
    static int deliveryFailed(int status) { return (status & 0x18c) != 0 ? 1 : 0; }

private:
    std::mutex err_m_;
    std::vector<std::pair<string, int>> errors_;
};

class HierarchicalCommunique {
public:
    // Resolves a destination or originator name to a host and port (port may be left
    // as given; a negative port makes host a Unix-domain path). Answers 1 when resolved.
    typedef int (*AddressFcn)(const string& name, string& host, int& port);

    HierarchicalCommunique(int sender, int receiver, int mode);
    ~HierarchicalCommunique();
    HierarchicalCommunique(const HierarchicalCommunique&) = delete;
    HierarchicalCommunique& operator=(const HierarchicalCommunique&) = delete;

    // Takes its own reference on d (releasing the previous payload).
    void data(HierarchicalData* d);
    HierarchicalData* data() const { return data_; }
    void addDestination(const string& name) { destinations_.push_back(name); }
    int destinationCount() const { return static_cast<int>(destinations_.size()); }
    const string& destination(int i) const { return destinations_[static_cast<size_t>(i)]; }
    void originator(const string& name) { originator_ = name; }
    const string& originator() const { return originator_; }
    // Port of the originator's listener for failure reports (0: the resolver's).
    void originatorPort(int p) { originator_port_ = p; }
    // Port of the destinations' listeners (default: setDefaultPort).
    void port(int p) { port_ = p; }
    void fanout(int k) { fanout_ = k > 0 ? k : 1; }
    int fanout() const { return fanout_; }
    // One root (position 0) with fanout() children per node, instead of fanout() top
    // nodes: every node has one path to the root, and each node's parent is its
    // place's parent even when the sender served it for an unreachable one.
    void oneRoot(bool on) { one_root_ = on; }
    bool oneRoot() const { return one_root_; }
    // Sends only to these positions, from the originator; each delivers without
    // forwarding and no child is served for a node that cannot be reached (the
    // nodes a first send missed, whose children it served). Their places, parents
    // and children stay those of the whole list.
    void deliverOnly(const std::vector<int>& positions) {
        targets_ = positions;
        deliver_only_ = true;
    }
    bool deliversOnly() const { return deliver_only_; }
    // Whether a root send reaches position p itself (every position unless
    // deliverOnly left it out).
    bool addressed(int p) const {
        if (!deliver_only_) return true;
        for (int t : targets_)
            if (t == p) return true;
        return false;
    }
    // The position of p's parent: -1 for the originator.
    int parentOf(int p) const;
    int mode() const { return mode_; }

    // On the originator: sends to the whole tree; answers the number of failed
    // destinations seen by the root (reportFailure was called when nonzero).
    int rootSend();
    // On a node, after delivery: sends to this node's children; failures are sent to
    // the originator. Answers the number of failures.
    int forward();
    // On a node: starts the forward to this node's children now, on a thread of its
    // own, once. A payload's deliver calls it as soon as the children may have the
    // message (before its own slow work); otherwise it starts after the delivery.
    void forwardSoon();

    // This node's place (set when the communique was decoded on a node).
    int position() const { return position_; }
    const string& parentName() const { return parent_; }
    int level() const;
    int childrenCount() const;
    // The names of this node's own children (the destinations it forwards to).
    std::vector<string> childNames() const;

    // Whole communique on a stream, in either direction; decoding makes the payload
    // by its sub-type (it must be registered with ContextFactory). 1 success.
    int route(ZvStream& s);

    static void setAddressResolver(AddressFcn f);
    static void setDefaultPort(int p);
    static void setDefaultFanout(int k);
    // How long a parent waits for a child's status (ms).
    static void setAnswerTimeout(int ms);
    // Whether connections to the nodes are kept open between messages (the default)
    // or opened for each message and closed after it.
    static void setKeepConnections(bool keep);

    // Used by the inbound classes.
    void setPlace(int position, const string& parent) {
        position_ = position;
        parent_ = parent;
    }
    int originatorPortValue() const { return originator_port_; }

private:
    // Sends to the node at position p (and on its failure, to its children): appends
    // the failures found to errs.
    void sendSubtree(int p, std::vector<std::pair<string, int>>& errs);
    std::vector<int> childrenOf(int p) const;
    // One send of the message to position p: the node's status, or -1 when unreachable,
    // -2 when the status did not come.
    int sendTo(int p);
    int reportToOriginator(const std::vector<std::pair<string, int>>& errs);

    int sender_, receiver_, mode_;
    string originator_;
    int originator_port_ = 0;
    int port_;
    int fanout_;
    bool one_root_ = false;
    bool deliver_only_ = false;
    std::vector<int> targets_;
    int position_ = -1;
    string parent_;
    std::vector<string> destinations_;
    HierarchicalData* data_ = nullptr;
    // Set by the inbound command: starts the forward thread.
    std::function<void()> forward_start_;
    std::once_flag forward_once_;
    friend class HierarchicalMessageIn;
};

// Command 103 on a node: decode, deliver, answer the status; the forward runs on a
// thread from when the payload allows it, at the latest after the answer.
class HierarchicalMessageIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Command 102 on the originator: decode the report and run the payload's reportFailure.
class HierarchicalFailureIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
