// The run policy merge of a reconfiguration, the machine-factor scaling of usage,
// the environment the starters inherit and the status-file error mail.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "RunPolicy.h"
#include "Startd.h"
#include "base/printer.h"
#include "config/ZvConfig.h"
#include "process/Mailer.h"
#include "testsupport.h"

// Exercises daemon parts inside the test process, without starting a node daemon. Policies are
// built by hand and merged, while usage, environment and mail are driven through local Startd
// objects. The environment and mail tests swap process-wide state (environ, the default printer,
// the mail directory) for locals and must put it back before they return.
extern char** environ;

namespace zvtest {
namespace {

// Builds a heap-allocated policy from name and limit pairs; the caller owns the result until it is
// linked as another policy's previous.
ZvRunpolicy* policy(std::initializer_list<std::pair<const char*, int>> classes, int max = 4) {
    ZvRunpolicy* p = new ZvRunpolicy();
    p->max_starters = max;
    p->dstg_max_starters = 1;
    for (auto& c : classes) p->append_runclass_list(new ZvRunclass(c.first, c.second));
    return p;
}

TEST(StartdRunPolicy, MergeCarriesRunTimeState) {
    ZvRunpolicy* old = policy({{"A", 4}, {"B", 2}, {"K", 1}, {"Gone", 1}, {"Data_Stage", 3}});
    old->starters_in_use = 5;
    // Three starters in use exceed A's new limit of 2, so the merge has to mark A as draining
    // partially; Data_Stage does the same with 2 against 1.
    old->get_runclass("A")->starters_in_use = 3;
    old->get_runclass("A")->steps = {"s.1.0", "s.2.0", "s.3.0"};
    old->get_runclass("B")->flags |= ZvRunclass::DRAINED;
    old->get_runclass("K")->starters_in_use = 1;
    old->get_runclass("Data_Stage")->starters_in_use = 2;
    ZvRunpolicy* next = policy({{"A", 2}, {"B", 2}, {"Data_Stage", 1}});
    next->previous = old;
    merge_runpolicy_into(next);
    EXPECT_EQ(next->previous, nullptr);
    // The total is carried over as it was set, not summed again from the class counts 3, 1 and 2.
    EXPECT_EQ(next->starters_in_use, 5);
    ZvRunclass* a = next->get_runclass("A");
    EXPECT_TRUE(a->flags & ZvRunclass::DRAINING_PARTIALLY);
    EXPECT_EQ(a->starters_in_use, 3);
    EXPECT_EQ(a->steps, (std::vector<string>{"s.1.0", "s.2.0", "s.3.0"}));
    EXPECT_TRUE(next->get_runclass("B")->flags & ZvRunclass::DRAINED);
    EXPECT_TRUE(next->get_runclass("Data_Stage")->flags & ZvRunclass::DRAINING_PARTIALLY);
    ZvRunclass* k = next->get_runclass("K");
    ASSERT_NE(k, nullptr) << "a removed class with a running step stays";
    EXPECT_EQ(k->max_starters, 0);
    EXPECT_TRUE(k->flags & ZvRunclass::NOT_CONFIGURED);
    EXPECT_EQ(next->get_runclass("Gone"), nullptr) << "a removed class without steps goes";
    // No previous policy: nothing happens.
    merge_runpolicy_into(next);
    // The four are A, B and Data_Stage from the new policy plus K, kept for its running step.
    EXPECT_EQ(next->runclasses().size(), 4u);
    delete next;
}

// Microseconds that scale past a million carry into seconds: 0.7 s at factor 4 is 2.8 s, so 2 and
// 800000.
TEST(StartdUsage, MachineFactorScalingCarriesWholeSeconds) {
    Startd daemon(1);
    UsageAccounting& d = daemon.usageAccounting();
    struct {
        float factor;
        int64_t sec, usec, wantSec, wantUsec;
    } cases[] = {{1.5f, 2, 600000, 3, 900000},
                 {2.0f, 0, 700000, 1, 400000},
                 {4.0f, 0, 700000, 2, 800000},
                 {1.0f, 5, 999999, 5, 999999}};
    for (auto& c : cases) {
        d.machine_factor = c.factor;
        // The scaling writes its result back through both arguments, so each case works on copies.
        int64_t s = c.sec, u = c.usec;
        d.cpuscaleTimeval(s, u);
        EXPECT_EQ(s, c.wantSec) << c.factor;
        EXPECT_EQ(u, c.wantUsec) << c.factor;
    }
    d.machine_factor = 3.0f;
    // Limits are multiplied by the factor, 10 becoming 30. The 32-bit maximum and negative values
    // pass unchanged, and 3000000000 is capped at that maximum.
    EXPECT_EQ(d.limitsUnFactor(2147483647), 2147483647);
    EXPECT_EQ(d.limitsUnFactor(-5), -5);
    EXPECT_EQ(d.limitsUnFactor(1000000000), 2147483647);
    EXPECT_EQ(d.limitsUnFactor(10), 30);
}

TEST(StartdEnvironment, OnlyThePathEntryIsExtended) {
    char** saved = environ;
    const char* before[] = {"PATH=/bin", "PATHX=/x", "HOME=/root", nullptr};
    environ = const_cast<char**>(before);
    Startd d(1);
    d.init_environ();
    std::vector<std::string> got;
    for (char** e = environ; *e; ++e) got.emplace_back(*e);
    // PATHX shares the prefix but must stay as it is, so the match has to include the equals sign.
    EXPECT_EQ(got, (std::vector<std::string>{"PATH=/bin:/etc:/usr/etc", "PATHX=/x", "HOME=/root"}));
    const char* none[] = {"HOME=/root", nullptr};
    environ = const_cast<char**>(none);
    d.init_environ();
    got.clear();
    for (char** e = environ; *e; ++e) got.emplace_back(*e);
    // Without a PATH entry a default one is appended after the existing variables.
    EXPECT_EQ(got, (std::vector<std::string>{"HOME=/root", "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}));
    // The arrays live on this stack frame, so environ must not keep pointing at them after the
    // return.
    environ = saved;
}

TEST(StartdMails, StatusFileErrorMailQuotesTheLogTail) {
    TempDir dir;
    ::mkdir(dir.file("mail").c_str(), 0700);
    std::string logPath = dir.file("StartLog");
    std::string lines;
    for (int i = 1; i <= 30; ++i) lines += "log line " + std::to_string(i) + "\n";
    writeFile(logPath, lines);
    auto* out = new PrinterToFile(nullptr, nullptr, 0);
    ASSERT_EQ(out->open(logPath.c_str(), false), 0);
    Printer printer(out, D_ALWAYS);
    // The default printer is a global pointer to a local object; the failing assertion above
    // returns before it is set, leaving nothing to undo.
    Printer::setDefPrinter(&printer);
    LocalMailer::setMailDirectory(dir.file("mail").c_str());
    {
        // The inner block destroys the daemon while its printer and mail directory are still in
        // place.
        Startd d(1);
        auto c = std::make_unique<ZvConfig>();
        std::string cfg = "ADMINISTRATORS = root\nMAIL_LOG_LINES = 3\n[machine alpha]\n";
        c->parseText(cfg.c_str(), "/cfg/Zorv_config");
        c->refineConfigObjects();
        d.setConfiguration(std::move(c));
        d.mails().ioErrorMail(0);
    }
    Printer::setDefPrinter(nullptr);
    LocalMailer::setMailDirectory("");
    std::string mail;
    DIR* md = ::opendir(dir.file("mail").c_str());
    ASSERT_NE(md, nullptr);
    // The mail's file name is not assumed: every entry not starting with a dot is read and joined.
    while (dirent* e = ::readdir(md))
        if (e->d_name[0] != '.') mail += readFile(dir.file("mail/") + e->d_name);
    ::closedir(md);
    for (const char* want : {"Zorvane Problem", "StartLog Error attempting to write a status file on",
                             "*** The last 3 lines of the \"StartLog\" logfile follow: ***", "log line 30",
                             "End of the last 3 lines of the \"StartLog\" logfile"})
        EXPECT_NE(mail.find(want), std::string::npos) << want << "\n" << mail;
    // Of 30 log lines a tail of 3 is 28 to 30, so 27 is the nearest line that must be absent.
    EXPECT_EQ(mail.find("log line 27\n"), std::string::npos) << "only the tail";
    EXPECT_NE(::access((logPath + ".temp").c_str(), F_OK), 0) << "the tail's file is removed";
}

}  // namespace
}  // namespace zvtest
