// Network tables of a parallel step on this node.
//
// ZvSwitchTableList: a locked, ordered list of references to tables (one per
// network usage instance). StepNetworks: a step's four kinds of lists (its own
// local tables, the merged tables of its subtree, the final tables and one list
// per tree child) and the exchange over the step's tree: every report, the node's
// own or a child's, is relayed to the other children (saved for a child until its
// first report) and merged; a merged table complete at children count + 1 reports
// goes to the parent once and into the final table; a table from the parent is
// relayed down and added to the final table; a final table complete at the step's
// task count is loaded, and once every local table is loaded the step may report
// READY. Reports are taken only from the step's tree children and relays only from
// its parent.
//
// Records 31 and 110 of the step's status file keep the local tables: the count of
// 40-byte records, then the records (native byte order): per table a header (job
// key, reserved, network id 64-bit, usage index, table index, IP mode, user space,
// interface kind, entry count) and one record per entry (task id, a, window, b,
// adapter number, c, d, e, 8 reserved bytes).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/zvstring.h"
#include "net/Adapter.h"
#include "net/SwitchTable.h"
#include "sync/Semaphore.h"

class ZvStream;

class ZvSwitchTableList {
public:
    // Queues a NetworkTable (212) of t to host; false when the host is unknown.
    using Sender = std::function<bool(const string& host, ZvSwitchTable* t)>;

    ZvSwitchTableList();
    ZvSwitchTableList(ZvSwitchTableList& other);
    ~ZvSwitchTableList();
    ZvSwitchTableList& operator=(const ZvSwitchTableList&) = delete;

    int size();
    // Entry i without a reference, or null out of range.
    ZvSwitchTable* getSwitchTable(int i);
    // Every table with one reference each for the caller.
    std::vector<ZvSwitchTable*>& getNetworkTables(std::vector<ZvSwitchTable*>& out);
    int areAllTablesLoaded();
    void displaySwitchTables();

    void writeLock();
    void unlock();

    // 1 inserted, 0 for null or a table that matches one of the list.
    int insertNetworkTable(ZvSwitchTable* t);
    // The final table of t's label (made with initTable(tasks) on first use), t
    // merged; count = its entries. One reference for the caller; null for null.
    ZvSwitchTable* addNetworkTable(ZvSwitchTable* t, int tasks, int& count);
    // The merged table of t's label, t merged as from's report. One reference for
    // the caller; null for null.
    ZvSwitchTable* addNetworkTable(ZvSwitchTable* t, const string& from);
    void clearNetworkTableList();
    // The merged tables complete and not acknowledged: queued to host again.
    void verifyTablesSent(const string& host, const Sender& send);

    // Without the list lock (the caller holds it or needs none).
    ZvSwitchTable* allocateTable(ZvSwitchTable* t);
    void saveNetworkTable(ZvSwitchTable* t);
    void sendAllTables(const string& host, const Sender& send);
    int allTablesLoaded();
    void markLoaded(ZvSwitchTable* t);

    int tables_sent = 0;

private:
    ZvSwitchTable* findLocked(ZvSwitchTable* t);
    Semaphore lock_{1, 0, 0};
    std::vector<ZvSwitchTable*> tables_;
};

// The records 31 and 110 of a list of local tables.
namespace zv {
constexpr int kNetworkRecordSize = 40;
// The block of record 110; records = the count for record 31.
std::string encodeLocalTables(const std::vector<ZvSwitchTable*>& tables, int& records);
// Rebuilds the tables of a block of records (each with one reference for the
// caller). 0, or -1 when the block is damaged (a header whose entries run past the
// block, a length that is not records x 40): out is then empty.
int decodeLocalTables(const std::string& block, int records, std::vector<ZvSwitchTable*>& out);

// NetworkTable (212) after its transaction header, both halves (route word
// 0x440000d4 while the table is routed).
constexpr uint32_t kNetworkTableRoute = 0x440000d4u;
enum class TableSent { Answered, NotRouted, NoEndOfRecord, NoAnswer };
// The sender: the table, end of record, the receiver's answer into ack (left as it
// is when none came).
TableSent sendNetworkTable(ZvStream& s, ZvSwitchTable* t, int& ack);
// The receiver: the table decoded into t; false when it does not decode.
bool receiveNetworkTable(ZvStream& s, ZvSwitchTable* t);
// The receiver's answer (1 or -1) and end of record; false when it could not be sent.
bool answerNetworkTable(ZvStream& s, int ack);
}  // namespace zv

class StepNetworks {
public:
    struct Hooks {
        ZvSwitchTableList::Sender send;
        // Loads a complete final table on this node's adapters; marks the matching
        // local table loaded on success.
        std::function<void(ZvSwitchTable* table)> load;
        // Every local table is loaded: a READY held back may go now.
        std::function<void()> ready;
    };

    StepNetworks() = default;
    // The step's tree: this node's name, its parent (level above 0) and children.
    void setTree(const string& self, const string& parent, int level, const std::vector<string>& children);
    // The task entries of a complete table.
    void setTotalTasks(int n) { total_tasks_ = n; }
    // Last of the set-up: from then on the exchange takes tables.
    void setHooks(Hooks h) {
        hooks_ = std::move(h);
        set_up_.store(true, std::memory_order_release);
    }
    int totalTasks() const { return total_tasks_; }
    int children() const { return static_cast<int>(children_.size()); }

    // The node's own local tables into the exchange.
    void processLocalNetworkTables();
    // A 212 that arrived from peer: 1 taken, -1 refused (not the step's parent nor
    // one of its children, or the exchange not set up yet: the sender offers it
    // again).
    int receivedFromPeer(const string& peer, ZvSwitchTable* t);
    // The complete merged tables the parent has not acknowledged, queued to it again
    // (the one-second check of a pending step).
    void verifyTablesSent();
    void receivedNetworkTableFromChild(const string& from, ZvSwitchTable* t);
    void sendNetworkTableToChildren(ZvSwitchTable* t);
    void buildNetworkTables(ZvSwitchTable* t);
    // Loaded when the step has local tables and all of them are loaded.
    int areNetworkTablesLoaded() { return local.areAllTablesLoaded(); }

    ZvSwitchTableList local, merged, final_tables;
    std::vector<std::unique_ptr<ZvSwitchTableList>> per_child;

private:
    int childIndex(const string& name) const;
    string self_, parent_;
    int level_ = 0;
    std::vector<string> children_;
    int total_tasks_ = 0;
    Hooks hooks_;
    std::atomic<bool> set_up_{false};
    // The test, the send to the parent and the mark are one step.
    std::mutex parent_send_;
};

// The node's switch adapter windows and the building of local tables.
class StartdNetworkManager : public Semaphore {
public:
    StartdNetworkManager() : Semaphore(1, 0, 0) {}

    // The windows of the machine's switch adapters (members of aggregates), kept for
    // adapters that stay; windows in use stay in use.
    void configure(const std::vector<ZvAdapter>& adapters);
    // One task of the node: its id and whether it is the master task (no entry).
    struct NodeTask {
        int task_id;
        bool master;
    };
    // Fills the tables of one usage with a window per task; 0 when a window could
    // not be had (entries already made stay).
    int buildLocalPartialNetworkTables(const ZvNetworkUsage& usage, const std::vector<NodeTask>& tasks,
                                       std::vector<ZvSwitchTable*>& tables);
    // An aggregate's allocation: a window on the first member of the usage's
    // network that has one free.
    int allocateResources(const ZvAdapter& aggregate, const ZvNetworkReq& req, ZvAdapterUsage& usage);
    void clearPreemptedResources();
    // The windows of a table on this node: given back, taken again (restore), or
    // marked for a preempting step.
    void releaseTable(ZvSwitchTable* t);
    void consumeTable(ZvSwitchTable* t);
    void preemptTable(ZvSwitchTable* t);
    // Aggregate adapters (network id order, equal ids in list order).
    std::vector<ZvAdapter> aggregates() const;
    const ZvAdapter* memberByNumber(uint64_t network, int number) const;
    // The count of aggregate adapters (cached while it is 1 or more; -1 resets it).
    int getNumberOfNetworks();
    void resetNumberOfNetworks() { networks_ = -1; }
    ZvWindowIds* windows(const string& adapter);

private:
    mutable std::mutex m_;
    std::vector<ZvAdapter> adapters_;
    std::map<std::string, std::unique_ptr<ZvWindowIds>> windows_;
    std::atomic<int> networks_{-1};  // read by every step start, without m_
};
