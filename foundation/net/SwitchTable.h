// Network tables of parallel steps and what builds them: a step's network usage
// (ZvNetworkUsage), one allocation request (ZvNetworkReq) and its result
// (ZvAdapterUsage), the window set of one adapter (ZvWindowIds) and the network
// table (ZvSwitchTable): for each task of the step on one network usage instance,
// the adapter window and the adapter data the task uses.
//
// Routed form of a table (XDR, in this order): job key, instance, network id
// (64-bit), usage index, table index, IP mode, user space, table flag, interface
// kind, step id, protocol, then the count of task entries and the 11 columns, each
// entry as one run: task id, window, a, wide (64-bit), adapter number, d, c, text,
// interface address, b, e. The loaded and sent marks and the report count stay on
// the node.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/zvstring.h"
#include "sync/RefCounted.h"
#include "sync/Semaphore.h"

class ZvStream;

// One network statement of a step.
struct ZvNetworkUsage {
    uint64_t network_id = 0;  // 0: any network (every aggregate adapter of the node)
    uint16_t instances = 1;
    string protocol;
    int usage_index = 0;
    int ip_mode = 0;         // nonzero: IP, 0: user space (US)
    int interface_kind = 0;  // 1 "eth" interfaces, 2 "ml" interfaces, else a switch adapter
    int further_count = 0;
    string to_string() const;
    // XDR, in field order; 1 success.
    int route(ZvStream& s);
};

namespace zv {
// A step's network statements: "protocol,network id,mode,instances[,kind]" joined
// by ";" (mode US or IP; kind 1 "eth" interfaces, 2 "ml" interfaces, else a switch
// adapter), each usage index its position. 0, or -1 with the bad statement in error.
int parseNetworkUsages(const string& text, std::vector<ZvNetworkUsage>& out, string& error);
string networkUsagesText(const std::vector<ZvNetworkUsage>& usages);
}  // namespace zv

// One allocation request: a window for one task on one table.
struct ZvNetworkReq {
    int mcm_id = -1;
    string protocol;
    int further_count = 0;
    int ip_mode = 0;
    uint64_t network_id = 0;
    int task_id = -1;
    string to_string() const;
};

// What an allocation reserved for the task.
struct ZvAdapterUsage {
    int window = -1;
    int adapter_number = 0;
    int a = 0, b = 0, c = 0, d = 0, e = 0;
    uint64_t wide = 0;
    string text;
    string interface_address;
    const string& interfaceAddress() const { return interface_address; }
};

// The window ids of one adapter: those configured, those in use and those found
// bad. Every operation takes the "Adapter Window List" lock.
class ZvWindowIds {
public:
    ZvWindowIds() = default;
    explicit ZvWindowIds(const std::vector<int>& configured) { setConfigured(configured); }
    ZvWindowIds(const ZvWindowIds& o);
    ZvWindowIds& operator=(const ZvWindowIds& o);

    void setConfigured(const std::vector<int>& ids);
    // The windows neither in use nor bad, in configured order.
    void getAvailableWidList(std::vector<int>& out) const;
    // Takes the first available window (or the preempted one of a step taken over
    // first); -1 when none is free.
    int allocate();
    // Marks a window in use (a restored step's, or one given by the caller); 0 when
    // it is not configured or already in use.
    int consume(int window);
    // Frees a window; 0 when it was not in use.
    int release(int window);
    // A window of a step being taken over: allocate may hand it out again.
    void markPreempted(int window);
    void clearPreempted();
    void markBad(int window);
    void clearBad(int window);
    std::vector<int> badWindows() const;
    std::vector<int> inUse() const;
    int configuredCount() const;

private:
    mutable Semaphore lock_{1, 0, 0};
    std::vector<int> configured_, preempted_;
    std::set<int> used_, bad_;
};

class ZvSwitchTable : public zv::RefCounted<ZvSwitchTable> {
public:
    ZvSwitchTable() = default;
    int get_ref(const char* label) { return refAcquire(label); }
    int rel_ref(const char* label) { return refRelease(label); }

    // 1 when both describe the same network table of the step (step id, usage index,
    // table index); any other answer is no match.
    virtual int compare(const ZvSwitchTable& other) const;
    // A final table that is complete at the given number of task entries.
    void initTable(int tasks);
    // Merges the task entries of other that this table lacks (by task id); count is
    // the number of entries afterwards.
    void add(const ZvSwitchTable& other, int& count);
    // Merges other as the report of the named node; counts one report per node (a
    // node's report offered again is merged and not counted again).
    void add(const ZvSwitchTable& other, const string& from);
    // Appends one task entry to every column.
    void appendTask(int taskId, const ZvAdapterUsage& u);
    // Copies the header (not the entries, the interface kind or the marks).
    void copyHeader(const ZvSwitchTable& from);
    void displaySwitchTable() const;
    // "(usage index,table index)".
    string label() const;
    int taskCount() const { return static_cast<int>(task_ids.size()); }
    int expectedTasks() const { return expected_; }

    // XDR in the routed form above; 1 success. A decoded table is checked: every
    // column as long as the count, the count within bounds.
    int route(ZvStream& s);

    void isLoaded(int v);
    int isLoaded() const;
    void isSent(int v);
    int isSent() const;
    int reportedChildren() const;

    int job_key = 0;
    int instance = 0;
    uint64_t network_id = 0;
    int usage_index = 0;
    int table_index = 0;
    int ip_mode = 0;
    int user_space = 0;
    int table_flag = 0;
    int interface_kind = 0;
    string step_id;
    string protocol;

    std::vector<int> task_ids;
    std::vector<int> windows;
    std::vector<int> entry_a;
    std::vector<uint64_t> entry_wide;
    std::vector<int> adapter_numbers;
    std::vector<int> entry_d;
    std::vector<int> entry_c;
    std::vector<string> entry_text;
    std::vector<string> interface_addresses;
    std::vector<int> entry_b;
    std::vector<int> entry_e;

    // A decoded table holds at most this many task entries.
    static constexpr int kMaxTasks = 1 << 20;

protected:
    virtual ~ZvSwitchTable() = default;
    friend class zv::RefCounted<ZvSwitchTable>;

private:
    void mergeEntries(const ZvSwitchTable& other);
    mutable Semaphore lock_{1, 0, 0};  // "Switch Table Lock"
    int reported_ = 0;
    std::set<std::string> reporters_;
    int loaded_ = 0;
    int sent_ = 0;
    int expected_ = 0;
};
