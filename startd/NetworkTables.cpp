// Network table lists, the exchange of a step's tables over its tree, the local
// table records and the node's adapter windows.
#include "NetworkTables.h"

#include <algorithm>
#include <cstring>

#include "base/dprintf.h"
#include "stream/ZvStream.h"

// ---- ZvSwitchTableList

ZvSwitchTableList::ZvSwitchTableList() = default;

// The new list shares the table objects and takes its own reference on each, so either list can be
// cleared first. A change made to a table through one list shows in the other. The source is
// read-locked, which is why it is not const.
ZvSwitchTableList::ZvSwitchTableList(ZvSwitchTableList& other) {
    static const char* const kTag = "ZvSwitchTableList::ZvSwitchTableList(ZvSwitchTableList&)";
    SemaphoreGuard g(other.lock_, SemaphoreGuard::READ);
    tables_sent = other.tables_sent;
    for (ZvSwitchTable* t : other.tables_) {
        t->get_ref(kTag);
        tables_.push_back(t);
    }
}

ZvSwitchTableList::~ZvSwitchTableList() { clearNetworkTableList(); }

int ZvSwitchTableList::size() {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    return static_cast<int>(tables_.size());
}

// Returns the table without taking a reference, so the pointer is good only while the list still
// holds the table. An index out of range gives null.
ZvSwitchTable* ZvSwitchTableList::getSwitchTable(int i) {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    if (i < 0 || i >= static_cast<int>(tables_.size())) return nullptr;
    return tables_[static_cast<size_t>(i)];
}

// Takes a reference on each table, so the result outlives a later clear of the list; the caller
// must release each one. Pointers already in out are dropped without a release.
std::vector<ZvSwitchTable*>& ZvSwitchTableList::getNetworkTables(std::vector<ZvSwitchTable*>& out) {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    out.clear();
    for (ZvSwitchTable* t : tables_) {
        t->get_ref(
            "std::vector<ZvSwitchTable*>& ZvSwitchTableList::getNetworkTables(std::vector<ZvSwitchTable*>&)");
        out.push_back(t);
    }
    return out;
}

int ZvSwitchTableList::areAllTablesLoaded() {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    return allTablesLoaded();
}

void ZvSwitchTableList::displaySwitchTables() {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    for (ZvSwitchTable* t : tables_) t->displaySwitchTable();
}

// Opens the lock to callers that must test tables_sent and then save or send as one step. Between
// the two calls use the methods that do not lock by themselves, such as saveNetworkTable,
// sendAllTables, allTablesLoaded and markLoaded; the others would wait for the lock already held.
void ZvSwitchTableList::writeLock() { lock_.p(); }
void ZvSwitchTableList::unlock() { lock_.v(); }

// The caller holds the lock. Tables match when compare answers exactly 1, so the result is usually
// a different object from t.
ZvSwitchTable* ZvSwitchTableList::findLocked(ZvSwitchTable* t) {
    for (ZvSwitchTable* e : tables_)
        if (t->compare(*e) == 1) return e;
    return nullptr;
}

// Stores the caller's own object rather than a merged copy, and adds the list's reference to it. A
// null table or one that matches an existing entry returns 0 with no reference taken.
int ZvSwitchTableList::insertNetworkTable(ZvSwitchTable* t) {
    static const char* const kFn = "Boolean ZvSwitchTableList::insertNetworkTable(ZvSwitchTable*)";
    if (!t) return 0;
    lock_.p();
    dprintfx(D_JOB, "%s: The _network_tables_size ()  %d.\n", kFn, static_cast<int>(tables_.size()));
    t->displaySwitchTable();
    if (findLocked(t)) {
        lock_.v();
        dprintfx(D_JOB, "%s: The above Table is matched with existing Table.\n", kFn);
        return 0;
    }
    t->get_ref(kFn);
    tables_.push_back(t);
    lock_.v();
    dprintfx(D_JOB, "%s: The  above new Table is inserted .\n", kFn);
    return 1;
}

// The caller holds the lock and has found no match. The reference taken here belongs to the list,
// and just the header is copied; the callers add the task entries with add().
ZvSwitchTable* ZvSwitchTableList::allocateTable(ZvSwitchTable* t) {
    auto* e = new ZvSwitchTable();
    e->get_ref("ZvSwitchTable* ZvSwitchTableList::allocateTable(ZvSwitchTable*)");
    tables_.push_back(e);
    e->copyHeader(*t);
    return e;
}

// Merges t into the matching table, or into a new one sized for tasks. count comes back from
// add(), and buildNetworkTables compares it with the step's task total to see whether the table is
// complete. The result carries a reference that the caller must release.
ZvSwitchTable* ZvSwitchTableList::addNetworkTable(ZvSwitchTable* t, int tasks, int& count) {
    static const char* const kFn =
        "ZvSwitchTable* ZvSwitchTableList::addNetworkTable(ZvSwitchTable*, int, int&)";
    if (!t) return nullptr;
    lock_.p();
    ZvSwitchTable* e = findLocked(t);
    if (!e) {
        e = allocateTable(t);
        e->initTable(tasks);
    }
    e->add(*t, count);
    // The caller's reference is taken before the unlock; otherwise another thread could clear the
    // list and free the table first.
    e->get_ref(kFn);
    lock_.v();
    t->displaySwitchTable();
    dprintfx(D_JOB, "%s: The  above Table is added to existing Table .\n", kFn);
    return e;
}

// Merges like the overload above, but passes the sender's name to add() instead of a task count.
// receivedNetworkTableFromChild then asks the result how many senders have reported. The caller
// must release the returned reference.
ZvSwitchTable* ZvSwitchTableList::addNetworkTable(ZvSwitchTable* t, const string& from) {
    static const char* const kFn =
        "ZvSwitchTable* ZvSwitchTableList::addNetworkTable(ZvSwitchTable*, String&)";
    if (!t) return nullptr;
    lock_.p();
    ZvSwitchTable* e = findLocked(t);
    if (!e) e = allocateTable(t);
    e->add(*t, from);
    e->get_ref(kFn);
    lock_.v();
    t->displaySwitchTable();
    dprintfx(D_JOB, "%s: The  above Table is added to existing Table .\n", kFn);
    return e;
}

void ZvSwitchTableList::clearNetworkTableList() {
    // The tables are moved out under the lock and released after it, so a table destroyed by its
    // last release does not run its destructor while the list is locked.
    std::vector<ZvSwitchTable*> gone;
    {
        SemaphoreGuard g(lock_);
        gone.swap(tables_);
    }
    for (ZvSwitchTable* t : gone) t->rel_ref("void ZvSwitchTableList::clearNetworkTableList()");
}

// The caller holds writeLock(). Partial tables that match are merged into one entry, so a child
// that is not yet ready later gets one combined table instead of each part.
void ZvSwitchTableList::saveNetworkTable(ZvSwitchTable* t) {
    if (!t) return;
    ZvSwitchTable* e = findLocked(t);
    if (!e) e = allocateTable(t);
    e->add(*t, string(""));
    dprintfx(D_JOB, "%s: The Network Table is saved.\n",
             "void ZvSwitchTableList::saveNetworkTable(ZvSwitchTable*)");
}

// The caller holds writeLock(). The first failure stops the loop with tables_sent unchanged, so a
// later attempt starts again from the first table, including those already delivered. A missing
// sender counts as a failure.
void ZvSwitchTableList::sendAllTables(const string& host, const Sender& send) {
    static const char* const kFn = "void ZvSwitchTableList::sendAllTables(String&)";
    for (ZvSwitchTable* t : tables_) {
        if (!send || !send(host, t)) {
            dprintfx(D_ALWAYS, "KOVL:%s: The Network Table can not be sent to host (%s).\n", kFn,
                     host.c_str());
            return;
        }
        dprintfx(D_JOB, "KOVL:%s: The Network Table is sent to host (%s).\n", kFn, host.c_str());
    }
    // Set after a full pass, and also for an empty list: from then on new tables go straight to
    // the host instead of being saved.
    tables_sent = 1;
}

// Offers again the tables that are marked loaded but not sent. In the merged list, loaded means
// that a first hand-over to the parent was tried. The lock is held during each send, so the send
// hook must not call a locking method of this list.
void ZvSwitchTableList::verifyTablesSent(const string& host, const Sender& send) {
    static const char* const kFn = "void ZvSwitchTableList::verifyTablesSent(String&)";
    SemaphoreGuard g(lock_);
    for (ZvSwitchTable* t : tables_) {
        if (t->isLoaded() != 1 || t->isSent() != 0) continue;
        // Marked before the send, because the receiver's answer may clear the mark again; setting
        // it afterwards would overwrite that answer.
        t->isSent(1);
        if (!send || !send(host, t)) {
            t->isSent(0);
            dprintfx(D_ALWAYS, "KOVL:%s: The Network Table can not be sent to host (%s).\n", kFn,
                     host.c_str());
            return;
        }
        dprintfx(D_JOB, "KOVL:%s: The Network Table is sent to host (%s).\n", kFn, host.c_str());
    }
}

// The caller holds the lock. An empty list counts as not loaded, so a step without local tables is
// not reported ready through this check.
int ZvSwitchTableList::allTablesLoaded() {
    if (tables_.empty()) return 0;
    for (ZvSwitchTable* t : tables_)
        if (t->isLoaded() != 1) return 0;
    return 1;
}

// The caller holds the lock. The mark goes on the list's matching table, which need not be the
// object passed in; without a match nothing happens.
void ZvSwitchTableList::markLoaded(ZvSwitchTable* t) {
    if (!t) return;
    if (ZvSwitchTable* e = findLocked(t)) e->isLoaded(1);
}

// ---- records 31 and 110

namespace zv {
namespace {
// These helpers copy bytes in the host's own order and do not check the offset; the callers keep
// each access inside the block. memcpy avoids any demand on alignment.
void put32(std::string& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::string& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
int32_t get32(const std::string& b, size_t at) {
    int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t get64(const std::string& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
}  // namespace

// Writes each table as one head record followed by one record per task, all of the same size.
// Tables with 2 and 0 tasks need 3 + 1 = 4 records, with heads at records 0 and 3.
// decodeLocalTables reads the same offsets, so the two must change together.
std::string encodeLocalTables(const std::vector<ZvSwitchTable*>& tables, int& records) {
    records = 0;
    for (ZvSwitchTable* t : tables) records += 1 + t->taskCount();
    // The block starts as zeros, so bytes that no field uses, such as 4 to 7 of a head, have a
    // fixed value.
    std::string b(static_cast<size_t>(records) * kNetworkRecordSize, '\0');
    size_t at = 0;
    for (ZvSwitchTable* t : tables) {
        put32(b, at, t->job_key);
        put64(b, at + 8, t->network_id);
        put32(b, at + 16, t->usage_index);
        put32(b, at + 20, t->table_index);
        put32(b, at + 24, t->ip_mode);
        put32(b, at + 28, t->user_space);
        put32(b, at + 32, t->interface_kind);
        // The reader finds the next head from this count, so it must equal the number of task
        // records written below.
        put32(b, at + 36, t->taskCount());
        at += kNetworkRecordSize;
        // The entry vectors run in parallel with task_ids and must have the same length.
        // taskCount() sized the block, so it must agree with them too.
        for (size_t k = 0; k < t->task_ids.size(); ++k) {
            put32(b, at, t->task_ids[k]);
            put32(b, at + 4, t->entry_a[k]);
            put32(b, at + 8, t->windows[k]);
            put32(b, at + 12, t->entry_b[k]);
            put32(b, at + 16, t->adapter_numbers[k]);
            put32(b, at + 20, t->entry_c[k]);
            put32(b, at + 24, t->entry_d[k]);
            put32(b, at + 28, t->entry_e[k]);
            at += kNetworkRecordSize;
        }
    }
    return b;
}

// On success returns 0 and leaves in out tables that each carry a reference for the caller to
// release. On failure the tables built so far are released, out is empty and the result is -1.
// Pointers already in out are cleared without a release.
int decodeLocalTables(const std::string& block, int records, std::vector<ZvSwitchTable*>& out) {
    out.clear();
    auto fail = [&] {
        for (ZvSwitchTable* t : out) t->rel_ref("zv::decodeLocalTables");
        out.clear();
        return -1;
    };
    // The exact size match is what allows the reads below to go without bounds checks of their
    // own.
    if (records < 0 || block.size() != static_cast<size_t>(records) * kNetworkRecordSize) return fail();
    int i = 0;
    while (i < records) {
        size_t at = static_cast<size_t>(i) * kNetworkRecordSize;
        int32_t n = get32(block, at + 36);
        // The count comes from the block and is checked before use. With 4 records and a head at
        // 3, 4 - 3 - 1 = 0 tasks may follow. Subtracting on this side also avoids overflow from a
        // huge count.
        if (n < 0 || n > records - i - 1) return fail();
        auto* t = new ZvSwitchTable();
        t->get_ref("zv::decodeLocalTables");
        // Stored as soon as it has a reference, so a failure in a later head releases this table
        // as well.
        out.push_back(t);
        t->job_key = get32(block, at);
        t->network_id = get64(block, at + 8);
        t->usage_index = get32(block, at + 16);
        t->table_index = get32(block, at + 20);
        t->ip_mode = get32(block, at + 24);
        t->user_space = get32(block, at + 28);
        t->interface_kind = get32(block, at + 32);
        for (int k = 0; k < n; ++k) {
            size_t r = static_cast<size_t>(i + 1 + k) * kNetworkRecordSize;
            ZvAdapterUsage u;
            u.a = get32(block, r + 4);
            u.window = get32(block, r + 8);
            u.b = get32(block, r + 12);
            u.adapter_number = get32(block, r + 16);
            u.c = get32(block, r + 20);
            u.d = get32(block, r + 24);
            u.e = get32(block, r + 28);
            t->appendTask(get32(block, r), u);
        }
        i += 1 + n;
    }
    return 0;
}

// The sender's half of the exchange: table, end of record, then the peer's ack. The result tells
// how far it got, and ack is meaningful only with Answered.
TableSent sendNetworkTable(ZvStream& s, ZvSwitchTable* t, int& ack) {
    s.setRouteFlag(kNetworkTableRoute);
    s.encode();
    if (!t->route(s)) return TableSent::NotRouted;
    if (!s.endofrecord(TRUE)) return TableSent::NoEndOfRecord;
    // The stream turns round here: the answer starts a new record, so skiprecord() must come
    // before the ack is read.
    s.decode();
    return s.skiprecord() && s.route(ack) ? TableSent::Answered : TableSent::NoAnswer;
}

// The receiver's half. It reads the table but sends nothing, which lets the caller decide on the
// ack before calling answerNetworkTable on the same stream.
bool receiveNetworkTable(ZvStream& s, ZvSwitchTable* t) {
    s.setRouteFlag(kNetworkTableRoute);
    s.decode();
    return t->route(s) != 0;
}

bool answerNetworkTable(ZvStream& s, int ack) {
    s.encode();
    return s.route(ack) && s.endofrecord(TRUE);
}
}  // namespace zv

// ---- StepNetworks

void StepNetworks::setTree(const string& self, const string& parent, int level,
                           const std::vector<string>& children) {
    self_ = self;
    parent_ = parent;
    level_ = level;
    children_.clear();
    // This node is left out of its own children. Its tables arrive through
    // processLocalNetworkTables under self_, and they are counted there as one extra report.
    for (const string& c : children)
        if (!(c == self)) children_.push_back(c);
    // per_child[i] belongs to children_[i], so both are rebuilt together. Tables still saved for
    // the former children go with the old lists.
    per_child.clear();
    for (size_t i = 0; i < children_.size(); ++i) per_child.push_back(std::make_unique<ZvSwitchTableList>());
}

int StepNetworks::childIndex(const string& name) const {
    for (size_t i = 0; i < children_.size(); ++i)
        if (children_[i] == name) return static_cast<int>(i);
    return -1;
}

// Treats the node's own tables as a report from self_. Since self_ is not among the children, each
// child gets the table or has it saved, and the merge counts this node as a reporter.
void StepNetworks::processLocalNetworkTables() {
    dprintfx(D_JOB, "KOVL:%s : The local Network tables would be processed.\n",
             "void StartdStep::processLocalNetworkTables()");
    for (int i = 0; i < local.size(); ++i) receivedNetworkTableFromChild(self_, local.getSwitchTable(i));
}

// Returns 1 when the table was taken and -1 when it was not, either because the step is not set up
// yet or because the peer is not a neighbour in the tree.
int StepNetworks::receivedFromPeer(const string& peer, ZvSwitchTable* t) {
    // Tested before the tree fields are read. The acquire load makes fields written before a
    // releasing store of the flag visible to this thread.
    if (!set_up_.load(std::memory_order_acquire)) {
        dprintfx(
            D_JOB,
            "KOVL: Network Table for Step %s from %s comes before the step's tables: offered again later.\n",
            t->step_id.c_str(), peer.c_str());
        return -1;
    }
    // A root at level 0 has no parent, so parent_ is not consulted there. A table from the parent
    // goes down to the children and into the final table, but not into merged, which collects what
    // goes up.
    if (level_ > 0 && peer == parent_) {
        dprintfx(D_JOB, "KOVL: Network Table for Step %s received from  parent %s.\n", t->step_id.c_str(),
                 peer.c_str());
        sendNetworkTableToChildren(t);
        buildNetworkTables(t);
        return 1;
    }
    if (childIndex(peer) < 0) {
        dprintfx(D_ALWAYS,
                 "KOVL: Network Table for Step %s from %s refused: %s is neither the parent nor a child.\n",
                 t->step_id.c_str(), peer.c_str(), peer.c_str());
        return -1;
    }
    dprintfx(D_JOB, "KOVL: Network Table for Step %s received from  child %s.\n", t->step_id.c_str(),
             peer.c_str());
    receivedNetworkTableFromChild(peer, t);
    return 1;
}

void StepNetworks::verifyTablesSent() {
    // A root has nobody above it, and before set-up neither level_ nor parent_ can be relied on.
    if (!set_up_.load(std::memory_order_acquire) || level_ <= 0) return;
    merged.verifyTablesSent(parent_, hooks_.send);
}

// Spreads a partial table from one branch to the others, then merges it for the way up. When all
// branches have reported, the merged table goes to the parent once and into this node's final
// table. from is a child's name, or self_ for local tables.
void StepNetworks::receivedNetworkTableFromChild(const string& from, ZvSwitchTable* t) {
    static const char* const kFn = "void StartdStep::receivedNetworkTableFromChild(String&, ZvSwitchTable*)";
    if (!t) return;
    for (size_t i = 0; i < children_.size(); ++i) {
        const string& name = children_[i];
        ZvSwitchTableList* list = per_child[i].get();
        list->writeLock();
        // A table from this child is the cue to send what was saved for it. Its own table is not
        // sent back to it.
        if (name == from) {
            if (list->tables_sent != 1) list->sendAllTables(name, hooks_.send);
            list->unlock();
            continue;
        }
        // The state is read, and the table saved if need be, under one lock. Otherwise
        // sendAllTables could run in between and the table would stay behind in the list.
        int sent = list->tables_sent;
        if (sent != 1) {
            dprintfx(D_JOB, "KOVL:%s: Partial Network table is saved for %s .\n", kFn, name.c_str());
            list->saveNetworkTable(t);
        }
        list->unlock();
        // The direct send happens after the unlock, using the copied state, so a slow child does
        // not hold up others that need this list.
        if (sent == 1) {
            dprintfx(D_JOB, "KOVL:%s: Partial Network table is send from %s to %s.\n", kFn, from.c_str(),
                     name.c_str());
            if (!hooks_.send || !hooks_.send(name, t))
                dprintfx(D_ALWAYS, "%s :%s : The Network Table  %s can not be sent to host (%s).\n", kFn,
                         t->step_id.c_str(), t->label().c_str(), name.c_str());
        }
    }
    ZvSwitchTable* m = merged.addNetworkTable(t, from);
    int reports = m->reportedChildren();
    // The extra one is this node: with two children, three reports make the table complete.
    int needed = static_cast<int>(children_.size()) + 1;
    dprintfx(D_JOB,
             "%s : %s : Partial Network table %s is built by %d children and Total Children are  %d.\n", kFn,
             t->step_id.c_str(), m->label().c_str(), reports, needed);
    if (reports == needed) {
        if (level_ > 0) {
            // Two threads can both see the full count. The mutex lets one hand the table over, and
            // the other then finds isLoaded() at 1 and skips the send.
            std::lock_guard<std::mutex> g(parent_send_);
            if (m->isLoaded() == 1) {
                dprintfx(D_JOB,
                         "KOVL:%s: The complete Partial Network table is ALREADY sent to parent (%s).\n", kFn,
                         parent_.c_str());
            } else {
                dprintfx(D_JOB, "KOVL:%s: The complete Partial Network table is being sent to parent (%s).\n",
                         kFn, parent_.c_str());
                // Marked sent while it is on its way: the parent's answer sets the
                // mark (0 when it did not know the step, and the check offers it again).
                m->isSent(1);
                if (!hooks_.send || !hooks_.send(parent_, m)) {
                    dprintfx(D_ALWAYS, "%s :%s : The Network Table  %s can not be sent to host (%s).\n", kFn,
                             t->step_id.c_str(), m->label().c_str(), parent_.c_str());
                    // Not sent but, after the next step, loaded: that is the pair of marks
                    // verifyTablesSent looks for, so a failed send is offered again later.
                    m->isSent(0);
                }
                m->isLoaded(1);
            }
        }
        dprintfx(D_JOB, "KOVL:%s:The complete Partial Network table is added to final Network Table.\n", kFn);
        // Done at each level, the root included. Below the root this adds the branch's own part,
        // and the rest comes down from the parent.
        buildNetworkTables(m);
    }
    // Gives back the reference that addNetworkTable took for this call.
    m->rel_ref(kFn);
}

void StepNetworks::sendNetworkTableToChildren(ZvSwitchTable* t) {
    static const char* const kFn = "void StartdStep::sendNetworkTableToChildren(ZvSwitchTable*)";
    for (size_t i = 0; i < children_.size(); ++i) {
        ZvSwitchTableList* list = per_child[i].get();
        // Same rule as for tables from a child: test and save under one lock, send after it. A
        // child that has not reported yet gets the table later, when its first report triggers
        // sendAllTables.
        list->writeLock();
        int sent = list->tables_sent;
        if (sent != 1) {
            dprintfx(D_JOB, "KOVL:%s: Partial Network table is saved for %s .\n", kFn, children_[i].c_str());
            list->saveNetworkTable(t);
        }
        list->unlock();
        if (sent == 1) {
            dprintfx(D_JOB, "KOVL:%s: Network Table would be sent to child %s.\n", kFn, children_[i].c_str());
            if (hooks_.send) hooks_.send(children_[i], t);
        }
    }
}

// Adds a part to the final table and acts when it covers all tasks. With 8 tasks in total, parts
// of 5 and 3 trigger the load hook on the second call, provided that add() counts them as 5 and
// then 8.
void StepNetworks::buildNetworkTables(ZvSwitchTable* t) {
    static const char* const kFn = "void StartdStep::buildNetworkTables(ZvSwitchTable*)";
    int count = 0;
    ZvSwitchTable* f = final_tables.addNetworkTable(t, total_tasks_, count);
    dprintfx(D_JOB, "%s : %s : The builted network Table %s size %d, and Total tasks are %d.\n", kFn,
             t->step_id.c_str(), f->label().c_str(), count, total_tasks_);
    f->displaySwitchTable();
    if (count == total_tasks_) {
        // The load hook runs before the check below, so loaded marks it sets on the local tables
        // before returning are counted.
        if (hooks_.load) hooks_.load(f);
        // allTablesLoaded() does not lock by itself. The lock is dropped before the ready hook,
        // which may therefore use the list.
        local.writeLock();
        int loaded = local.allTablesLoaded();
        local.unlock();
        if (loaded) {
            dprintfx(D_JOB, "%s: All network tables are loaded for step %s.\n", kFn, t->step_id.c_str());
            if (hooks_.ready) hooks_.ready();
        } else {
            dprintfx(D_JOB, "%s: All network tables are NOT loaded for step %s.\n", kFn, t->step_id.c_str());
        }
    }
    f->rel_ref(kFn);
}

// ---- StartdNetworkManager

void StartdNetworkManager::configure(const std::vector<ZvAdapter>& adapters) {
    std::lock_guard<std::mutex> g(m_);
    adapters_ = adapters;
    // The new map is built beside the old one. Trackers of adapters that stay are moved across, so
    // their window state survives a reconfiguration and pointers from windows() remain good.
    std::map<std::string, std::unique_ptr<ZvWindowIds>> next;
    zv::forEachInterface(adapters_, [&](const ZvAdapter& a) {
        if (!a.isSwitchAdapter()) return;
        std::string name(a.name.c_str());
        auto it = windows_.find(name);
        std::unique_ptr<ZvWindowIds> w;
        if (it != windows_.end()) {
            // The tracker is taken out of the old map, so a switch interface name must not occur
            // twice in the new adapters; the second would find an empty slot.
            w = std::move(it->second);
            w->setConfigured(a.window_ids);
        } else {
            w = std::make_unique<ZvWindowIds>(a.window_ids);
        }
        next[name] = std::move(w);
    });
    // Windows of an adapter that went stay gone with it.
    windows_.swap(next);
    // Drops the cached count, so getNumberOfNetworks counts the new adapters.
    networks_ = -1;
}

// Null means that no switch interface has this name. The tracker stays owned by the manager and
// the pointer is good until configure() drops the adapter; m_ is not held while the caller uses
// it.
ZvWindowIds* StartdNetworkManager::windows(const string& adapter) {
    std::lock_guard<std::mutex> g(m_);
    auto it = windows_.find(std::string(adapter.c_str()));
    return it == windows_.end() ? nullptr : it->second.get();
}

// Returns copies, so the caller can work without m_ while the configuration changes. The stable
// sort keeps aggregates of the same network in configured order.
std::vector<ZvAdapter> StartdNetworkManager::aggregates() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<ZvAdapter> out;
    for (const ZvAdapter& a : adapters_)
        if (a.isKindOf(ZvAdapter::TYPE_AGGREGATE)) out.push_back(a);
    std::stable_sort(out.begin(), out.end(),
                     [](const ZvAdapter& x, const ZvAdapter& y) { return x.network_id < y.network_id; });
    return out;
}

// Both network and number must match. The pointer leads into adapters_ and is good until the next
// configure().
const ZvAdapter* StartdNetworkManager::memberByNumber(uint64_t network, int number) const {
    std::lock_guard<std::mutex> g(m_);
    for (const ZvAdapter& a : adapters_)
        for (const ZvAdapter& m : a.members)
            if (m.network_id == network && m.adapter_number == number) return &m;
    return nullptr;
}

// First fit: takes a window from the first switch member on the requested network that still has
// one. A member without a tracker or without a free window is passed over. Returns 0 with usage
// untouched when none is left.
int StartdNetworkManager::allocateResources(const ZvAdapter& aggregate, const ZvNetworkReq& req,
                                            ZvAdapterUsage& usage) {
    for (const ZvAdapter& m : aggregate.members) {
        if (!m.isSwitchAdapter() || m.network_id != req.network_id) continue;
        ZvWindowIds* w = windows(m.name);
        int win = w ? w->allocate() : -1;
        if (win < 0) continue;
        usage.window = win;
        usage.adapter_number = m.adapter_number;
        usage.text = m.name;
        usage.interface_address = m.address;
        usage.a = req.ip_mode;
        usage.b = req.further_count;
        return 1;
    }
    return 0;
}

// Gives each task other than the master one window in each table: three tasks with one master and
// two tables use four windows. Returns 0 at the first task that finds no window. Entries added
// until then stay in the tables, where releaseTable can find their windows.
int StartdNetworkManager::buildLocalPartialNetworkTables(const ZvNetworkUsage& usage,
                                                         const std::vector<NodeTask>& tasks,
                                                         std::vector<ZvSwitchTable*>& tables) {
    std::vector<ZvAdapter> aggs = aggregates();
    for (const NodeTask& task : tasks) {
        if (task.master) continue;
        for (ZvSwitchTable* t : tables) {
            ZvNetworkReq req;
            req.task_id = task.task_id;
            req.network_id = usage.network_id;
            req.protocol = usage.protocol;
            req.ip_mode = usage.ip_mode ? 1 : 0;
            req.further_count = usage.further_count;
            const ZvAdapter* chosen = nullptr;
            for (const ZvAdapter& a : aggs)
                if (a.network_id == usage.network_id) {
                    chosen = &a;
                    break;
                }
            // A network without an aggregate on this node is not a failure: the table gets no
            // entry and the result can still be 1.
            if (!chosen) continue;
            // The test spares building the request text when this log level is off.
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(D_FULLDEBUG, "\n%s: The Network req info %s.\n",
                         "Boolean StartdNetworkManager::buildLocalPartialNetworkTables(StartdStep*, "
                         "ZvNetworkUsage*, "
                         "std::vector<ZvSwitchTable*>&)",
                         req.to_string().c_str());
            ZvAdapterUsage u;
            if (!allocateResources(*chosen, req, u)) return 0;
            t->appendTask(task.task_id, u);
        }
    }
    return 1;
}

void StartdNetworkManager::clearPreemptedResources() {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [name, w] : windows_) w->clearPreempted();
}

namespace {
// Resolves each table entry from network and adapter number to the member, and from its name to
// the window tracker. Entries whose adapter is no longer configured are skipped. The two lookups
// lock m_ themselves, so callers must not hold it, and fn runs without it.
template <class Fn>
void eachWindow(StartdNetworkManager& nm, ZvSwitchTable* t, Fn fn) {
    for (size_t k = 0; k < t->windows.size(); ++k) {
        const ZvAdapter* m = nm.memberByNumber(t->network_id, t->adapter_numbers[k]);
        ZvWindowIds* w = m ? nm.windows(m->name) : nullptr;
        if (w) fn(*w, t->windows[k]);
    }
}
}  // namespace

void StartdNetworkManager::releaseTable(ZvSwitchTable* t) {
    eachWindow(*this, t, [](ZvWindowIds& w, int win) { w.release(win); });
}
void StartdNetworkManager::consumeTable(ZvSwitchTable* t) {
    eachWindow(*this, t, [](ZvWindowIds& w, int win) { w.consume(win); });
}
// Marks the table's windows as preempted. clearPreemptedResources later lifts such marks on all
// adapters at once, not table by table.
void StartdNetworkManager::preemptTable(ZvSwitchTable* t) {
    eachWindow(*this, t, [](ZvWindowIds& w, int win) { w.markPreempted(win); });
}

// Counts the aggregates and keeps the result until configure() resets it. A count of 0 is stored
// but not trusted as known, so a node without aggregates counts again on each call.
int StartdNetworkManager::getNumberOfNetworks() {
    if (int known = networks_.load(); known >= 1) {
        dprintfx(D_PARALLEL, "DRX: number_of_networks is found to be %d\n", known);
        return known;
    }
    int n = 0;
    {
        // The lock covers just the scan; the cached value is atomic and is read and stored outside
        // it.
        std::lock_guard<std::mutex> g(m_);
        for (const ZvAdapter& a : adapters_) {
            dprintfx(D_PARALLEL, "DRX: Startd::getNumberOfNetworks: adapter type=%d, name=%s\n",
                     a.adapter_type, a.name.c_str());
            if (a.isKindOf(ZvAdapter::TYPE_AGGREGATE)) {
                dprintfx(D_PARALLEL,
                         "DRX: Startd::getNumberOfNetworks: ZV_AggregateAdapterType==true for adapter %s\n",
                         a.name.c_str());
                ++n;
            }
        }
    }
    networks_ = n;
    dprintfx(D_PARALLEL, "DRX: Startd::getNumberOfNetworks: num_network=%d\n", n);
    return n;
}
