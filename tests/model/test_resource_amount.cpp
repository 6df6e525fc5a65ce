// Resource amounts over virtual spaces: the binding value of a range, the take test
// with its failing space, requirements, real and virtual changes and the text form.
#include <gtest/gtest.h>

#include <string>

#include "model/ResourceAmount.h"

namespace {

using Amount = zv::ResourceAmount<int>;

struct Fixture {
    zv::VirtualSpaces spaces;
    Amount a{&spaces};
    // Spaces 0..n-1 mapped to slots in reverse, so a slot mix-up shows.
    Fixture(std::initializer_list<int> values, int connotation = Amount::LEFT) {
        int n = static_cast<int>(values.size());
        for (int i = 0; i < n; ++i) spaces.spaceMap[i] = n - 1 - i;
        spaces.firstSpace = 0;
        spaces.lastSpace = n - 1;
        spaces.spaceCount = n;
        int i = 0;
        for (int v : values) a.virtualAmounts[n - 1 - i++] = v;
        a.setAmountConnotation(static_cast<Amount::_amount_connotation>(connotation));
    }
};

TEST(ResourceAmount, TakeTestFollowsTheBindingValueOfTheRange) {
    struct Case {
        int connotation;
        int x, limit;
        bool ok;
        int failSpace;
    } cases[] = {
        {Amount::LEFT, 2, 1, true, -1},   // 3 - 2 >= 1 in every space
        {Amount::LEFT, 3, 1, false, 1},   // space 1 leaves 0
        {Amount::LEFT, 5, 0, false, 1},   // space 0 passes, the least left fails
        {Amount::TAKEN, 1, 5, false, 0},  // 5 + 1 > 5 at once
        {Amount::TAKEN, 0, 5, true, -1},
    };
    for (const Case& c : cases) {
        Fixture f({5, 3, 4}, c.connotation);
        int fail = 7;
        EXPECT_EQ(f.a.testVirtual(c.x, c.limit, fail), c.ok) << c.connotation << " " << c.x;
        EXPECT_EQ(fail, c.failSpace) << c.connotation << " " << c.x;
    }
    Fixture left({5, 3, 4}), taken({5, 3, 4}, Amount::TAKEN);
    EXPECT_EQ(left.a.getVirtual(), 3);
    EXPECT_EQ(taken.a.getVirtual(), 5);
    EXPECT_EQ(left.a.getVirtual(2), 4);
    EXPECT_EQ(left.a.getVirtual(1, 2), 3);
}

TEST(ResourceAmount, SingleSpaceRangeFailsAtThatSpace) {
    Fixture f({5, 3, 4});
    f.spaces.firstSpace = f.spaces.lastSpace = 2;
    int fail = 0;
    EXPECT_EQ(f.a.getVirtual(), 4);
    EXPECT_FALSE(f.a.testVirtual(4, 1, fail));
    EXPECT_EQ(fail, 2);
    EXPECT_TRUE(f.a.testVirtual(3, 1));
}

TEST(ResourceAmount, RequirementsAreBoundedAndFollowTheConnotation) {
    Fixture left({8, 8}), taken({1, 1}, Amount::TAKEN);
    for (Fixture* f : {&left, &taken}) {
        f->a.increaseRequirement(2);
        f->a.decreaseVirtualResourcesByRequirements();  // consume the request
    }
    EXPECT_EQ(left.a.getVirtual(0), 6);
    EXPECT_EQ(left.a.getVirtual(1), 6);
    EXPECT_EQ(taken.a.getVirtual(0), 3);
    left.a.increaseVirtualResourcesByRequirements();  // and give it back
    EXPECT_EQ(left.a.getVirtual(), 8);

    // A negative requirement counts as none.
    left.a.resetRequirement();
    left.a.decreaseRequirement(5);
    EXPECT_EQ(left.a.getAmountRequirement(), -5);
    EXPECT_EQ(left.a.getBoundedAmountRequirement(), 0);
    left.a.decreaseVirtualResourcesByRequirements();
    left.a.decreaseRealResourcesByRequirements();
    EXPECT_EQ(left.a.getVirtual(), 8);
    EXPECT_EQ(left.a.getReal(), 0);
}

TEST(ResourceAmount, RealChangesReachTheSpacesUpToTheLimit) {
    Fixture f({5, 3, 4});
    f.a.setReal(8);
    EXPECT_EQ(f.a.getReal(), 8);
    EXPECT_EQ(f.a.getVirtual(0), 8);
    EXPECT_EQ(f.a.getVirtual(2), 8);
    f.a.increaseReal(2, 0);
    EXPECT_EQ(f.a.getVirtual(0), 10);
    EXPECT_EQ(f.a.getVirtual(1), 8);
    f.a.decreaseReal(1);
    EXPECT_EQ(f.a.getReal(), 9);
    EXPECT_EQ(f.a.getVirtual(1), 7);

    // With no current space only the real amount moves.
    f.spaces.lastSpace = -1;
    f.a.increaseReal(5);
    EXPECT_EQ(f.a.getReal(), 14);
    EXPECT_EQ(f.a.getVirtual(0), 9);

    // A space starts from its predecessor, space 0 from the real amount.
    f.spaces.lastSpace = 2;
    f.a.resetVirtual(0);
    EXPECT_EQ(f.a.getVirtual(0), 14);
    f.a.resetVirtual(2);
    EXPECT_EQ(f.a.getVirtual(2), 7);
    f.a.increaseVirtual(1, 2, 1);  // from above to: nothing
    EXPECT_EQ(f.a.getVirtual(1), 7);
}

TEST(ResourceAmount, TextFormNamesTheSlotOfEachSpace) {
    zv::VirtualSpaces s;
    s.spaceMap[0] = 0;
    s.spaceMap[1] = 1;
    s.firstSpace = 0;
    s.lastSpace = 1;
    s.spaceCount = 2;
    Amount a(&s);
    a.realAmount = 8;
    a.amountRequirement = 2;
    a.virtualAmounts[0] = 8;
    a.virtualAmounts[1] = 6;
    EXPECT_EQ(static_cast<std::string>(a), "cVS:0 Real:8 Req:2 V0:8 V1:6");
    Fixture f({5, 3});
    EXPECT_EQ(static_cast<std::string>(f.a), "cVS:0 Real:0 Req:0 V1:5 V0:3");
}

}  // namespace
