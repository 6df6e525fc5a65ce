// Machine registry, addresses, protocol version, reference traces and the machine
// setters' change bits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "base/dprintf.h"
#include "net/Machine.h"

// Exercises machine objects through a process-wide registry, through their reference counting and
// through the setters that record changes. Lookups by name, by address and by peer must all lead
// to one shared object per machine, so the registry test expects an empty registry at its start
// and clears it at its end. The trace test changes the global debug flags and restores them for
// each case. The setter test clears the change marks between steps, so each check sees only the
// latest call.
TEST(Machine, RegistryFindsByNameAndLoopbackAddress) {
    // Must come before get_machine, which registers the name; a lookup alone creates nothing.
    EXPECT_EQ(Machine::find_machine("localhost"), nullptr);
    Machine* m = Machine::get_machine("localhost");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Machine::get_machine("LOCALHOST"), m);
    EXPECT_EQ(Machine::find_machine("localhost"), m);
    EXPECT_EQ(Machine::nameCompare(m, "localhost"), 0);
    EXPECT_EQ(Machine::nameCompare(m, "localhost.localdomain"), 0);
    EXPECT_NE(Machine::nameCompare(m, "otherhost"), 0);
    EXPECT_NE(Machine::nameCompare(nullptr, "localhost"), 0);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4711);  // the port does not matter
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(Machine::find_by_address(reinterpret_cast<sockaddr*>(&a), sizeof a), m);

    // An unknown peer is registered under its address text.
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.9", &b.sin_addr);
    Machine* p = Machine::get_machine_for_peer(reinterpret_cast<sockaddr*>(&b), sizeof b);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->name().c_str()), "127.0.0.9");
    EXPECT_EQ(Machine::get_machine_for_peer(reinterpret_cast<sockaddr*>(&b), sizeof b), p);

    EXPECT_EQ(m->getLastKnownVersion(), 212);
    m->setVersion(190);
    EXPECT_EQ(m->getLastKnownVersion(), 190);
    // The pointers m and p are not used after this, since the registry gives up its machines here.
    Machine::clear_registry();
    EXPECT_EQ(Machine::find_machine("localhost"), nullptr);
}

TEST(Machine, ReferenceTracesNeedBothFlags) {
    uint64_t saved = dprintf_flags();
    struct Case {
        uint64_t flags;
        bool traced;
    } cases[] = {{D_REFCOUNT, false}, {D_MACHINE, false}, {D_REFCOUNT | D_MACHINE, true}};
    for (const auto& c : cases) {
        auto* m = new Machine("tracehost");
        // The case's flags are added to the saved ones, so the single-flag cases stay untraced
        // only if the other flag was not already on.
        dprintf_set_flags(saved | c.flags);
        testing::internal::CaptureStderr();
        // The count goes from 0 to 1 and back to 0, so m is not touched after rel_ref.
        m->get_ref("lbl");
        m->rel_ref(nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        dprintf_set_flags(saved);
        bool inc =
            err.find("+REF(MACHINE): tracehost: count incremented to 1, label lbl.\n") != std::string::npos;
        bool dec =
            err.find("-REF(MACHINE): tracehost: count decremented to 0, label NULL.\n") != std::string::npos;
        EXPECT_EQ(inc, c.traced) << err;
        EXPECT_EQ(dec, c.traced) << err;
    }
}

TEST(ZvMachine, SettersMarkOnlyChanges) {
    ZvMachine m("node");
    m.set_disk(100);
    EXPECT_TRUE(m.isChanged(25014));
    m.clearChanged();
    m.set_disk(100);
    EXPECT_FALSE(m.isChanged(25014));
    m.set_opsys(string("Linux"));
    EXPECT_TRUE(m.isChanged(25054));
    EXPECT_FALSE(m.isChanged(25006));
    m.set_startd_microsec_time(5);
    EXPECT_TRUE(m.isChanged(25149));

    m.clearChanged();
    m.set_hierarchical_level_delay(-5.0);  // stored as 0, already 0: unmarked
    EXPECT_EQ(m.hierarchical_level_delay(), 0.0);
    EXPECT_FALSE(m.isChanged(25132));
    m.set_hierarchical_level_delay(2.5);
    EXPECT_TRUE(m.isChanged(25132));
    m.clearChanged();
    // The stored 2.5 becomes 0, a real change, so the mark is set even though the argument was out
    // of range.
    m.set_hierarchical_level_delay(-1.0);
    EXPECT_EQ(m.hierarchical_level_delay(), 0.0);
    EXPECT_TRUE(m.isChanged(25132));
    EXPECT_EQ(std::string(m.type_name().c_str()), "ZvMachine");
    EXPECT_EQ(m.sub_type(), 6);
}
