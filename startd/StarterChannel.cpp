// The starter channel: the per-step queue to the starter's command socket, the
// hand-over of the step's job (SendJobStep 88 asked by the starter, JobStep 128 to
// a prestarted one), AvailableStarter (129) and descriptor passing (76, 130, 167).
#include "StarterChannel.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CommandDriver.h"
#include "Control.h"
#include "NodeCommands.h"
#include "NodeFrame.h"
#include "NodeStep.h"
#include "StartdMachine.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "cmds/ParallelCmds.h"
#include "cmds/StepCmds.h"
#include "frame/NetProcess.h"
#include "net/FdPassing.h"
#include "net/MachineQueue.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

// Gives the pid that the kernel recorded for the other end of the connection, not one read from
// the stream. It is -1 when there is no descriptor or the query fails, so a caller must check for
// a positive value before taking it as a process.
pid_t zv::unixPeerPid(ZvStream& s) {
    int fd = s.get_fd();
    if (fd < 0) return -1;
    ucred uc{};
    socklen_t len = sizeof uc;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return -1;
    return uc.pid;
}

// The step's job onto the stream. The job's machine list holds this node's own
// machine record, which other threads change under its lock.
int routeJobLocked(ZvStream& s, StartdStep* step) {
    static const char* const kFn = "int routeJobLocked(ZvStream&, StartdStep*)";
    StartdMachine* m = stepExecution().machine();
    // A shared lock is enough, since encoding reads the record. Both callers already hold the
    // step's lock, so the order is step first, machine second; taking them the other way round
    // elsewhere could deadlock. The record is left open for the caller to end.
    if (m) m->readLock(kFn);
    int ok = Element::route_encode(s, step->job());
    if (m) m->unlock(kFn);
    return ok;
}

// ---- outbound base

StartdOutboundTransaction::StartdOutboundTransaction(int cmd, StartdStep* s)
    : OutboundTransAction(cmd, ZV_STREAM_SOCKET), step(s) {
    senderType = ZV_ROUTE_STARTD;
    receiverType = ZV_ROUTE_STARTER;
    // The transaction holds its own reference until its destructor, so the step outlives its time
    // in the queue.
    if (step) step->ref("StartdOutboundTransaction::StartdOutboundTransaction(int, SocketType, StartdStep*)");
}

StartdOutboundTransaction::~StartdOutboundTransaction() {
    if (step) step->unref("virtual StartdOutboundTransaction::~StartdOutboundTransaction()");
}

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep* s, int limit)
    : StartdOutboundTransaction(CMD_JobStepCmd, s), retry_limit(limit) {}

void JobStepOutboundTransaction::do_command() {
    static const char* const kFn = "virtual void JobStepOutboundTransaction::do_command()";
    stream->encode();
    // Held across the sending and the wait for the ack, so other holders of the lock see the step
    // before or after the hand-over, not in the middle. The base class accepts a null step, but
    // this command needs a real one.
    SemaphoreGuard g(step->stepLock());
    stream->setRouteFlag(zv_route_word(ZV_ROUTE_STARTD, ZV_ROUTE_STARTER, CMD_JobStepCmd));
    result = routeJobLocked(*stream, step) && stream->endofrecord(TRUE);
    if (!result) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", kFn,
                 step->id().c_str(), errno);
        return;
    }
    stream->decode();
    int ack = 0;
    // The arrival of the ack counts; its value is not looked at. Without it the result becomes 0
    // and the step is not marked as handed over, even though the job was sent.
    if (stream->skiprecord() && stream->route(ack)) {
        step->flags_word |= StartdStep::F_HANDED;
    } else {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", kFn,
                 step->id().c_str(), errno);
        result = 0;
    }
}

int JobStepOutboundTransaction::reInit(int) {
    if (stepExecution().frame().shuttingDown()) return 0;
    ++retry_count;
    dprintfx(D_ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", retry_count);
    // With retry_limit 2, the first two failures answer 1 and the third answers 0; a limit of 0
    // allows no retry. A shutdown answers 0 before anything is counted.
    return retry_count <= retry_limit ? 1 : 0;
}

// ---- the step's queue to its starter

string StartdStep::starterUnixPath() {
    // Built again whenever the starter changed (a recovery starter listens on a
    // path of its own).
    if (starter_socket_path.length() == 0 || socket_path_pid != starter_pid) {
        // Starter 4711 gets the name .4711_startd_sun in the communication directory. The pid
        // stored beside the path ties the cached value to that starter.
        starter_socket_path =
            stepExecution().frame().commDirectory() + "/." + string(starter_pid) + "_startd_sun";
        socket_path_pid = starter_pid;
    }
    return starter_socket_path;
}

MachineQueue* StartdStep::unixStreamQueue() {
    string path = starterUnixPath();
    if (starter_queue && !(starter_queue->queuePath == path)) {
        // Gives up the step's reference to the former starter's queue, so later transactions go to
        // a queue built on the new path.
        starter_queue->rel_ref("MachineQueue* StartdStep::unixStreamQueue()");
        starter_queue = nullptr;
    }
    if (!starter_queue) starter_queue = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    return starter_queue;
}

void StartdStep::queueToStarter(OutboundTransAction* t) {
    unixStreamQueue()->enQueue(t, stepExecution().machine());
}

void StartdStep::kill_starter(int sig) {
    // kill with pid 0 would signal the daemon's own process group, and with -1 every process it
    // may signal, so a pid that is not set must stop here.
    if (starter_pid <= 0) return;
    // The starter may run under another user, so the signal is sent with root's effective uid,
    // which is given back straight after.
    NetProcess::setEuid(0);
    ::kill(starter_pid, sig);
    NetProcess::unsetEuid();
    dprintfx(D_ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", sig, starter_pid);
}

// ---- descriptor passing

void StartdStep::pass_open_socket(ZvStream& s, int command) {
    auto* ns = dynamic_cast<NetRecordStream*>(&s);
    FileDesc* fdesc = ns ? ns->fileDesc() : nullptr;
    if (!fdesc) return;
    // The stream lets go of the descriptor here. This method now owns it and must close it on each
    // path below, and the stream can no longer answer the client.
    int fd = fdesc->release();
    ns->dropFileDesc();
    if (fd >= 0) {
        // Blocking mode belongs to the open socket, not to one descriptor number, so the starter's
        // copy will be blocking too.
        int off = 0;
        ::ioctl(fd, FIONBIO, &off);
    }
    string path = stepExecution().frame().commDirectory() + "/." + string(starter_pid) + "_pos_sun";
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path must leave room for the closing zero that strcpy writes: with the 108 bytes of
    // sun_path on Linux, 107 characters fit and 108 do not.
    bool connected = sock >= 0 && static_cast<size_t>(path.length()) < sizeof un.sun_path;
    if (connected) {
        std::strcpy(un.sun_path, path.c_str());
        connected = ::connect(sock, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
    }
    if (!connected) {
        dprintfx(D_ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", id().c_str(), errno);
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", id().c_str(),
                 errno);
        if (sock >= 0) ::close(sock);
        if (fd >= 0) ::close(fd);
        return;
    }
    // The command goes ahead of the descriptor as a plain int in host byte order, which works
    // because both ends are on this node. If it cannot be written, the descriptor is not sent.
    int cmd = command;
    if (::write(sock, &cmd, sizeof cmd) != static_cast<ssize_t>(sizeof cmd)) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n",
                 id().c_str(), errno);
    } else {
        // A Unix stream socket needs at least one ordinary byte to carry a descriptor along; these
        // two zeros are that data.
        const char zero[2] = {0, 0};
        if (zv::sendFd(sock, fd, zero, 2) != 0)
            dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n",
                     id().c_str(), errno);
    }
    ::close(sock);
    // The receiver gets its own copy of the descriptor, so closing this one does not end the
    // client's connection.
    if (fd >= 0) ::close(fd);
}

void StarterTable::pass_open_socket(ZvStream& s, const string& stepId, int command) {
    // The entry comes with a reference that each way out drops once. A refused caller also has the
    // step set to null, so it gets the same -8 as for an unknown step.
    StartdStep* step = getEntry(stepId);
    // Only the step's owner or root may reach its starter.
    if (step && s.peer_uid != 0 && static_cast<int>(s.peer_uid) != step->owner_uid) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s: uid %d is neither the owner of the step nor root.\n",
                 stepId.c_str(), static_cast<int>(s.peer_uid));
        step->unref("void StarterTable::pass_open_socket(ZvStream&, string&, int)");
        step = nullptr;
    }
    if (!step) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", stepId.c_str());
        s.encode();
        int answer = -8;
        if (s.route(answer)) s.endofrecord(TRUE);
        return;
    }
    step->pass_open_socket(s, command);
    step->unref("void StarterTable::pass_open_socket(ZvStream&, string&, int)");
}

namespace {

// 76, 130 and 167: a process of a running step reaches its starter.
template <int Command>
class PassSocketCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        string id;
        stream->decode();
        if (!stream->route(id)) {
            dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
            result = 0;
            return;
        }
        if (Command == CMD_PassOpenSocketStartd) {
            dprintfx(D_TRANSARRIVAL, "@@@ PassOpenSocketStartd stepid %s\n", id.c_str());
            dprintfx(D_JOB, "PASS_SOCKET: received PASS_OPEN_SOCKET for job step %s.\n", id.c_str());
            stream->encode();
            // This command alone is acknowledged before the look-up. The 1 confirms that the step
            // id arrived, not that the step exists, so a -8 can still follow.
            int one = 1;
            if (stream->route(one)) stream->endofrecord(TRUE);
        } else if (Command == CMD_SpawnParallelTaskManager) {
            dprintfx(D_TRANSARRIVAL, "@@@ SpawnParallelTaskManager stepid %s\n", id.c_str());
            dprintfx(D_JOB, "PASS_SOCKET: received SPAWN_PARALLEL_TASKMANAGER for job step %s.\n",
                     id.c_str());
        } else {
            dprintfx(D_JOB, "PASS_SOCKET: received SPAWN_MPICH_TASK for job step %s.\n", id.c_str());
        }
        served<StepExecution>().starter_table.pass_open_socket(*stream, id, Command);
    }
};

// SendJobStep (88) from a starter started for the step.
class SendJobStepInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        static const char* const kFn = "virtual void SendJobStepInboundTransaction::do_command()";
        string id;
        stream->decode();
        if (!stream->route(id)) {
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", errno);
            result = 0;
            return;
        }
        dprintfx(D_TRANSARRIVAL, "@@@ SendJobStepCmd stepid %s\n", id.c_str());
        // What follows may wait for the step's start order: without the global
        // thread control, which that order does not hold either.
        zv_lose_control();
        StarterTable& table = served<StepExecution>().starter_table;
        pid_t from = zv::unixPeerPid(*stream);
        StartdStep* step = nullptr;
        bool give = false;
        int starter = 0;
        // The step and its starter's pid (read under the step's lock, which the
        // start holds until the pid is recorded).
        auto lookUp = [&] {
            // lookUp can run twice; dropping the earlier reference first lets the single unref at
            // the end balance the last getEntry.
            if (step) step->unref(kFn);
            step = table.getEntry(id);
            give = step != nullptr;
            starter = 0;
            if (give) {
                // The guard ends with this block, so the step's lock is free again before
                // awaitAhead waits for a start that may need it.
                SemaphoreGuard g(step->stepLock());
                give = !step->isTerminated();
                starter = step->starter_pid;
            }
        };
        lookUp();
        // Only the step's own starter gets its job. A starter spawned ahead of its
        // step asks before the order is answered and entered: it waits for the
        // order, then looks again.
        if (from > 0 && from != starter) {
            // If starter 4711 asks before its step is entered, starter is 0 and differs from 4711,
            // so it waits; the second look then finds 4711 recorded and the job can be given. An
            // unrelated process takes this way too and is refused below.
            table.awaitAhead(id, from);
            lookUp();
        }
        // An unknown peer is refused on its own account, so a pid of 0 cannot match a step that
        // has no starter recorded yet.
        if (give && (from <= 0 || from != starter)) {
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: Step %s asked by process %d, which is not its starter (%d).\n",
                     id.c_str(), static_cast<int>(from), starter);
            give = false;
        } else if (!give) {
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", id.c_str());
        }
        stream->encode();
        // Sent for refusals as well, so the starter knows whether a job record follows: 1 for yes,
        // 0 for no. If the answer cannot be sent, the job is held back too.
        int answer = give ? 1 : 0;
        bool sent = stream->route(answer) && stream->endofrecord(TRUE);
        if (!sent)
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", kFn, id.c_str());
        if (give && sent) {
            // lookUp released the step's lock, so it is taken again for the hand-over, ahead of
            // the machine lock inside routeJobLocked.
            SemaphoreGuard g(step->stepLock());
            stream->setRouteFlag(zv_route_word(ZV_ROUTE_STARTD, ZV_ROUTE_STARTER, CMD_SendJobStep));
            if (routeJobLocked(*stream, step) && stream->endofrecord(TRUE)) {
                stream->decode();
                int ack = 0;
                if (stream->skiprecord() && stream->route(ack))
                    step->flags_word |= StartdStep::F_HANDED;
                else
                    dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", kFn,
                             id.c_str(), errno);
            } else {
                dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", kFn,
                         id.c_str(), errno);
                result = 0;
            }
        }
        if (step) step->unref(kFn);
    }
};

// AvailableStarter (129): a prestarted starter is ready.
class AvailableStarterInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        int pid = 0;
        stream->decode();
        if (!stream->route(pid)) {
            dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n",
                     errno);
            result = 0;
            return;
        }
        dprintfx(D_TRANSARRIVAL, "@@@ AvailableStarterCmd starterpid %d\n", pid);
        // A starter announces itself, not another process.
        pid_t from = zv::unixPeerPid(*stream);
        // The result is left as it was: a wrong announcement is logged and dropped, not treated as
        // a failed read, and the starter is not made available.
        if (from != pid) {
            dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Process %d announced starter %d; ignored.\n",
                     static_cast<int>(from), pid);
            return;
        }
        served<StepExecution>().starter_table.makeAvailable(pid);
    }
};

}  // namespace

// The last three share the PassSocketCommand template; its command number also travels to the
// starter ahead of the descriptor.
ZV_NODE_COMMAND_BODY(sendJobStep, SendJobStepInboundTransaction)
ZV_NODE_COMMAND_BODY(availableStarter, AvailableStarterInboundTransaction)
ZV_NODE_COMMAND_BODY(passOpenSocket, PassSocketCommand<CMD_PassOpenSocketStartd>)
ZV_NODE_COMMAND_BODY(spawnParallelTaskManager, PassSocketCommand<CMD_SpawnParallelTaskManager>)
ZV_NODE_COMMAND_BODY(spawnMpichParallelTask, PassSocketCommand<CMD_SpawnMpichParallelTaskCmd>)
