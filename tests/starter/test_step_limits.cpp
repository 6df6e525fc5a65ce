// The step's limits as the child set-up receives them.
#include <gtest/gtest.h>

#include <vector>

#include "StepLimits.h"
#include "model/StepVars.h"

// Sets limits on a StepVars, passes it to stepLimits() and compares the StepLimit list that comes
// back, without applying anything to a process. The first test takes one resource through
// combinations of hard and soft value, where -1 means unset. The second sets hard values only and
// checks which entries come out and in what order.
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
        v.setLimits().core_hard = c.hard;
        v.setLimits().core_soft = c.soft;
        std::vector<StepLimit> l = stepLimits(v);
        // One entry or none; a wrong size has to end the test here, because l[0] is read below.
        ASSERT_EQ(l.size(), c.present ? 1u : 0u);
        if (!c.present) continue;
        EXPECT_EQ(l[0].resource, RLIMIT_CORE);
        EXPECT_EQ(l[0].soft, c.wantSoft);
        EXPECT_EQ(l[0].hard, c.wantHard);
    }
}

// Each of the eleven limits reaches its resource under its name, in the order they
// are applied (the file size before the CPU time).
TEST(StepLimits, EachStepLimitGoesToItsResource) {
    StepVars v;
    v.setLimits().cpu_hard = 60;
    v.setLimits().file_hard = 1 << 20;
    // The long long literal is needed: 1 << 32 would overflow an int.
    v.setLimits().data_hard = 1LL << 32;
    v.setLimits().stack_hard = 8 << 20;
    v.setLimits().core_hard = 0;
    v.setLimits().rss_hard = 1 << 30;
    v.setLimits().nproc_hard = 50;
    v.setLimits().nofile_hard = 64;
    v.setLimits().memlock_hard = 1 << 16;
    v.setLimits().as_hard = 1LL << 33;
    v.setLimits().locks_hard = 10;
    v.setLimits().wall_hard = 100;     // the starter's timers, not a process limit
    v.setLimits().job_cpu_hard = 100;  // likewise
    std::vector<StepLimit> l = stepLimits(v);
    struct Want {
        int resource;
        rlim_t hard;
        const char* name;
    };
    // Row order is part of the check, since the loop compares entry i with row i.
    const std::vector<Want> want = {
        {RLIMIT_FSIZE, 1 << 20, "file"},  {RLIMIT_CPU, 60, "cpu"},       {RLIMIT_DATA, 1ULL << 32, "data"},
        {RLIMIT_STACK, 8 << 20, "stack"}, {RLIMIT_CORE, 0, "core"},      {RLIMIT_RSS, 1 << 30, "rss"},
        {RLIMIT_NPROC, 50, "nproc"},      {RLIMIT_NOFILE, 64, "nofile"}, {RLIMIT_MEMLOCK, 1 << 16, "memlock"},
        {RLIMIT_AS, 1ULL << 33, "as"},    {RLIMIT_LOCKS, 10, "locks"}};
    // Eleven entries for thirteen values set: an extra entry for wall_hard or job_cpu_hard would
    // fail here. The assert also keeps l[i] within bounds below.
    ASSERT_EQ(l.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(l[i].resource, want[i].resource) << i;
        EXPECT_EQ(l[i].hard, want[i].hard) << i;
        EXPECT_STREQ(l[i].name, want[i].name) << i;
    }
}
