// The step's limits as the child set-up receives them.
#include <gtest/gtest.h>

#include <vector>

#include "StepLimits.h"
#include "model/StepVars.h"

TEST(StepLimits, SoftAndHardPairsBecomeChildLimits) {
    struct Case {
        const char* name;
        long long hard, soft;
        bool present;
        rlim_t wantSoft, wantHard;
    };
    const Case cases[] = {
        {"neither set: the resource is left alone", -1, -1, false, 0, 0},
        {"both set", 200, 100, true, 100, 200},
        {"hard only: soft is the hard limit", 200, -1, true, 200, 200},
        {"soft only: hard is unlimited", -1, 100, true, 100, RLIM_INFINITY},
        {"soft above hard is cut to it", 100, 300, true, 100, 100},
        {"zero is a limit, not unset", 0, 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepVars v;
        v.core_hard = c.hard;
        v.core_soft = c.soft;
        std::vector<ChildLimit> l = stepLimits(v);
        ASSERT_EQ(l.size(), c.present ? 1u : 0u);
        if (!c.present) continue;
        EXPECT_EQ(l[0].resource, RLIMIT_CORE);
        EXPECT_EQ(l[0].soft, c.wantSoft);
        EXPECT_EQ(l[0].hard, c.wantHard);
    }
}

TEST(StepLimits, EachStepLimitGoesToItsResource) {
    StepVars v;
    v.cpu_hard = 60;
    v.file_hard = 1 << 20;
    v.data_hard = 1LL << 32;
    v.stack_hard = 8 << 20;
    v.core_hard = 0;
    v.rss_hard = 1 << 30;
    v.wall_hard = 100;     // the starter's timers, not a process limit
    v.job_cpu_hard = 100;  // likewise
    std::vector<ChildLimit> l = stepLimits(v);
    const std::vector<std::pair<int, rlim_t>> want = {{RLIMIT_CPU, 60},           {RLIMIT_FSIZE, 1 << 20},
                                                      {RLIMIT_DATA, 1ULL << 32},  {RLIMIT_STACK, 8 << 20},
                                                      {RLIMIT_CORE, 0},           {RLIMIT_RSS, 1 << 30}};
    ASSERT_EQ(l.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(l[i].resource, want[i].first) << i;
        EXPECT_EQ(l[i].hard, want[i].second) << i;
    }
}
