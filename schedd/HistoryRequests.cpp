/*
 * Serves two requests on the connection's stream: a history file transfer and a purge of named
 * machines. The transfer checks the sender, reads which file is wanted, and answers with a status;
 * the file's bytes follow only a status of 1, and the peer's acknowledgement then decides the
 * truncation. The history file stays locked from init to complete, so appends wait for the whole
 * transfer. The purge acknowledges the request first, then checks the sender and passes each host
 * to the daemon.
 */
#include "HistoryRequests.h"

#include <memory>

#include "CmdParms.h"
#include "SenderRule.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "net/NetFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

// status is a copy because route needs a variable to work on; callers can so pass plain numbers.
int sendStatus(ZvStream& s, int status) {
    s.encode();
    return s.route(status) && s.endofrecord(TRUE) ? 1 : 0;
}

}  // namespace

// Sends the same -2 as a missing file, so the peer cannot tell the two apart by the number.
int GetHistoryInboundTransaction::validateFailure() {
    dprintfx(D_FULLDEBUG, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
    stream->encode();
    int status = -2;
    if (!stream->route(status)) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
        return 0;
    }
    result = stream->endofrecord(TRUE) ? 1 : 0;
    return result;
}

void GetHistoryInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    dprintfx(D_TRANSARRIVAL, "@@@ GET_HISTORY\n");
    int status = 0;
    // A refusal is only noted here; the selector is read before the stream turns to encoding the
    // answer.
    if (!d.senderAllowed(SenderRule::Administrator, s, peer)) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
        status = -3;
    }
    int selector = 0;
    s.decode();
    // Peers below 90 send no selector: for version 89 nothing is read and 0 selects the job
    // history.
    if (s.peer_version >= 90 && !s.route(selector)) {
        result = 0;
        return;
    }
    if (status == -3) {
        sendStatus(s, -3);
        dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
        return;
    }
    // The file object is held for the transfer (a reconfiguration may replace it).
    std::shared_ptr<HistoryFile> file;
    if (selector == 0) {
        dprintfx(D_JOB, "GET_HISTORY: get job history file.\n");
        file = d.jobHistoryFile();
    } else {
        dprintfx(D_JOB | D_RESERVATION, "GET_HISTORY(RES): get reservation history file.\n");
        file = d.reservationHistoryFile();
    }
    // An empty slot gives -2 with no lock taken, while a -2 from init leaves the lock held.
    status = file ? file->init() : -2;
    int truncate = 0, ack = 0;
    if (status == -2) {
        sendStatus(s, -2);
        dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
    } else if (status == -1) {
        sendStatus(s, -1);
        dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
    } else {
        s.skiprecord();
        s.encode();
        int one = 1;
        if (!s.route(one)) {
            result = 0;
        } else {
            NetFile nf(file->path.c_str(), file->file, s);
            // A negative result carries the error number: -32 is logged as errno 32.
            long long sent = nf.send();
            if (sent < 0) {
                dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n",
                         static_cast<int>(-sent));
                result = 0;
            } else {
                dprintfx(D_JOB, "GET_HISTORY: Sent %s bytes.\n", std::to_string(sent).c_str());
                // The rest of the request was skipped before the answer: the next read
                // is the acknowledgement's record (a second skip would pass over it).
                s.decode();
                // Truncates only on an acknowledgement that was really read. If the read fails,
                // truncate stays 0 and the records are kept.
                if (s.route(ack)) truncate = ack != 0 ? 1 : 0;
            }
        }
    }
    dprintfx(D_JOB, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack, -1);
    // Needed on every path that has a file, failed transfers included, because it releases the
    // lock init took.
    if (file) file->complete(truncate);
}

void PurgeInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    dprintfx(D_TRANSARRIVAL, "@@@ Purge\n");
    // The parameters are reference counted, so the deleter drops the hold taken below instead of
    // deleting; each return releases it.
    std::unique_ptr<CtlParms, void (*)(CtlParms*)> p(new CtlParms(),
                                                     [](CtlParms* c) { c->rel_ref("Purge"); });
    p->get_ref("Purge");
    s.decode();
    if (!p->route(s)) {
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from zvrctl.\n");
        result = 0;
        return;
    }
    // The requester gets its acknowledgement whatever the checks decide.
    s.encode();
    int one = 1;
    if (s.route(one)) s.endofrecord(TRUE);
    // Only an administrator, by the connection's authenticated user.
    if (!d.senderAllowed(SenderRule::Administrator, s, peer)) {
        dprintfx(D_ALWAYS, "PURGE: Only ZV admin is permitted to issue control commands.\n");
        return;
    }
    string name = userNameOf(s.peer_uid);
    // A differing name is only logged and the purge goes on: the check above has already decided.
    // An empty name is not compared.
    if (p->user_name.length() > 0 && !(p->user_name == name))
        dprintfx(D_ALWAYS,
                 "PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
                 p->user_name.c_str(), name.c_str(), static_cast<int>(s.peer_uid));
    // The host names of this command arrive in class_names.
    if (p->class_names.empty()) {
        dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
        return;
    }
    for (const string& host : p->class_names) {
        dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", host.c_str());
        d.purgeCommand(host.c_str());
    }
}
