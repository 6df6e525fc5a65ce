// A spawned child's identity and set-up as the child itself sees them: it reports
// /proc/self (ids, groups, umask, nice, session, limits) and the tests check each
// against what the spawn asked for. Also Credential's switches and zvsetpenv.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/Credential.h"
#include "process/LoginEnv.h"
#include "process/Process.h"
#include "test_users.h"
#include "testsupport.h"

namespace {

// Starts real children through Process, Credential and zvsetpenv and compares the identity and
// settings they end up with to those requested. A report child writes to a pipe, readAll()
// collects the text until end of file, parse() turns it into a Report, and expectIdentity() checks
// its ids and groups. IdentityTest supplies the users and the group set to expect, and needs root.
// Identity changes that are meant to last run inside a child's initialize() or execIt() hook, and
// the reversible one runs on its own thread, so the test's main thread stays root.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read without any data being lost, so it is tried again; end
        // of file or another error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// What the child reported about itself.
struct Report {
    std::vector<long> uids, gids;  // real, effective, saved, filesystem
    // A set, because the kernel's order of the groups does not matter to the comparison.
    std::set<long> groups;
    std::string umask;
    long pid = 0, pgrp = 0, session = 0, nice = 0;
    std::map<std::string, std::pair<std::string, std::string>> limits;  // name -> soft, hard
    std::map<std::string, std::string> env;
    // Keeps every line, repeated names included, while env holds only the first value of a name.
    // Duplicates can be counted only here.
    std::vector<std::string> envLines;
};

// Reading stops at the first word that is not a number, so an empty list gives an empty vector.
std::vector<long> numbers(const std::string& s) {
    std::istringstream in(s);
    std::vector<long> v;
    long x;
    while (in >> x) v.push_back(x);
    return v;
}

// Parses cat /proc/self/status /proc/self/stat /proc/self/limits, then env lines.
Report parse(const std::string& text) {
    Report r;
    std::istringstream in(text);
    std::string line;
    // The parser depends on the order of the input: once inLimits is set no line is taken for the
    // stat line, and once inEnv is set every line is taken as environment, whatever it looks like.
    bool inLimits = false, inEnv = false;
    while (std::getline(in, line)) {
        if (line == "--env--") {
            inEnv = true;
            continue;
        }
        if (inEnv) {
            r.envLines.push_back(line);
            auto eq = line.find('=');
            // Only the first "=" splits the line, so a value may contain more of them. A line
            // without one stays in envLines alone.
            if (eq != std::string::npos && !r.env.count(line.substr(0, eq)))
                r.env[line.substr(0, eq)] = line.substr(eq + 1);
            continue;
        }
        if (line.rfind("Uid:", 0) == 0)
            r.uids = numbers(line.substr(4));
        else if (line.rfind("Gid:", 0) == 0)
            r.gids = numbers(line.substr(4));
        else if (line.rfind("Groups:", 0) == 0) {
            for (long g : numbers(line.substr(7))) r.groups.insert(g);
        } else if (line.rfind("Umask:", 0) == 0) {
            std::istringstream u(line.substr(6));
            u >> r.umask;
        } else if (line.find(") ") != std::string::npos &&
                   std::isdigit(static_cast<unsigned char>(line[0])) && !inLimits) {
            // This is the pid of cat, which reads its own /proc/self, and not that of the spawned
            // shell. stol stops at the blank before the name.
            r.pid = std::stol(line);
            // The program name stands in parentheses and may itself hold blanks or a ")", so the
            // fields are counted from after the last one.
            std::istringstream f(line.substr(line.rfind(')') + 2));
            std::vector<std::string> fields;
            std::string x;
            while (f >> x) fields.push_back(x);
            // Fields after the name: state(3) ppid pgrp session ... nice is field 19.
            r.pgrp = std::stol(fields[2]);
            // The index is the field number less 3, as the state, field 3, comes first: session is
            // field 6 and so fields[3], nice is field 19 and so fields[16].
            r.session = std::stol(fields[3]);
            r.nice = std::stol(fields[16]);
        } else if (line.rfind("Limit", 0) == 0) {
            inLimits = true;
        } else if (inLimits && line.size() > 26) {
            // The name fills a padded column of 26 characters and contains blanks itself, so it is
            // cut by width and then trimmed: "Max open files" is followed by 12 blanks.
            std::string name = line.substr(0, 26);
            name.erase(name.find_last_not_of(' ') + 1);
            std::istringstream v(line.substr(26));
            std::string soft, hard;
            v >> soft >> hard;
            r.limits[name] = {soft, hard};
        }
    }
    return r;
}

// The marker line tells parse() where the environment begins. cat inherits the shell's ids, umask,
// nice value and limits, so its report holds for the spawned process too.
char* const kReportArgv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                             const_cast<char*>("cat /proc/self/status /proc/self/stat /proc/self/limits; "
                                               "echo --env--; /usr/bin/env"),
                             nullptr};

// Spawns p with the report program, output on a pipe; answers the spawn's result
// and the report.
int spawnReport(Process& p, Report& out, char* const* envp = nullptr) {
    int pipeFds[2];
    // Close-on-exec keeps the original pipe descriptors out of the executed program. A stray write
    // end there could hold back the end of file.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -errno;
    int fds[3] = {-1, pipeFds[1], pipeFds[1]};
    int rc = p.spawnve(nullptr, 3, fds, kReportArgv[0], kReportArgv, envp);
    ::close(pipeFds[1]);
    // The parent's own write end has to be closed by now, or this read would never end. Reading
    // also comes before wait(): a child blocked on a full pipe could not exit while the parent
    // waited for it.
    std::string text = readAll(pipeFds[0]);
    ::close(pipeFds[0]);
    // After a failed spawn there is no child to wait for, and the report is parsed from whatever
    // text came through.
    if (rc > 0) p.wait();
    out = parse(text);
    return rc;
}

// A test user with one supplementary group of its own, removed afterwards.
class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "identity switches need root");
        // Created only after the root check, which is why it is a pointer and not a plain member.
        users_ = std::make_unique<zvtest::TestUsers>();
        ZV_REQUIRE(users_->ok(), users_->why());
        // The pid keeps the group names of test programs running at the same time apart.
        group_ = "zvg" + std::to_string(::getpid());
        int rc = run({"/usr/sbin/groupadd", group_});
        // groupadd exits with 9 when the name is already in use, and such a leftover group serves
        // as well.
        ZV_REQUIRE(rc == 0 || rc == 9, "groupadd failed");
        ASSERT_EQ(run({"/usr/sbin/usermod", "-a", "-G", group_, users_->owner.name}), 0);
        ZvLogin l;
        // The login is looked up after usermod, so that its groups include the new one.
        ASSERT_EQ(loginOf(users_->owner.name.c_str(), l), 0);
        for (gid_t g : l.groups) expectedGroups_.insert(static_cast<long>(g));
        ASSERT_EQ(expectedGroups_.size(), 2u) << "primary and supplementary group";
    }
    void TearDown() override {
        // The users go first, then the group they belonged to. TearDown also runs when SetUp
        // stopped early, and then group_ can still be empty.
        users_.reset();
        if (!group_.empty()) run({"/usr/sbin/groupdel", group_});
    }
    static int run(const std::vector<std::string>& args) {
        zvtest::Child c(args, {}, "/dev/null");
        return c.exitCode();
    }
    const zvtest::TestUser& owner() const { return users_->owner; }

    std::unique_ptr<zvtest::TestUsers> users_;
    std::string group_;
    std::set<long> expectedGroups_;
};

// All four user ids have to match, as a saved id left at 0 would let the process become root
// again.
void expectIdentity(const Report& r, const zvtest::TestUser& u, const std::set<long>& groups) {
    ASSERT_EQ(r.uids.size(), 4u);
    for (long id : r.uids) EXPECT_EQ(id, static_cast<long>(u.uid));
    for (long id : r.gids) EXPECT_EQ(id, static_cast<long>(u.gid));
    EXPECT_EQ(r.groups, groups);
}

}  // namespace

TEST_F(IdentityTest, ChildRunsWithTheRequestedIdentityLimitsUmaskNiceAndSession) {
    // Nice values are relative: the child adds its own to the one it inherits, and the kernel caps
    // the sum at 19. A parent at 17 with 5 requested would give 19.
    const int parentNice = ::getpriority(PRIO_PROCESS, 0);
    struct Case {
        const char* name;
        Process::Group group;
        mode_t umask;  // 0777 + 1: leave the umask alone
        int nice;
    };
    const Case cases[] = {
        {"new session", Process::Group::Session, 027, 5},
        {"own process group", Process::Group::Own, 077, 0},
        {"inherited group", Process::Group::Inherit, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p;
        ASSERT_EQ(p.runAsUser(owner().name.c_str()), 0);
        p.setProcessGroup(c.group);
        p.setUmask(c.umask);
        p.setNice(c.nice);
        p.setWorkingDirectory("/");
        // Above root's soft NOFILE is fine for root; the user is then bound by it.
        p.setLimits({{RLIMIT_NOFILE, 64, 128}, {RLIMIT_CORE, 0, 0}, {RLIMIT_CPU, 100, RLIM_INFINITY}});
        Report r;
        int pid = spawnReport(p, r);
        ASSERT_GT(pid, 0) << std::strerror(-pid);
        expectIdentity(r, owner(), expectedGroups_);
        char mask[8];
        // The kernel prints the mask as four octal digits, so 027 is compared as "0027".
        std::snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(c.umask));
        EXPECT_EQ(r.umask, mask);
        EXPECT_EQ(r.nice, std::min(parentNice + c.nice, 19));
        EXPECT_EQ(r.limits["Max open files"], std::make_pair(std::string("64"), std::string("128")));
        EXPECT_EQ(r.limits["Max core file size"], std::make_pair(std::string("0"), std::string("0")));
        EXPECT_EQ(r.limits["Max cpu time"], std::make_pair(std::string("100"), std::string("unlimited")));
        // The shell is the spawned process; cat is its child in the same group and session.
        switch (c.group) {
            case Process::Group::Session:
                // A new session makes its creator leader of both the session and a group, so both
                // ids equal the pid. In the next case only the group is new and the session is
                // still the test's own.
                EXPECT_EQ(r.session, pid);
                EXPECT_EQ(r.pgrp, pid);
                break;
            case Process::Group::Own:
                EXPECT_EQ(r.pgrp, pid);
                EXPECT_EQ(r.session, ::getsid(0));
                break;
            case Process::Group::Inherit:
                EXPECT_EQ(r.pgrp, ::getpgrp());
                EXPECT_EQ(r.session, ::getsid(0));
                break;
        }
    }
}

TEST(ProcessSetup, AFailingSetupStepFailsTheSpawnWithItsErrno) {
    // Counts the failure hook, which must run once for each failed spawn.
    struct Probe : Process {
        int initFailures = 0;
        void init_failure() override { ++initFailures; }
    };
    struct Case {
        const char* name;
        std::vector<ChildLimit> limits;
        int nice;
        int err;
    };
    // Both limits are refused by setrlimit for any caller, so this test does not need root.
    const Case cases[] = {
        {"soft above hard", {{RLIMIT_NOFILE, 200, 100}}, 0, EINVAL},
        {"unknown resource", {{999, 1, 1}}, 0, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        p.setLimits(c.limits);
        p.setNice(c.nice);
        char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
        // The error has a negative sign in the spawn's result and a positive one in lastError().
        EXPECT_EQ(p.spawnv(nullptr, 0, nullptr, argv[0], argv), -c.err);
        EXPECT_EQ(p.initFailures, 1);
        EXPECT_EQ(p.lastError(), c.err);
    }
}

TEST(ProcessSetup, UnprivilegedChildCannotLowerItsNice) {
    ZV_REQUIRE(::geteuid() == 0, "needs root to start the child as a user");
    zvtest::TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    // The child is the user before nice runs only when initialize() drops root.
    struct AsUser : Process {
        uid_t uid;
        gid_t gid;
        void initialize() override {
            gid_t g = gid;
            // Groups and gid are changed before the uid, since after setuid the process would no
            // longer have the right to change them.
            if (::setgroups(1, &g) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(99);
        }
    } p;
    p.uid = users.owner.uid;
    p.gid = users.owner.gid;
    // A negative value asks for more priority than inherited, which takes a privilege the child
    // has just given up.
    p.setNice(-5);
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    EXPECT_EQ(p.spawnv(nullptr, 0, nullptr, argv[0], argv), -EPERM);
}

TEST_F(IdentityTest, CredentialSwitchesInTheChildTakeTheUserForGood) {
    Credential cred;
    cred.user_name = owner().name.c_str();
    cred.uid = static_cast<int>(owner().uid);
    cred.gid = static_cast<int>(owner().gid);
    // Must succeed before the children start, as their set-up steps rely on the prepared group
    // list.
    ASSERT_EQ(cred.initGroupList(), Credential::CRED_OK);
    EXPECT_TRUE(cred.verifyGid(static_cast<int>(owner().gid)));
    EXPECT_FALSE(cred.verifyGid(0));
    // The role set-ups of the starter's children; the hook also checks, before the
    // exec, that every id is the user's and root cannot be had back (exit 90).
    struct Role {
        const char* name;
        // Returns 0, or the number of the step that failed. The child turns that into its exit
        // code, so 82 means that setGroups() failed.
        int (*setup)(Credential&);
    };
    const Role roles[] = {
        {"task",
         [](Credential& c) {
             if (c.setLimitCredentials() != Credential::CRED_DEFAULT_LIMITS) return 1;
             if (c.setGroups() != 0) return 2;
             return c.setProcessCredentials(0x1c0) != 0 ? 3 : 0;
         }},
        {"user environment program",
         [](Credential& c) {
             if (c.setUserRgidEgid() != 0) return 1;
             if (c.setGroups() != 0) return 2;
             return c.setProcessCredentials(0x100) != 0 ? 3 : 0;
         }},
        {"privilege check",
         [](Credential& c) {
             if (c.setUserRgidEgid() != 0) return 1;
             if (c.setGroups() != 0) return 2;
             return c.setUserRuidEuid() != 0 ? 3 : 0;
         }},
    };
    struct Child : Process {
        Credential* c;
        const Role* role;
        // Runs in the child before the exec, so c and role have to be set before the spawn.
        void initialize() override {
            if (int step = role->setup(*c)) _exit(80 + step);
            uid_t r, e, s;
            gid_t rg, eg, sg;
            if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) _exit(90);
            const uid_t u = static_cast<uid_t>(c->uid);
            const gid_t g = static_cast<gid_t>(c->gid);
            if (r != u || e != u || s != u || rg != g || eg != g || sg != g) _exit(90);
            // The raw system call is used to try for an effective uid of 0, with -1 leaving the
            // other two ids alone. It has to fail; success would mean that some id still allowed a
            // return to root.
            if (::syscall(SYS_setresuid, -1, 0, -1) == 0) _exit(90);
        }
    };
    for (const Role& role : roles) {
        SCOPED_TRACE(role.name);
        Child p;
        p.c = &cred;
        p.role = &role;
        Report r;
        int pid = spawnReport(p, r);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(p.exitCode(), 0);
        expectIdentity(r, owner(), expectedGroups_);
    }
}

TEST_F(IdentityTest, EffectiveSwitchOfAThreadGoesAndComesBack) {
    Credential cred;
    cred.user_name = owner().name.c_str();
    cred.uid = static_cast<int>(owner().uid);
    cred.gid = static_cast<int>(owner().gid);
    // Without a prepared group list the switch is refused, and the ids stay as they are.
    EXPECT_EQ(cred.setUserEuid(), Credential::CRED_NOT_PREPARED);
    ASSERT_EQ(cred.initGroupList(), 0);
    // The chmod that follows opens the directory to everyone, because the file is created there
    // while the thread acts as the user.
    zvtest::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    // On a thread of its own: the switch is per thread.
    std::thread t([&] {
        // Room for 256 groups, then cut to the number getgroups returned, so that the later
        // comparison covers real entries only.
        std::vector<gid_t> before(256);
        before.resize(static_cast<size_t>(::getgroups(256, before.data())));
        // Not yet the user: not authorized, and the text says why.
        string why;
        EXPECT_EQ(cred.authorized(why), 0);
        EXPECT_NE(std::string(why.c_str()).find("not that of user " + owner().name), std::string::npos)
            << why.c_str();
        ASSERT_EQ(cred.setUserEuid(), 0);
        EXPECT_EQ(cred.authorized(why), 1);
        EXPECT_EQ(::geteuid(), owner().uid);
        EXPECT_EQ(::getegid(), owner().gid);
        // The real uid stays root, which is what makes the way back possible.
        EXPECT_EQ(::getuid(), 0u);
        std::vector<gid_t> now(256);
        now.resize(static_cast<size_t>(::getgroups(256, now.data())));
        EXPECT_EQ(std::set<long>(now.begin(), now.end()), expectedGroups_);
        // The kernel gives a new file to the effective user and group, so its owner, checked after
        // the join, proves that the switch reached file access.
        int fd = ::open(tmp.file("made").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        // A root-only file stays closed to the user.
        EXPECT_LT(::open("/etc/shadow", O_RDONLY | O_CLOEXEC), 0);
        ASSERT_EQ(cred.unsetUserEuid(), 0);
        EXPECT_EQ(cred.authorized(why), 0);
        EXPECT_EQ(::geteuid(), 0u);
        EXPECT_EQ(::getegid(), 0u);
        std::vector<gid_t> after(256);
        after.resize(static_cast<size_t>(::getgroups(256, after.data())));
        // Compared as vectors, so the count and the order of the groups must be restored as well.
        EXPECT_EQ(after, before);
        // A second switch back has nothing to undo and says so with its own code.
        EXPECT_EQ(cred.unsetUserEuid(), Credential::CRED_NOT_SWITCHED);
    });
    // The file exists only once the thread has done its work, so the join must come before the
    // stat.
    t.join();
    struct stat st;
    ASSERT_EQ(::stat(tmp.file("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner().uid);
    EXPECT_EQ(st.st_gid, owner().gid);
}

TEST_F(IdentityTest, InitGroupListRefusesUnknownAndMismatchedUsers) {
    struct Case {
        const char* name;
        std::string user;
        int uid, gid;
        int code;
    };
    // The name must exist and both ids must agree with the local account: a uid one too high or a
    // gid of 0 is enough for a refusal.
    const Case cases[] = {
        {"unknown user", "zv-no-such-user", 5000, 100, Credential::CRED_NO_USER},
        {"uid differs here", owner().name, static_cast<int>(owner().uid) + 1, static_cast<int>(owner().gid),
         Credential::CRED_UID_MISMATCH},
        {"gid differs here", owner().name, static_cast<int>(owner().uid), 0, Credential::CRED_UID_MISMATCH},
        {"the user", owner().name, static_cast<int>(owner().uid), static_cast<int>(owner().gid),
         Credential::CRED_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Credential cred;
        cred.user_name = c.user.c_str();
        cred.uid = c.uid;
        cred.gid = c.gid;
        EXPECT_EQ(cred.initGroupList(), c.code);
        EXPECT_EQ(cred.identityReady(), c.code == 0);
        if (c.code != 0) {
            // After a failed preparation the switches must refuse too, so a caller that ignored
            // the first error does not go on with half an identity.
            EXPECT_EQ(cred.setGroups(), Credential::CRED_NOT_PREPARED);
            EXPECT_EQ(cred.setProcessCredentials(0x100), Credential::CRED_NOT_PREPARED);
            std::string msg = cred.errorMsg(c.code, "Zorv_starter").c_str();
            EXPECT_EQ(msg.rfind("Zorv_starter: ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.user), std::string::npos) << msg;
        }
    }
}

// zvsetpenv in the child, after the descriptors: identity and login variables.
TEST_F(IdentityTest, ZvsetpenvRunsTheProgramInTheUsersLoginEnvironment) {
    ZvLogin login;
    ASSERT_EQ(loginOf(owner().name.c_str(), login), 0);
    // Replaces the exec step of the spawn, so zvsetpenv gets the environment and arguments of the
    // request and starts the program itself.
    struct Penv : Process {
        const char* user;
        const ZvLogin* login;
        int mode;
        int execIt() override { return zvsetpenv(user, login, mode, request().envp, request().argv); }
    };
    const std::string home = login.pw.dir.c_str();
    struct Case {
        const char* name;
        std::vector<std::string> env;
        // When false, zvsetpenv gets a null login and still has to find the home directory and
        // shell from the user name.
        bool passLogin;
        std::map<std::string, std::string> expect;
        // An empty "USER=" has to be filled in place: adding a second entry beside it would make
        // this 2.
        int userLines;  // USER= entries the program sees
    };
    const Case cases[] = {
        {"empty identity entries are filled",
         {"USER=", "HOME=", "PATH=/usr/bin:/bin", "SHELL=", "FOO=bar"},
         true,
         {{"USER", owner().name},
          {"HOME", home},
          {"SHELL", "/bin/sh"},
          {"FOO", "bar"},
          {"PATH", "/usr/bin:/bin"}},
         1},
        {"missing names are added, values kept",
         {"USER=kept", "PATH=/usr/bin:/bin"},
         false,
         {{"USER", "kept"}, {"HOME", home}, {"SHELL", "/bin/sh"}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> envStore = c.env;
        // envp points into the strings of envStore, which must therefore stay unchanged and alive
        // until the spawn has returned.
        std::vector<char*> envp;
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        Penv p;
        p.user = owner().name.c_str();
        p.login = c.passLogin ? &login : nullptr;
        p.mode = 9;
        Report r;
        // "sh" without a path: found through the PATH of the environment.
        char* argv[] = {const_cast<char*>("sh"), kReportArgv[1], kReportArgv[2], nullptr};
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        int fds[3] = {-1, pipeFds[1], pipeFds[1]};
        int pid = p.spawnve(nullptr, 3, fds, "sh", argv, envp.data());
        ::close(pipeFds[1]);
        // Read and closed before the assertion on pid, so a failed spawn does not leave the pipe
        // open.
        r = parse(readAll(pipeFds[0]));
        ::close(pipeFds[0]);
        ASSERT_GT(pid, 0) << std::strerror(-pid);
        p.wait();
        expectIdentity(r, owner(), expectedGroups_);
        for (const auto& [k, v] : c.expect) EXPECT_EQ(r.env[k], v) << k;
        EXPECT_EQ(std::count_if(r.envLines.begin(), r.envLines.end(),
                                [](const std::string& l) { return l.rfind("USER=", 0) == 0; }),
                  c.userLines);
    }
}

TEST_F(IdentityTest, ZvsetpenvFailuresReturnWithErrno) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    // An empty environment, which is valid input: the errors below come from the user name and
    // from the null argument list.
    char* none[] = {nullptr};
    // Before any identity change: nothing to undo in this process.
    errno = 0;
    EXPECT_EQ(zvsetpenv("zv-no-such-user", nullptr, 9, none, argv), -1);
    EXPECT_EQ(errno, ENOENT);
    // The user exists here, so the missing argument list alone causes the error.
    EXPECT_EQ(zvsetpenv(owner().name.c_str(), nullptr, 9, none, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // A child that is already another user cannot become the owner.
    struct Penv : Process {
        const char* user;
        int execIt() override { return zvsetpenv(user, nullptr, 9, request().envp, request().argv); }
    } p;
    p.user = owner().name.c_str();
    // The child becomes the other user before execIt() runs, and an ordinary user may not take the
    // owner's ids. The error of that late step still has to reach the parent as the result of the
    // spawn.
    p.runAs(users_->other.uid, users_->other.gid);
    EXPECT_EQ(p.spawnve(nullptr, 0, nullptr, argv[0], argv, none), -EPERM);
}
