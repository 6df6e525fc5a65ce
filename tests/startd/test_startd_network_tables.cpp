// A parallel step's network tables on the nodes of its tree, in process: the
// exchange on trees of 3 and 7 nodes with every table crossing as its routed bytes,
// a relay that waits for a child's first report, a merged table answered -1 and
// offered again, reports refused from nodes outside the tree; the lists' own rules;
// the local table records 31 and 110; the windows of the node's switch adapters.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

#include "NetworkTables.h"
#include "stream/ZvStream.h"

namespace {

ZvSwitchTable* tableOf(const std::string& step, int usage, int index, const std::vector<int>& tasks) {
    auto* t = new ZvSwitchTable();
    t->get_ref("test");
    t->step_id = step.c_str();
    t->usage_index = usage;
    t->table_index = index;
    t->network_id = 7;
    t->table_flag = 1;
    for (int id : tasks) {
        ZvAdapterUsage u;
        u.window = 100 + id;
        u.adapter_number = id % 2;
        t->appendTask(id, u);
    }
    return t;
}

// The nodes of one step; 212s wait in a queue until the test delivers them, as
// routed bytes. A node that has not accepted the step answers -1.
class Tree {
public:
    struct Node {
        StepNetworks nets;
        bool accepted = true;
        int ready = 0;
        int loads = 0;
    };
    struct Message {
        std::string from, to;
        std::vector<char> bytes;
        ZvSwitchTable* sent;  // the sender's table (its sent mark follows the answer)
    };

    // parents[i]: the parent of node i (-1 for the top); every node runs tasks of
    // its own, one table per node and usage instance.
    Tree(const std::vector<int>& parents, int instances, int tasksPerNode) {
        int n = static_cast<int>(parents.size());
        for (int i = 0; i < n; ++i) nodes_["n" + std::to_string(i)] = std::make_unique<Node>();
        for (int i = 0; i < n; ++i) {
            std::vector<string> kids;
            for (int j = 0; j < n; ++j)
                if (parents[j] == i) kids.push_back(string(("n" + std::to_string(j)).c_str()));
            int level = 0;
            for (int p = parents[i]; p >= 0; p = parents[p]) ++level;
            std::string me = "n" + std::to_string(i);
            Node& node = *nodes_[me];
            node.nets.setTree(
                string(me.c_str()),
                parents[i] >= 0 ? string(("n" + std::to_string(parents[i])).c_str()) : string(""), level,
                kids);
            node.nets.setTotalTasks(n * tasksPerNode);
            StepNetworks::Hooks h;
            h.send = [this, me](const string& host, ZvSwitchTable* t) {
                if (!nodes_.count(host.c_str())) return false;
                MemoryRecordStream s;
                s.encode();
                t->route(s);
                s.endofrecord(TRUE);
                t->get_ref("queued");
                queue_.push_back({me, host.c_str(), s.bytes(), t});
                return true;
            };
            Node* np = &node;
            h.load = [np](ZvSwitchTable* f) {
                ++np->loads;
                np->nets.local.writeLock();
                np->nets.local.markLoaded(f);
                np->nets.local.unlock();
            };
            h.ready = [np] { ++np->ready; };
            node.nets.setHooks(h);
            for (int k = 0; k < instances; ++k) {
                std::vector<int> tasks;
                for (int t = 0; t < tasksPerNode; ++t) tasks.push_back(i * tasksPerNode + t);
                ZvSwitchTable* t = tableOf("west.9.0", 0, k, tasks);
                EXPECT_EQ(node.nets.local.insertNetworkTable(t), 1);
                t->rel_ref("test");
            }
        }
    }
    ~Tree() {
        for (Message& m : queue_) m.sent->rel_ref("queued");
    }
    Node& node(int i) { return *nodes_["n" + std::to_string(i)]; }
    void start(int i) { node(i).nets.processLocalNetworkTables(); }
    // Delivers the first message (answered as the receiver answers); false when none.
    bool deliverOne() {
        if (queue_.empty()) return false;
        Message m = queue_.front();
        queue_.pop_front();
        Node& to = *nodes_[m.to];
        MemoryRecordStream in(m.bytes.data(), m.bytes.size());
        in.decode();
        auto* t = new ZvSwitchTable();
        t->get_ref("test");
        int ack = -1;
        if (in.skiprecord() && t->route(in) && to.accepted)
            ack = to.nets.receivedFromPeer(string(m.from.c_str()), t);
        t->rel_ref("test");
        m.sent->isSent(ack < 0 ? 0 : 1);
        m.sent->rel_ref("queued");
        ++delivered;
        return true;
    }
    void deliverAll() {
        while (deliverOne()) {
        }
    }
    size_t queued() const { return queue_.size(); }
    std::deque<Message>& queue() { return queue_; }
    int delivered = 0;

private:
    std::map<std::string, std::unique_ptr<Node>> nodes_;
    std::deque<Message> queue_;
};

struct TreeCase {
    const char* name;
    std::vector<int> parents;
    int instances;
};

TEST(NetworkExchange, EveryNodeLoadsEveryCompleteTableOnce) {
    const TreeCase cases[] = {
        {"3 nodes, one usage instance", {-1, 0, 0}, 1},
        {"7 nodes, two levels, 2 instances", {-1, 0, 0, 1, 1, 2, 2}, 2},
        {"a chain of 3", {-1, 0, 1}, 1},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree(c.parents, c.instances, 2);
        // Leaves first, the top last: relays for children that have not reported
        // wait in their lists.
        for (int i = static_cast<int>(c.parents.size()) - 1; i >= 0; --i) tree.start(i);
        tree.deliverAll();
        for (size_t i = 0; i < c.parents.size(); ++i) {
            SCOPED_TRACE("n" + std::to_string(i));
            Tree::Node& n = tree.node(static_cast<int>(i));
            EXPECT_EQ(n.nets.areNetworkTablesLoaded(), 1);
            EXPECT_EQ(n.loads, c.instances) << "each final table is loaded once";
            EXPECT_EQ(n.ready, 1) << "READY is released once the last table loads";
            ASSERT_EQ(n.nets.final_tables.size(), c.instances);
            EXPECT_EQ(n.nets.final_tables.getSwitchTable(0)->taskCount(),
                      static_cast<int>(c.parents.size()) * 2);
        }
        // Each node sends each merged table to its parent once and each child gets
        // each table once: (nodes - 1) up, and down every child gets the rest.
        int n = static_cast<int>(c.parents.size());
        int up = (n - 1) * c.instances;
        EXPECT_LE(tree.delivered, up * 2 + n * n * c.instances);
    }
}

TEST(NetworkExchange, ARelayWaitsForTheChildsFirstReport) {
    // n0 - n1 - n2: n0 and n1 report before n2; what n1 has for n2 waits in its list.
    Tree tree({-1, 0, 1}, 1, 1);
    tree.start(0);
    tree.start(1);
    tree.deliverAll();
    EXPECT_EQ(tree.node(1).nets.per_child[0]->tables_sent, 0);
    EXPECT_EQ(tree.node(1).nets.per_child[0]->size(), 1) << "the tables for n2 are kept";
    EXPECT_EQ(tree.node(2).nets.final_tables.size(), 0);
    tree.start(2);
    tree.deliverAll();
    EXPECT_EQ(tree.node(1).nets.per_child[0]->tables_sent, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tree.node(i).ready, 1) << i;
}

TEST(NetworkExchange, AMergedTableAnsweredMinusOneIsOfferedAgain) {
    Tree tree({-1, 0}, 1, 2);
    tree.node(0).accepted = false;
    tree.start(1);
    tree.deliverAll();
    ZvSwitchTable* m = tree.node(1).nets.merged.getSwitchTable(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->isLoaded(), 1) << "queued to the parent";
    EXPECT_EQ(m->isSent(), 0) << "the parent did not know the step";
    // The one-second check of a pending step offers it again, once per check.
    tree.node(0).accepted = true;
    tree.start(0);
    ZvSwitchTableList::Sender send = [&](const string& host, ZvSwitchTable* t) {
        MemoryRecordStream s;
        s.encode();
        t->route(s);
        s.endofrecord(TRUE);
        t->get_ref("queued");
        tree.queue().push_back({"n1", host.c_str(), s.bytes(), t});
        return true;
    };
    size_t before = tree.queued();
    tree.node(1).nets.merged.verifyTablesSent(string("n0"), send);
    tree.node(1).nets.merged.verifyTablesSent(string("n0"), send);
    EXPECT_EQ(tree.queued(), before + 1) << "marked sent before it is queued";
    tree.deliverAll();
    EXPECT_EQ(m->isSent(), 1);
    EXPECT_EQ(tree.node(0).ready, 1);
    EXPECT_EQ(tree.node(1).ready, 1);
}

// A child's report that comes twice (offered again while the first was on its
// way) counts once: the parent completes only with every child's report. A report
// that comes before the node has set up the step's exchange is answered -1, and the
// one-second check of the sender offers it again.
TEST(NetworkExchange, AReportCountsOnceAndNoneIsTakenBeforeTheSetUp) {
    Tree tree({-1, 0, 0}, 1, 1);
    tree.start(1);
    ASSERT_EQ(tree.queued(), 1u);
    Tree::Message twice = tree.queue().front();
    twice.sent->get_ref("queued");
    tree.queue().push_back(twice);
    tree.start(0);
    tree.deliverAll();
    EXPECT_EQ(tree.node(0).nets.merged.getSwitchTable(0)->reportedChildren(), 2);
    EXPECT_EQ(tree.node(0).ready, 0) << "n2 has not reported";
    tree.start(2);
    tree.deliverAll();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tree.node(i).ready, 1) << i;
        EXPECT_EQ(tree.node(i).nets.final_tables.getSwitchTable(0)->taskCount(), 3) << i;
    }

    StepNetworks early;
    early.setTree(string("p"), string(""), 0, {string("c")});
    ZvSwitchTable* t = tableOf("west.9.0", 0, 0, {1});
    EXPECT_EQ(early.receivedFromPeer(string("c"), t), -1);
    EXPECT_EQ(early.merged.size(), 0);
    t->rel_ref("test");
}

TEST(NetworkExchange, ReportsComeOnlyFromTheTree) {
    Tree tree({-1, 0, 0}, 1, 1);
    ZvSwitchTable* t = tableOf("west.9.0", 0, 0, {9});
    // A peer that is neither the parent nor a child: refused, nothing merged.
    EXPECT_EQ(tree.node(1).nets.receivedFromPeer(string("n2"), t), -1) << "a sibling is no child";
    EXPECT_EQ(tree.node(0).nets.receivedFromPeer(string("intruder"), t), -1);
    EXPECT_EQ(tree.node(1).nets.merged.size(), 0);
    EXPECT_EQ(tree.node(0).nets.merged.size(), 0);
    EXPECT_EQ(tree.node(0).nets.receivedFromPeer(string("n1"), t), 1);
    EXPECT_EQ(tree.node(0).nets.merged.size(), 1);
    t->rel_ref("test");
}

TEST(SwitchTableList, InsertAddAndQueries) {
    ZvSwitchTableList l;
    EXPECT_EQ(l.allTablesLoaded(), 0) << "an empty list is never loaded";
    EXPECT_EQ(l.insertNetworkTable(nullptr), 0);
    ZvSwitchTable* a = tableOf("s.1.0", 0, 0, {1});
    ZvSwitchTable* same = tableOf("s.1.0", 0, 0, {2});
    EXPECT_EQ(l.insertNetworkTable(a), 1);
    EXPECT_EQ(l.insertNetworkTable(same), 0) << "a matching table is not inserted";
    EXPECT_EQ(l.size(), 1);
    EXPECT_EQ(l.getSwitchTable(-1), nullptr);
    EXPECT_EQ(l.getSwitchTable(1), nullptr);
    EXPECT_EQ(a->refCount(), 2);
    {
        ZvSwitchTableList copy(l);
        EXPECT_EQ(a->refCount(), 3);
        EXPECT_EQ(copy.size(), 1);
    }
    EXPECT_EQ(a->refCount(), 2);

    ZvSwitchTableList final_;
    int count = 0;
    ZvSwitchTable* f = final_.addNetworkTable(a, 2, count);
    EXPECT_EQ(f->expectedTasks(), 2);
    EXPECT_EQ(count, 1);
    f->rel_ref("ZvSwitchTable* ZvSwitchTableList::addNetworkTable(ZvSwitchTable*, int, int&)");
    f = final_.addNetworkTable(same, 5, count);
    EXPECT_EQ(f->expectedTasks(), 2) << "initTable only on first use";
    EXPECT_EQ(count, 2);
    f->rel_ref("ZvSwitchTable* ZvSwitchTableList::addNetworkTable(ZvSwitchTable*, int, int&)");
    EXPECT_EQ(final_.size(), 1);

    l.markLoaded(same);
    EXPECT_EQ(l.areAllTablesLoaded(), 1);
    ZvSwitchTableList unsent;
    unsent.saveNetworkTable(a);
    unsent.sendAllTables(string("nowhere"), [](const string&, ZvSwitchTable*) { return false; });
    EXPECT_EQ(unsent.tables_sent, 0) << "an unknown host leaves the list unsent";
    a->rel_ref("test");
    same->rel_ref("test");
}

TEST(LocalTableRecords, SavedAndRestoredAndDamagedBlocksRefused) {
    ZvSwitchTable* a = tableOf("s.1.0", 0, 0, {0, 1, 2});
    ZvSwitchTable* b = tableOf("s.1.0", 0, 1, {3});
    a->job_key = 44;
    a->network_id = 0x300000001ULL;
    a->user_space = 1;
    int records = 0;
    std::string block = zv::encodeLocalTables({a, b}, records);
    EXPECT_EQ(records, 6);
    EXPECT_EQ(block.size(), 240u);
    std::vector<ZvSwitchTable*> back;
    ASSERT_EQ(zv::decodeLocalTables(block, records, back), 0);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->job_key, 44);
    EXPECT_EQ(back[0]->network_id, 0x300000001ULL);
    EXPECT_EQ(back[0]->windows, (std::vector<int>{100, 101, 102}));
    EXPECT_EQ(back[0]->adapter_numbers, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(back[1]->task_ids, (std::vector<int>{3}));
    EXPECT_EQ(back[1]->table_index, 1);
    for (ZvSwitchTable* t : back) t->rel_ref("zv::decodeLocalTables");

    struct Damage {
        const char* name;
        std::string block;
        int records;
    };
    std::string longCount = block;
    int32_t huge = 9;
    std::memcpy(&longCount[36], &huge, 4);
    const Damage cases[] = {
        {"count larger than the block", block, 7},
        {"a short block", block.substr(0, 200), 6},
        {"entries past the last record", longCount, 6},
        {"a negative count", block, -1},
    };
    for (const Damage& d : cases) {
        EXPECT_EQ(zv::decodeLocalTables(d.block, d.records, back), -1) << d.name;
        EXPECT_TRUE(back.empty()) << d.name;
    }
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(NetworkManager, WindowsPerTaskAndWhenTheyRunOut) {
    ZvAdapter sw{"sn0", "10.1.0.5", "255.255.0.0", 0, 0, {}};
    sw.adapter_type = ZvAdapter::TYPE_SWITCH;
    sw.network_id = 7;
    sw.adapter_number = 3;
    sw.window_ids = {1, 2, 3};
    ZvAdapter agg{"agg0", "0.0.0.0", "0.0.0.0", 0, ZvAdapter::AGGREGATE, {sw}};
    agg.adapter_type = ZvAdapter::TYPE_AGGREGATE;
    agg.network_id = 7;
    StartdNetworkManager nm;
    nm.configure({ZvAdapter{"eth0", "10.0.0.5", "255.255.255.0", 0, 0, {}}, agg});
    EXPECT_EQ(nm.getNumberOfNetworks(), 1);
    ZvNetworkUsage u;
    u.network_id = 7;
    // A master task and two more: one window each but the master's.
    std::vector<StartdNetworkManager::NodeTask> tasks = {{-1, true}, {0, false}, {1, false}};
    ZvSwitchTable* t = tableOf("s.1.0", 0, 0, {});
    std::vector<ZvSwitchTable*> tables = {t};
    ASSERT_EQ(nm.buildLocalPartialNetworkTables(u, tasks, tables), 1);
    EXPECT_EQ(t->task_ids, (std::vector<int>{0, 1}));
    EXPECT_EQ(t->windows, (std::vector<int>{1, 2}));
    EXPECT_EQ(t->adapter_numbers, (std::vector<int>{3, 3}));
    EXPECT_EQ(t->interface_addresses[0], "10.1.0.5");
    // One window left: a second step of two tasks cannot have its windows.
    ZvSwitchTable* t2 = tableOf("s.2.0", 0, 0, {});
    std::vector<ZvSwitchTable*> tables2 = {t2};
    EXPECT_EQ(nm.buildLocalPartialNetworkTables(u, tasks, tables2), 0);
    // The first step ends: its windows come back; a restored step takes them again.
    nm.releaseTable(t);
    std::vector<int> avail;
    nm.windows(string("sn0"))->getAvailableWidList(avail);
    EXPECT_EQ(avail, (std::vector<int>{1, 2}));
    nm.consumeTable(t);
    nm.windows(string("sn0"))->getAvailableWidList(avail);
    EXPECT_TRUE(avail.empty());
    // A preempting step takes over the windows of the step it names.
    nm.preemptTable(t);
    ZvSwitchTable* t3 = tableOf("s.3.0", 0, 0, {});
    std::vector<ZvSwitchTable*> tables3 = {t3};
    EXPECT_EQ(nm.buildLocalPartialNetworkTables(u, tasks, tables3), 1);
    nm.clearPreemptedResources();
    // A usage on a network the node does not have: no entries, not a failure.
    ZvNetworkUsage other;
    other.network_id = 9;
    ZvSwitchTable* t4 = tableOf("s.4.0", 0, 0, {});
    std::vector<ZvSwitchTable*> tables4 = {t4};
    EXPECT_EQ(nm.buildLocalPartialNetworkTables(other, tasks, tables4), 1);
    EXPECT_EQ(t4->taskCount(), 0);
    for (ZvSwitchTable* x : {t, t2, t3, t4}) x->rel_ref("test");
}

}  // namespace
