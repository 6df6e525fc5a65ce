// The starter's sockets in the communication directory and its one route to the node
// daemon.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "JobMgr.h"
#include "Starter.h"
#include "StarterTransactions.h"
#include "base/dprintf.h"
#include "cmds/ParallelCmds.h"
#include "net/FdPassing.h"
#include "net/Machine.h"
#include "process/Process.h"

namespace {
// The node daemon's own Unix stream socket in the communication directory.
const char* const kStartdSocketFile = "startd_stream";
// A hand-over peer that connects and stays silent may hold the one thread this long.
const int kHandOverReadSeconds = 10;

// Hand-over commands: PassOpenSocketStartd, SpawnParallelTaskManager,
// SpawnMpichParallelTaskCmd.
bool isHandOverCommand(int c) {
    // Any other number read from the hand-over socket is logged as invalid and its connection
    // closed.
    return c == CMD_PassOpenSocketStartd || c == CMD_SpawnParallelTaskManager ||
           c == CMD_SpawnMpichParallelTaskCmd;
}
}  // namespace

// Brings the starter up in a fixed order: node daemon socket, hand-over socket, child watch, then
// the first transaction. With a step id the job is fetched and processed here; without one the
// starter announces its pid and waits for a job step command. Exit codes tell the failures apart:
// 1 for the socket, 7 for no job data, 8 for a failed announcement.
void Starter::startThreads() {
    string pid(static_cast<int>(::getpid()));
    // The pid keeps starters on one node apart: pid 4711 listens on "/.4711_startd_sun" below the
    // communication directory.
    startdSocketPath = configuredCommDir + "/." + pid + "_startd_sun";
    if (enableUnixConnection() < 0) {
        dprintfx(D_ALWAYS, "%s Cannot open the node daemon socket %s. Exiting\n", step_id.c_str(),
                 startdSocketPath.c_str());
        this->exit(1);
    }
    // The hand-over socket serves parallel and MPICH steps: a starter given its
    // step by id opens none (a serial step never takes a descriptor); a prestarted
    // one may yet be given any step.
    string error;
    if (stepIdText.length() == 0 && enableBaseUnixSocket(error) != 0) dprintfx(D_ALWAYS, "%s", error.c_str());
    // Set before processJob, so that a child started for the step is reaped even if it ends at
    // once.
    SingleThread::watchChildren(&Starter::childrenEnded, this);

    if (stepIdText.length()) {
        auto* tx = new SendJobStepOutboundTransaction(this, stepIdText);
        // Keeps the transaction alive until the matching rel_ref; enqueueToStartd takes and drops
        // a reference of its own in between.
        tx->get_ref("Starter::startThreads");
        return_code r = enqueueToStartd(tx);
        tx->rel_ref("Starter::startThreads");
        // The job is tested as well as the verdict, because an exchange can break off without
        // setting TRANSMIT_FAILED and still leave the starter without a job.
        if (r == TRANSMIT_FAILED || !job) {
            dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
            this->exit(7);
        }
        processJob();
    } else {
        auto* tx = new AvailableStarterOutboundTransaction(this);
        tx->get_ref("Starter::startThreads");
        return_code r = enqueueToStartd(tx);
        tx->rel_ref("Starter::startThreads");
        if (r == TRANSMIT_FAILED) {
            dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
            this->exit(8);
        }
    }
    // The frame's main runs the dispatcher next, for the rest of the process's life.
}

// Makes one delivery over the current route: the daemon's Unix socket, or its TCP port once
// localStartdDisabled_ is set. The flag given to setDestination tells reInit which route is in
// use, and so whether running out of retries means a fallback or a final failure.
void Starter::queueLocalStartd(OutboundTransAction* tx) {
    auto* st = dynamic_cast<StarterOutboundTransaction*>(tx);
    int delivered;
    if (!localStartdDisabled_) {
        string path = configuredCommDir + "/" + kStartdSocketFile;
        if (st) st->setDestination(string("path ") + path, true);
        SynchronousQueue q(path.c_str(), ZV_STREAM_SOCKET);
        delivered = q.send(tx);
    } else {
        int port = configInt("STARTD_STREAM_PORT");
        string host = localHostName();
        if (st) st->setDestination(string("port ") + string(port), false);
        SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
        delivered = q.send(tx, Machine::get_machine(host.c_str()));
    }
    // A route that ended without the transaction's own verdict failed for good.
    if (!delivered && transmitResult == TRANSMIT_NONE) transmitResult = TRANSMIT_FAILED;
}

// Sends synchronously and returns the verdict that the transaction left in transmitResult. When
// the Unix socket is given up, the same transaction is sent once more over the port, so a caller
// sees a failure only after the second route has failed too or the peer has refused.
Starter::return_code Starter::enqueueToStartd(OutboundTransAction* tx) {
    static const char* const kSig = "Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)";
    // Clears the verdict of an earlier transaction, which would otherwise be taken for this one's.
    transmitResult = TRANSMIT_NONE;
    tx->get_ref(kSig);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", kSig,
             static_cast<void*>(tx), tx->display_ref());
    // Remembered so that unsetEuid runs only when the switch took place.
    bool switched = setEuid(adminUid) == 0;
    queueLocalStartd(tx);
    if (switched) unsetEuid();
    if (transmitResult == TRANSMIT_FALLBACK) {
        // Later transactions then go straight to the port instead of using up their retries on the
        // socket first.
        localStartdDisabled_ = true;
        // Must be cleared before the second send: queueLocalStartd records a failed delivery only
        // while the verdict is still TRANSMIT_NONE.
        transmitResult = TRANSMIT_NONE;
        queueLocalStartd(tx);
    }
    return_code r = transmitResult == TRANSMIT_FAILED ? TRANSMIT_FAILED : TRANSMIT_NONE;
    // Logged before the release, with the count it will leave, because the transaction may be gone
    // afterwards.
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", kSig,
             static_cast<void*>(tx), tx->display_ref() - 1);
    tx->rel_ref(kSig);
    return r;
}

// ---- the hand-over socket

int Starter::enableBaseUnixSocket(string& error) {
    // Returns 0 with the socket watched, or 1 with the message in error. The caller does the
    // logging, since startup and recovery word the failure differently.
    string path = configuredCommDir + "/." + string(static_cast<int>(::getpid())) + "_pos_sun";
    handOverListenInfo.owner_uid = adminUid;
    handOverListenInfo.owner_gid = adminGid;
    handOverListenInfo.setPath(path.c_str());
    if (openUnixSocket(&handOverListenInfo) == 0 && handOverListenInfo.get_fd() >= 0) {
        handOverListenInfo.state = 0;
        SingleThread::register_fd(handOverListenInfo.get_fd(), &Starter::baseUnixSocketReady,
                                  &handOverListenInfo);
        return 0;
    }
    // Saved at once; building the message may change errno.
    int e = errno;
    dprintfToBuf(error, D_ALWAYS, 1, 21,
                 "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                 baseName_.c_str(), path.c_str(), e, std::strerror(e));
    return 1;
}

// Returns the port to hand out, or -1 for a null info or a failed open. Port 0 asks the system for
// a free one.
int Starter::enableMasterListenSocket(InetListenInfo* info) {
    if (!info) return -1;
    info->port = 0;
    if (enableStreamConnection(info) < 0) return -1;
    // The pointer is kept, not a copy, and servingListener compares it by address, so info must
    // outlive its use as a listener.
    masterListenInfo_ = info;
    return info->port;
}

void Starter::baseUnixSocketReady(void* info) {
    if (theStarter) theStarter->startBaseUnixConnection(static_cast<UnixListenInfo*>(info));
}

// Handles one hand-over connection from accept to close on the dispatcher's thread, then makes the
// listener ready for the next. A failed accept closes the listener, which leads to the reopening
// at the end.
void Starter::startBaseUnixConnection(UnixListenInfo* info) {
    static const char* const kSig = "void Starter::startBaseUnixConnection(UnixListenInfo*)";
    // The configuration lock is given up around the accept, so a wait there does not hold up
    // others; it is taken again for reading before the configuration or the job is used.
    configLock().v(kSig);
    int conn = ::accept4(info->get_fd(), nullptr, nullptr, SOCK_CLOEXEC);
    int e = errno;
    configLock().pr(kSig);
    if (conn < 0) {
        dprintfx(D_ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n",
                 step_id.c_str(), info->path.c_str(), e, std::strerror(e));
        info->close();
    } else {
        // Limits the read of the command and also the receipt of the descriptor that follows on
        // the same connection.
        timeval tv{kHandOverReadSeconds, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int command = 0;
        ssize_t n = ::read(conn, &command, sizeof command);
        if (n != static_cast<ssize_t>(sizeof command))
            dprintfx(D_ALWAYS, "%s Unable to read command from unix domain socket for path, %s.\n",
                     step_id.c_str(), info->path.c_str());
        else if (isHandOverCommand(command))
            receiveOpenSocket(conn, command);
        else
            dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n",
                     step_id.c_str(), command, info->path.c_str());
        ::close(conn);
    }
    // The listener is registered again after each connection it survives; otherwise the dispatcher
    // would not call back for the next peer.
    if (info->get_fd() >= 0) {
        SingleThread::register_fd(info->get_fd(), &Starter::baseUnixSocketReady, info);
        return;
    }
    string error;
    if (enableBaseUnixSocket(error) != 0)
        dprintfx(D_ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n", step_id.c_str(),
                 info->path.c_str());
}

// Takes the descriptor that follows the command and passes it to the job manager. Until that call
// the descriptor belongs to this method, so the early returns after a successful receipt close it;
// the connection itself stays the caller's to close.
void Starter::receiveOpenSocket(int fd, int command) {
    if (command == CMD_SpawnParallelTaskManager)
        dprintfx(D_ALWAYS, "%s Received SpawnParallelTaskManagerCmd command.\n", step_id.c_str());
    else
        dprintfx(D_ALWAYS, "%s Received PassOpenSocket command.\n", step_id.c_str());
    char data[32];
    // Filled with a nonzero byte so that check bytes the peer did not send cannot pass for the two
    // zeros expected below.
    std::memset(data, 'a', sizeof data);
    int passed = -1;
    string why;
    ssize_t n = zv::recvFd(fd, &passed, data, sizeof data, &why);
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: Can't receive open fd: %s.\n", step_id.c_str(),
                 why.c_str());
        return;
    }
    if (data[0] != 0 || data[1] != 0) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n",
                 step_id.c_str());
        ::close(passed);
        return;
    }
    dprintfx(D_JOB, "%s receiveOpenSocket: Received fd %d\n", step_id.c_str(), passed);
    if (!jobManager) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: no job manager for command %d; the descriptor is closed.\n",
                 step_id.c_str(), command);
        ::close(passed);
        return;
    }
    jobManager->runSlaveTask(passed, command);
}

// ---- the child socket and the listener of a command

int Starter::childListenSocket(Step* step, string& error) {
    // Named after the step rather than the pid, so the job's processes can be given a path that
    // depends on the step alone. The owner comes from the job's credential, with -1 for both ids
    // when there is none.
    string path = configuredCommDir + "/." + stepIdText + "_child_sun";
    Credential* c = step && step->job() ? step->job()->credential() : nullptr;
    childListenInfo.owner_uid = c ? static_cast<uid_t>(c->uid) : static_cast<uid_t>(-1);
    childListenInfo.owner_gid = c ? static_cast<gid_t>(c->gid) : static_cast<gid_t>(-1);
    childListenInfo.setPath(path.c_str());
    // As root: the socket goes to the job's user.
    uid_t was = ::geteuid();
    if (was != 0 && ::seteuid(0) != 0) was = 0;
    int rc = enableUnixConnection(&childListenInfo);
    int e = errno;
    if (was != 0 && ::seteuid(was) != 0)
        dprintfx(D_ALWAYS, "%s Cannot set the effective user id back to %d.\n", step_id.c_str(),
                 static_cast<int>(was));
    if (rc == 0) {
        // Set only after a successful open, so a failure leaves the earlier value in place.
        childSocketPath = childListenInfo.path;
        return 0;
    }
    dprintfToBuf(error, D_ALWAYS, 1, 21,
                 "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                 baseName_.c_str(), path.c_str(), e, std::strerror(e));
    return 1;
}

// Tells by address which listener the current transaction came in on; commandFilter uses the
// answer to hold each command to its own socket.
Starter::ListenerKind Starter::servingListener() const {
    ListenInfo* serving = transactionListener();
    if (!serving) return NO_LISTENER;
    if (serving == unix_listener_) return NODE_DAEMON_SOCKET;
    if (serving == &childListenInfo) return CHILD_SOCKET;
    if (masterListenInfo_ && serving == masterListenInfo_) return MASTER_PORT;
    return NO_LISTENER;
}

const char* Starter::listenerText(ListenerKind k) {
    switch (k) {
        case NODE_DAEMON_SOCKET:
            return "the node daemon socket";
        case CHILD_SOCKET:
            return "the child socket";
        case MASTER_PORT:
            return "the MPICH master port";
        default:
            return "no starter listener";
    }
}

int Starter::jobOwnerUid() const {
    Credential* c = job ? job->credential() : nullptr;
    return c ? c->uid : -1;
}

void Starter::childrenEnded(void*) { ProcessMgr::instance()->reapChildren(); }
