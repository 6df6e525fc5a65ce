// The region manager's threads: the heartbeat listener, the adapter status
// updater and the status sender.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "RegMgrDaemon.h"
#include "RegMgrTransactions.h"
#include "base/dprintf.h"

namespace {

// Returns a bound UDP socket that the caller must close, or -1. The results of both setsockopt
// calls are ignored, so a refused option does not stop the listener.
int openHeartbeatSocket(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // 4 << 20 is 4194304 bytes, room for many heartbeats that arrive in a burst while the listener
    // is busy.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The outer loop owns the socket and the inner loop reads from it. A receive error leaves only the
// inner loop, so the socket is closed and a new one is opened.
void RegMgrDaemon::adapterHeartbeatListen() {
    static const char* const kFn = "void RegMgrDaemon::adapterHeartbeatListen()";
    int port = heartbeatPort();
    dprintfx(D_JOB, "HB: Heartbeat listen thread is listening on %d\n", port);
    while (!stopping_.load()) {
        int fd = openHeartbeatSocket(port);
        if (fd < 0) {
            dprintfx(D_ALWAYS, "HB: %s:: cannot open the heartbeat port %d: %s\n", kFn, port,
                     std::strerror(errno));
            // Waits about one second before the next attempt, in ten slices of 100 ms, so that a
            // shutdown is noticed between slices.
            for (int i = 0; i < 10 && !stopping_.load(); ++i) ::usleep(100000);
            continue;
        }
        while (!stopping_.load()) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 500);
            // A timeout or a signal leads back to the loop test, so an idle listener sees
            // stopping_ within about half a second.
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            char buf[64];
            std::memset(buf, 0, sizeof buf);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                r < 0 ? -1 : ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                dprintfx(D_ALWAYS, "HB: %s:: recvfrom() on %d returned error. errno=%d\n", kFn, port, errno);
                break;
            }
            char text[INET_ADDRSTRLEN] = {0};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            // The length is tested first: "ZV_HB" without the newline is 5 bytes and is refused,
            // while bytes after the sixth are ignored.
            if (n < 6 || std::memcmp(buf, "ZV_HB\n", 6) != 0) {
                dprintfx(D_ALWAYS, "HB: %s:: Unknown string \"%.*s\" from %s\n", kFn, static_cast<int>(n),
                         buf, text);
                continue;
            }
            int64_t now = tracker.clock ? tracker.clock() : static_cast<int64_t>(std::time(nullptr));
            // The append and the post happen under the same lock as the updater's swap and reset,
            // so a reset cannot wipe the signal of a heartbeat that was not taken.
            std::lock_guard<std::mutex> g(heartbeat_lock_);
            heartbeats_.emplace_back(string(text), now);
            heartbeat_event_.post_ready();
        }
        ::close(fd);
    }
    dprintfx(D_ALWAYS, "HB: %s:: Returning because Regional manager is shutting down\n", kFn);
}

void RegMgrDaemon::adapterStatusUpdate() {
    for (;;) {
        heartbeat_event_.wait();
        // The flag is tested only after a wait returns, so a shutdown has to post the event as
        // well as set stopping_.
        if (stopping_.load()) return;
        // Heartbeats that arrive together are handled in one batch.
        ::usleep(100000);
        std::vector<HeartbeatTracker::Heartbeat> batch;
        {
            std::lock_guard<std::mutex> g(heartbeat_lock_);
            batch.swap(heartbeats_);
            heartbeat_event_.reset();
        }
        // Runs with heartbeat_lock_ released, so the listener can go on queueing while the tracker
        // works.
        tracker.heartbeatsReceived(batch);
    }
}

void RegMgrDaemon::sendAdapterStatus() {
    static const char* const kFn = "void RegMgrDaemon::sendAdapterStatus()";
    for (;;) {
        tracker.statusChangeEvent().wait();
        if (stopping_.load()) return;
        dprintfx(D_JOB, "HB: %s: status change event was received\n", kFn);
        std::vector<HeartbeatTracker::StatusChange> changes = tracker.takeStatusChanges();
        if (dprintf_flags() & D_FULLDEBUG)
            dprintfx(D_FULLDEBUG, "HB: %s:: Status change queue size is %d\n", kFn,
                     static_cast<int>(changes.size()));
        // Done on each wake-up, even when the list of changes turns out empty.
        tracker.checkOwnInterfaces();
        if (changes.empty()) continue;
        for (const auto& c : changes)
            dprintfx(D_JOB, "HB: Sending status for %s:%s.\n", c.first.c_str(), c.second.c_str());
        std::vector<ZvHeartbeatMachine> machines = tracker.heartbeatMachines(changes);
        configLock().pr();
        dprintfx(D_JOB, "HB: SendHeartbeatStatus to central manager.\n");
        // Each receiver gets its own transaction, because the machines are encoded for the
        // receiver in the constructor.
        queueNegotiator(new SendHeartbeatStatus(machines, ZV_ROUTE_CM));
        dprintfx(D_JOB, "HB: SendHeartbeatStatus to resource manager.\n");
        queueResourceManager(new SendHeartbeatStatus(machines, ZV_ROUTE_RESMGR));
        configLock().v();
    }
}
