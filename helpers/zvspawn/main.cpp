// zvspawn [-l user] [-n] [-q] [-x] <host> <command>...   (also as zvspawn.stdio)
// Stands in for the remote shell of an MPICH job's launcher: asks the node daemon of
// the host to start the command as a task of the running step (ZORV_STEP_ID) and
// copies what comes back to standard output. As zvspawn.stdio the task's standard
// files are the connection itself.
// Exit status: 0 after a task was started and its output copied, for the command
// word "kill" right after the host and for -v; 1 for too few arguments, a failed spawn, SIGXCPU and
// SIGXFSZ; 255 for a wrong program name, no ZORV_STEP_ID and unusable options.
// With ZV_COMMAND_DEBUG set the debug log goes to a new file /tmp/<name>.<pid>
// (mode 0600, never an existing file or link), else to standard error.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "command/MpichSpawn.h"

namespace {

std::string cmdName;

void fatalSignal(int) { ::_exit(1); }

void remove_arg(int index, int& count, char** vector) {
    for (int i = index; i + 1 < count; ++i) vector[i] = vector[i + 1];
    --count;
    vector[count] = nullptr;
}

// Copies the descriptor to standard output until end of file or the time-out
// (milliseconds; 0 or less: none). The bytes copied; -1 when select failed, 1 when
// a read failed.
long transferToStdout(int fd, int timeoutMs) {
    long total = 0;
    char buf[8192];
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        dprintfx(D_FULLDEBUG, "%s - DEBUG - waiting on file descriptor %d.\n", cmdName.c_str(), fd);
        int r = ::select(fd + 1, &rd, nullptr, nullptr, timeoutMs > 0 ? &tv : nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            dprintfx(D_FULLDEBUG, "%s - DEBUG - select timed out for file descriptor %d.\n", cmdName.c_str(),
                     fd);
            return total;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) {
            dprintfx(D_FULLDEBUG, "%s - DEBUG - encountered EOF from file descriptor %d.\n", cmdName.c_str(),
                     fd);
            return total;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            dprintfx(D_FULLDEBUG, "%s - DEBUG - encountered rc = %d, errno = %d, from file descriptor %d.\n",
                     cmdName.c_str(), static_cast<int>(n), errno, fd);
            return 1;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(1, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return total;
            off += w;
        }
        total += n;
    }
}

// The debug log: a file of our own, created new; standard error when it cannot be.
Printer* debugPrinter() {
    if (!std::getenv("ZV_COMMAND_DEBUG")) return new Printer(new PrinterToStderr, D_DEFAULT_FLAGS);
    std::string path = "/tmp/" + cmdName + "." + std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* fp = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!fp) {
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "%s: cannot create the debug log %s: %s; logging to standard error.\n",
                     cmdName.c_str(), path.c_str(), std::strerror(errno));
        return new Printer(new PrinterToStderr, D_DEFAULT_FLAGS | D_FULLDEBUG);
    }
    return new Printer(new PrinterToFile(fp, path.c_str(), 1), D_DEFAULT_FLAGS | D_FULLDEBUG);
}

}  // namespace

int main(int argc, char** argv) {
    // 1. The name decides the I/O flag.
    const char* slash = argv[0] ? std::strrchr(argv[0], '/') : nullptr;
    cmdName = slash ? slash + 1 : (argv[0] ? argv[0] : "");
    int stdioFlag;
    if (cmdName == "zvspawn") {
        stdioFlag = 0;
    } else if (cmdName == "zvspawn.stdio") {
        stdioFlag = 1;
    } else {
        std::fprintf(
            stderr,
            "%s: Binary is named incorrectly. It must be zvspawn or zvspawn.stdio.  Cannot continue!\n",
            cmdName.c_str());
        return 255;
    }

    // 2. Logging.
    Printer* printer = debugPrinter();
    printer->catalog("zorv.cat");
    Printer::setDefPrinter(printer);

    // 3. Limits end the program with 1.
    ::signal(SIGXCPU, fatalSignal);
    ::signal(SIGXFSZ, fatalSignal);

    // 5. Version.
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::fputs(zv_version_text(cmdName.c_str()).c_str(), stdout);
        return 0;
    }

    // 6. Enough arguments.
    auto notEnough = [&] {
        dprintfx(D_ALWAYS, "%s: Not enough arguments specified.  Cannot continue!\n", cmdName.c_str());
        return 1;
    };
    if (argc < 3) return notEnough();

    // 7. The target host: past the options -q, -n, -x and -l with its value.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    int count = argc;
    int places = 0;
    for (int i = 1; i < count && i <= 4;) {
        const char* a = args[static_cast<size_t>(i)];
        if (!std::strncmp(a, "-q", 2) || !std::strncmp(a, "-n", 2) || !std::strncmp(a, "-x", 2)) {
            dprintfx(D_FULLDEBUG, "Skipping option \"%s\" while looking for target host.\n", a);
            places += 1;
            i += 1;
        } else if (!std::strncmp(a, "-l", 2)) {
            const char* v = i + 1 < count ? args[static_cast<size_t>(i + 1)] : "";
            dprintfx(D_FULLDEBUG, "Skipping option \"%s %s\" while looking for target host.\n", a, v);
            places += 2;
            i += 2;
        } else {
            break;
        }
    }
    int hostAt = 1 + places;
    if (hostAt >= count || args[static_cast<size_t>(hostAt)][0] == '-') return notEnough();
    std::string host = args[static_cast<size_t>(hostAt)];
    remove_arg(hostAt, count, args.data());
    // A launcher's clean-up (the command word "kill") is not ours to run; a "kill"
    // anywhere else (a path, an argument, an option) is an ordinary command.
    if (hostAt < count && std::strcmp(args[static_cast<size_t>(hostAt)], "kill") == 0) return 0;

    // 8. The step.
    const char* step = std::getenv("ZORV_STEP_ID");
    if (!step || !*step) {
        dprintfx(D_ALWAYS, "%s: ZORV_STEP_ID is not set! Cannot continue!\n", cmdName.c_str());
        return 255;
    }

    // 9. The remote shell's options.
    auto argError = [&] {
        dprintfx(D_ALWAYS, "%s: Error processing arguments.  Cannot continue!\n", cmdName.c_str());
        return 255;
    };
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt(count, args.data(), "+l:nqx")) != -1)
        if (c != 'l' && c != 'n' && c != 'q' && c != 'x') return argError();

    // 10. The command text: every word followed by one blank, at most 8191 bytes.
    std::string command;
    for (int i = optind; i < count; ++i) command += std::string(args[static_cast<size_t>(i)]) + " ";
    if (command.empty()) return notEnough();
    if (command.size() >= 8192) return argError();
    dprintfx(D_FULLDEBUG, "%s - DEBUG - host: %s, step_id: %s COMMAND: %s\n", cmdName.c_str(), host.c_str(),
             step, command.c_str());

    // 11. Standard input from /dev/null.
    int nfd = ::open("/dev/null", O_RDONLY);
    if (nfd < 0) {
        dprintfx(0x83, 28, 118,
                 "%1$s: 2539-489 Unable to open /dev/null (errno = %2$d) to re-direct stdin. Continuing.\n",
                 cmdName.c_str(), errno);
    } else if (nfd == 0) {
        dprintfx(D_FULLDEBUG, "DEBUG: Consumed fd = %d.\n", nfd);
    } else {
        ::close(nfd);
    }

    // 12. The spawn.
    int rc = zv_spawn_mpich_task(host.c_str(), step, command.c_str(), stdioFlag);
    if (rc < 1) {
        string text;
        switch (rc) {
            case -9:
                text =
                    dprintfToBuf(19, 61, "%1$s: 2512-945 The step running on %2$s has already terminated.\n",
                                 cmdName.c_str(), host.c_str());
                break;
            case -8:
                text = dprintfToBuf(19, 60, "%1$s: 2512-944 The step to start was not found on %2$s.\n",
                                    cmdName.c_str(), host.c_str());
                break;
            case -7:
                text = dprintfToBuf(19, 59, "%1$s: 2512-943 All tasks have already started on %2$s.\n",
                                    cmdName.c_str(), host.c_str());
                break;
            case -2:
                text =
                    dprintfToBuf(19, 58,
                                 "%1$s: 2512-942 A communication error occurred while trying to connect to "
                                 "Zorv_startd on %2$s.\n",
                                 cmdName.c_str(), host.c_str());
                break;
            default:
                break;
        }
        if (!text.empty()) {
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
            zv_spawn_mpich_error(text.c_str());
        }
        dprintfx(D_FULLDEBUG, "%s - DEBUG - exiting for host %s!\n", cmdName.c_str(), host.c_str());
        return 1;
    }

    // 13. The task's output.
    long bytes = transferToStdout(rc, 0);
    ::close(rc);
    dprintfx(D_FULLDEBUG,
             "%s - DEBUG - %d bytes of std i/o received from host %s. The file descriptor is = %d.\n",
             cmdName.c_str(), static_cast<int>(bytes), host.c_str(), rc);
    dprintfx(D_FULLDEBUG, "%s - DEBUG - exiting for host %s!\n", cmdName.c_str(), host.c_str());
    return 0;
}
