// Mail of the scheduler in process: the notification rules, the time lines, the
// bodies of the four owner mails against the catalogue texts, who gets an owner mail
// and what it is titled, and the administrators' mail of an undeliverable remote
// mail (its original text cut at 4095 characters).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JobControl.h"
#include "UserMail.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "config/ZvConfig.h"
#include "model/Job.h"
#include "net/Machine.h"
#include "process/Mailer.h"
#include "testsupport.h"

namespace {

using zvtest::readFile;

// A mailer that keeps what was written.
class KeptMailer : public Mailer {
public:
    int send() override { return 0; }
};

constexpr long long kSubmitted = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC

// One job of one step, with a master task and the given machines (each with its
// messages and level), as the tree holds it.
class StepFixture {
public:
    struct MachineSpec {
        std::string name;
        std::vector<std::string> messages;
        Status::msg_level_code level = Status::MSG_WARNING;
    };

    explicit StepFixture(const std::vector<MachineSpec>& machines = {}, bool masterTask = true) {
        job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        job->id_ = "sub.7";
        job->name_ = "nightly\r\nBcc: x";
        job->submit_host_ = "sub";
        job->queue_date_ = kSubmitted;
        auto* cred = new Credential();
        cred->user_name = "ann";
        job->credential(*cred);
        step = static_cast<ZmStep*>(ZmStep::createZmStep());
        step->id_ = "sub.7.0";
        auto* vars = new StepVars();
        step->stepVars(vars);
        auto* node = new Node();
        auto* task = new Task();
        if (masterTask) task->task_type = 1;
        task->taskVars()->executable = "/home/ann/run";
        task->taskVars()->arguments = "-x 1";
        node->addTask(task);
        step->addNode(node);
        for (const MachineSpec& m : machines) {
            auto* mach = dynamic_cast<ZvMachine*>(Machine::get_machine(m.name.c_str()));
            Status* st = step->addMachine(mach);
            for (const std::string& t : m.messages) st->setMessage(string(t.c_str()), m.level);
        }
        job->addStep(step);
        jobEntry = new ScheddJob(job);
        jobEntry->get_ref("test");
        entry = new ScheddStep(step, jobEntry);
        entry->get_stepRef("test");
    }
    ~StepFixture() {
        entry->rel_stepRef("test");
        jobEntry->rel_ref("test");
        job->rel_ref("test");
    }

    ZmJob* job;
    ZmStep* step;
    ScheddJob* jobEntry;
    ScheddStep* entry;
};

class Mail : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        installZmFactories();
    }
    void SetUp() override { LocalMailer::setMailDirectory(dir.path().c_str()); }
    void TearDown() override { LocalMailer::setMailDirectory(nullptr); }

    // The mails in the directory, oldest name first.
    std::vector<std::string> mails() {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.path().c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("zvmail.", 0) == 0) names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> out;
        for (const auto& n : names) out.push_back(readFile(dir.file(n)));
        return out;
    }

    zvtest::TempDir dir;
};

TEST_F(Mail, NotificationRulesDecideWhetherAMailGoesOut) {
    enum { NONRESTART = 0, ENDED = 1, NOTRUN = 2, REJECTS = 3 };
    struct Case {
        int notification, kind, state, code;
        bool error, want;
    } cases[] = {
        {0, ENDED, Step::VACATED, 0, false, true},         // always
        {1, ENDED, Step::COMPLETED, 0, false, false},      // error: a normal end
        {1, ENDED, Step::COMPLETED, 0, true, true},        //   a level 2 message
        {1, ENDED, Step::COMPLETED, 9, false, true},       //   ended by signal 9
        {1, ENDED, Step::COMPLETED, 0x100, false, false},  //   exit status 1 is no signal
        {1, NOTRUN, Step::NOTRUN, 0, false, true},         //   not run, always
        {1, NONRESTART, Step::REMOVED, 0, false, true},
        {1, REJECTS, Step::REJECTED, 0, false, true},
        {1, ENDED, Step::REMOVED, 0, false, false},
        {2, NOTRUN, Step::NOTRUN, 0, true, false},    // start only: none from here
        {3, REJECTS, Step::REMOVED, 9, true, false},  // never
        {4, ENDED, Step::VACATED, 0, false, false},   // complete: vacated, no error
        {4, ENDED, Step::VACATED, 0, true, true},
        {4, ENDED, Step::COMPLETED, 0, false, true},
        {4, NOTRUN, Step::NOTRUN, 0, false, true},
        {4, REJECTS, Step::REJECTED, 0, false, true},
        {7, ENDED, Step::COMPLETED, 9, true, false},  // unknown setting
    };
    for (const Case& c : cases)
        EXPECT_EQ(usermail::wanted(c.notification, c.kind, c.state, c.code, c.error), c.want)
            << "notification " << c.notification << " kind " << c.kind << " state " << c.state;
}

TEST_F(Mail, TimeLinesShowDaysAndClockFields) {
    struct Case {
        long long seconds;
        const char* line;
    } cases[] = {
        {3599, "               Real Time:   0 00:59:59\n"},
        {90061, "               Real Time:   1 01:01:01\n"},
        {-90061, "               Real Time:  -1 -1:-1:-1\n"},
        {123 * 86400 + 5, "               Real Time: 123 00:00:05\n"},
    };
    for (const Case& c : cases) {
        KeptMailer m;
        usermail::formatTime(m, "Real Time:", c.seconds);
        EXPECT_EQ(std::string(m.body().c_str()), c.line) << c.seconds;
    }
}

// The completion body of a step cancelled while it was Remove Pending: the machine
// sections with their messages, the counts, the times with the canceled-by line (the
// step's messages are emptied), and the usage lines.
TEST_F(Mail, CompletionBodyOfACancelledStep) {
    StepFixture f({{"n1", {"killed by the user"}}, {"n2", {}}});
    f.step->start_count_ = 2;
    f.entry->rejectCount = 1;
    f.step->start_time_ = kSubmitted + 60;
    f.step->completion_date_ = kSubmitted + 3661;
    f.step->setState(Step::REMOVE_PENDING);
    f.step->messages("ann");
    KeptMailer m;
    usermail::jobCompletion(f.entry, m, nullptr, Step::REMOVED);
    const std::string want =
        "\nZorvane Job Step: sub.7.0\n"
        "\tExecutable: /home/ann/run\n"
        "\tExecutable arguments: -x 1\n"
        "\tState for machine: n1\n"
        "\tkilled by the user\n"
        "This job step was dispatched to run 2 time(s).\n"
        "This job step was rejected by Starter 1 time(s).\n"
        "Submitted at: Tue Nov 14 22:13:20 2023\n"
        "Started at: Tue Nov 14 22:14:20 2023\n"
        "The job step was canceled by ann at: Tue Nov 14 23:14:21 2023\n\n"
        "Exited at: Tue Nov 14 23:14:21 2023\n"
        "               Real Time:   0 01:01:01\n"
        "      Job Step User Time:   0 00:00:00\n"
        "    Job Step System Time:   0 00:00:00\n"
        "     Total Job Step Time:   0 00:00:00\n"
        "\n"
        "       Starter User Time:   0 00:00:00\n"
        "     Starter System Time:   0 00:00:00\n"
        "      Total Starter Time:   0 00:00:00\n"
        "\n";
    EXPECT_EQ(std::string(m.body().c_str()), want);
    EXPECT_EQ(std::string(f.step->getMessages().c_str()), "");
}

TEST_F(Mail, OtherBodies) {
    {
        // Not restartable, no machines: the note is the extra line; completed steps say so.
        StepFixture f({}, false);
        f.step->completion_date_ = kSubmitted + 10;
        KeptMailer m;
        usermail::completeNonrestartable(f.entry, m, Step::COMPLETED);
        std::string b = m.body().c_str();
        EXPECT_EQ(
            b.rfind("\nInteractive Zorvane Job Step: sub.7.0\n\tNon restartable completion state.\n", 0), 0u)
            << b;
        EXPECT_NE(b.find("Completed at: Tue Nov 14 22:13:30 2023\n"), std::string::npos) << b;
    }
    {
        // With a machine: the note is an error message of its status.
        StepFixture f({StepFixture::MachineSpec{"n1", {}}});
        KeptMailer m;
        usermail::completeNonrestartable(f.entry, m, Step::REMOVED);
        std::string b = m.body().c_str();
        EXPECT_NE(b.find("\tState for machine: n1\n\tNon restartable completion state.\n"), std::string::npos)
            << b;
        EXPECT_TRUE(usermail::errorSeen(f.entry));
    }
    {
        StepFixture f;
        f.step->messages("No machine satisfies the requirements.\n");
        KeptMailer m;
        usermail::jobNotRunnable(f.entry, m);
        EXPECT_EQ(std::string(m.body().c_str()),
                  "\nZorvane Job step: sub.7.0\n\tExecutable: /home/ann/run\n\tExecutable arguments: -x 1\n\n"
                  "No machine satisfies the requirements.\n");
    }
    struct Reject {
        int state, hold;
        const char* decision;
        const char* tail;
    } rejects[] = {
        {Step::REMOVED, 1, "Step sub.7.0 has been canceled because it has been rejected 3 time(s).\n",
         "The job step was canceled at: Tue Nov 14 22:13:20 2023\n\nPlease resubmit the job.\n"},
        {Step::REJECTED, 1,
         "Step sub.7.0 has been put on system hold because it has been rejected 3 time(s).\n",
         "\nThe job step was put on system hold at: "},
        {Step::REJECTED, 0,
         "Step sub.7.0 has been put on user hold because it has been rejected 3 time(s).\n",
         "\nThe job step was put on user hold at: "},
    };
    for (const Reject& r : rejects) {
        StepFixture f({{"n1", {"no such user", "disk full"}}});
        f.entry->rejectCount = 3;
        f.entry->machineIndex = 0;
        f.step->completion_date_ = kSubmitted;
        KeptMailer m;
        usermail::jobMaxRejects(f.entry, m, r.state, r.hold);
        std::string b = m.body().c_str();
        EXPECT_NE(b.find(std::string(": ") + r.decision), std::string::npos) << b;
        EXPECT_NE(b.find("\nThe reason for the rejection is:\n\tno such user\tdisk full\n"),
                  std::string::npos)
            << b;
        EXPECT_NE(b.find(r.tail), std::string::npos) << b;
        EXPECT_EQ(b.size() - b.rfind("Or contact your System Administrator.\n"),
                  std::string("Or contact your System Administrator.\n").size())
            << b;
        if (r.state != Step::REMOVED) {
            EXPECT_NE(b.find("Use zvhold to release the job.\n"), std::string::npos) << b;
        }
    }
}

std::unique_ptr<ZvConfig> configOf(std::string text) {
    text += "[machine alpha]\n";
    auto c = std::make_unique<ZvConfig>();
    c->parseText(text.c_str(), "/cfg/Zorv_config");
    c->refineConfigObjects();
    return c;
}

// Who gets the owner mail: the owner at the submitting host, or the notify user;
// the job name is the subject on one line. Interactive jobs, steps removed while
// not running and NQS steps get none.
TEST_F(Mail, OwnerMailsAreAddressedByTheStep) {
    ZmDaemon d;
    ScheddJobControl& jc = d.jobControlNeighbour();
    {
        StepFixture f;
        jc.notifyUser(f.entry, JobControl::MAIL_ENDED, Step::COMPLETED);
        f.step->stepVars()->notify_user = "ops@example.org";
        jc.notifyUser(f.entry, JobControl::MAIL_ENDED, Step::COMPLETED);
        // Running: only the tracker; other states: nothing.
        jc.notifyUser(f.entry, JobControl::MAIL_RUNNING, Step::RUNNING);
        jc.notifyUser(f.entry, JobControl::MAIL_ENDED, Step::PENDING);
    }
    auto got = mails();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("To: ann@sub\nSubject: nightly Bcc: x\n", 0), 0u) << got[0];
    EXPECT_EQ(got[1].rfind("To: ops@example.org\nSubject: nightly Bcc: x\n", 0), 0u) << got[1];
    EXPECT_NE(got[0].find("\n\nZorvane Job Step: sub.7.0\n"), std::string::npos) << got[0];
    struct Case {
        const char* why;
        std::function<void(StepFixture&)> set;
    } none[] = {
        {"interactive", [](StepFixture& f) { f.job->job_type_ = 1; }},
        {"removed while not running",
         [](StepFixture& f) { f.entry->flags |= ScheddStep::SS_REMOVE_REQUESTED; }},
        {"NQS", [](StepFixture& f) { f.step->job_type_ = 3; }},
        {"notification never", [](StepFixture& f) { f.step->stepVars()->notification = 3; }},
    };
    for (const Case& c : none) {
        StepFixture f;
        c.set(f);
        jc.notifyUser(f.entry, JobControl::MAIL_ENDED, Step::REMOVED);
        EXPECT_EQ(mails().size(), 2u) << c.why;
    }
}

// A remote mail with no carrier, or to this cluster, is not lost: the local one is
// delivered to the user, the other goes to the administrators with the first 4095
// characters of its text.
TEST_F(Mail, RemoteMailWithoutACarrierGoesToTheAdministrators) {
    ZmDaemon d;
    d.setConfiguration(configOf("ADMINISTRATORS = root, ann\n"));
    ScheddJobControl& jc = d.jobControlNeighbour();
    std::string text(10000, 'x');
    text[4094] = 'y';
    text[4095] = 'z';
    jc.sendRemoteMail("bob", "far", "Output copied", text.c_str(), nullptr);
    string cluster("east");
    jc.sendRemoteMail("bob", "far", "Output copied", text.c_str(), &cluster);
    auto got = mails();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("To: bob@far\nSubject: Output copied\n", 0), 0u) << got[0].substr(0, 80);
    EXPECT_NE(got[0].find(text), std::string::npos);
    const std::string head =
        "To: root, ann\nSubject: An error occurred while trying to contact cluster east.\n";
    EXPECT_EQ(got[1].rfind(head, 0), 0u) << got[1].substr(0, 120);
    size_t at = got[1].find("\n\nOutput copied\nOriginal message:\n");
    ASSERT_NE(at, std::string::npos) << got[1].substr(0, 200);
    std::string original = got[1].substr(at + std::string("\n\nOutput copied\nOriginal message:\n").size());
    EXPECT_EQ(original, text.substr(0, 4095) + "\n");
    EXPECT_EQ(original[4094], 'y');
}

}  // namespace
