// A serial step from start to end under the node daemon stand-in, with real users:
// the administrator prolog and epilog, the user environment prolog and epilog, the
// privilege check, the task with the step's identity, files, umask and environment,
// the status reports, and the steps that must never run.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "serial_harness.h"

namespace zvtest {
namespace {

using SerialStep = SerialHarness;

// What a task script writes about itself.
const char* const kTaskReport =
    "echo uid=$(id -u) gid=$(id -g) groups=$(id -G)\n"
    "echo umask=$(umask)\n"
    "echo pwd=$(pwd)\n"
    "echo nofile=$(ulimit -n)\n"
    "env | sort | sed 's/^/env:/'\n";

TEST_F(SerialStep, TaskRunsAsItsUserThroughEveryStage) {
    std::string tr = dir.file("trace");
    std::string prolog = script("prolog", "{ id -u; env | sort; } > " + tr + "/prolog.out\nexit 0\n");
    std::string epilog = script("epilog", "{ id -u; env | sort; } > " + tr + "/epilog.out\n");
    std::string uep = script("ueprolog",
                             "echo 'env FOO=bar'\necho 'env BAR = x'\necho 'env BASH_ENV=/nowhere/rc'\n"
                             "echo 'something else'\nid -u > " +
                                 tr + "/ueprolog.uid\n");
    std::string uee = script("ueepilog", "{ id -u; env | sort; } > " + tr + "/ueepilog.out\n");
    std::string task = script("task", kTaskReport);
    configure("JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\nJOB_USER_PROLOG = " + uep +
              "\nJOB_USER_EPILOG = " + uee + "\n");
    std::string job =
        jobFile({{"exe", task}, {"umask", "----W-RWX"}, {"flags", "16384"}}, {"JOBVAR=from-submit"});
    ASSERT_EQ(runStep(job), 0);

    const TestUser& u = users->owner;
    std::string out = iwdFile("task.out");
    EXPECT_NE(out.find("uid=" + std::to_string(u.uid) + " gid=" + std::to_string(u.gid)), std::string::npos)
        << out;
    EXPECT_NE(out.find("umask=0027"), std::string::npos) << out;
    EXPECT_NE(out.find("pwd=" + dir.file("iwd")), std::string::npos) << out;
    for (const std::string& v : std::vector<std::string>{
             "env:USER=" + u.name, "env:FOO=bar", "env:JOBVAR=from-submit",
             std::string("env:ZORV_STEP_ID=west.12.0"), std::string("env:PWD=") + dir.file("iwd")})
        EXPECT_NE(out.find(v + "\n"), std::string::npos) << v << "\n" << out;
    EXPECT_EQ(out.find("env:BAR"), std::string::npos) << "a syntax error adds nothing";
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("iwd/task.out").c_str(), &st), 0);
    // Made by the privilege check as the user (0666 less the step's umask 027); the
    // task's own open keeps it.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, u.uid);
    EXPECT_FALSE(iwdHas("task.err")) << "an empty error file is removed: " << iwdFile("task.err");

    // The administrator's programs ran as the administrator, the user's as the user.
    EXPECT_EQ(trace("prolog.out").substr(0, trace("prolog.out").find('\n')),
              std::to_string(users->admin.uid));
    EXPECT_EQ(trace("ueprolog.uid"), std::to_string(u.uid) + "\n");
    std::string epi = trace("epilog.out"), uepi = trace("ueepilog.out");
    EXPECT_EQ(epi.substr(0, epi.find('\n')), std::to_string(users->admin.uid)) << epi;
    EXPECT_EQ(uepi.substr(0, uepi.find('\n')), std::to_string(u.uid)) << uepi;
    EXPECT_NE(epi.find("ZORV_JOB_STEP_EXIT_CODE=0\n"), std::string::npos) << epi;
    EXPECT_NE(epi.find("ZORV_PROLOG_EXIT_CODE=0\n"), std::string::npos) << epi;
    EXPECT_NE(uepi.find("ZORV_JOB_STEP_EXIT_CODE=0\n"), std::string::npos) << uepi;
    EXPECT_NE(uepi.find("BASH_ENV=/nowhere/rc"), std::string::npos)
        << "the user's own epilog sees its variables";
    EXPECT_EQ(epi.find("BASH_ENV"), std::string::npos)
        << "the administrator epilog never gets shell start-up variables";
    EXPECT_NE(epi.find("FOO=bar\n"), std::string::npos) << epi;

    // Ready, running, the end of the tasks before the epilogs, then completed.
    std::string ev = events();
    auto at = [&](const std::string& s) { return ev.find(s); };
    ASSERT_NE(at("status 2 "), std::string::npos) << ev;
    ASSERT_NE(at("status 4 "), std::string::npos) << ev;
    ASSERT_NE(at("tasks-terminated west.12.0"), std::string::npos) << ev;
    EXPECT_LT(at("status 2 "), at("status 4 "));
    EXPECT_LT(at("status 4 "), at("tasks-terminated"));
    EXPECT_EQ(finalState(), 11) << ev;
    EXPECT_EQ(processesOf(u), 0);
}

TEST_F(SerialStep, ExitCodeReachesTheEpilogsAndTheStatus) {
    std::string tr = dir.file("trace");
    std::string epilog = script("epilog", "env > " + tr + "/epilog.env\n");
    std::string task = script("task", "echo oops >&2\nexit 3\n");
    configure("JOB_EPILOG = " + epilog + "\n");
    ASSERT_EQ(runStep(jobFile({{"exe", task}})), 0);
    EXPECT_NE(trace("epilog.env").find("ZORV_JOB_STEP_EXIT_CODE=768\n"), std::string::npos)
        << trace("epilog.env");
    EXPECT_EQ(iwdFile("task.err"), "oops\n") << "an error file with output stays";
    auto v = statusEvents();
    ASSERT_FALSE(v.empty());
    EXPECT_NE(v.back().find("status 11 exit=768"), std::string::npos) << v.back();
    EXPECT_NE(v.back().find("exited normally and returned an exit code of 3"), std::string::npos) << v.back();
}

TEST_F(SerialStep, StandardFilesAreTruncatedSharedAndPrivate) {
    // An older, longer output file is truncated; an error file equal to the output
    // file shares its descriptor.
    writeFile(dir.file("iwd/task.out"), std::string(200, 'x'));
    chown(dir.file("iwd/task.out"), users->owner);
    std::string task = script("task", "echo out\necho err >&2\n");
    configure();
    ASSERT_EQ(runStep(jobFile({{"exe", task}, {"err", "task.out"}})), 0);
    EXPECT_EQ(iwdFile("task.out"), "out\nerr\n");
    EXPECT_EQ(finalState(), 11);
}

TEST_F(SerialStep, RootStepIsRefusedAndNothingRuns) {
    std::string tr = dir.file("trace");
    std::string prolog = script("prolog", "touch " + tr + "/prolog.ran\n");
    std::string task = script("task", "touch " + tr + "/task.ran\n");
    configure("JOB_PROLOG = " + prolog + "\n");
    ASSERT_EQ(runStep(jobFile({{"user", "root"}, {"exe", task}})), 0);
    EXPECT_EQ(finalState(), 12) << events();
    EXPECT_NE(events().find("Cannot run a job for root, uid=0, gid=0."), std::string::npos) << events();
    EXPECT_NE(::access((tr + "/prolog.ran").c_str(), F_OK), 0);
    EXPECT_NE(::access((tr + "/task.ran").c_str(), F_OK), 0);
}

TEST_F(SerialStep, FailedPrologSkipsToTheEpilog) {
    std::string tr = dir.file("trace");
    std::string prolog = script("prolog", "exit 1\n");
    std::string epilog = script("epilog", "touch " + tr + "/epilog.ran\n");
    std::string task = script("task", "touch " + tr + "/task.ran\n");
    configure("JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n");
    ASSERT_EQ(runStep(jobFile({{"exe", task}})), 0);
    EXPECT_EQ(::access((tr + "/epilog.ran").c_str(), F_OK), 0);
    EXPECT_NE(::access((tr + "/task.ran").c_str(), F_OK), 0);
    EXPECT_EQ(events().find("tasks-terminated"), std::string::npos) << "no cleanupJob after a failed prolog";
    EXPECT_EQ(finalState(), 13) << events();
    EXPECT_NE(events().find("exited with an exit status of 1"), std::string::npos) << events();
}

TEST_F(SerialStep, FailedUserPrologRunsBothEpilogs) {
    std::string tr = dir.file("trace");
    std::string uep = script("ueprolog", "exit 2\n");
    std::string uee = script("ueepilog", "env > " + tr + "/ueepilog.env\n");
    std::string epilog = script("epilog", "touch " + tr + "/epilog.ran\n");
    std::string task = script("task", "touch " + tr + "/task.ran\n");
    configure("JOB_EPILOG = " + epilog + "\nJOB_USER_PROLOG = " + uep + "\nJOB_USER_EPILOG = " + uee + "\n");
    ASSERT_EQ(runStep(jobFile({{"exe", task}, {"flags", "16384"}})), 0);
    EXPECT_NE(::access((tr + "/task.ran").c_str(), F_OK), 0);
    EXPECT_NE(events().find("tasks-terminated"), std::string::npos) << events();
    EXPECT_NE(trace("ueepilog.env").find("ZORV_USER_PROLOG_EXIT_CODE=512\n"), std::string::npos);
    EXPECT_EQ(::access((tr + "/epilog.ran").c_str(), F_OK), 0);
    EXPECT_EQ(finalState(), 13);
}

// A step that names no shell runs a command that the shell would only split at
// blanks without it; what the task sees, writes and ends with is what it gets
// under a named /bin/sh. A command that needs the shell, or a program that cannot
// be executed, still gets the shell, which reports why.
TEST_F(SerialStep, TaskWithoutAShellGetsWhatTheShellWouldGiveIt) {
    std::string bare = dir.file("scripts/bare");
    writeFile(bare, "echo run by the shell with $# arguments\n");
    ::chmod(bare.c_str(), 0755);
    struct Case {
        const char* what;
        std::string exe, args;
        bool direct;
    } cases[] = {
        {"the environment", "/usr/bin/env", "", true},
        {"plain words", "/bin/echo", "a  b,c=d x/y -n@%+ .", true},
        {"quotes and expansions", "/bin/echo", "'a  b' \"$DUP\" ~ * $((1+2))", false},
        {"two commands", "/bin/echo", "one; /bin/echo two >&2", false},
        {"a program that is not there", dir.file("bin/none"), "x", true},
        {"a script without #!", bare, "p q", true},
    };
    // The job's PATH and HOME come after the task's own; a name given twice, one
    // that is no shell name.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin:/job/bin", "HOME=/job/home", "DUP=first",
                                    "DUP=second", "BAD-NAME=x"};
    configure();
    struct Run {
        std::multiset<std::string> out;
        std::string err, exit, log;
    };
    auto run = [&](const Case& c, const std::string& shell) {
        nextStep();
        std::remove(dir.file("iwd/task.out").c_str());
        std::remove(dir.file("iwd/task.err").c_str());
        startNodeDaemon(
            {"-J", jobFile({{"exe", c.exe}, {"args", c.args}, {"shell", shell}}, env), "-k", "west.12.0"});
        Child& s = startStarter(stepArgs("west.12.0"));
        EXPECT_EQ(s.exitCode(), 0);
        Run r;
        std::istringstream in(iwdFile("task.out"));
        // The starter's own pid is the one entry that differs between two steps.
        for (std::string l; std::getline(in, l);)
            if (l.rfind("ZORV_PID=", 0) != 0) r.out.insert(l);
        r.err = iwdFile("task.err");
        auto v = statusEvents();
        std::string last = v.empty() ? "" : v.back();
        size_t at = last.find(" exit=");
        r.exit = at == std::string::npos ? last : last.substr(at, last.find(' ', at + 1) - at);
        r.log = starterLog(s.pid());
        return r;
    };
    const std::string direct = "needs no shell";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Run sh = run(c, "/bin/sh");
        Run none = run(c, "");
        EXPECT_FALSE(sh.out.empty() && sh.err.empty()) << "the task said nothing";
        EXPECT_EQ(none.out, sh.out);
        EXPECT_EQ(none.err, sh.err);
        EXPECT_EQ(none.exit, sh.exit);
        EXPECT_EQ(sh.log.find(direct), std::string::npos) << "a named shell always runs";
        EXPECT_EQ(none.log.find(direct) != std::string::npos, c.direct) << none.log;
    }
}

// The privilege check's answers (its exit status read as a signed byte).
TEST_F(SerialStep, PrivilegeCheckAnswers) {
    struct Case {
        int code;
        const char* says;
    } cases[] = {
        {1, "Cannot set user credentials."},           {2, "Unable to validate privileges for stdio."},
        {255, "Cannot open stdin file. cannot read"},  {254, "Cannot open stdout file. cannot read"},
        {253, "Cannot open stderr file. cannot read"}, {9, "Unable to validate privileges for stdio."},
    };
    std::string task = script("task", "touch " + dir.file("trace") + "/task.ran\n");
    configure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        setCheckPriv(c.code, "cannot read");
        nextStep();
        ASSERT_EQ(runStep(jobFile({{"exe", task}})), 0);
        EXPECT_EQ(finalState(), 12) << events();
        EXPECT_NE(events().find(c.says), std::string::npos) << events();
    }
    EXPECT_NE(::access(dir.file("trace/task.ran").c_str(), F_OK), 0);
}

// The starter's own privilege check, as the job's user: a standard file that user
// cannot open rejects the step with the file and the reason; the task never runs.
TEST_F(SerialStep, PrivilegeCheckRefusesFilesTheUserCannotOpen) {
    std::string secret = dir.file("secret.in");
    writeFile(secret, "root's\n");
    ::chmod(secret.c_str(), 0600);
    ::mkdir(dir.file("closed").c_str(), 0755);
    std::string ran = dir.file("trace/task.ran");
    std::string task = script("task", "touch " + ran + "\n");
    struct Case {
        const char* in;
        std::string out, err, says;
    } cases[] = {
        {"secret", "task.out", "task.err", "Cannot open stdin file. " + secret + ": Permission denied (13)"},
        {"", "nodir/task.out", "task.err",
         "Cannot open stdout file. " + dir.file("iwd/nodir/task.out") + ": No such file or directory (2)"},
        {"", "task.out", dir.file("closed/task.err"),
         "Cannot open stderr file. " + dir.file("closed/task.err") + ": Permission denied (13)"},
        {"", "task.out", "task.err", ""},
    };
    configure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        nextStep();
        std::remove(ran.c_str());
        std::map<std::string, std::string> job = {{"exe", task}, {"out", c.out}, {"err", c.err}};
        if (*c.in) job["in"] = secret;
        ASSERT_EQ(runStep(jobFile(job)), 0);
        if (c.says.empty()) {
            EXPECT_EQ(finalState(), 11) << events();
            EXPECT_EQ(::access(ran.c_str(), F_OK), 0);
            continue;
        }
        EXPECT_EQ(finalState(), 12) << events();
        EXPECT_NE(events().find(c.says), std::string::npos) << events();
        EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "the task ran";
    }
}

TEST_F(SerialStep, StepsNeedingWhatIsMissingAreRejected) {
    struct Case {
        const char* type;
        const char* flags;
        const char* says;
    } cases[] = {
        {"2", "0", "needs the block-machine job manager"},
    };
    configure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        nextStep();
        startNodeDaemon({"-J", jobFile({{"flags", c.flags}}), "-t", c.type});
        Child& s = startStarter(stepArgs("west.12.0"));
        EXPECT_EQ(s.exitCode(), 0);
        EXPECT_EQ(finalState(), 12) << events();
        EXPECT_NE(events().find(c.says), std::string::npos) << events();
    }
}

// The block-machine job manager, which no job type selects, under the starter's
// test seam: a step of job type 2 runs its master task; before the task's exec its
// pid reaches the starter (TaskInstancePidsUpdate on the child socket), and the
// start-up mail names the step type and the front-end node.
TEST_F(SerialStep, TheBlockMachineManagerReportsItsMasterTasksPid) {
    ::chmod(dir.file("mail").c_str(), 0777);
    extraEnv.push_back("ZV_STARTER_QUILLWARD=1");
    configure();
    std::string pidFile = dir.file("trace/task.pid");
    std::string task = script("task", "echo $$ > " + pidFile + "\nexit 0\n");
    clearMails();
    startNodeDaemon({"-J", jobFile({{"exe", task}, {"notification", "0"}}), "-t", "2"});
    Child& s = startStarter(stepArgs("west.12.0"));
    EXPECT_EQ(s.exitCode(), 0);
    EXPECT_EQ(finalState(), 11) << events();
    std::string log = starterLog(s.pid());
    EXPECT_NE(log.find("Launching QUILL WARD job manager"), std::string::npos) << log;
    std::string pid = readFile(pidFile);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(log.find("Received task instance pids  Task[0]=" + pid + " from drxd."), std::string::npos)
        << log;
    std::string mail = mails();
    EXPECT_NE(mail.find("Job Step Type: Quillward"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Front End Node: " + host), std::string::npos) << mail;
}

// The checkpoint component's execute and restart helpers (started in place of the
// master task by the starter's test seam): found beside the starter program, run as
// the job's user with only their name; the first line of the output is the insert
// text; the error output of a helper that failed becomes the step's message, that of
// one that succeeded does not; the step then ends as after its task.
TEST_F(SerialStep, TheComponentHelpersRunAsTheUserAndReportTheirErrors) {
    struct Case {
        const char* role;
        const char* program;
        int exitCode;
        bool messageKept;
    } cases[] = {
        {"execute", "zv_pelk-execute", 3, true},
        {"restart", "zv_pelk-restart", 0, false},
    };
    configure();
    std::string task = script("task", "touch " + dir.file("trace") + "/task.ran\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        std::string uidFile = dir.file(std::string("trace/") + c.role + ".uid");
        std::string argsFile = dir.file(std::string("trace/") + c.role + ".args");
        std::string helper = dir.file(std::string("bin/") + c.program);
        writeFile(helper, "#!/bin/sh\nid -u > " + uidFile + "\necho \"$#\" > " + argsFile + "\necho \"" +
                              c.role + " insert 42\"\necho second line\necho \"" + c.role +
                              " went wrong here\" >&2\nexit " + std::to_string(c.exitCode) + "\n");
        ::chmod(helper.c_str(), 0755);
        extraEnv = {std::string("ZV_STARTER_PELK_HELPER=") + c.role};
        nextStep();
        startNodeDaemon({"-J", jobFile({{"exe", task}}), "-k", "west.12.0"});
        Child& st = startStarter(stepArgs("west.12.0"));
        EXPECT_EQ(st.exitCode(), 0);
        std::string log = starterLog(st.pid());
        EXPECT_NE(log.find(std::string("its insert is \"") + c.role + " insert 42\""), std::string::npos)
            << log;
        EXPECT_NE(log.find(std::string("pelk ") + c.role +
                           " process exited, termsig=0, coredump=0, retcode=" + std::to_string(c.exitCode)),
                  std::string::npos)
            << log;
        EXPECT_EQ(readFile(uidFile), std::to_string(users->owner.uid) + "\n");
        EXPECT_EQ(readFile(argsFile), "0\n");
        EXPECT_EQ(events().find(std::string(c.role) + " went wrong here") != std::string::npos, c.messageKept)
            << events();
    }
    EXPECT_NE(::access(dir.file("trace/task.ran").c_str(), F_OK), 0) << "the task ran";
}

// The start-up mail goes out when the notification asks for it, to the notify user
// when the step names one; it tells the user of groups the job was submitted with
// that it does not get here.
TEST_F(SerialStep, StartupMailFollowsTheNotification) {
    ::chmod(dir.file("mail").c_str(), 0777);
    configure();
    const std::string own = std::to_string(users->owner.gid);
    struct Case {
        const char* notification;
        const char* notify;
        std::string groups;
        bool mailed;
        std::string to;
        std::string credentialLine;  // empty: none
    } cases[] = {
        {"0", "", own, true, users->owner.name + "@", ""},
        {"0", "", own + ",4242,4243", true, users->owner.name + "@",
         "The job step runs without the groups 4242 4243 that it was submitted with"},
        {"2", "watcher", "", true, "watcher", ""},
        {"3", "", "4242", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.notification) + " groups " + c.groups);
        nextStep();
        clearMails();
        ASSERT_EQ(
            runStep(jobFile({{"notification", c.notification}, {"notify", c.notify}, {"groups", c.groups}})),
            0);
        std::string mail = mails();
        if (!c.mailed) {
            EXPECT_EQ(mail, "");
            continue;
        }
        EXPECT_NE(mail.find("Your job step, \"west.12.0\" has started."), std::string::npos) << mail;
        EXPECT_NE(mail.find("Job Step Type: NonParallel"), std::string::npos) << mail;
        EXPECT_NE(mail.find(c.to), std::string::npos) << mail;
        if (c.credentialLine.empty())
            EXPECT_EQ(mail.find("runs without the groups"), std::string::npos) << mail;
        else
            EXPECT_NE(mail.find(c.credentialLine), std::string::npos) << mail;
    }
}

// The step's process limits and its class's nice increment reach the task (the
// address space limit is far above what a sanitizer build's child reserves before
// its exec); the child traces them in the starter's log before its exec.
TEST_F(SerialStep, TaskRunsWithTheStepsProcessLimits) {
    configure("[class small]\nnice = 3\n", "0x20000128001");
    std::string task = script("limits", "cat /proc/self/limits\ncut -d' ' -f19 /proc/self/stat >nice.out\n");
    std::string job = jobFile({{"exe", task}});
    // The job file takes repeated "limit" lines.
    writeFile(job, readFile(job) +
                       "limit=nproc,50,60\nlimit=nofile,64,128\nlimit=memlock,65536,131072\n"
                       "limit=as,1125899906842624,2251799813685248\nlimit=locks,10,20\nlimit=core,0,0\n");
    startNodeDaemon({"-J", job, "-k", "west.12.0"});
    Child& starter = startStarter(stepArgs("west.12.0"));
    ASSERT_EQ(starter.exitCode(), 0);
    std::string log = starterLog(starter.pid());
    for (const char* line :
         {"void JobMgr::initTask(TaskInstance*): Process NPROC (6) limit returned by getrlimit64 are 50 "
          "(soft) "
          "and 60 (hard).",
          "void JobMgr::initTask(TaskInstance*): Process NOFILE (7) limit returned by getrlimit64 are 64 "
          "(soft) "
          "and 128 (hard).",
          "void JobMgr::initTask(TaskInstance*): Process CORE (4) limit returned by getrlimit64 are 0 (soft) "
          "and 0 (hard).",
          "Unlimited process limits will be used as the default  for the user job step.",
          "void JobMgr::setProcessLimits(): Incrementing nice value by 3"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    errno = 0;
    int ours = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    EXPECT_EQ(iwdFile("nice.out"), std::to_string(std::min(ours + 3, 19)) + "\n");
    std::string out = iwdFile("task.out");
    struct Want {
        const char* row;
        const char* soft;
        const char* hard;
    } want[] = {{"Max processes", "50", "60"},
                {"Max open files", "64", "128"},
                {"Max locked memory", "65536", "131072"},
                {"Max address space", "1125899906842624", "2251799813685248"},
                {"Max file locks", "10", "20"},
                {"Max core file size", "0", "0"}};
    for (const Want& w : want) {
        SCOPED_TRACE(w.row);
        size_t at = out.find(w.row);
        ASSERT_NE(at, std::string::npos) << out;
        std::istringstream line(
            out.substr(at + std::strlen(w.row), out.find('\n', at) - at - std::strlen(w.row)));
        std::string soft, hard;
        line >> soft >> hard;
        EXPECT_EQ(soft, w.soft) << out;
        EXPECT_EQ(hard, w.hard) << out;
    }
    EXPECT_EQ(finalState(), 11) << events();
}

// The real privilege check, as the user: an output file the user cannot create
// rejects the step before its task runs.
TEST_F(SerialStep, RealPrivilegeCheckRefusesAnUnwritableOutput) {
    starterProgram = kCheckPrivDir + "/Zorv_starter";
    configure();
    ::mkdir(dir.file("iwd/locked").c_str(), 0555);
    std::string task = script("task", "touch " + dir.file("trace") + "/task.ran\n");
    ASSERT_EQ(runStep(jobFile({{"exe", task}, {"out", "locked/task.out"}})), 0);
    EXPECT_EQ(finalState(), 12) << events();
    EXPECT_NE(events().find("Cannot open stdout file."), std::string::npos) << events();
    EXPECT_NE(::access(dir.file("trace/task.ran").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zvtest
