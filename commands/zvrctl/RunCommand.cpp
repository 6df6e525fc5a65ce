/*
 * Splits command texts into words, quotes words for the shell and runs programs as child
 * processes. The work is in spawnAndWait, which forks, executes and reaps; runShell only hands it
 * an argument vector for /bin/sh. Plain text goes through splitAtBlanks first, which knows no
 * quotes, so the output of shellQuote fits runShell only.
 */
#include "RunCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zvrctl {

std::vector<std::string> splitAtBlanks(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        // Trailing blanks leave at equal to the size, so end equals at and no empty word is added.
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

namespace {
int waitFor(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return st;
}
}  // namespace

int spawnAndWait(const std::vector<std::string>& argv, int* error) {
    if (argv.empty()) {
        if (error) *error = ENOENT;
        return -1;
    }
    // The child reports a failed exec through the pipe (close-on-exec: no data means
    // the exec succeeded).
    int pfd[2];
    if (::pipe2(pfd, O_CLOEXEC) != 0) {
        if (error) *error = errno;
        return -1;
    }
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which must stay unchanged until the exec.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        if (error) *error = errno;
        ::close(pfd[0]);
        ::close(pfd[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(pfd[0]);
        // The program gets only the standard descriptors.
        for (int fd = 3; fd < 256; ++fd)
            if (fd != pfd[1]) ::close(fd);
        ::signal(SIGINT, SIG_DFL);
        ::execv(args[0], args.data());
        // Saved first, since write may change errno.
        int e = errno;
        ssize_t w = ::write(pfd[1], &e, sizeof e);
        (void)w;
        ::_exit(127);
    }
    ::close(pfd[1]);
    int e = 0;
    ssize_t n;
    // Blocks until the exec closes the child's write end or the error number arrives.
    while ((n = ::read(pfd[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(pfd[0]);
    // Reaped after a failed exec too, so no zombie stays.
    int st = waitFor(pid);
    if (n == static_cast<ssize_t>(sizeof e)) {
        if (error) *error = e;
        return -1;
    }
    return st;
}

int runShell(const std::string& text) { return spawnAndWait({"/bin/sh", "-c", text}); }

std::string shellQuote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace zvrctl
