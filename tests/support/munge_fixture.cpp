/*
 * Runs a munged of its own for a test and proves it usable before reporting success. The
 * constructor writes a random key, forks and execs the daemon, then polls until a credential can
 * be encoded through the new socket; only after that may it redirect this process to that socket.
 * The destructor undoes the redirection and then stops the daemon, with pid_ above zero meaning
 * that there is a child to end and reap.
 */
#include "munge_fixture.h"

#include <fcntl.h>
#include <munge.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "net/Auth.h"

namespace zvtest {

namespace {

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Encodes an empty payload through the given socket. A socket file alone does not show that the
// daemon answers; a successful encode does.
bool encodes(const std::string& socket) {
    munge_ctx_t ctx = munge_ctx_create();
    if (ctx == nullptr) return false;
    munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socket.c_str());
    char* cred = nullptr;
    munge_err_t e = munge_encode(&cred, ctx, nullptr, 0);
    std::free(cred);
    munge_ctx_destroy(ctx);
    return e == EMUNGE_SUCCESS;
}

std::string mungedPath() {
    for (const char* p : {"/usr/sbin/munged", "/usr/local/sbin/munged", "/sbin/munged"})
        if (::access(p, X_OK) == 0) return p;
    // A bare name makes execvp search PATH; if that fails as well, the child exits with 127.
    return "munged";
}

}  // namespace

MungeDaemon::MungeDaemon(bool useForProcess, int threads) {
    socket_ = dir_.file("munge.sock");
    // Processes that drop to another uid still have to reach the socket.
    ::chmod(dir_.path().c_str(), 0711);

    std::string key = dir_.file("munge.key");
    {
        std::ifstream rnd("/dev/urandom", std::ios::binary);
        std::vector<char> bytes(1024);
        rnd.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!rnd) {
            error_ = "cannot read /dev/urandom";
            return;
        }
        writeFile(key, std::string(bytes.data(), bytes.size()));
    }
    ::chmod(key.c_str(), 0400);

    std::string exe = mungedPath();
    // -F keeps munged in the foreground, so the forked pid is the daemon itself and can be waited
    // for and killed.
    std::vector<std::string> args = {exe, "-F", "--force", "--socket=" + socket_, "--key-file=" + key,
                                     "--log-file=" + dir_.file("munged.log"),
                                     "--pid-file=" + dir_.file("munged.pid"),
                                     "--seed-file=" + dir_.file("munged.seed"),
                                     // Several daemons of a test authenticate at once: more than
                                     // the default two threads, so they do not queue under load.
                                     "--num-threads=" + std::to_string(threads)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logPath = dir_.file("munged.log");

    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        return;
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. If it died before,
        // getppid() already differs from the pid taken ahead of the fork.
        if (::getppid() != parent) ::_exit(127);
        int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // With standard output or error closed in the parent, open may return 1 or 2, which
            // must stay open.
            if (fd > 2) ::close(fd);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }

    bool exited = false;
    // The wait ends on either outcome, so a daemon that exits early does not cost the full
    // time-out; exited tells the two apart.
    ok_ = waitFor([&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited = true;
            return true;
        }
        return isSocket(socket_) && encodes(socket_);
    });
    // The child is already reaped here. Clearing pid_ keeps stop() from signalling a pid that may
    // have been reused.
    if (exited) {
        pid_ = -1;
        ok_ = false;
    }
    if (!ok_) {
        error_ = "munged did not come up: " + log();
        stop();
        return;
    }
    if (useForProcess) {
        previous_ = zv::auth::mungeSocket().c_str();
        zv::auth::setMungeSocket(socket_.c_str());
        setProcess_ = true;
    }
}

MungeDaemon::~MungeDaemon() {
    // The earlier socket comes back before the daemon goes, so the process is not left pointing at
    // a dead one. Nested fixtures must therefore end in reverse order.
    if (setProcess_) zv::auth::setMungeSocket(previous_.empty() ? nullptr : previous_.c_str());
    stop();
}

void MungeDaemon::stop() {
    // Makes a repeated call, or one after a failed start, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    bool gone = waitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

}  // namespace zvtest
