// The bytes of the machine context report (20) and the adapter list report (120)
// for peers at protocol versions 139 and 140, against golden files; the field
// order read back; the group instance without its machine list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ContextReport.h"
#include "StartdMachine.h"
#include "net/MachineGroup.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace zvtest {
namespace {

// A node whose every reported value is fixed.
void fill(StartdMachine& m) {
    // Both encoding tests start from these values, so a change here can alter the three golden
    // files, and a newly set field can also alter the expected field lists.
    m.set_group("default");
    m.set_region("west");
    m.set_architecture("x86_64");
    m.set_opsys("Linux");
    m.set_custom_metric(7);
    m.set_disk(123456);
    m.set_tmp(65432);
    m.set_keyboard_idle(600);
    m.set_load_average(0.5);
    m.set_free_real_memory_kb(2048 * 1024);
    m.set_swap_space(1024);
    m.set_startd_configtime(1700000000);
    m.set_startd_enteredstate(1700000001);
    m.set_startd_state("Idle");
    m.set_cpu_inventory({0, 1, 2, 3}, {0, 1, 2, 3});
    m.set_core_list({{0, {0, 2}}, {1, {1, 3}}});
    m.set_mcm_list({{0, {0, 1, 2, 3}, 4096}});
    m.set_smt_state(StartdMachine::SMT_ON);
    // An interface and an aggregate of one switch adapter (its network after the
    // sixth routed item).
    ZvAdapter sw{"sn0", "10.1.0.5", "255.255.0.0", 0, 0, {}};
    // The adapter's type, network and windows are set before the aggregate is built from it,
    // because the initializer list takes a copy of sw as it is at that point.
    sw.adapter_type = ZvAdapter::TYPE_SWITCH;
    sw.network_id = 7;
    sw.window_ids = {1, 2};
    ZvAdapter agg{"agg0", "0.0.0.0", "0.0.0.0", 0, ZvAdapter::AGGREGATE, {sw}};
    agg.adapter_type = ZvAdapter::TYPE_AGGREGATE;
    agg.network_id = 7;
    m.set_adapters({{"eth0", "10.0.0.5", "255.255.255.0", 0, 0, {}}, agg});
    m.set_classes({"short"});
    // The policy and its run class are passed on as raw pointers, and nothing here deletes them.
    ZvRunpolicy* p = new ZvRunpolicy();
    p->max_starters = 2;
    p->append_runclass_list(new ZvRunclass("short", 2));
    m.setCurrentRunpolicy(p);
}

// Dumps bytes as two lowercase hex digits each, 32 bytes to a line, so a changed byte shows up as
// a short diff in the golden file.
std::string hex(const std::vector<char>& b) {
    std::ostringstream o;
    for (size_t i = 0; i < b.size(); ++i) {
        char t[4];
        // Without the cast a negative char would be sign-extended: 0xff would format as ffffffff
        // and be cut to three digits by the buffer.
        std::snprintf(t, sizeof t, "%02x", static_cast<unsigned char>(b[i]));
        o << t << ((i % 32 == 31) ? "\n" : "");
    }
    // Ends a partial last line only: 33 bytes give a full line and a line of two digits, 64 bytes
    // give exactly two lines, and no bytes give an empty string.
    if (b.size() % 32) o << "\n";
    return o.str();
}

void golden(const std::string& name, const std::vector<char>& bytes) {
    std::string path = std::string(ZV_SOURCE_DIR) + "/tests/startd/golden/" + name;
    // Any value of the variable triggers the rewrite, even an empty one. The comparison below then
    // reads back the file just written.
    if (std::getenv("ZV_UPDATE_GOLDEN")) writeFile(path, hex(bytes));
    EXPECT_EQ(hex(bytes), readFile(path)) << name << " (ZV_UPDATE_GOLDEN=1 rewrites it)";
}

// Decodes a report and returns the machine record's field numbers in the order read. withGroup
// must match the layout, since a group record, if present, comes before the machine record. The
// checks are EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<int> machineFields(const std::vector<char>& body, bool withGroup,
                               std::string* groupName = nullptr, std::vector<int>* groupFields = nullptr) {
    XdrMemStream s(body.data(), body.size());
    s.decode();
    zv::RoutedRecord g, m;
    if (withGroup) {
        EXPECT_TRUE(zv::readRoutedRecord(s, g));
        // If the group has no name field, the caller's string stays as it was.
        if (groupName && g.find(SPEC_MGI_NAME)) *groupName = g.find(SPEC_MGI_NAME)->to_string().c_str();
        if (groupFields) *groupFields = g.numbers();
    }
    EXPECT_TRUE(zv::readRoutedRecord(s, m));
    EXPECT_EQ(m.sub_type, ZV_MACHINE);
    return m.numbers();
}

TEST(StartdReports, MachineContextAtPeerVersions) {
    StartdMachine m("node1");
    fill(m);
    ZvMachineGroupInstance* gi = new ZvMachineGroupInstance();
    // The test holds its own reference, under the tag it releases at the end, so the instance
    // outlasts every encode call below.
    gi->get_ref("test");
    gi->name = "default.0";
    gi->group = "default";
    gi->level = "1.0";
    // With a machine in the group, the missing list checked below is the encoder's choice and not
    // the result of an empty group.
    gi->add_machine("node1");
    Machine old("old"), current("current");
    old.setVersion(139);
    current.setVersion(140);
    bool ok = false;
    std::vector<char> b139 = zv_encode_machine_context(&m, gi, ZV_ROUTE_CM, &old, ok);
    ASSERT_TRUE(ok);
    std::vector<char> b140 = zv_encode_machine_context(&m, gi, ZV_ROUTE_CM, &current, ok);
    ASSERT_TRUE(ok);
    golden("context_139.hex", b139);
    golden("context_140.hex", b140);

    // Compared as a whole vector, so order and repeats count as well as presence.
    const std::vector<int> set = {25003, 25006, 25012, 25014, 25029, 25031, 25034, 25035, 25037, 25041, 25054,
                                  25074, 25083, 25086, 25087, 25090, 25091, 25099, 25116, 25117, 25118, 25119,
                                  25120, 25132, 25136, 25149, 25150, 25155, 25156, 25157, 25163, 25164};
    std::string group;
    std::vector<int> groupFields;
    EXPECT_EQ(machineFields(b139, true, &group, &groupFields), set);
    EXPECT_EQ(group, "default.0");
    EXPECT_EQ(groupFields, (std::vector<int>{139001, 139002, 139003})) << "no machine list";
    std::vector<int> with = set;
    // The newer peer gets two more entries at the end. 25163 is already in the common list, so at
    // version 140 it appears twice: the tail reads 25163, 25164, 25162, 25163.
    with.push_back(25162);
    with.push_back(25163);
    EXPECT_EQ(machineFields(b140, true), with);
    // The resource manager's report carries the same fields under its own route word.
    std::vector<char> rm = zv_encode_machine_context(&m, gi, ZV_ROUTE_RESMGR, &old, ok);
    EXPECT_EQ(machineFields(rm, true), set);
    // A machine group whose name begins with "+" reports the features too.
    m.set_group("+fast");
    std::vector<int> plus = machineFields(zv_encode_machine_context(&m, gi, ZV_ROUTE_CM, &old, ok), true);
    EXPECT_NE(std::find(plus.begin(), plus.end(), 25016), plus.end());
    gi->rel_ref("test");
}

TEST(StartdReports, AdapterListIsTheFullRecord) {
    StartdMachine m("node1");
    fill(m);
    bool ok = false;
    std::vector<char> b = zv_encode_adapter_list(&m, ZV_ROUTE_RESMGR, ok);
    ASSERT_TRUE(ok);
    golden("adapters.hex", b);
    // This report has no group record in front, hence false. Its first field, 25001, is absent
    // from the context report's list, which starts at 25003.
    std::vector<int> f = machineFields(b, false);
    EXPECT_EQ(f.front(), 25001);
    EXPECT_NE(std::find(f.begin(), f.end(), 25003), f.end());
    // The same bytes whatever the change bits say.
    m.clearChanged();
    EXPECT_EQ(zv_encode_adapter_list(&m, ZV_ROUTE_RESMGR, ok), b);
}

TEST(StartdReports, AdapterStateNames) {
    // Codes without a name of their own fall back to NOT READY: 22 lies just past the last named
    // case here, -1 is below zero, and 16 sits between named ones.
    struct {
        int state;
        const char* name;
    } cases[] = {{0, "READY"},        {1, "ErrNotConnected"}, {4, "ErrKOVL"},       {12, "ErrAdapter"},
                 {13, "ErrInternal"}, {16, "NOT READY"},      {20, "ErrDown"},      {21, "ErrNotConfigured"},
                 {22, "NOT READY"},   {-1, "NOT READY"},      {19, "ErrQEVVersion"}};
    for (auto& c : cases) EXPECT_STREQ(adapterConnectionStateName(c.state), c.name) << c.state;
}

}  // namespace
}  // namespace zvtest
