// Machines: one registered object per peer host name ("MachineSync" guards the
// registry), with its addresses, last known protocol version ("protocol lock"),
// transaction counters and send queues. The registry keeps one reference on every
// machine it holds; get_machine/find_machine answer borrowed pointers that stay valid
// while the machine is registered (machines are never unregistered during a run).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"
#include "route/Context.h"
#include "sync/Semaphore.h"

class OutboundTransAction;
class MachineQueue;
class SslSecurity;

// Per-machine transaction counts by kind (2 arrivals, 3 failures). Thread-safe.
class TransActionCounter {
public:
    static constexpr int KINDS = 8;
    void incrData(int kind) {
        if (kind >= 0 && kind < KINDS) counts_[kind].fetch_add(1, std::memory_order_relaxed);
    }
    int count(int kind) const {
        return (kind >= 0 && kind < KINDS) ? counts_[kind].load(std::memory_order_relaxed) : 0;
    }

private:
    std::atomic<int> counts_[KINDS] = {};
};

class Machine : public Context {
public:
    explicit Machine(const char* name);
    ~Machine() override;

    int sub_type() const override { return ZV_MACHINE; }
    string type_name() const override { return string("Machine"); }

    // Find or create and register. Thread-safe; never null for a non-null name.
    static Machine* get_machine(const char* name);
    // The registered machine or null.
    static Machine* find_machine(const char* name);
    // A registered machine one of whose addresses equals addr (port ignored), or null.
    static Machine* find_by_address(const sockaddr* addr, socklen_t len);
    // find_by_address, else the machine registered under the address text.
    static Machine* get_machine_for_peer(const sockaddr* addr, socklen_t len);
    // 0 when the machine's name equals name (case-insensitive, short name matches the
    // first component of a full name); nonzero otherwise and for null arguments.
    static int nameCompare(Machine* m, const char* name);
    // Factory used by get_machine (programs install their own machine classes).
    static Machine* (*_allocFcn)(const char* name);
    // Removes every machine from the registry and releases it (tests, shutdown).
    static void clear_registry();
    // Calls fn on every registered machine under the registry lock ("MachineSync"):
    // fn must not look machines up or register them.
    static void forEachMachine(const std::function<void(Machine*)>& fn);

    const string& name() const { return name_; }
    // List identity: the name; a key matches by nameCompare.
    Element* key() override { return Element::allocate_string(name_); }
    int matches(Element* k) override {
        return k && k->type() == ZV_STRING && nameCompare(this, k->to_string().c_str()) == 0;
    }
    // Last known protocol version of the peer, 212 when unknown.
    int getLastKnownVersion();
    void setVersion(int v);
    TransActionCounter& transCounter() { return counter_; }
    // The machine's configuration count: 0 marks a machine that the machine list of
    // the configuration in use does not name. Kept only here (no wire encoding);
    // read and set under "config_count_lock".
    int config_count();
    void set_config_count(int count);

    // Resolved addresses (at registration, refreshed on demand).
    std::vector<sockaddr_storage> addresses();
    void resolve();
    // Adds an address this machine is known by (e.g. the peer address of a connection).
    void addAddress(const sockaddr* addr, socklen_t len);
    int hasAddress(const sockaddr* addr, socklen_t len);
    // An auxiliary IPv4 address (a step's virtual master address) the machine is also
    // known by: 1 when added (removed), 0 when the machine had it already (had it not).
    int add_aux_in_addr(const in_addr& a);
    int remove_aux_in_addr(const in_addr& a);

    // References, traced only when both 0x200000000 and 0x10000 are on ("+REF(MACHINE)").
    zv::RefTrace refTrace() const override;

    // Send queues of this machine, one per (port, socket type, lane) or path; created
    // on first use. The machine holds a reference on each. Lane 0 is the ordinary
    // queue; other lanes are more connections to the same port, each with its own
    // order, for transactions that need none between them.
    MachineQueue* queueFor(int port, SocketType type, int lane = 0);
    MachineQueue* queueForPath(const char* path, SocketType type);
    // The TLS stream queue to port (MachineQueue::setSecurity with tls and cluster),
    // created on first use; plain queues to the same port are others.
    MachineQueue* tlsQueueFor(int port, SslSecurity* tls, const string& cluster, int lane = 0);
    // Queues t to port of this machine. The queue takes over the caller's transaction.
    void queueTransaction(int port, OutboundTransAction* t, SocketType type = ZV_STREAM_SOCKET, int lane = 0);
    // Cancels every transaction queued to this machine, on each of its queues.
    void cancelTransactions();
    // A daemon of receiver type receiverType on this machine has just sent us a
    // transaction: each queue's retry to that receiver goes now (MachineQueue::retryNowFor).
    void retryNowFor(int receiverType);
    // Queues t to the master of this machine over a stream (port from setMasterPort).
    void queueStreamMaster(OutboundTransAction* t);
    static void setMasterPort(int port);
    static int masterPort();

protected:
    string name_;
    Semaphore protocol_lock_{1, 0, 0};
    int version_ = 0;
    Semaphore config_count_lock_{1, 0, 0};
    int config_count_ = 1;
    TransActionCounter counter_;
    Semaphore addr_lock_{1, 0, 0};
    std::vector<sockaddr_storage> addrs_;
    bool resolved_ = false;
    struct QueueEntry {
        int port;
        SocketType type;
        string path;
        MachineQueue* queue;
        int lane = 0;
    };
    Semaphore queue_lock_{1, 0, 0};
    std::vector<QueueEntry> queues_;
};

// A machine of the cluster as the daemons describe it: setters compare, store and
// mark the field's change bit (field number - 25000 - 1).
class ZvMachine : public Machine {
public:
    static constexpr int SPEC_BASE = 25000;
    static constexpr int CHANGE_BITS = 170;

    // The unnamed form is for lists that make a scratch object; it is never registered.
    explicit ZvMachine(const char* name = "");
    ~ZvMachine() override;

    int type() const override { return ZV_CONTEXT; }
    int sub_type() const override { return ZV_MACHINE; }
    string type_name() const override { return string("ZvMachine"); }

    void set_architecture(const string& v);
    void set_custom_metric(int v);
    void set_disk(long v);
    void set_keyboard_idle(int v);
    void set_load_average(double v);
    void set_tmp(long v);
    void set_master_node_exclusive(int v);
    void set_opsys(const string& v);
    void set_startd_configtime(int v);
    void set_startd_running(int v);
    void set_startd_enteredstate(int v);
    void set_startd_state(const string& v);
    void set_pages_paged_in(long v);
    void set_pages_paged_out(long v);
    void set_pages_freed(long v);
    void set_pages_scanned(long v);
    void set_free_real_memory(long v);
    // Negative values are stored as 0.
    void set_hierarchical_level_delay(double v);
    void set_large_page_free(long v);
    void set_startd_microsec_time(int v);

    const string& architecture() const { return architecture_; }
    int custom_metric() const { return custom_metric_; }
    long disk() const { return disk_; }
    int keyboard_idle() const { return keyboard_idle_; }
    double load_average() const { return load_average_; }
    long tmp() const { return tmp_; }
    int master_node_exclusive() const { return master_node_exclusive_; }
    const string& opsys() const { return opsys_; }
    int startd_configtime() const { return startd_configtime_; }
    int startd_running() const { return startd_running_; }
    int startd_enteredstate() const { return startd_enteredstate_; }
    const string& startd_state() const { return startd_state_; }
    long pages_paged_in() const { return pages_paged_in_; }
    long pages_paged_out() const { return pages_paged_out_; }
    long pages_freed() const { return pages_freed_; }
    long pages_scanned() const { return pages_scanned_; }
    long free_real_memory() const { return free_real_memory_; }
    double hierarchical_level_delay() const { return hierarchical_level_delay_; }
    long large_page_free() const { return large_page_free_; }
    int startd_microsec_time() const { return startd_microsec_time_; }

    // Change bits: by field number.
    int isChanged(int specNumber) const;
    void markChanged(int specNumber);
    // Takes one field's mark off (a field outside the set is left alone).
    void unmarkChanged(int specNumber);
    void clearChanged();
    void setAllChanged();

    void setMachineHeartbeatStatusValue(int state);
    int machineHeartbeatStatusValue();

    // Step names of the machine.
    void append_step(const string& name);
    const std::vector<string>& steps() const { return steps_; }
    void clear_steps() { steps_.clear(); }

private:
    template <class T>
    void setField(T& field, const T& v, int specNumber) {
        if (field == v) return;
        field = v;
        markChanged(specNumber);
    }

    uint64_t changed_[(CHANGE_BITS + 63) / 64] = {};
    string architecture_;
    int custom_metric_ = 0;
    long disk_ = 0;
    int keyboard_idle_ = 0;
    double load_average_ = 0;
    long tmp_ = 0;
    int master_node_exclusive_ = 0;
    string opsys_;
    int startd_configtime_ = 0;
    int startd_running_ = 0;
    int startd_enteredstate_ = 0;
    string startd_state_;
    long pages_paged_in_ = 0;
    long pages_paged_out_ = 0;
    long pages_freed_ = 0;
    long pages_scanned_ = 0;
    long free_real_memory_ = 0;
    double hierarchical_level_delay_ = 0;
    long large_page_free_ = 0;
    int startd_microsec_time_ = 0;
    std::atomic<int> heartbeat_state_{0};  // read by traces without the machine lock
    std::vector<string> steps_;
};

// The peer machine of the transaction the calling thread serves (null when none).
// Setting it also installs the peer-version source of the encoders (once).
Machine* zv_current_peer();
void zv_set_current_peer(Machine* m);
// The current peer's last known protocol version (212 when none).
int zv_machine_peer_version();
void zv_install_peer_source();
