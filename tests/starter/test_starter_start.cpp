// Zorv_starter's start-up under a node daemon stand-in: the exit statuses of its
// options, checks and first transaction, its signals before a job manager exists,
// the prestarted path (129, then JobStepCmd 128) and the orphan check.
#include <sys/prctl.h>
#include <sys/stat.h>

#include "starter_harness.h"
#include "test_users.h"

namespace zvtest {
namespace {

using StarterStart = StarterHarness;

// A row is one run of the starter to its end. The text in says is looked for in the console output
// and the log joined together, so a row need not know which of the two carries the message.
struct ExitCase {
    const char* name;
    std::vector<std::string> args;  // after the program name; "@COMM" is the comm directory
    const char* fake;               // node daemon stand-in options; null: none runs
    int status;
    const char* says;  // in the starter's log or output
};

TEST_F(StarterStart, ExitStatusesOfOptionsChecksAndFirstTransaction) {
    writeConfig();
    // The rows share one comm directory and one output file, so the loop has to clear what a row
    // leaves behind. Status 7 stands for four different failures of the step request, so there the
    // text is needed to tell refused, incomplete and undelivered job data apart.
    const ExitCase cases[] = {
        {"version", {"-v"}, nullptr, 1, "Zorv_starter     4.1.1.12"},
        {"version after valid options", {"-p", "213", "-v"}, nullptr, 1, "4.1.1.12"},
        {"three-character option", {"-pv"}, nullptr, 5, "Usage: Zorv_starter [-p int] [-v] [-c <directory>]"},
        {"unknown letter", {"-p", "213", "-x"}, nullptr, 5, "Usage:"},
        {"bare dash", {"-"}, nullptr, 5, "Usage:"},
        {"no protocol", {"-s", "west.12.0"}, nullptr, 2, "Startd protocol version was not passed. Exiting"},
        {"-p as the last word", {"-s", "west.12.0", "-p"}, nullptr, 2, "was not passed"},
        {"protocol with a letter",
         {"-p", "213x"},
         nullptr,
         3,
         "Non-numeric startd protocol version\"213x\" was passed."},
        {"other protocol",
         {"-p", "212"},
         nullptr,
         4,
         "Startd protocol version \"212\" does not match starter protocol version \"213\". Exiting"},
        {"comm directory with a trailing slash",
         {"-p", "213", "-c", "@COMM/"},
         nullptr,
         9,
         "Starter exiting"},
        {"step refused",
         {"stray", "-p", "213", "-s", "west.12.0", "-c", "@COMM"},
         "-j none",
         7,
         "Request for job step from Startd failed."},
        {"step without nodes",
         {"-p", "213", "-s", "west.12.0", "-c", "@COMM"},
         "-n 0",
         7,
         "Incomplete job data received from Startd. Exiting"},
        {"node daemon drops the request",
         {"-p", "213", "-s", "west.12.0", "-c", "@COMM"},
         "-j drop",
         7,
         "Cannot receive job data from Startd. Exiting"},
        {"no node daemon for the step",
         {"-p", "213", "-s", "west.12.0", "-c", "@COMM"},
         nullptr,
         7,
         "Cannot receive job data from Startd. Exiting"},
        {"no node daemon for a prestarted starter",
         {"-p", "213", "-c", "@COMM"},
         nullptr,
         8,
         "Cannot send starter available to Startd. Exiting"},
        {"assigned step without an id",
         {"-p", "213", "-c", "@COMM"},
         "-a -k -",
         6,
         "Step id of received Job is not valid. Exiting"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(dir.file("starter.out").c_str());
        ::unlink(dir.file("events").c_str());
        if (c.fake) {
            std::vector<std::string> opts;
            // The options are split at white space: "-a -k -" becomes the three words -a, -k and
            // -, the last being the step id that the starter must refuse. An option value with a
            // space in it cannot be written this way.
            std::istringstream in(c.fake);
            for (std::string w; in >> w;) opts.push_back(w);
            startFake(opts);
        }
        std::vector<std::string> args;
        for (std::string a : c.args) {
            // The placeholder is five characters long and what follows it is kept, so "@COMM/"
            // becomes the comm directory plus a slash, the spelling that has to end in status 9.
            if (a.rfind("@COMM", 0) == 0) a = comm() + a.substr(5);
            args.push_back(a);
        }
        Child& s = startStarter(args);
        EXPECT_EQ(s.exitCode(), c.status);
        std::string said = readFile(dir.file("starter.out")) + starterLog(s.pid());
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        // Version and usage answers come before the configuration is read, so a start-up line in
        // the log would mean that the options are looked at too late.
        if (c.status == 1 || c.status == 5) {
            EXPECT_EQ(said.find("STARTER starting up"), std::string::npos) << "read the configuration first";
        }
        children.clear();
        ::unlink((comm() + "/startd_stream").c_str());
    }
}

TEST_F(StarterStart, InconsistentCommDirectoryMailsTheAdministrators) {
    writeConfig();
    // The path leads to the configured directory but differs from it as text by the final slash,
    // and that difference alone has to end the starter.
    Child& s = startStarter({"-p", "213", "-c", comm() + "/"});
    ASSERT_EQ(s.exitCode(), 9);
    // The mail's file name is not known here, so the first name that ls lists in the mail
    // directory is taken. With an empty directory or a failed popen the name stays empty.
    std::string mail = readFile(dir.file("mail/") + [&] {
        std::string cmd = "ls -1 " + dir.file("mail") + " | head -1";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[256] = {};
        if (p && !std::fgets(buf, sizeof buf, p)) buf[0] = 0;
        if (p) ::pclose(p);
        std::string f(buf);
        while (!f.empty() && f.back() == '\n') f.pop_back();
        return f;
    }());
    EXPECT_NE(mail.find("Zorvane Problem"), std::string::npos) << mail;
    EXPECT_NE(mail.find("root"), std::string::npos) << mail;
    // The mail has to quote both spellings, the one passed with -c and the configured one, since
    // the slash is all that tells them apart.
    EXPECT_NE(mail.find("The communication directory, \"" + comm() + "/\",  in use by startd on \"" + host +
                        "\", is inconsistent with the communication directory, \"" + comm() + "\""),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("Starter processes cannot run on " + host + " with this inconsistency."),
              std::string::npos);
}

TEST_F(StarterStart, StepRequestGivesTheStarterItsJob) {
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users: " + users.why());
    writeConfig();
    startFake({"-i", "west.12", "-k", "west.12.0", "-J", sleepingJob(users.owner.name)});
    Child& s = startStarter({"-p", "213", "-s", "west.12.0", "-c", comm()});
    EXPECT_TRUE(eventsHave("sendjobstep west.12.0")) << events();
    EXPECT_TRUE(eventsHave("sendjobstep ack 1")) << events();
    // The prefix is the job id's first part, the job number and the step number.
    EXPECT_TRUE(logHas(s.pid(), "west.12.0 Main task program started"));
    EXPECT_EQ(::access((comm() + "/." + std::to_string(s.pid()) + "_startd_sun").c_str(), F_OK), 0);
    EXPECT_NE(::access((comm() + "/." + std::to_string(s.pid()) + "_pos_sun").c_str(), F_OK), 0)
        << "a starter given a serial step by id opens no hand-over socket";
    s.signal(SIGINT);
    EXPECT_EQ(s.exitCode(), 0);
}

TEST_F(StarterStart, PrestartedStarterAnnouncesItselfAndTakesItsStep) {
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users: " + users.why());
    writeConfig();
    startFake({"-a", "-i", "east.7", "-k", "east.7.0", "-J", sleepingJob(users.owner.name)});
    Child& s = startStarter({"-p", "213", "-c", comm()});
    // No -s is passed, so the starter reports itself by its pid and waits. The assigned event must
    // name the same pid, which ties the hand-over to this starter.
    EXPECT_TRUE(eventsHave("available " + std::to_string(s.pid()))) << events();
    EXPECT_TRUE(eventsHave("assigned " + std::to_string(s.pid()) + " delivered=1 answer=1")) << events();
    EXPECT_TRUE(logHas(s.pid(), "east.7.0 Main task program started"));
    // The orphan timer is off once a job is assigned: the starter outlives its checks.
    EXPECT_FALSE(waitFor([&] { return ::kill(s.pid(), 0) != 0; }, std::chrono::milliseconds(1500)));
    // With a job manager, SIGQUIT is its kill order.
    s.signal(SIGQUIT);
    EXPECT_EQ(s.exitCode(), 0);
    EXPECT_NE(starterLog(s.pid()).find("Received kill order, step will be terminated."), std::string::npos);
}

// True when the process has no signal waiting (its dispatcher has read them all).
bool noSignalPending(pid_t pid) {
    // A status file that cannot be opened gives no lines, and the result is then true.
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool clear = true;
    // Both labels are seven characters long, so the search for anything but 0, tab and space
    // starts right after the colon. SigPnd holds the signals waiting for the thread, ShdPnd those
    // for the whole process. A mask of 0000000000000000 leaves the result true, while
    // 0000000000000200, a waiting signal 10, makes it false.
    while (std::getline(f, line))
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            clear = clear && line.find_first_not_of("0\t ", 7) == std::string::npos;
    return clear;
}

// logKept tells whether the starter's log file must still exist after the exit. A null says means
// that no text is checked, as for SIGTERM, whose log is gone by then.
struct SignalCase {
    int sig;
    int status;
    bool logKept;
    const char* says;
};

TEST_F(StarterStart, SignalsBeforeAJobManagerExists) {
    writeConfig();
    const SignalCase cases[] = {
        {SIGTSTP, 10, true, nullptr},
        {SIGTERM, 0, false, nullptr},
        {SIGINT, 0, true, "STARTER received SIGINT before Job Manager is created.Exiting"},
        {SIGQUIT, 0, true, "STARTER received SIGQUIT before Job Manager is created.Exiting"},
    };
    startFake();
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        ::unlink(dir.file("events").c_str());
        Child& s = startStarter({"-p", "213", "-c", comm()});
        // The announcement is awaited before a signal is sent, since an earlier signal could meet
        // a starter still busy with its start-up.
        ASSERT_TRUE(eventsHave("available " + std::to_string(s.pid()))) << events();
        std::string log = dir.file("log/StarterLog." + std::to_string(s.pid()));
        // Ignored without a job manager; a reconfiguration re-arms the orphan timer.
        for (int ignored : {SIGUSR1, SIGUSR2, SIGCONT}) ::kill(s.pid(), ignored);
        // The starter must have taken the three ignored signals before SIGHUP is sent. The
        // reconfiguration line then proves that it outlived them, and that SIGHUP was handled
        // before this row's own signal ends it.
        ASSERT_TRUE(waitFor([&] { return noSignalPending(s.pid()); }));
        ::kill(s.pid(), SIGHUP);
        ASSERT_TRUE(logHas(s.pid(), "********** STARTER reconfig ***********"));
        s.signal(c.sig);
        EXPECT_EQ(s.exitCode(), c.status);
        // The comparison works in both directions: a log left behind after SIGTERM fails the row
        // just as a log missing after SIGINT does.
        EXPECT_EQ(::access(log.c_str(), F_OK) == 0, c.logKept);
        if (c.says) {
            EXPECT_NE(starterLog(s.pid()).find(c.says), std::string::npos);
        }
        // SIGTSTP ends the process directly: its sockets stay behind for the node daemon.
        if (c.sig == SIGTSTP) {
            EXPECT_EQ(::access((comm() + "/." + std::to_string(s.pid()) + "_startd_sun").c_str(), F_OK), 0);
        }
    }
}

TEST_F(StarterStart, OrphanedPrestartedStarterEnds) {
    writeConfig();
    startFake();
    // This process adopts the starter when its parent (a shell standing in for a
    // node daemon that dies) ends.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The word after the script becomes $0, here the starter's path. The shell starts it in the
    // background, saves its pid and polls every 20 ms for the start-up line. Ending only then
    // makes sure that the starter began with a living parent and loses it afterwards.
    std::string script = "\"$0\" -p 213 -c " + comm() + " & p=$!; echo $p > " + dir.file("starter.pid") +
                         "; while ! grep -q 'STARTER starting up' " + dir.file("log/StarterLog.") +
                         "$p 2>/dev/null; do sleep 0.02; done";
    Child parent({"/bin/sh", "-c", script, kStarter}, env(), dir.file("parent.out"));
    ASSERT_EQ(parent.exitCode(), 0) << readFile(dir.file("parent.out"));
    // atoi gives 0 for an empty or missing pid file. The check that follows keeps that 0 away from
    // waitpid, where it would mean any child of the process group.
    pid_t pid = std::atoi(readFile(dir.file("starter.pid")).c_str());
    ASSERT_GT(pid, 0);
    std::string logPath = dir.file("log/StarterLog." + std::to_string(pid));
    // The log is removed on the way out: keep it open to read the last words.
    std::ifstream log(logPath);
    ASSERT_TRUE(log.good());
    int st = 0;
    // Waiting for a grandchild works because this process was made its subreaper. With WNOHANG the
    // call returns 0 while the starter still runs, so it is repeated until the pid comes back or
    // eight seconds are over.
    ASSERT_TRUE(waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(8)));
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("2539-452 Zorv_starter is orphaned! Exiting..."), std::string::npos)
        << text.str();
    EXPECT_NE(::access(logPath.c_str(), F_OK), 0) << "the orphan's log is removed";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace zvtest
