// ZV_TEST_LABEL_CONCURRENCY
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/Process.h"
#include "testsupport.h"

namespace {

// Records which hooks ran and what the status was inside terminated().
class Probe : public Process {
public:
    int terminatedCalls = 0;
    // The start value differs from the -1 that wait() answers after a failed spawn and from a
    // status such as 0 or 256, so it shows that terminated() has not stored one yet.
    int statusInTerminated = -2;
    int initFailures = 0;
    int execFailures = 0;
    void terminated() override {
        ++terminatedCalls;
        // status() is read inside the hook so that a test can check that the final status is
        // already in place when terminated() runs.
        statusInTerminated = status();
    }
    void init_failure() override { ++initFailures; }
    void exec_failure() override { ++execFailures; }
};

// Reads until end of file, which a pipe reports once the last copy of its write end is closed. The
// caller must therefore close its own write end first, or this call blocks. An error other than
// EINTR also ends the loop, and what was read so far is returned.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Owns both ends. They are close-on-exec, so a child gets the pipe just through the slots of its
// descriptor table. If pipe2 fails, both stay -1 and the destructor closes nothing.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~Pipe() {
        closeWrite();
        if (r >= 0) ::close(r);
    }
    // Can be called again without harm: w becomes -1 after the close, so the destructor does not
    // close a number that may meanwhile belong to something else.
    void closeWrite() {
        if (w >= 0) ::close(w);
        w = -1;
    }
};

// Runs argv with the given descriptor table and answers what the child wrote to
// the pipe whose write end is named by -2 entries.
std::string runCapture(bool withoutCopy, std::vector<const char*> args, std::vector<int> fds,
                       int* status = nullptr) {
    Pipe out;
    for (int& fd : fds)
        if (fd == -2) fd = out.w;
    // spawnv needs a null-terminated argv. args is a copy, so callers pass the plain words and the
    // terminator is added here.
    args.push_back(nullptr);
    Process p;
    p.spawnWithoutCopy(withoutCopy);
    int pid = p.spawnv(nullptr, static_cast<int>(fds.size()), fds.data(), args[0],
                       const_cast<char* const*>(args.data()));
    EXPECT_GT(pid, 0) << args[0];
    // The parent's write end has to go before the read. While it is open, readAll would wait for
    // an end of file that cannot come, even after the child has ended or when the spawn failed.
    out.closeWrite();
    // The pipe is drained before the wait. In the other order a child that fills the pipe would
    // block in write while the parent blocks in wait().
    std::string s = readAll(out.r);
    int st = p.wait();
    if (status) *status = st;
    return s;
}

}  // namespace

// Every test runs for both forms of the spawn: a forked child, and one made by
// posix_spawn without a copy of the parent (which falls back to the fork where a
// request needs it).
class ProcessSpawn : public ::testing::TestWithParam<bool> {
protected:
    // Has to be called before the spawn. It is a template so that it takes Process and the classes
    // derived from it in these tests alike.
    template <class P>
    void form(P& p) {
        p.spawnWithoutCopy(GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(Forms, ProcessSpawn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "WithoutCopy" : "Forked";
                         });

TEST_P(ProcessSpawn, StatusesOfEndedChildren) {
    // SIGTERM blocked in the spawning thread: the child must still die by it.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A blocked signal mask is inherited through fork and exec. If the spawn did not reset it, the
    // shell's own kill would stay pending and the last case would end as a normal exit.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);

    // code is -1 for a child that a signal ended, and sig is 0 for one that exited by itself.
    struct Case {
        std::vector<const char*> argv;
        bool exited;
        int code;
        int sig;
    };
    const Case cases[] = {
        {{"/bin/true"}, true, 0, 0},
        {{"/bin/false"}, true, 1, 0},
        {{"/bin/sh", "-c", "exit 42"}, true, 42, 0},
        {{"/bin/sh", "-c", "kill -TERM $$"}, false, -1, SIGTERM},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = c.argv;
        argv.push_back(nullptr);
        // Declared before the Process, so it is destroyed after it and is still there for as long
        // as the Process may post to it.
        SynchronizationEvent done;
        Probe p;
        form(p);
        int pid = p.spawnv(&done, 0, nullptr, argv[0], const_cast<char* const*>(argv.data()));
        ASSERT_GT(pid, 0) << argv[0];
        EXPECT_EQ(p.getpid(), pid);
        // The event carries the raw wait status, not the exit code: "exit 42" posts 42 << 8 =
        // 10752, while exitCode() answers 42. The later p.wait() must return the same value, so
        // asking for a status does not use it up.
        int posted = done.wait();
        EXPECT_EQ(posted, p.status()) << argv[0];
        EXPECT_EQ(p.wait(), posted);
        EXPECT_EQ(p.terminatedCalls, 1);
        EXPECT_EQ(p.statusInTerminated, posted);
        EXPECT_EQ(p.exited(), c.exited) << argv[0];
        EXPECT_EQ(p.exitCode(), c.code) << argv[0];
        EXPECT_EQ(p.signaled(), c.sig != 0) << argv[0];
        EXPECT_EQ(p.termSignal(), c.sig) << argv[0];
        EXPECT_EQ(p.initFailures + p.execFailures, 0);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_P(ProcessSpawn, FailuresAnswerNegativeAndCallTheirHook) {
    zvtest::TempDir tmp;
    // A descriptor number nothing else will take during the test.
    const int closedFd = 900;
    ::close(closedFd);
    // badFd of -1 means that no descriptor table is passed. execStage selects the hook that must
    // run: exec_failure() when the program cannot be started, init_failure() when an earlier step
    // of the child's setup fails.
    struct Case {
        const char* name;
        const char* path;
        const char* cwd;
        int badFd;
        int err;
        bool execStage;
    };
    const std::string missingDir = tmp.file("nowhere");
    // The file gets mode 0644. Without an execute bit for anyone, exec answers EACCES even to
    // root, so the case does not depend on who runs the test.
    const std::string notExec = tmp.file("plain");
    zvtest::writeFile(notExec, "data\n");
    ::chmod(notExec.c_str(), 0644);
    // The table keeps pointers into missingDir and notExec, so both strings must stay alive and
    // unchanged while the loop runs.
    const Case cases[] = {
        {"missing program", "/nonexistent/zv-program", nullptr, -1, ENOENT, true},
        {"not executable", notExec.c_str(), nullptr, -1, EACCES, true},
        {"missing directory", "/bin/true", missingDir.c_str(), -1, ENOENT, false},
        {"bad descriptor", "/bin/true", nullptr, closedFd, EBADF, false},
    };
    // Taken before the failing spawns and compared after them: a failed spawn must not leave an
    // entry in the manager's count of running children.
    int before = ProcessMgr::instance()->running();
    for (const auto& c : cases) {
        SynchronizationEvent done;
        Probe p;
        form(p);
        if (c.cwd) p.setWorkingDirectory(c.cwd);
        char* argv[] = {const_cast<char*>(c.path), nullptr};
        int fds[1] = {c.badFd};
        // With a count of 1 the closed number 900 is meant for the child's descriptor 0, and
        // installing it fails with EBADF. With a count of 0 the table has no entries, so the -1 in
        // fds plays no part.
        int rc = p.spawnv(&done, c.badFd >= 0 ? 1 : 0, fds, c.path, argv);
        // The error comes back negated, so a missing program gives -ENOENT, while lastError()
        // keeps the positive number.
        EXPECT_EQ(rc, -c.err) << c.name;
        EXPECT_EQ(p.lastError(), c.err) << c.name;
        EXPECT_EQ(p.execFailures, c.execStage ? 1 : 0) << c.name;
        EXPECT_EQ(p.initFailures, c.execStage ? 0 : 1) << c.name;
        // There is no child to wait for, so wait() answers at once. The event stays unposted too,
        // which means that a caller must check the result of spawnv before waiting on it.
        EXPECT_EQ(p.wait(), -1) << c.name;
        EXPECT_FALSE(done.posted()) << c.name;
        EXPECT_EQ(p.terminatedCalls, 0) << c.name;
    }
    EXPECT_EQ(ProcessMgr::instance()->running(), before);

    // The same object can be used again after a failure.
    Probe p;
    form(p);
    char* argv[] = {const_cast<char*>("/nonexistent"), nullptr};
    // No reset is called between the failed spawn and the next one, so the failure itself must
    // leave the object ready for use.
    EXPECT_LT(p.spawnv(nullptr, 0, nullptr, argv[0], argv), 0);
    char* ok[] = {const_cast<char*>("/bin/true"), nullptr};
    ASSERT_GT(p.spawnv(nullptr, 0, nullptr, ok[0], ok), 0);
    EXPECT_EQ(p.wait(), 0);
}

TEST_P(ProcessSpawn, DescriptorTableIsInstalled) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<int> fds;  // -2: capture pipe, -1: /dev/null or closed
        std::string expect;
    };
    // The index of an entry is the descriptor number in the child. In the last case the pipe sits
    // at index 4 and index 3 is -1, so 3 is closed: the echo to 3 fails and the shell writes
    // "closed3" to 4 instead.
    const Case cases[] = {
        {"stdout only", "echo out; echo err >&2", {-1, -2, -1}, "out\n"},
        {"stdout and stderr on one pipe", "echo out; echo err >&2", {-1, -2, -2}, "out\nerr\n"},
        {"count 0 gives /dev/null stdin", "cat; echo end >&2", {-1, -1, -2}, "end\n"},
        {"fd above stdio",
         "echo four >&4; echo gone 2>/dev/null >&3 || echo closed3 >&4",
         {-1, -1, -1, -1, -2},
         "four\nclosed3\n"},
    };
    for (const auto& c : cases) {
        int st = -1;
        EXPECT_EQ(runCapture(GetParam(), {"/bin/sh", "-c", c.script}, c.fds, &st), c.expect) << c.name;
        EXPECT_EQ(st, 0) << c.name;
    }

    // Sources that sit on the child's own slots are swapped correctly.
    Pipe a, b;
    // dup2 gives the copies fixed numbers and leaves them without close-on-exec, unlike the ends
    // that Pipe opened.
    int lowA = ::dup2(a.w, 60), lowB = ::dup2(b.w, 61);
    ASSERT_EQ(lowA, 60);
    ASSERT_EQ(lowB, 61);
    ::close(a.w);
    ::close(b.w);
    // The write ends were closed by hand, so the fields are cleared to keep the destructor from
    // closing those numbers a second time.
    a.w = -1;
    b.w = -1;
    // Crossed on purpose: the child's stdout (1) comes from 61, which is pipe b, and its stderr
    // (2) from 60, which is pipe a. "to1" must therefore arrive on b and "to2" on a.
    int fds[3] = {-1, 61, 60};
    Process p;
    form(p);
    const char* argv[] = {"/bin/sh", "-c", "echo to1; echo to2 >&2", nullptr};
    ASSERT_GT(p.spawnv(nullptr, 3, fds, argv[0], const_cast<char* const*>(argv)), 0);
    ::close(60);
    ::close(61);
    // Reaches end of file because the parent has closed 60 and 61 above and the child's copies go
    // away when it ends.
    EXPECT_EQ(readAll(b.r), "to1\n");
    EXPECT_EQ(readAll(a.r), "to2\n");
    EXPECT_EQ(p.wait(), 0);
}

TEST_P(ProcessSpawn, NoDescriptorLeaksIntoTheChild) {
    // Descriptors open without close-on-exec in the parent, high enough not to be
    // mistaken for ls's own directory descriptor.
    int leak1 = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 40);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // F_DUPFD picks the lowest free number from 41 upwards and leaves close-on-exec off, so this
    // descriptor would pass through exec unless the spawn closes it.
    int leak2 = ::fcntl(p[0], F_DUPFD, 41);
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_GE(leak1, 40);
    ASSERT_GE(leak2, 41);

    // A count of 3 installs a table for stdio. A count of -1 passes no table and lets the child
    // keep the parent's stdio. Other descriptors must be closed in both forms.
    for (int count : {3, -1}) {
        std::string out;
        if (count == 3) {
            out = runCapture(GetParam(), {"/bin/ls", "/proc/self/fd"}, {-1, -2, -1});
        } else {
            // Inherited stdio: write the listing to a file instead.
            zvtest::TempDir tmp;
            std::string file = tmp.file("fds");
            std::string cmd = "ls /proc/self/fd > " + file;
            const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
            Process proc;
            form(proc);
            ASSERT_GT(proc.spawnv(nullptr, -1, nullptr, argv[0], const_cast<char* const*>(argv)), 0);
            EXPECT_EQ(proc.wait(), 0);
            out = zvtest::readFile(file);
        }
        std::istringstream in(out);
        std::set<int> seen;
        int fd;
        while (in >> fd) seen.insert(fd);
        EXPECT_EQ(seen.count(leak1), 0u) << "count " << count << ": " << out;
        EXPECT_EQ(seen.count(leak2), 0u) << "count " << count << ": " << out;
        // 0, 1 and 2 are stdio, and 3 is the directory that ls itself opens to make the listing. A
        // higher number would be a descriptor that came from the parent.
        for (int f : seen) EXPECT_LE(f, 3) << "count " << count << ": " << out;
    }
    ::close(leak1);
    ::close(leak2);
}

// The child starts with every signal at its default and none blocked, whatever the
// parent caught, ignored or blocked; with the parent's process group or its own.
TEST_P(ProcessSpawn, SignalsAndGroupAreTheChildsOwn) {
    struct sigaction caught {
    }, ignored{}, oldUsr1{}, oldUsr2{};
    caught.sa_handler = [](int) {};
    // exec resets a caught signal to its default but keeps an ignored one ignored, so SIGUSR2 is
    // the signal that shows whether the spawn resets dispositions itself.
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &caught, &oldUsr1), 0);
    ASSERT_EQ(::sigaction(SIGUSR2, &ignored, &oldUsr2), 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGALRM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);

    // /proc/self is the process that reads it, so cat prints its own masks, as the spawn left
    // them.
    std::string status = runCapture(GetParam(), {"/bin/cat", "/proc/self/status"}, {-1, -2, -1});
    // Finds "\nKey:\t" and parses the hexadecimal number behind it. The newline, colon and tab
    // make the 3 added to the key length, so for SigBlk the digits start 9 characters after the
    // match. A missing key gives all bits set, which makes the checks for 0 fail instead of
    // passing by accident.
    auto mask = [&](const char* key) {
        size_t at = status.find(std::string("\n") + key + ":\t");
        return at == std::string::npos
                   ? ~0ULL
                   : std::strtoull(status.c_str() + at + std::strlen(key) + 3, nullptr, 16);
    };
    // posix_spawn leaves the C library's two internal signals (32 and 33, which
    // no program sends) ignored; it sets them up again where it uses them.
    const unsigned long long internal = GetParam() ? (1ULL << 31 | 1ULL << 32) : 0;
    EXPECT_EQ(mask("SigBlk"), 0u) << status;
    EXPECT_EQ(mask("SigIgn") & ~internal, 0u) << status;
    EXPECT_EQ(mask("SigCgt"), 0u) << status;

    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGUSR1, &oldUsr1, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);

    // Process group: the parent's, one of its own, or a new session.
    struct Case {
        Process::Group group;
        // A process leads its group when pgid equals its pid, and its session when sid does. A new
        // session also makes a new group, so the Session row has both set.
        bool ownGroup, ownSession;
    };
    const Case cases[] = {
        {Process::Group::Inherit, false, false},
        {Process::Group::Own, true, false},
        {Process::Group::Session, true, true},
    };
    for (const auto& c : cases) {
        Pipe out;
        int fds[3] = {-1, out.w, -1};
        Process p;
        form(p);
        p.setProcessGroup(c.group);
        const char* argv[] = {"/bin/cat", "/proc/self/stat", nullptr};
        ASSERT_GT(p.spawnv(nullptr, 3, fds, argv[0], const_cast<char* const*>(argv)), 0);
        out.closeWrite();
        // "<pid> (cat) <state> <ppid> <pgrp> <session> ..."
        std::istringstream in(readAll(out.r));
        // The fields can be read with >> because the name "(cat)" contains no blank.
        long pid = 0, ppid = 0, pgid = 0, sid = 0;
        std::string name, state;
        in >> pid >> name >> state >> ppid >> pgid >> sid;
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(pgid == pid, c.ownGroup) << pid << " " << pgid;
        EXPECT_EQ(sid == pid, c.ownSession) << pid << " " << sid;
        if (!c.ownGroup) {
            EXPECT_EQ(pgid, static_cast<long>(::getpgrp()));
        }
    }
}

TEST_P(ProcessSpawn, PipesRoundTrip) {
    Process cat;
    form(cat);
    int fds[3];
    char* argv[] = {const_cast<char*>("/bin/cat"), nullptr};
    // open() makes the pipes and fills fds with the parent's ends: fds[0] writes to the child's
    // stdin, fds[1] reads its stdout and fds[2] its stderr. The caller closes them.
    ASSERT_GT(cat.open(nullptr, fds, "/bin/cat", argv), 0);
    std::string data;
    for (int i = 0; i < 2000; ++i) data += "line " + std::to_string(i) + "\n";
    // Writer thread: the data exceeds a pipe buffer, so read concurrently.
    std::thread writer([&] {
        const char* s = data.data();
        size_t left = data.size();
        // write may take fewer bytes than asked for, so the loop moves on by what was really
        // written. An error ends it, and the comparison of the data then fails.
        while (left > 0) {
            ssize_t n = ::write(fds[0], s, left);
            if (n <= 0) break;
            s += n;
            left -= static_cast<size_t>(n);
        }
        ::close(fds[0]);
    });
    // cat ends when its stdin does, so this read returns after the writer thread has closed
    // fds[0]. Without that close both sides would wait for each other.
    std::string back = readAll(fds[1]);
    // The thread uses data and fds by reference, so it must be finished before fds is filled again
    // for the next child.
    writer.join();
    EXPECT_EQ(back, data);
    EXPECT_EQ(readAll(fds[2]), "");
    ::close(fds[1]);
    ::close(fds[2]);
    EXPECT_EQ(cat.wait(), 0);

    // stderr is its own pipe; the parent's ends do not reach later children.
    Process sh;
    form(sh);
    const char* shv[] = {"/bin/sh", "-c", "read x; echo \"got $x\"; echo oops >&2; exit 3", nullptr};
    ASSERT_GT(sh.open(nullptr, fds, shv[0], const_cast<char* const*>(shv)), 0);
    EXPECT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The newline completes the line that the shell's read waits for.
    ASSERT_EQ(::write(fds[0], "hi\n", 3), 3);
    ::close(fds[0]);
    EXPECT_EQ(readAll(fds[1]), "got hi\n");
    EXPECT_EQ(readAll(fds[2]), "oops\n");
    ::close(fds[1]);
    ::close(fds[2]);
    sh.wait();
    EXPECT_EQ(sh.exitCode(), 3);

    Process bad;
    form(bad);
    // fds still holds the numbers closed above. A failed open() must overwrite them with -1, so
    // that a caller who cleans up does not close descriptors that have been given out again.
    EXPECT_LT(bad.open(nullptr, fds, "/nonexistent", argv), 0);
    EXPECT_EQ(fds[0], -1);
    EXPECT_EQ(fds[1], -1);
    EXPECT_EQ(fds[2], -1);
}

TEST_P(ProcessSpawn, EnvironmentAndWorkingDirectory) {
    zvtest::TempDir tmp;
    // This array is the child's whole environment and nothing is added from the parent, so HOME is
    // unset and ${HOME-unset} prints "unset".
    char* const envp[] = {const_cast<char*>("ZV_SETTING=seven"), const_cast<char*>("PATH=/bin:/usr/bin"),
                          nullptr};
    Pipe out;
    int fds[3] = {-1, out.w, -1};
    Process p;
    form(p);
    p.setWorkingDirectory(tmp.path().c_str());
    const char* argv[] = {"/bin/sh", "-c", "echo \"$ZV_SETTING\"; pwd -P; echo \"${HOME-unset}\"", nullptr};
    ASSERT_GT(p.spawnve(nullptr, 3, fds, argv[0], const_cast<char* const*>(argv), envp), 0);
    out.closeWrite();
    char real[PATH_MAX];
    // pwd -P prints the path with symbolic links resolved, so the expected path has to be resolved
    // as well.
    ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
    EXPECT_EQ(readAll(out.r), std::string("seven\n") + real + "\nunset\n");
    EXPECT_EQ(p.wait(), 0);
    // Compares pointers: the request refers to the caller's own array, so envp must live for as
    // long as the request may be used.
    EXPECT_EQ(p.request().envp, envp);
    EXPECT_EQ(p.request().kind, 1);
}

TEST_P(ProcessSpawn, RunsAsAnotherUser) {
    ZV_REQUIRE(::geteuid() == 0, "needs root");
    Process p;
    form(p);
    ASSERT_EQ(p.runAsUser("nobody"), 0);
    // A failed lookup must leave the earlier choice alone, as the spawn below still has to run as
    // nobody.
    EXPECT_EQ(p.runAsUser("zv-no-such-user-xyz"), -1);
    std::string out;
    {
        Pipe pipe;
        int fds[3] = {-1, pipe.w, -1};
        const char* argv[] = {"/bin/sh", "-c", "id -u; id -g; id -G; cat /proc/self/status | grep ^Uid",
                              nullptr};
        ASSERT_GT(p.spawnv(nullptr, 3, fds, argv[0], const_cast<char* const*>(argv)), 0);
        pipe.closeWrite();
        out = readAll(pipe.r);
        EXPECT_EQ(p.wait(), 0);
    }
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // The first two lines of the output come from id -u and id -g, so the two numbers are the uid
    // and the gid.
    std::istringstream in(out);
    long uid = -1, gid = -1;
    in >> uid >> gid;
    EXPECT_EQ(uid, static_cast<long>(pw->pw_uid)) << out;
    EXPECT_EQ(gid, static_cast<long>(pw->pw_gid)) << out;
    // No root group kept, and real, effective and saved ids all changed.
    EXPECT_EQ(out.find(" 0 "), std::string::npos) << out;
    // The Uid line lists the real, effective, saved and file system ids, separated by tabs. For a
    // uid of 65534 the text looked for is "Uid:", then three times 65534, each after a tab, and a
    // last tab that keeps a longer number from matching.
    std::string uidLine = "Uid:\t" + std::to_string(pw->pw_uid) + "\t" + std::to_string(pw->pw_uid) + "\t" +
                          std::to_string(pw->pw_uid) + "\t";
    EXPECT_NE(out.find(uidLine), std::string::npos) << out;

    // A directory the user may not enter is an init failure.
    zvtest::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0700);
    Probe q;
    form(q);
    q.runAs(pw->pw_uid, pw->pw_gid);
    q.setWorkingDirectory(tmp.path().c_str());
    char* tv[] = {const_cast<char*>("/bin/true"), nullptr};
    // The directory has mode 0700 and belongs to root. Entering it would succeed with root's ids,
    // so EACCES also shows that the ids are changed before the directory is entered.
    EXPECT_EQ(q.spawnv(nullptr, 0, nullptr, tv[0], tv), -EACCES);
    EXPECT_EQ(q.initFailures, 1);
}

TEST_P(ProcessSpawn, KillAndObjectLifetimes) {
    // kill reaches a running child; after the end it refuses.
    Process p;
    form(p);
    char* sleepv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_GT(p.spawnv(nullptr, 0, nullptr, sleepv[0], sleepv), 0);
    // A second spawn on an object whose child still runs is refused and leaves that child in
    // place: the kill below still reaches it.
    EXPECT_EQ(p.spawnv(nullptr, 0, nullptr, sleepv[0], sleepv), -EBUSY);
    EXPECT_EQ(p.kill(SIGKILL), 0);
    p.wait();
    EXPECT_EQ(p.termSignal(), SIGKILL);
    // After the child is reaped its pid may be given to another process, so kill() must not send
    // to the old number.
    EXPECT_EQ(p.kill(SIGKILL), -1);

    // An object deleted while its child runs: the child is reaped silently.
    int before = ProcessMgr::instance()->running();
    auto* orphan = new Probe;
    form(*orphan);
    // The pid is kept in a local variable because the object is gone by the time the signal is
    // sent.
    int pid = orphan->spawnv(nullptr, 0, nullptr, sleepv[0], sleepv);
    ASSERT_GT(pid, 0);
    // The destructor neither kills the child nor waits for it, so the test ends the sleep itself.
    delete orphan;
    ::kill(pid, SIGKILL);
    // Reaping happens some time after the signal, so the count is polled until it is back at its
    // old value.
    EXPECT_TRUE(zvtest::waitFor([&] { return ProcessMgr::instance()->running() == before; }));

    // An object deleting itself in terminated().
    struct SelfDeleting : Process {
        SynchronizationEvent* seen;
        void terminated() override {
            // The status and the seen pointer are members, so both have to be used before the
            // delete. Whoever calls terminated() must not touch the object afterwards.
            seen->post(status());
            delete this;
        }
    };
    SynchronizationEvent seen;
    auto* self = new SelfDeleting;
    form(*self);
    // Set before the spawn, since /bin/false may end, and terminated() run, before spawnv has
    // returned.
    self->seen = &seen;
    char* falsev[] = {const_cast<char*>("/bin/false"), nullptr};
    ASSERT_GT(self->spawnv(nullptr, 0, nullptr, falsev[0], falsev), 0);
    // The raw wait status of exit code 1 is 1 << 8 = 256. The test reads it from the event because
    // the object no longer exists.
    EXPECT_EQ(seen.wait(), 1 << 8);
}
