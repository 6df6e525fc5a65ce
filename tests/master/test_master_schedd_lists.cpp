// The master's scheduler lists: the rotation of the public schedulers, an answer
// without a known host, and the refresh's back-off.
#include <gtest/gtest.h>

#include <set>

#include "ScheddLists.h"

namespace {

std::vector<std::string> plain(const std::vector<string>& v) {
    std::vector<std::string> out;
    for (const string& s : v) out.push_back(s.c_str());
    return out;
}

TEST(ScheddListsTest, PublicSchedulersRotateOnePositionPerRequest) {
    ScheddLists l(nullptr);
    std::set<std::string> pub = {"s1", "s3"};
    auto isPublic = [&](const string& h) { return pub.count(h.c_str()) > 0; };
    // Nothing known yet: an empty list and no start.
    EXPECT_TRUE(l.nextPublic(isPublic).empty());
    EXPECT_EQ(l.rotationIndex(), -1);
    l.setActive({"s0", "s1", "s2", "s3"});
    struct Step {
        std::vector<std::string> names;
        int index;
    } steps[] = {{{"s1", "s3"}, 1}, {{"s3", "s1"}, 3}, {{"s1", "s3"}, 1}};
    for (const Step& s : steps) {
        EXPECT_EQ(plain(l.nextPublic(isPublic)), s.names);
        EXPECT_EQ(l.rotationIndex(), s.index);
    }
    // No public scheduler: empty, and the next rotation starts at position 0.
    pub.clear();
    EXPECT_TRUE(l.nextPublic(isPublic).empty());
    EXPECT_EQ(l.rotationIndex(), -1);
    pub = {"s0", "s2"};
    EXPECT_EQ(plain(l.nextPublic(isPublic)), (std::vector<std::string>{"s0", "s2"}));
    // An empty answer keeps the list; a shorter one brings the index back.
    l.setActive({});
    EXPECT_EQ(plain(l.active()), (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
    l.setActive({"s2"});
    EXPECT_EQ(plain(l.nextPublic(isPublic)), (std::vector<std::string>{"s2"}));
    EXPECT_EQ(l.rotationIndex(), 0);
}

TEST(ScheddListsTest, RefreshBacksOffToTenMinutes) {
    int asked = 0;
    ScheddLists l([&] { ++asked; });
    l.setTimer(5000);
    std::vector<int> want = {10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000};
    for (int w : want) {
        l.timerAction();
        EXPECT_EQ(l.timerMs(), w);
    }
    EXPECT_EQ(asked, 8);
    l.setTimer(5000);
    EXPECT_EQ(l.timerMs(), 5000);
    l.setTimer(0);
    l.timerAction();  // a stopped refresh stays stopped
    EXPECT_EQ(l.timerMs(), 0);
}

}  // namespace
