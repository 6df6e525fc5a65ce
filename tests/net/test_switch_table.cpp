// Network tables and what builds them: the table's routed bytes (golden), its
// decoding of damaged input, the merges of the exchange, window sets, network
// usages, the switch adapter's routed form beside the older forms, and the
// ADAPTERS words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/AdapterConfig.h"
#include "net/Adapter.h"
#include "net/SwitchTable.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

using Bytes = std::vector<char>;

// Returns the stored bytes to compare with. With ZV_REGEN_GOLDEN set, the file is first rewritten
// from now, so the comparison then checks nothing but the write. A file that cannot be opened
// gives an empty vector, which fails the caller's comparison.
Bytes golden(const std::string& name, const Bytes& now) {
    std::string path = std::string(ZV_SOURCE_DIR) + "/tests/net/golden/" + name + ".bin";
    if (std::getenv("ZV_REGEN_GOLDEN")) {
        // The end of this block closes and flushes the file; without that the read below could see
        // it incomplete.
        std::ofstream out(path, std::ios::binary);
        out.write(now.data(), static_cast<std::streamsize>(now.size()));
    }
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A table of a step with the given tasks (window = 10 + task id).
ZvSwitchTable* table(const char* step, int usage, int index, std::vector<int> tasks) {
    auto* t = new ZvSwitchTable();
    // The reference is taken on behalf of the caller, who must give it back with rel_ref("test").
    t->get_ref("test");
    t->step_id = step;
    t->job_key = 77;
    // Needs more than 32 bits: cut to an int it would come back as 7.
    t->network_id = 0x100000007ULL;
    t->usage_index = usage;
    t->table_index = index;
    t->user_space = 1;
    t->table_flag = 1;
    t->interface_kind = 0;
    t->protocol = "MPI";
    for (int id : tasks) {
        ZvAdapterUsage u;
        u.window = 10 + id;
        u.adapter_number = 1;
        u.a = 1;
        u.b = 2;
        u.c = 3;
        u.d = 4;
        u.e = 5;
        // The low 32 bits are zero, so a field routed as 32 bits would lose the whole value.
        u.wide = 0xfeedULL << 32;
        u.text = "sn0";
        u.interface_address = "10.1.0.5";
        t->appendTask(id, u);
    }
    return t;
}

// Closes the record after routing, so the bytes start with the 4-byte record mark. A reader
// therefore has to call skiprecord before route.
Bytes encode(ZvSwitchTable& t) {
    MemoryRecordStream s;
    s.encode();
    EXPECT_TRUE(t.route(s));
    EXPECT_TRUE(s.endofrecord(TRUE));
    return s.bytes();
}

TEST(SwitchTable, RoutedBytesCarryEveryFieldBetweenNodes) {
    ZvSwitchTable* t = table("west.3.0", 0, 1, {0, 1});
    Bytes b = encode(*t);
    EXPECT_EQ(b, golden("switch_table", b)) << "ZV_REGEN_GOLDEN=1 rewrites tests/net/golden/switch_table.bin";

    MemoryRecordStream in(b.data(), b.size());
    in.decode();
    auto* back = new ZvSwitchTable();
    back->get_ref("test");
    ASSERT_TRUE(in.skiprecord());
    ASSERT_TRUE(back->route(in));
    // compare alone is not enough here: the merge test shows it telling tables apart by step and
    // table index, so the fields are checked one by one below.
    EXPECT_EQ(back->compare(*t), 1);
    EXPECT_EQ(back->job_key, 77);
    EXPECT_EQ(back->network_id, 0x100000007ULL);
    EXPECT_EQ(back->user_space, 1);
    EXPECT_EQ(back->protocol, "MPI");
    EXPECT_EQ(back->task_ids, (std::vector<int>{0, 1}));
    EXPECT_EQ(back->windows, (std::vector<int>{10, 11}));
    EXPECT_EQ(back->entry_wide[1], 0xfeedULL << 32);
    EXPECT_EQ(back->interface_addresses[0], "10.1.0.5");
    EXPECT_EQ(back->entry_e[1], 5);
    EXPECT_EQ(back->isLoaded(), 0) << "the marks stay on the node";
    back->rel_ref("test");
    t->rel_ref("test");
}

TEST(SwitchTable, DamagedBytesDoNotDecode) {
    ZvSwitchTable* t = table("west.3.0", 0, 0, {0, 1, 2});
    Bytes b = encode(*t);
    t->rel_ref("test");
    // Cut anywhere inside the body: never a table. The count word of a table too
    // large for any step: refused before anything is read for it.
    std::vector<Bytes> damaged;
    // The first cut leaves the record mark and a single int, the second ends midway, and the last
    // lacks the final 6 bytes.
    for (size_t cut : {size_t(8), b.size() / 2, b.size() - 6})
        damaged.emplace_back(b.begin(), b.begin() + cut);
    Bytes huge = b;
    // The count follows the header: 8 ints, a 64-bit id, 2 strings ("west.3.0" and
    // "MPI", 4 + 8 and 4 + 4 bytes) after the 4-byte record mark.
    size_t countAt = 4 + 4 * 8 + 8 + 12 + 8;
    // Proves the offset before the byte is changed: countAt is 64, and the low byte of the
    // big-endian count, at 67, holds the three tasks. A new field in the header moves the count
    // and stops the test here.
    ASSERT_EQ(huge[countAt + 3], 3);
    // Setting the high byte turns 3 into 0x7f000003, over two billion yet still positive, so a
    // check for negative counts alone would let it through.
    huge[countAt] = 0x7f;
    damaged.push_back(huge);
    for (const Bytes& d : damaged) {
        MemoryRecordStream in(d.data(), d.size());
        in.decode();
        auto* x = new ZvSwitchTable();
        x->get_ref("test");
        // Either step may refuse the bytes; a failed skiprecord keeps route from being called.
        EXPECT_FALSE(in.skiprecord() && x->route(in)) << d.size();
        x->rel_ref("test");
    }
}

// Two forms of add are covered. One keeps a running count of entries in the caller's variable, the
// other records which child reported. Parts belong together only when both step and table index
// agree, as the three compare calls show.
TEST(SwitchTable, MergesCountEntriesAndReports) {
    ZvSwitchTable* a = table("west.3.0", 0, 0, {0, 1});
    ZvSwitchTable* b = table("west.3.0", 0, 0, {2});
    ZvSwitchTable* other = table("west.3.0", 0, 1, {2});
    ZvSwitchTable* otherStep = table("west.4.0", 0, 0, {2});
    EXPECT_EQ(a->compare(*b), 1);
    EXPECT_EQ(a->compare(*other), 0) << "another table index";
    EXPECT_EQ(a->compare(*otherStep), 0) << "another step";

    auto* final_ = new ZvSwitchTable();
    final_->get_ref("test");
    final_->copyHeader(*a);
    final_->initTable(3);
    int count = 0;
    final_->add(*a, count);
    EXPECT_EQ(count, 2);
    final_->add(*b, count);
    EXPECT_EQ(count, 3);
    // Task 2 is already in the table, so the caller's count stays at 3. A part that arrives twice
    // must not make a table look fuller than it is.
    final_->add(*b, count);
    EXPECT_EQ(count, 3) << "a repeated part adds no entries";
    EXPECT_EQ(final_->expectedTasks(), 3);

    auto* merged = new ZvSwitchTable();
    merged->get_ref("test");
    merged->copyHeader(*a);
    // This form takes the name of the reporting child: two names make two reports, while the tasks
    // add up to 2 + 1 = 3.
    merged->add(*a, string("n1"));
    merged->add(*b, string("n2"));
    EXPECT_EQ(merged->reportedChildren(), 2);
    EXPECT_EQ(merged->taskCount(), 3);
    EXPECT_EQ(merged->label(), "(0,0)");
    // Each table holds the one reference taken when it was made, so one release apiece is enough.
    for (ZvSwitchTable* t : {a, b, other, otherStep, final_, merged}) t->rel_ref("test");
}

// One set of three windows goes through the whole test, so each answer depends on the calls before
// it and the order of the lines matters.
TEST(WindowIds, AllocationConsumptionAndPreemption) {
    ZvWindowIds w({1, 2, 3});
    std::vector<int> avail;
    // Windows are handed out from the lowest here: 1, then 2, which leaves 3 as the only one
    // available.
    EXPECT_EQ(w.allocate(), 1);
    EXPECT_EQ(w.allocate(), 2);
    w.getAvailableWidList(avail);
    EXPECT_EQ(avail, (std::vector<int>{3}));
    EXPECT_EQ(w.consume(2), 0) << "in use already";
    EXPECT_EQ(w.consume(9), 0) << "not configured";
    EXPECT_EQ(w.consume(3), 1) << "a restored step takes its window again";
    EXPECT_EQ(w.allocate(), -1) << "none free";
    // A step taken over: its window may be handed out again, once.
    w.markPreempted(1);
    // Window 1 was never released; the preemption mark alone lets it go out again. The mark is
    // used up by that, so the next call finds nothing.
    EXPECT_EQ(w.allocate(), 1);
    EXPECT_EQ(w.allocate(), -1);
    // Only a window in use can be released: the first call frees 2, the second finds it free
    // already and answers 0.
    EXPECT_EQ(w.release(2), 1);
    EXPECT_EQ(w.release(2), 0);
    w.markBad(2);
    // Window 2 is free but bad, while 1 and 3 are in use, so nothing is left until clearBad.
    EXPECT_EQ(w.allocate(), -1) << "a bad window is not handed out";
    EXPECT_EQ(w.badWindows(), (std::vector<int>{2}));
    w.clearBad(2);
    EXPECT_EQ(w.allocate(), 2);
    ZvWindowIds copy = w;
    EXPECT_EQ(copy.inUse(), w.inUse());
}

TEST(NetworkUsage, RoundTripAndBounds) {
    ZvNetworkUsage u;
    u.network_id = 7;
    u.instances = 2;
    u.protocol = "MPI";
    u.usage_index = 3;
    u.ip_mode = 1;
    u.further_count = 4;
    MemoryRecordStream s;
    s.encode();
    ASSERT_TRUE(u.route(s));
    s.endofrecord(TRUE);
    Bytes b = s.bytes();
    MemoryRecordStream in(b.data(), b.size());
    in.decode();
    ZvNetworkUsage back;
    ASSERT_TRUE(in.skiprecord() && back.route(in));
    EXPECT_EQ(back.to_string(), u.to_string());
    EXPECT_NE(std::string(back.to_string().c_str()).find("mode=IP"), std::string::npos);

    u.usage_index = 1024;  // beyond the table counters
    MemoryRecordStream s2;
    s2.encode();
    // Encoding does not check the range, so this succeeds; the bound is enforced on the reading
    // side, where the same bytes are refused below.
    ASSERT_TRUE(u.route(s2));
    s2.endofrecord(TRUE);
    Bytes b2 = s2.bytes();
    MemoryRecordStream in2(b2.data(), b2.size());
    in2.decode();
    EXPECT_FALSE(in2.skiprecord() && back.route(in2));
}

// Builds an element list from a plain interface and an aggregate with one switch member, then
// reads it back, once for each value of the hb flag. The flag may change the form of the plain
// interface but not that of a switch adapter.
TEST(AdapterRoute, SwitchAdaptersCarryTheirNetworkAfterTheSixthItem) {
    ZvAdapter sw;
    sw.name = "sn0";
    sw.address = "10.1.0.5";
    sw.netmask = "255.255.0.0";
    sw.adapter_type = ZvAdapter::TYPE_SWITCH;
    sw.network_id = 0x200000003ULL;
    sw.adapter_number = 2;
    sw.window_ids = {1, 2, 3};
    ZvAdapter agg;
    agg.name = "agg0";
    agg.adapter_type = ZvAdapter::TYPE_AGGREGATE;
    agg.kind = ZvAdapter::AGGREGATE;
    agg.network_id = 0x200000003ULL;
    // The vector holds a copy of sw, so sw must be filled in completely before this line.
    agg.members = {sw};
    ZvAdapter eth{"eth0", "10.0.0.5", "255.255.255.0", 0, 0, {}};
    for (bool hb : {false, true}) {
        ArrayElement* e = zv::adapterListElement({eth, agg}, hb);
        const Vector<Element*>& items = e->items;
        EXPECT_EQ(static_cast<const ArrayElement*>(items[0])->items.size(), hb ? 6 : 5)
            << "an interface keeps its form";
        // The count is 10 with and without hb, so the network fields stay at the same positions
        // either way.
        EXPECT_EQ(static_cast<const ArrayElement*>(items[1])->items.size(), 10);
        std::vector<ZvAdapter> back;
        ASSERT_EQ(zv::adapterListFromElement(e, back), 1);
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0].adapter_type, 0);
        EXPECT_TRUE(back[1].isKindOf(95));
        EXPECT_TRUE(back[1].isAggregate());
        ASSERT_EQ(back[1].members.size(), 1u);
        const ZvAdapter& m = back[1].members[0];
        EXPECT_TRUE(m.isKindOf(67));
        EXPECT_EQ(m.network_id, 0x200000003ULL);
        EXPECT_EQ(m.adapter_number, 2);
        EXPECT_EQ(m.window_ids, (std::vector<int>{1, 2, 3}));
        // Comes last because items refers into e.
        e->deallocate();
    }
    ZvAdapter s94 = sw;
    s94.adapter_type = ZvAdapter::TYPE_SWITCH2;
    EXPECT_TRUE(s94.isKindOf(67)) << "type 94 is a switch adapter";
    EXPECT_FALSE(eth.isKindOf(67));
}

TEST(AdapterWords, SwitchFieldsAndTheirErrors) {
    struct Case {
        std::vector<const char*> words;
        bool ok;
        const char* says;  // a part of the error
    };
    // A word is name/address/netmask, with more parts for other kinds. A switch adds kind, network
    // id, adapter number and windows, where 1-4+9 joins a range and a single window; the kind may
    // also be a number, as in 94. An aggregate adds its network id and its member names joined by
    // +. A range must ascend, and a member must be named by another word.
    const Case cases[] = {
        {{"eth0/10.0.0.5/255.255.255.0"}, true, ""},
        {{"sn0/10.1.0.5/255.255.0.0/switch/7/0/1-4+9"}, true, ""},
        {{"sn0/10.1.0.5/255.255.0.0/switch/7/0/1-4", "sn1/10.2.0.5/255.255.0.0/94/7/1/1-2",
          "agg0/0.0.0.0/0.0.0.0/aggregate/7/sn0+sn1"},
         true,
         ""},
        {{"sn0/10.1.0.5/255.255.0.0/token/7/0/1-4"}, false, "names no adapter kind"},
        {{"sn0/10.1.0.5/255.255.0.0/switch/x/0/1-4"}, false, "has no network id"},
        {{"sn0/10.1.0.5/255.255.0.0/switch/7"}, false, "has no adapter number"},
        {{"sn0/10.1.0.5/255.255.0.0/switch/7/0/4-1"}, false, "has no window list"},
        {{"agg0/0.0.0.0/0.0.0.0/aggregate/7/sn9"}, false, "names a member"},
        {{"/10.0.0.5/255.255.255.0"}, false, "has no name"},
    };
    for (const Case& c : cases) {
        std::vector<string> words;
        for (const char* w : c.words) words.push_back(string(w));
        std::vector<ZvAdapter> out;
        string why;
        int rc = ZvAdapterConfig::parseAdapterWords(words, out, why);
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(rc == 0, c.ok) << why.c_str();
        if (!c.ok) {
            EXPECT_NE(std::string(why.c_str()).find(c.says), std::string::npos) << why.c_str();
            // Each failing case has a single word, so the last word is also the bad one.
            EXPECT_NE(std::string(why.c_str()).find(c.words.back()), std::string::npos)
                << "the error names the word";
        }
    }
    std::vector<ZvAdapter> out;
    string why;
    ASSERT_EQ(
        ZvAdapterConfig::parseAdapterWords(
            {string("sn0/10.1.0.5/255.255.0.0/switch/7/0/1-4"), string("sn1/10.2.0.5/255.255.0.0/94/7/1/8+9"),
             string("agg0/0.0.0.0/0.0.0.0/aggregate/7/sn0+sn1"), string("eth0/10.0.0.5/255.255.255.0")},
            out, why),
        0);
    // Four words give two adapters: sn0 and sn1 move into agg0, and eth0 stays beside it.
    ASSERT_EQ(out.size(), 2u) << "the members leave the top of the list";
    EXPECT_EQ(out[0].name, "agg0");
    ASSERT_EQ(out[0].members.size(), 2u);
    // A range includes both ends, so 1-4 gives four windows; 8+9 in the next check gives just the
    // two named.
    EXPECT_EQ(out[0].members[0].window_ids, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(out[0].members[1].window_ids, (std::vector<int>{8, 9}));
    EXPECT_EQ(out[0].members[1].adapter_number, 1);
    EXPECT_EQ(out[1].adapter_type, 0);
}

// The dynamic adapter evaluation against the last one: the first call only records;
// a change of the configured words answers 0x8, of the interfaces alone 0xc; with
// the interfaces-only flag the words are not compared (and not kept, so a later full
// evaluation still sees their change).
TEST(AdapterWords, DynamicEvaluationAnswers) {
    // Carried from step to step: each answer is a comparison with what earlier steps left here, so
    // the steps cannot be reordered or run alone.
    ZvAdapterConfig::DynamicState last;
    struct Step {
        bool ioctlOnly;
        const char* words;
        const char* interfaces;
        int answer;
    } steps[] = {
        {false, "sw0/a/m", "sw0 present\n", 0x0},
        {false, "sw0/a/m", "sw0 present\n", 0x0},
        {false, "sw0/a/m sw1/b/m", "sw0 present\nsw1 absent\n", 0x8},
        {false, "sw0/a/m sw1/b/m", "sw0 present\nsw1 present\n", 0xc},
        {true, "sw0/a/m", "sw0 present\nsw1 present\n", 0x0},
        {true, "sw0/a/m", "sw0 present\nsw1 absent\n", 0xc},
        {false, "sw0/a/m", "sw0 present\nsw1 absent\n", 0x8},
        {false, "", "", 0x8},
    };
    int i = 0;
    // Step 2 changes both words and interfaces and answers 0x8, so the words take precedence.
    // Steps 4 and 5 pass shorter words with the flag set, and only the interface change in step 5
    // shows. Step 6 passes the same words without the flag and answers 0x8, because the words kept
    // are still those of step 3. Empty words in step 7 count as a change as well.
    for (const Step& st : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(ZvAdapterConfig::evaluateDynamicAdapters(st.ioctlOnly, string(st.words),
                                                           string(st.interfaces), last),
                  st.answer);
    }
}

}  // namespace
