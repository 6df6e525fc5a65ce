/*
 * Carries out the starter's side of its exchanges with the node daemon, the scheduler and a parent
 * starter. The constructors keep what is to be sent, and do_command later performs one exchange on
 * the stream: encode, route the fields, close the record with endofrecord, and, where an answer is
 * expected, turn to decode and call skiprecord before reading it. The member result carries the
 * outcome: a failed call leaves it at zero and ends the exchange, because nothing later in the
 * record would make sense to the peer.
 */
#include "StarterOutbound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "JobMgr.h"
#include "Starter.h"
#include "base/dprintf.h"
#include "cmds/CkptCmds.h"
#include "cmds/StepCmds.h"
#include "model/StepDatum.h"
#include "net/NetFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }
}  // namespace

// ---- JobStatus (63)

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step* step, JobMgr* mgr)
    : StarterOutboundTransaction(CMD_JobStatus, Starter::theStarter), step_(step), mgr_(mgr) {
    // Without a step the id and the buffer stay empty, and do_command returns after its log line
    // without touching the stream.
    if (!step_) return;
    step_id_ = step_->id();
    const char* state = mgr_ && mgr_->statusMgr() ? mgr_->statusMgr()->stateName() : "Unknown";
    dprintfx(D_JOB, "%s Preparing step buffer to send %s status to Startd\n", prefix(), state);
    // The step is encoded once, now: every attempt sends the state of this moment.
    if (!zv::encodeStatusDatum(step_, buffer_)) dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", prefix());
}

void StarterStatusOutboundTransaction::do_command() {
    const char* state = mgr_ && mgr_->statusMgr() ? mgr_->statusMgr()->stateName() : "Unknown";
    dprintfx(D_ALWAYS, "%s Sending %s status to Startd\n", prefix(), state);
    if (!step_) return;
    ZvStream& s = *stream;
    s.encode();
    // route works in both directions and so takes a variable it may write to; the local copy keeps
    // step_id_ unchanged for a later attempt.
    string id = step_id_;
    if (!(result = s.route(id))) {
        dprintfx(D_ALWAYS | D_NLS, 28, 56, "%1$s: 2539-426 Cannot send step id %2$s.\n", dprintf_command(),
                 step_id_.c_str());
        return;
    }
    std::vector<char> bytes = buffer_;
    if (!(result = s.routeBytes(bytes))) {
        dprintfx(D_ALWAYS | D_NLS, 28, 54, "%1$s: 2539-424 Cannot send step %2$s.\n", dprintf_command(),
                 step_id_.c_str());
        return;
    }
    if (!(result = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS | D_NLS, 28, 55, "%1$s: 2539-425 Cannot send end of record for step %2$s.\n",
                 dprintf_command(), step_id_.c_str());
        return;
    }
    s.decode();
    // When skiprecord fails, route is not called and acknowledgement keeps its initial -1, which
    // tells a missing answer from one that arrived.
    result = s.skiprecord() && s.route(acknowledgement);
    if (!result)
        dprintfx(D_ALWAYS | D_NLS, 28, 57, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                 dprintf_command(), step_id_.c_str());
}

// ---- UserTasksTerminated (117)

UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(Starter* starter,
                                                                               const string& stepId)
    : StarterOutboundTransaction(CMD_UserTasksTerminatedTx, starter, 10), step_id_(stepId) {}

void UserTasksTerminatedOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "%s Sending UserTasksTerminatedTx to startd.\n", prefix());
    s.encode();
    string id = step_id_;
    // The chain stops at the first failure, so no end of record follows an id that could not be
    // sent, and result holds the outcome of the last call made.
    if (!(result = s.route(id)) || !(result = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", prefix(), errno);
        return;
    }
    s.decode();
    // The value of the answer is not examined: its arrival is what makes the exchange succeed.
    int ack = 0;
    if (!(result = s.skiprecord()) || !(result = s.route(ack)))
        dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", prefix(),
                 errno);
}

// ---- GetCredentials (81)

GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(Starter* starter, Credential* cred,
                                                                     const string& stepId)
    : StarterOutboundTransaction(CMD_SendCredentials, starter), cred_(cred), step_id_(stepId) {
    senderType = 0;
    receiverType = 0;
}

void GetCredentialsOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Sending request for credentials to Schedd\n", step_id_.c_str());
    s.encode();
    string id = step_id_;
    if (!(result = s.route(id)) || !(result = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n",
                 step_id_.c_str(), errno);
        return;
    }
    s.decode();
    Element* e = cred_;
    // The decoder is handed the existing credential and fills it in place. If e points elsewhere
    // afterwards, the data did not land in cred_, and the exchange counts as failed.
    if ((result = s.skiprecord()) && (result = Element::route_decode(s, e)) && e == cred_)
        dprintfx(D_FULLDEBUG, "%s Received credentials.\n", step_id_.c_str());
    else {
        // The pointer comparison can fail while result is still nonzero from the decode, so it is
        // cleared explicitly.
        result = 0;
        dprintfx(D_ALWAYS, "%s Error receiving credentials, errno =%d.\n", step_id_.c_str(), errno);
    }
}

// ---- GetExecutable (59)

namespace {
// Between the request and its answer, and between two chunks of the file.
constexpr int kAnswerTimeoutMs = 60000;
}  // namespace

// error is borrowed, not owned: it must outlive the transaction, or be null when the caller wants
// no message text.
GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(Starter* starter, const string& stepId,
                                                                   const string& path, string* error)
    : StarterOutboundTransaction(CMD_SendExecutable, starter), step_id_(stepId), path_(path), error_(error) {
    senderType = 0;
    receiverType = 0;
}

void GetExecutableOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Sending request for executable to Schedd\n", prefix());
    s.encode();
    string id = step_id_;
    if (!(result = s.route(id)) || !(result = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n",
                 prefix(), errno);
        return;
    }
    // A scheduler that never answers must not keep the step waiting for ever.
    if (auto* rs = dynamic_cast<NetRecordStream*>(&s)) rs->setReadTimeout(kAnswerTimeoutMs);
    s.decode();
    // The scheduler's int comes before any file data; zero means that no file follows.
    int found = 0;
    if (!(result = s.skiprecord()) || !(result = s.route(found))) {
        dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Schedd, errno=%d.\n", prefix(),
                 errno);
        return;
    }
    if (found == 0) {
        dprintfx(D_ALWAYS, "%s Schedd could not locate executable for step, %s.\n", prefix(),
                 step_id_.c_str());
        // The exchange itself went well, so result is nonzero here and must be cleared. openFailed
        // stays 0, which separates this case from a file that could not be opened locally.
        result = 0;
        return;
    }
    // Write-only and create (0x41), then truncated: an older, longer file must not
    // keep its tail behind the new contents.
    const int flags = O_WRONLY | O_CREAT;
    // The user switch surrounds open alone, so that a new file belongs to openAs. It is tried only
    // by a process whose effective uid is root.
    uid_t before = ::geteuid();
    bool asUser = openAs >= 0 && before == 0 && ::seteuid(static_cast<uid_t>(openAs)) == 0;
    int fd = ::open(path_.c_str(), flags | O_CLOEXEC, 0775);
    // Returning to the earlier uid and logging can both change errno, so the value from open is
    // kept and put back for the error branch below.
    int openErrno = errno;
    if (asUser && ::seteuid(before) != 0)
        dprintfx(D_ALWAYS, "%s Cannot return to uid %d. errno=%d\n", prefix(), static_cast<int>(before),
                 errno);
    errno = openErrno;
    // ftruncate works through the descriptor's write access, so it does not matter that the uid
    // has already been switched back.
    if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
        // close may overwrite errno; keeping it lets the next block report why the truncation
        // failed, with fd at -1 to lead there.
        int e = errno;
        ::close(fd);
        fd = -1;
        errno = e;
    }
    if (fd < 0) {
        int e = errno;
        // %o prints the open flags, not the permissions: O_WRONLY | O_CREAT, 0x41, appears as 101.
        if (error_)
            dprintfToBuf(*error_, D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                         starter_->baseName().c_str(), path_.c_str(), flags, e, std::strerror(e));
        result = 0;
        openFailed = 1;
        return;
    }
    dprintfx(D_FULLDEBUG, "%s Opened executable file, %s\n", prefix(), path_.c_str());
    FileDesc file(fd, FileDesc::TCP);
    // The int was read from the current record; this moves on to the next one before the file is
    // received.
    result = s.skiprecord();
    NetFile nf(path_.c_str(), &file, s);
    // Negative values are negated errno numbers, so a failed skiprecord joins the same path as
    // -EIO and is logged as 5. A count of 0 is a success: an empty file is valid.
    long long n = result ? nf.receive() : -EIO;
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s Error receiving executable file, errno =%d.\n", prefix(),
                 static_cast<int>(-n));
        result = 0;
    } else {
        dprintfx(D_FULLDEBUG, "%s Received executable file, received %s bytes.\n", prefix(),
                 string(n).c_str());
        result = 1;
    }
}

// ---- StartupFailure (87)

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(const string& message)
    : OutboundTransAction(CMD_StarterFailure, ZV_STREAM_SOCKET), message_(message) {}

void StartupFailureOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Sending startup failure message to parent Starter.\n", prefix());
    s.encode();
    // Taken when sending, in the process that runs the transaction, so it is that process's own
    // id.
    int pid = static_cast<int>(::getpid());
    if (!(result = s.route(pid))) {
        dprintfx(D_ALWAYS, "%s Could not send process id to parent Starter, errno=%d.\n", prefix(), errno);
        return;
    }
    string msg = message_;
    // One endofrecord closes both fields, so the pid and the message reach the parent as a single
    // record.
    if (!(result = s.route(msg)) || !(result = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s Could not send startup error message to parent Starter, errno=%d.\n", prefix(),
                 errno);
        return;
    }
    s.decode();
    int ack = 0;
    if (!(result = s.skiprecord()) || !(result = s.route(ack)))
        dprintfx(D_ALWAYS, "%s Could not receive acknowledgement from parent Starter, errno=%d.\n", prefix(),
                 errno);
}

// The count is lowered before the test: starting from 3, the first two calls return 1 with 2 and 1
// left, and the third returns 0. The argument plays no part.
int StartupFailureOutboundTransaction::reInit(int) { return --remaining > 0 ? 1 : 0; }

// ---- CkptUpdate (93)

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(Starter* starter, const CkptUpdateData& u)
    : StarterOutboundTransaction(CMD_CkptUpdate, starter), data_(u) {}

void CkptUpdateOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    if (!(result = data_.route(s) && s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s Cannot send CkptUpdate (%s), errno=%d.\n", data_.step_id.c_str(),
                 CkptUpdateData::eventName(data_.event), errno);
        return;
    }
    // For an update that gets no answer the exchange ends here with reply still 0; reading on
    // would wait for a record that is not coming.
    if (!data_.answered()) return;
    s.decode();
    result = s.skiprecord() && s.route(reply);
}

// ---- MpichReady (164), MpichTerminateStep (166), SendTaskStatus (168)

MpichOutboundTransaction::MpichOutboundTransaction(int command, Starter* starter, int receiver,
                                                   int retryLimit)
    : StarterOutboundTransaction(command, starter, retryLimit) {
    senderType = ZV_ROUTE_STARTER;
    receiverType = receiver;
}

void MpichOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    // Starting at 1 lets a transaction without items still send its end of record.
    result = 1;
    for (Item& i : items_) {
        // isInt selects the field but is not sent itself, so the order of the addInt and addText
        // calls must match what the receiver reads.
        result = i.isInt ? s.route(i.value) : s.route(i.text);
        if (!result) break;
    }
    if (result) result = s.endofrecord(TRUE);
    if (!result)
        dprintfx(D_ALWAYS, "%s Cannot send %s, errno=%d.\n", Starter::step_id.c_str(),
                 transaction_name(command), errno);
}
