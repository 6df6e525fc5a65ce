/*
 * Starts a program with posix_spawn, its standard streams pointed at files, and follows it by pid.
 * The constructor merges the environment, sets up the redirections and spawns; wait() reaps the
 * child and sets done_, and exitCode() decodes the status wait() returns. done_ tells the
 * destructor whether the pid is still this object's to kill, and kNoProcess marks a start that
 * failed.
 */
#include "child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testsupport.h"

extern char** environ;

namespace zvtest {

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& out, const std::string& err) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // The name keeps its '=', so that a given PATH=/bin replaces the inherited PATH= entry but
        // leaves PATHEXT= alone.
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : env) replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced) envs.push_back(entry);
    }
    for (const std::string& e : env) envs.push_back(e);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (err.empty()) {
        // The two opens have separate file offsets; O_APPEND keeps the streams from overwriting
        // each other. Earlier content of out stays.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // A pid no process has: signals and waits on it fail at once (-1 would
        // reach every process, or any child).
        pid_ = kNoProcess;
        ADD_FAILURE() << "cannot start " << (args.empty() ? std::string("(nothing)") : args[0]) << ": "
                      << std::strerror(rc);
    }
}

Child::~Child() {
    // Once wait() has reaped the child, its pid may belong to another process and must not be
    // signalled.
    if (pid_ > 0 && pid_ != kNoProcess && !done_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int Child::signal(int sig) { return ::kill(pid_, sig); }

int Child::wait(std::chrono::milliseconds limit) {
    int st = -1;
    if (pid_ == kNoProcess) return -1;
    // Woken by the exit itself (a process descriptor), not at the next turn of a
    // polling loop, so that a benchmark's timing of a short command is exact.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int rc;
        do rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        while (rc < 0 && errno == EINTR);
        ::close(fd);
        // A poll result of 0 is the time-out: the child stays unreaped, for a later wait() or the
        // destructor. A readable descriptor means it has ended, so WNOHANG is enough.
        if (rc <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return -1;
    } else if (!waitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) {
        return -1;
    }
    done_ = true;
    return st;
}

int Child::exitCode(std::chrono::milliseconds limit) {
    int st = wait(limit);
    // Status 0x0300 is a normal exit and gives 3; status 9, death by SIGKILL, gives -1.
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace zvtest
