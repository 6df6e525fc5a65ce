// Start-up order, options, listeners and the effective-user switch of the frame.
#include "frame/NetProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/HostAddress.h"
#include "base/dprintf.h"
#include "base/version.h"
#include "frame/FrameThread.h"
#include "stream/FileDesc.h"

NetProcess* NetProcess::theNetProcess = nullptr;

namespace {

// Signals the frame turns into handler calls; blocked in every thread of the process.
const int kFrameSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT};

const char* errtext(int e) { return std::strerror(e); }

}  // namespace

NetProcess::NetProcess(int kind) : kind_(kind) { theNetProcess = this; }

NetProcess::~NetProcess() {
    shutdown();
    for (ListenInfo* l : owned_listeners_) delete l;
    // A NetProcess built later may have taken the pointer over, so it is cleared only when it
    // still names this one.
    if (theNetProcess == this) theNetProcess = nullptr;
}

const char* NetProcess::myName() {
    return program_.length() ? zv_base_name(program_.c_str()) : "zvnetprocess";
}

// Has to run before the frame starts a thread: a new thread inherits the signal mask of the one
// that creates it.
void NetProcess::blockFrameSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kFrameSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a closed connection fails the send instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
}

int NetProcess::main(int argc, char** argv) {
    blockFrameSignals();
    // Start-up runs under one shared hold of the configuration lock, as a worker does.
    config_lock_.pr("virtual int NetProcess::main(int, char**)");
    // initialize may fork into the background, and only the calling thread lives on in the child,
    // so it must come before startThreads and listen. config then runs with the command-line
    // options already taken in.
    initialize(argc, argv);
    config();
    init_printer(1);
    signalsRegistering();
    set_sigs();
    signalsRegistered();
    startThreads();
    listen();
    // Released before serve, which blocks until stop_ is signalled; a hold kept through that wait
    // would shut out writers of the configuration.
    config_lock_.v("virtual int NetProcess::main(int, char**)");
    return serve();
}

int NetProcess::serve() {
    stop_.wait();
    return exit_status_.load();
}

// Leaves through _exit, which runs no exit handlers or static destructors under detached threads
// that may still be working. That call does not flush stdio either, hence the fflush before it.
void NetProcess::exit(int status) {
    exit_status_ = status;
    shutdown();
    std::fflush(nullptr);
    ::_exit(status);
}

void NetProcess::initialize(int argc, char** argv) {
    program_ = (argc > 0 && argv[0]) ? argv[0] : "";
    dprintf_set_command(myName());
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-f") == 0) {
            foreground_ = true;
        } else if (std::strcmp(a, "-c") == 0 || std::strcmp(a, "-C") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                usage();
                return;
            }
            string dir(argv[++i]);
            // Started in /var/tmp, "-c run" becomes /var/tmp/run. A relative directory would
            // change its meaning at the chdir below. When getcwd fails the text stays as given.
            if (dir.c_str()[0] != '/') {
                char cwd[4096];
                if (::getcwd(cwd, sizeof cwd)) dir = string(cwd) + "/" + dir;
            }
            (a[1] == 'c' ? comm_dir_ : core_dir_) = dir;
        } else if (std::strcmp(a, "-N") == 0) {
            // The process's own machine name, in place of the host name.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                usage();
                return;
            }
            zv::setOwnMachineName(string(argv[++i]));
        } else if (std::strcmp(a, "-v") == 0) {
            string line = zv_version_text(program_.c_str());
            std::fwrite(line.c_str(), 1, static_cast<size_t>(line.length()), stdout);
            std::fflush(stdout);
            // Nothing has started yet: a daemon's own exit (its shutdown) has nothing to do.
            std::exit(0);
        } else if (!localOption(argc, argv, i)) {
            usage();
            return;
        }
    }
    // A failed change is only logged, and start-up goes on in the directory it was started from.
    if (core_dir_.length() && ::chdir(core_dir_.c_str()) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot change to the core directory %s: %s\n", myName(), core_dir_.c_str(),
                 errtext(errno));
    if (!foreground_) {
        // Background: the parent returns to its caller's shell at once.
        pid_t pid = ::fork();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot fork into the background: %s\n", myName(), errtext(errno));
            this->exit(1);
        }
        // _exit keeps the parent from writing out stdio text that the child has inherited in its
        // own buffers. The child carries on from here and setsid gives it a session of its own,
        // away from the caller's terminal.
        if (pid > 0) ::_exit(0);
        ::setsid();
    }
}

// Hook for a daemon's own options: a nonzero return accepts argv[i], and i comes by reference so
// that an option with a value can step past it. The base accepts none, which sends an unknown
// option to usage().
int NetProcess::localOption(int, char**, int&) { return 0; }

void NetProcess::usage() {
    dprintfx(D_ALWAYS, "Usage: %s [-f] [-c <directory>] [-C <directory>] [-N <machine>] [-v]\n", myName());
    this->exit(1);
}

void NetProcess::config() { init_params(); }

void NetProcess::init_params() { do_init_params(); }

void NetProcess::init_printer(int) {}

void NetProcess::set_sigs() {}

void NetProcess::startThreads() {
    // A listener that is not configured returns 0 and so counts as started. The chain stops at the
    // first failure, and the listeners after it are not tried.
    if (startStreamConnectionThread() < 0 || startDgramConnectionThread() < 0 ||
        startUnixConnectionThread() < 0 || startUnixDgramConnectThread() < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the listeners of the process. Exiting.\n", myName());
        this->exit(1);
    }
}

void NetProcess::shutdown() {
    // The exchange lets only the first caller through, so the destructor's call after an earlier
    // shutdown returns at once.
    if (shut_down_.exchange(1)) return;
    std::lock_guard<std::mutex> g(listeners_lock_);
    for (ListenInfo* l : listeners_) {
        // Only a running listener is moved to stopped; the others are skipped. The state changes
        // before the socket is shut down, so that the woken thread finds it. The descriptor is not
        // closed here, as its number could then be reused while the thread still holds it.
        if (l->changeState(0, 2)) {
            // Wakes a listener blocked in accept or recvfrom; it then sees state 2.
            int fd = l->get_fd();
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    }
}

// ---- listeners

int NetProcess::openInetSocket(InetListenInfo* info) {
    if (!info) return -1;
    bool stream = info->socketKind == ListenInfo::STREAM;
    int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot create a socket for %s: %s\n", myName(), info->identity().c_str(),
                 errtext(errno));
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(info->port > 0 ? info->port : 0));
    // Datagram bursts wait in the socket buffer for the workers.
    int rcvbuf = 4 << 20;
    if (!stream) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        (stream && ::listen(fd, SOMAXCONN) != 0)) {
        // The log call and close may change errno, so it is kept aside and put back for the
        // caller.
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot listen on %s port %d: %s\n", myName(), stream ? "stream" : "datagram",
                 info->port, errtext(e));
        ::close(fd);
        errno = e;
        return -1;
    }
    socklen_t len = sizeof sin;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) info->port = ntohs(sin.sin_port);
    // The kept text may still say "port 0"; emptied, it is rebuilt with the bound port, for
    // example "port 40123". The old FileDesc is deleted only now, so a failed open leaves it in
    // place.
    info->identityText = "";
    delete info->fd;
    info->fd = new FileDesc(fd, stream ? FileDesc::TCP : FileDesc::UDP);
    return 0;
}

int NetProcess::openUnixSocket(UnixListenInfo* info) {
    if (!info || info->path.length() == 0) return -1;
    bool stream = info->socketKind == ListenInfo::STREAM;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path needs room for its closing NUL: with Linux's 108-byte sun_path, 107 characters fit
    // and 108 are refused.
    if (static_cast<size_t>(info->path.length()) >= sizeof sun.sun_path) {
        dprintfx(D_ALWAYS, "%s: Unix socket path %s is too long.\n", myName(), info->path.c_str());
        errno = ENAMETOOLONG;
        return -1;
    }
    // The socket is bound under a fresh name beside its path with mode 0700 (the
    // socket's own mode, set before bind, is what Linux gives the new file, less the
    // umask), given its owner there and then renamed into place: it is never reachable
    // with a looser mode, and the umask is not touched. No directory is made for it.
    string dir = info->path;
    int slash = dir.rfind('/');
    // /run/x/s gives /run/x, /s gives / and a plain s gives the current directory. The temporary
    // name must lie in the same directory as the path, since rename cannot cross file systems.
    dir = slash < 0 ? string(".") : slash == 0 ? string("/") : dir.substr(0, slash);
    int fd = ::socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    string tmp;
    // Common way out once the socket exists. It keeps the errno of the failed step through the
    // clean-up, and tmp stays empty until bind has succeeded, so only a file made by this call is
    // unlinked.
    auto failed = [&](const char* what) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot %s unix socket %s: %s\n", myName(), what, info->path.c_str(),
                 errtext(e));
        ::close(fd);
        if (tmp.length()) ::unlink(tmp.c_str());
        errno = e;
        return -1;
    };
    if (::fchmod(fd, S_IRWXU) != 0) return failed("set the mode of");
    // ".zvsock" and six random letters, drawn again while the name is taken.
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<unsigned> drawn{0};
    // The 14 are the 8 characters of "/.zvsock" and the 6 letters. With 108 bytes, a directory of
    // 93 characters gives 107 and passes, while one of 94 gives 108 and leaves no room for the
    // NUL.
    if (dir.length() + 14 >= static_cast<int>(sizeof sun.sun_path)) {
        errno = ENAMETOOLONG;
        return failed("name a temporary file for");
    }
    for (int tries = 0;; ++tries) {
        unsigned char r[6];
        // GRND_NONBLOCK avoids a wait when the kernel's random source is not ready yet. The six
        // bytes then come from the process id and a counter that moves on with each draw; bind
        // still finds out whether the name is taken.
        if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
            unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + drawn.fetch_add(1) * 40503u;
            for (unsigned char& c : r) c = static_cast<unsigned char>(v >>= 4);
        }
        string candidate = dir + "/.zvsock";
        // sizeof counts the closing NUL, so the index runs from 0 to 61: byte 200 gives 200 % 62 =
        // 14, the letter o.
        for (unsigned char c : r) candidate += kLetters[c % (sizeof kLetters - 1)];
        std::memset(sun.sun_path, 0, sizeof sun.sun_path);
        std::memcpy(sun.sun_path, candidate.c_str(), static_cast<size_t>(candidate.length()));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) {
            tmp = candidate;
            break;
        }
        // Only a taken name is worth another draw. Any other error ends the loop, as does the
        // 101st clash.
        if (errno != EADDRINUSE || tries >= 100) return failed("listen on");
    }
    // Listening starts before the rename, so a client that finds the new socket at the final path
    // can connect at once.
    if (stream && ::listen(fd, SOMAXCONN) != 0) return failed("listen on");
    // Owner only, unless an owner is named for the socket.
    if (::chmod(tmp.c_str(), S_IRWXU) != 0) return failed("set the mode of");
    // An id left at -1 is not changed by chown. A failure is only logged, and the socket is then
    // put in place with the owner it has.
    if (info->owner_uid != static_cast<uid_t>(-1) || info->owner_gid != static_cast<gid_t>(-1)) {
        if (::chown(tmp.c_str(), info->owner_uid, info->owner_gid) != 0)
            dprintfx(D_ALWAYS, "%s: Cannot set the owner of %s to %d/%d: %s\n", myName(), info->path.c_str(),
                     static_cast<int>(info->owner_uid), static_cast<int>(info->owner_gid), errtext(errno));
    }
    // A stale socket file from an earlier run is replaced; any other file is left alone.
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
    // socket. A missing path passes on to the rename.
    if (::lstat(info->path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        return failed("replace a file that is not a socket with");
    }
    if (::rename(tmp.c_str(), info->path.c_str()) != 0) return failed("put in place");
    delete info->fd;
    info->fd = new FileDesc(fd, stream ? FileDesc::UNIX_STREAM : FileDesc::UDP);
    return 0;
}

// Takes an opened listener into service. Only an owned one is deleted by the destructor; another
// stays the caller's and must outlive its thread, which works on the bare pointer. It is listed
// before the thread starts so that shutdown() can find it.
int NetProcess::adoptListener(ListenInfo* info, bool owned) {
    {
        std::lock_guard<std::mutex> g(listeners_lock_);
        listeners_.push_back(info);
        if (owned) owned_listeners_.push_back(info);
    }
    // Must be set before the thread starts: runListener leaves its loop as soon as it reads
    // anything but 0.
    info->state = 0;
    int rc = serveListener(info);
    if (rc < 0) info->state = 2;
    return rc;
}

int NetProcess::serveListener(ListenInfo* info) {
    string name = string("listener ") + info->identity();
    return zv::startFrameThread(name.c_str(), [this, info] { runListener(info); });
}

void NetProcess::runListener(ListenInfo* info) {
    int fd = info->get_fd();
    bool stream = info->socketKind == ListenInfo::STREAM;
    // Datagrams are taken in batches: one call empties up to kBatch of a burst.
    constexpr unsigned kBatch = 16;
    // Holds the largest UDP payload over IPv4, 65507 bytes, so none is cut short. Sixteen of these
    // make a buffer of 1 MiB.
    constexpr size_t kSize = 65536;
    // Not zeroed: only the pages a burst reaches are touched.
    std::unique_ptr<char[]> buf(stream ? nullptr : new char[kBatch * kSize]);
    std::vector<mmsghdr> msgs(stream ? 0 : kBatch);
    std::vector<iovec> iov(stream ? 0 : kBatch);
    std::vector<sockaddr_storage> peers(stream ? 0 : kBatch);
    while (info->state.load() == 0) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        if (stream) {
            int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (c < 0) {
                // The state is read before errno is judged, because shutdown() makes accept fail
                // on purpose and that end is not logged. EINTR and ECONNABORTED concern one
                // attempt only and are retried at once.
                if (info->state.load() != 0) break;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                dprintfx(D_ALWAYS, "%s: accept on %s failed: %s\n", myName(), info->identity().c_str(),
                         errtext(errno));
                // These errors mean the descriptor itself is of no use, so a retry would fail in
                // the same way forever.
                if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) break;
                ::poll(nullptr, 0, 100);  // out of descriptors: let connections end
                continue;
            }
            // Answers go out as soon as written: with Nagle's rule the last part of an
            // answer in several writes waited for the peer's delayed acknowledgement.
            if (peer.ss_family != AF_UNIX) {
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            FileDesc* conn =
                new FileDesc(c, peer.ss_family == AF_UNIX ? FileDesc::UNIX_STREAM : FileDesc::TCP);
            acceptedConnection(conn, reinterpret_cast<sockaddr*>(&peer), plen, info);
        } else {
            // Set up afresh each round, because the kernel overwrites msg_namelen and msg_len with
            // the sizes received.
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i].iov_base = buf.get() + i * kSize;
                iov[i].iov_len = kSize;
                msgs[i].msg_hdr = msghdr{};
                msgs[i].msg_hdr.msg_name = &peers[i];
                msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_len = 0;
            }
            // Waits for one datagram, then takes whatever else is already there.
            int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
            if (n < 0) {
                if (info->state.load() != 0) break;
                if (errno == EINTR) continue;
                dprintfx(D_ALWAYS, "%s: receive on %s failed: %s\n", myName(), info->identity().c_str(),
                         errtext(errno));
                break;
            }
            // A shutdown can end the wait with an empty result instead of an error, so the state
            // is read again before anything is delivered.
            if (info->state.load() != 0) break;
            // The handler gets pointers into buf and peers, which the next round overwrites;
            // whatever is needed after it returns has to be copied.
            for (int i = 0; i < n; ++i)
                receivedDatagram(static_cast<const char*>(iov[static_cast<size_t>(i)].iov_base),
                                 static_cast<int>(msgs[static_cast<size_t>(i)].msg_len),
                                 reinterpret_cast<sockaddr*>(&peers[static_cast<size_t>(i)]),
                                 msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen, info);
        }
    }
}

int NetProcess::startStreamConnectionThread() {
    int port = netprocessStreamPort();
    // A port of 0 means no such listener, whereas -1 passes and makes openInetSocket bind any free
    // port. A second call finds the listener set and does nothing.
    if (port == 0 || stream_listener_) return 0;
    stream_listener_ = new InetListenInfo(port, netprocessService(), ListenInfo::STREAM);
    if (openInetSocket(stream_listener_) < 0) return -1;
    return adoptListener(stream_listener_, true);
}

int NetProcess::startStreamConnectionThread(InetListenInfo* info) {
    if (!info) return -1;
    info->socketKind = ListenInfo::STREAM;
    // A socket the caller has already opened is served as it is.
    if (info->get_fd() < 0 && openInetSocket(info) < 0) return -1;
    return adoptListener(info, false);
}

int NetProcess::startDgramConnectionThread() {
    int port = netprocessDgramPort();
    if (port == 0 || dgram_listener_) return 0;
    dgram_listener_ = new InetListenInfo(port, netprocessService(), ListenInfo::DGRAM);
    if (openInetSocket(dgram_listener_) < 0) return -1;
    return adoptListener(dgram_listener_, true);
}

int NetProcess::startDgramConnectionThread(InetListenInfo* info) {
    if (!info) return -1;
    info->socketKind = ListenInfo::DGRAM;
    if (info->get_fd() < 0 && openInetSocket(info) < 0) return -1;
    return adoptListener(info, false);
}

int NetProcess::startUnixConnectionThread() {
    const char* path = netprocessUnixPath();
    if (!path || !*path || unix_listener_) return 0;
    unix_listener_ = new UnixListenInfo(path, ListenInfo::STREAM);
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    // The owner must be known before openUnixSocket, which applies it ahead of the rename.
    if (netprocessUnixOwner(owner, group)) {
        unix_listener_->owner_uid = owner;
        unix_listener_->owner_gid = group;
    }
    if (openUnixSocket(unix_listener_) < 0) return -1;
    return adoptListener(unix_listener_, true);
}

int NetProcess::startUnixConnectionThread(UnixListenInfo* info) {
    if (!info) return -1;
    info->socketKind = ListenInfo::STREAM;
    if (info->get_fd() < 0 && openUnixSocket(info) < 0) return -1;
    return adoptListener(info, false);
}

int NetProcess::startUnixDgramConnectThread() {
    const char* path = netprocessUnixDgramPath();
    if (!path || !*path || unix_dgram_listener_) return 0;
    unix_dgram_listener_ = new UnixListenInfo(path, ListenInfo::DGRAM);
    if (openUnixSocket(unix_dgram_listener_) < 0) return -1;
    return adoptListener(unix_dgram_listener_, true);
}

int NetProcess::startUnixDgramConnectThread(UnixListenInfo* info) {
    if (!info) return -1;
    info->socketKind = ListenInfo::DGRAM;
    if (info->get_fd() < 0 && openUnixSocket(info) < 0) return -1;
    return adoptListener(info, false);
}

// ---- effective user

namespace {
// One stack for each thread, to match threadSetEuid, which changes the calling thread alone. A
// switch must be undone on the thread that made it.
thread_local std::vector<uid_t> t_euid_stack;

// The raw call changes only the calling thread's credentials (glibc's seteuid
// would change every thread of the process).
int threadSetEuid(uid_t uid) {
    // -1 leaves the real and saved ids as they are. A saved id of 0 is what lets a thread that has
    // left root take it back.
    return static_cast<int>(::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)));
}
}  // namespace

int NetProcess::setEuid(uid_t uid) {
    uid_t before = ::geteuid();
    if (before != uid) {
        // Leaving root for another user needs root first when not root already.
        if (before != 0 && threadSetEuid(0) != 0 && errno != EPERM) return -1;
        if (threadSetEuid(uid) != 0) {
            int e = errno;
            if (::geteuid() != before) threadSetEuid(before);
            dprintfx(D_ALWAYS, "%s: Cannot set effective user id to %d: %s\n",
                     "static int NetProcess::setEuid(uid_t)", static_cast<int>(uid), errtext(e));
            errno = e;
            return -1;
        }
    }
    // Pushed even when the id did not change, so that each successful call pairs with one
    // unsetEuid; a failed call pushes nothing. From root, setEuid(500) and setEuid(600) leave 0
    // and 500 here, and two calls of unsetEuid go back to 500, then 0.
    t_euid_stack.push_back(before);
    return 0;
}

int NetProcess::unsetEuid() {
    if (t_euid_stack.empty()) return 0;
    uid_t back = t_euid_stack.back();
    // Popped before the switch is tried, so after a failure the next call works on the entry
    // below.
    t_euid_stack.pop_back();
    if (::geteuid() == back) return 0;
    if (::geteuid() != 0 && threadSetEuid(0) != 0 && errno != EPERM) return -1;
    if (threadSetEuid(back) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot set effective user id back to %d: %s\n",
                 "static int NetProcess::unsetEuid()", static_cast<int>(back), errtext(errno));
        return -1;
    }
    return 0;
}
