/*
 * Forwards users' reservation requests to the central manager and applies the manager's decisions
 * to an in-memory map of reservations and to the spool's reservation queue. A request gets its
 * number and requester here, travels in an outbound transaction, and its result returns to the
 * waiting thread through an Event. That path does not touch the map: a reservation enters it when
 * a change or a full exchange brings it in. The inbound transactions decode their arguments and
 * leave the work to ScheddReservations. The map holds one reference per entry, and code that uses
 * an entry needs the tree lock or a reference of its own.
 */
#include "Reservations.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "CmdParms.h"
#include "EntryQuestions.h"
#include "Spool.h"
#include "VectorRoute.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/ReservationCmds.h"
#include "model/Reservation.h"
#include "store/JobQueue.h"
#include "stream/ZvStream.h"
#include "sync/Event.h"
#include "sync/Thread.h"
#include "sync/Timer.h"

namespace {

const char* const kTree = "globalScheddReservationTreeLock";

ZmDaemon& daemonOf(void* opaque) { return *ZmDaemon::of(opaque); }

// Sends the one-integer acknowledgement as a record of its own. It turns the stream to encoding
// first, because the callers have just been decoding the request. Returns 1 when both the value
// and the end of record went out, else 0.
int answer(ZvStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE) ? 1 : 0;
}

// MakeReservationCmd (123) to the central manager: the request, the end of record;
// one int (0 made). Three attempts; whatever ends it posts rc to the requester.
class MakeReservationOutboundTransaction : public OutboundTransAction {
public:
    MakeReservationOutboundTransaction(ZvMakeReservationParms* p, Event* done)
        : OutboundTransAction(CMD_MakeReservationCmd, ZV_STREAM_SOCKET), parms_(p), done_(done) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_CM;
        // The transaction holds its own reference on the request, so the parameters outlive the
        // requester's interest in them, and retries can send them again. The destructor gives it
        // back.
        parms_->get_ref("MakeReservationOutboundTransaction");
    }
    ~MakeReservationOutboundTransaction() override {
        // Once posted, the waiter may have returned and its event be gone: only a
        // transaction given up unanswered posts here.
        if (!answered_) done_->post(rc);
        parms_->rel_ref("~MakeReservationOutboundTransaction");
    }
    void do_command() override {
        string name = parms_->schedd_host + "." + string(std::to_string(parms_->number).c_str()) + ".r";
        dprintfx(D_RESERVATION,
                 "RES: MakeReservationOutboundTransaction::do_command: send request to make reservation %s "
                 "to CM\n",
                 name.c_str());
        stream->encode();
        if (!parms_->route(*stream)) {
            dprintfx(D_ALWAYS,
                     "RES: MakeReservationOutboundTransaction::do_command: Cannot send reservation_request "
                     "for %s. Will retry.\n",
                     name.c_str());
            // A failed attempt sets result to 0 and posts nothing, so the requester keeps waiting
            // through the retries. Posting here would wake it with a code that a later attempt
            // could still change.
            result = 0;
            return;
        }
        if (!stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS,
                     "RES: MakeReservationOutboundTransaction::do_command: Cannot send endofrecord. Will "
                     "retry.\n");
            result = 0;
            return;
        }
        int code = 0;
        stream->decode();
        // The acknowledgement is in the record after the current one, so skiprecord has to come
        // before the integer is read.
        if (!stream->skiprecord() || !stream->route(code)) {
            dprintfx(D_ALWAYS,
                     "RES: MakeReservationOutboundTransaction::do_command: Cannot receive acknowledgement. "
                     "Will retry.\n");
            result = 0;
            return;
        }
        rc = code;
        dprintfx(D_RESERVATION,
                 code == 0
                     ? "RES: MakeReservationOutboundTransaction::do_command: CM made reservation %s, rc=%d.\n"
                     : "RES: MakeReservationOutboundTransaction::do_command: CM failed to make reservation "
                       "%s, rc=%d.\n",
                 name.c_str(), code);
        // Marks the waiter as served, so that the destructor does not post a second time. After
        // the post below, done_ must not be touched: it lives on the requester's stack.
        answered_ = true;
        done_->post(rc);
        result = 1;
    }
    // Counts the attempts. With max_tries at 2, the first two calls raise tries to 1 and 2 and
    // allow another attempt; the third raises it to 3, logs that count and returns 0.
    int reInit(int) override {
        if (++tries <= max_tries) return 1;
        dprintfx(D_ALWAYS,
                 "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
                 parms_->schedd_host.c_str(), parms_->number, tries);
        return 0;
    }

    int tries = 0;
    int max_tries = 2;
    // The code the waiter receives when no acknowledgement was ever read. It is replaced only once
    // the central manager's integer has arrived, so -8 means unanswered unless the manager itself
    // sent -8.
    int rc = -8;

private:
    ZvMakeReservationParms* parms_;
    Event* done_;
    bool answered_ = false;
};

// The reservation's text form (the dump and the history).
string textOf(Reservation* r) {
    // snprintf cuts the text at 511 characters, so a very long id or owner shortens the line
    // instead of overrunning the buffer. Of the cancelled occurrences only the number is shown.
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "Reservation %s: number %d, owner %s, start %lld, duration %d, period %d, occurrence %d, "
                  "update count %d, canceled %zu",
                  r->id.c_str(), r->number, r->owner.c_str(), r->start_time, r->duration, r->period,
                  r->occurrence, r->update_count, r->canceled_occurrences.size());
    return string(buf);
}

bool contains(const std::vector<int>& v, int x) {
    for (int e : v)
        if (e == x) return true;
    return false;
}

}  // namespace

namespace zv {
// Looks for the first dot after the number that follows ".r.". For "node1.r.12.3" base becomes
// "node1.r.12" and the result is 3; for "node1.r.12" base stays the whole id and the result is 0.
// An id ending in ".0" also gives 0, but with base shortened, so a caller that must tell the two
// apart has to compare base with id.
int cut_occurrence_id(const string& id, string& base) {
    std::string s(id.c_str());
    base = id;
    size_t r = s.find(".r.");
    if (r == std::string::npos) return 0;
    size_t dot = s.find('.', r + 3);
    if (dot == std::string::npos || dot + 1 >= s.size()) return 0;
    // One character that is not a digit makes the whole suffix no occurrence number. base was set
    // to the full id at the start, so it is still right on this return.
    for (size_t i = dot + 1; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return 0;
    base = string(s.substr(0, dot).c_str());
    return std::atoi(s.c_str() + dot + 1);
}
}  // namespace zv

// ---- the tree

ScheddReservations::~ScheddReservations() {
    for (auto& [id, r] : tree_) r->rel_ref("ScheddReservations");
}

// The pointer is borrowed: no reference is added. It stays good while the tree lock is held, and a
// caller that wants it for longer must take a reference before unlocking.
Reservation* ScheddReservations::find(const string& id) const {
    auto it = tree_.find(std::string(id.c_str()));
    return it == tree_.end() ? nullptr : it->second;
}

void ScheddReservations::insert(Reservation* r) {
    // Assigning over an existing entry would lose the map's reference on the old reservation, so
    // that one is released first. The caller must already have taken the reference it hands over;
    // this also covers r being the very object stored under the id.
    remove(r->id);
    tree_[std::string(r->id.c_str())] = r;
}

int ScheddReservations::remove(const string& id) {
    auto it = tree_.find(std::string(id.c_str()));
    if (it == tree_.end()) return 0;
    it->second->rel_ref("ScheddReservations::remove");
    // Erases through the iterator and not by id, because the release above may have destroyed the
    // reservation, and id may be a reference to that reservation's own field.
    tree_.erase(it);
    return 1;
}

std::vector<Reservation*> ScheddReservations::collect() const {
    std::vector<Reservation*> out;
    for (auto& [id, r] : tree_) {
        r->get_ref("int ZmDaemon::syncReservations(ZvStream&)");
        out.push_back(r);
    }
    return out;
}

std::vector<string> ScheddReservations::texts() const {
    std::vector<string> out;
    for (auto& [id, r] : tree_) out.push_back(textOf(r));
    return out;
}

// ---- 124

void ScheddReservations::change(Reservation* r) {
    // The queue may be null. The change is then still made in the tree, and the logged rc is -1.
    ReservationQueue* q = d_.spool().reservationQueue;
    ZV_WRITE_LOCK(tree_lock_, kTree);
    Reservation* old = find(r->id);
    // An occurrence of -1 stands for the reservation as a whole, which is stored and replaces the
    // tree's entry. Any other value is a change to one occurrence and needs an entry to apply it
    // to; without one it is logged and dropped.
    if (r->occurrence == -1) {
        int rc = q ? q->store(*r) : -1;
        if (old) {
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationCmd: Delete existing reservation %s in "
                     "globalScheddReservationTreePath.\n",
                     r->id.c_str());
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.c_str(), rc);
        } else {
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.c_str(), rc);
        }
        if (q && r->number > 0) q->raiseCluster(r->number);
        // The tree needs a reference of its own, since the calling transaction releases the one it
        // holds as soon as change returns. After insert, old may be gone and must not be used.
        r->get_ref("ChangeReservationCmd");
        insert(r);
        dprintfx(
            D_RESERVATION,
            "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
            r->id.c_str(), count());
    } else if (old) {
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: Update only an occurrence of existing reservation %s in "
                 "globalScheddReservationTreePath.\n",
                 r->id.c_str());
        old->setFirstOccurrence(r);
    } else {
        dprintfx(
            D_ALWAYS,
            "RES: ChangeReservationCmd: failed to find reservation  %s in globalScheddReservationTreePath.\n",
            r->id.c_str());
    }
    ZV_UNLOCK(tree_lock_, kTree);
}

// ---- 125

int ScheddReservations::removeReservation(const string& id, long long endTime, int type,
                                          const std::vector<int>& canceled) {
    ReservationQueue* q = d_.spool().reservationQueue;
    ZV_WRITE_LOCK(tree_lock_, kTree);
    Reservation* r = find(id);
    if (!r) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot locate reservation with id: %s.\n", id.c_str());
        ZV_UNLOCK(tree_lock_, kTree);
        return -1;
    }
    // Two results come out of the branches below: record, the occurrences to note on the
    // reservation, and removeIt, whether the reservation itself goes. Only type 1 with a list that
    // does not begin with -1 keeps the reservation.
    bool removeIt = true;
    std::vector<int> record;
    if (type == 0) {
        record = {-1};
    } else if (type == 1 && (canceled.empty() || canceled[0] == -1)) {
        // The occurrence running now, or the next one.
        long long now = static_cast<long long>(std::time(nullptr));
        int index = r->indexAtTime(now);
        int occ = 0;
        // The occurrence before index counts while it is still running. Say index is 3 and
        // occurrence 2 began at 1000 with duration 600: at 1500 its end, 1600, is still ahead and
        // occ is 2; from 1600 on, occ is 3. An index below 1 leaves occ at 0.
        if (index >= 1) occ = r->timeAtIndex(index - 1) + r->duration > now ? index - 1 : index;
        // An occurrence already cancelled is not recorded again. record is then empty, but the
        // reservation is removed all the same.
        if (!contains(r->canceled_occurrences, occ)) record = {occ};
    } else if (type == 1) {
        // Drops -1, occurrences cancelled earlier and repeats within the request. With occurrence
        // 2 already cancelled, a request of 4, 2, 4, -1 leaves record as just 4. This keeps
        // canceled_occurrences free of duplicates when record is appended to it below.
        for (int o : canceled)
            if (o != -1 && !contains(r->canceled_occurrences, o) && !contains(record, o)) record.push_back(o);
        removeIt = false;
    } else {
        record = r->occurrences_to_record;
    }
    // Set before the history step, so that the reservation handed to the history file carries the
    // occurrences this command is about.
    r->occurrences_to_record = record;
    if (dprintf_flag_is_set(D_RESERVATION)) {
        std::string list;
        for (int o : record) list += (list.empty() ? "" : ",") + std::to_string(o);
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Recording occurrences (%s) of %s.\n",
                 list.c_str(), id.c_str());
    }
    if (d_.accountingFlags() & 0x8) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n",
                 id.c_str());
        // For type 1 the actual end time belongs to the first occurrence, if there is one, and not
        // to the reservation. The other types set it on the reservation itself. Either must happen
        // before append.
        if (type == 1) {
            if (Reservation* first = r->firstOccurrence()) first->setActualReservationEndTime(endTime);
        } else {
            r->setActualReservationEndTime(endTime);
        }
        if (auto f = d_.reservationHistoryFile()) f->append(r);
    }
    if (removeIt) {
        // The queue is dealt with before the tree, because terminate needs r, and remove may drop
        // the last reference to it. A failed or absent queue is only logged through rc; the tree
        // entry still goes and the command still returns 0.
        int rc = q ? q->terminate(*r) : -1;
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                 id.c_str(), rc);
        dprintfx(
            D_RESERVATION,
            "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
            id.c_str());
        remove(id);
    } else {
        // The cancelled occurrences move to the lasting list and the temporary one is emptied
        // before update, so the queue is given the reservation in its settled state.
        for (int o : record) r->canceled_occurrences.push_back(o);
        r->occurrences_to_record.clear();
        if (q) q->update(*r);
    }
    ZV_UNLOCK(tree_lock_, kTree);
    return 0;
}

// ---- 126

int ScheddReservations::bind(const string& stepId, const string& reservationId, int method) {
    // The step comes back referenced, so every way out of this method has to release it, including
    // the one where the entry exists but has no step inside.
    ScheddStep* e = d_.findStep(stepId, "RES: JobBindCmd: findStep");
    if (!e || !e->step) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", stepId.c_str());
        if (e) e->rel_stepRef("RES: JobBindCmd");
        return 0;
    }
    // The lock covers the change and the save together, so the reservation id and the binding
    // method are changed and saved as a pair with respect to others who lock the step.
    e->Lock("RES: JobBindCmd");
    ZmStep* s = e->step;
    string old = s->stepRare().reservation_id;
    s->setRareText(&StepRare::reservation_id, reservationId);
    // Only 8 is kept as sent; every other value from the central manager, 0 included, is stored as
    // 4.
    s->reservationBinding = method == 8 ? 8 : 4;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n",
             stepId.c_str(), old.c_str(), reservationId.c_str());
    // A failed save is logged and no more: the binding stays in memory and the result is still 1,
    // which says that the step was found and not that it was saved.
    if (!d_.spool().preserveStep(s))
        dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", stepId.c_str());
    e->UnLock("RES: JobBindCmd");
    e->rel_stepRef("RES: JobBindCmd");
    return 1;
}

// ---- 131

int ScheddReservations::sync(ZvStream& s) {
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES_SYNC: Sending all reservations to CM.\n");
    // The lock is held just long enough to copy the list. The references taken by collect keep the
    // reservations alive during the sending, so a slow central manager does not block changes to
    // the tree.
    ZV_READ_LOCK(tree_lock_, kTree);
    std::vector<Reservation*> mine = collect();
    ZV_UNLOCK(tree_lock_, kTree);
    int sent = 0;
    bool ok = true;
    s.encode();
    for (Reservation* r : mine) {
        // After a send error the loop still runs to its end, because each remaining reservation
        // has a reference to give back.
        if (ok) {
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", r->id.c_str());
            ok = Element::route_encode(s, r) != 0;
            if (!ok)
                dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
            else
                ++sent;
        }
        r->rel_ref("int ZmDaemon::syncReservations(ZvStream&)");
    }
    if (!ok) return 0;
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    // An integer element closes the list. The length is not sent in advance, so the change of
    // element type is what tells the reader that no more reservations follow.
    IntElement end(-1);
    if (!Element::route_encode(s, &end)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
        return 0;
    }
    s.decode();
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from CM.\n");
    std::vector<Reservation*> got;
    int result = 0;
    // The request record was skipped already: the answer is the next record.
    {
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) {
                // A failed decode can still leave an element behind, which has to be freed here.
                // The loop ends with result at 0, but the reservations already received are
                // applied below.
                if (e) e->deallocate();
                dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
                break;
            }
            if (auto* r = dynamic_cast<Reservation*>(e)) {
                // This reference is passed on to the tree by insert further down, which is why
                // nothing in this method releases it.
                r->get_ref("RES_SYNC");
                dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n",
                         r->id.c_str(), r->update_count);
                got.push_back(r);
                continue;
            }
            if (e->sub_type() == ZV_INT) {
                dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
            } else {
                dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n",
                         e->sub_type(), e->type_name().c_str());
            }
            e->deallocate();
            result = 1;
            break;
        }
    }
    ReservationQueue* q = d_.spool().reservationQueue;
    for (Reservation* r : got) {
        // The lock is taken anew for each reservation, after all reading is done, so no stream
        // wait happens under it. Entries the central manager did not send are left as they are.
        ZV_WRITE_LOCK(tree_lock_, kTree);
        // Presence in the tree decides between storing a new queue record and updating one, so the
        // check has to come before insert.
        if (!find(r->id)) {
            if (q && r->number > 0) q->raiseCluster(r->number);
            int rc = q ? q->store(*r) : -1;
            dprintfx(D_RESERVATION, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.c_str(), rc);
        } else {
            dprintfx(D_RESERVATION, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            int rc = q ? q->update(*r) : -1;
            dprintfx(D_RESERVATION, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.c_str(), rc);
        }
        insert(r);
        ZV_UNLOCK(tree_lock_, kTree);
    }
    dprintfx(D_RESERVATION | D_FULLDEBUG,
             "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n", sent,
             static_cast<int>(got.size()));
    return result;
}

// ---- the transactions

void MakeReservationInboundTransaction::do_command() {
    static const char* const kFn = "void ZmDaemon::makeReservationCommand(ZvStream&)";
    ZmDaemon& d = daemonOf(opaque);
    auto* p = new ZvMakeReservationParms();
    // This method's own reference. It keeps the parameters usable between attempts and for the
    // reply, after each outbound transaction has released its own.
    p->get_ref(kFn);
    stream->decode();
    if (!p->route(*stream)) {
        dprintfx(D_ALWAYS, "RES: ZmDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        p->rel_ref(kFn);
        result = 0;
        return;
    }
    // From here on the fields are filled on this side, after route, so they overwrite whatever it
    // put there. The user comes from the uid the stream holds for its peer.
    p->number = d.spool().createRid();
    p->schedd_host = d.ownMachine() ? d.ownMachine()->name() : string("");
    p->user_name = userNameOf(static_cast<uid_t>(stream->peer_uid));
    p->user_id = static_cast<int>(stream->peer_uid);
    p->administrator = d.senderAllowed(SenderRule::Administrator, *stream, peer) ? 1 : 0;
    dprintfx(D_RESERVATION, "RES: request kind %d step %s number %d host %s user %s administrator %d\n",
             p->kind, p->step_id.c_str(), p->number, p->schedd_host.c_str(), p->user_name.c_str(),
             p->administrator);
    const bool forStep = p->kind == ZvMakeReservationParms::FOR_STEP;
    if (forStep) {
        // Wait for whatever holds the step (its queueing to the central manager).
        if (ScheddStep* e = d.findStep(p->step_id, kFn)) {
            e->Lock(kFn);
            dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", kFn,
                     p->step_id.c_str());
            e->UnLock(kFn);
            e->rel_stepRef(kFn);
        }
    }
    int rc;
    // Without a usable number the central manager is not asked at all, and the requester gets -9.
    if (p->number < 1) {
        rc = -9;
        dprintfx(D_ALWAYS, "RES: ZmDaemon::makeReservationCommand: ack = %d, rid = %d\n", rc, p->number);
    } else {
        // The answer may wait for the central manager's queue, which an exchange with
        // the central manager holds until its EnableNegotiatorQueue: that transaction
        // needs the thread control, so the wait must not keep it.
        WithoutControl waiting;
        // The event is on this stack, and wait returns only after the transaction has posted: its
        // answer, or -8 when it is given up. Each retry below uses a fresh event for its own
        // transaction.
        Event done;
        d.queueNegotiator(new MakeReservationOutboundTransaction(p, &done));
        rc = done.wait();
        dprintfx(D_RESERVATION, "RES: ZmDaemon::makeReservationCommand: ack = %d\n", rc);
        // A step's reservation the central manager does not know yet: tried again,
        // 0.5 s, 1 s, ... 9.5 s later.
        for (int delay = 500; forStep && rc == -15 && delay < 10000; delay += 500) {
            dprintfx(
                D_ALWAYS,
                "RES: %s: Retrying the MakeReservationCmd transaction to CM for step (%s) after %4.1f secs\n",
                kFn, p->step_id.c_str(), delay / 1000.0);
            Timer::selectDelay(delay);
            Event again;
            d.queueNegotiator(new MakeReservationOutboundTransaction(p, &again));
            rc = again.wait();
            if (rc != -15)
                dprintfx(D_ALWAYS, "RES: %s: Retry succeeded for MakeReservationCmd; ack = %d.\n", kFn, rc);
        }
    }
    if (rc == 0 && forStep && p->bind_job) {
        if (ScheddStep* e = d.findStep(p->step_id, kFn)) {
            // With host node1 and number 12 this gives "node1.r.12", the form that
            // cut_occurrence_id takes as a whole reservation.
            string bindId = p->schedd_host + ".r." + string(std::to_string(p->number).c_str());
            if (ScheddJob* j = e->job) {
                j->Lock(kFn);
                if (Job* job = j->job) {
                    Step* first = job->getFirstStep();
                    // The id is set only if the job's first step is marked recurring, and then on
                    // every step of the job, not just the one named in the request. The job's lock
                    // is held for the whole walk.
                    if (first && first->recurring_)
                        for (Step* s = first; s; s = job->getNextStep(s))
                            s->setRareText(&StepRare::reservation_id, bindId);
                }
                j->UnLock(kFn);
            }
            e->rel_stepRef(kFn);
        }
    }
    stream->encode();
    // The requester gets two records: the code, then the number and host. Both are sent after a
    // failure too, so a client must not stop at a nonzero code. An error on the first is just
    // logged, while one on the second sets result to 0.
    if (!stream->route(rc) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "RES: ZmDaemon::makeReservationCommand: Error sending ack\n");
    int number = p->number;
    string host = p->schedd_host;
    if (!stream->route(number) || !stream->route(host) || !stream->endofrecord(TRUE)) result = 0;
    p->rel_ref(kFn);
}

void ChangeReservationInboundTransaction::do_command() {
    dprintfx(D_TRANSARRIVAL, "@@@ ChangeReservationCmd\n");
    Element* e = nullptr;
    stream->decode();
    Reservation* r = nullptr;
    if (Element::route_decode(*stream, e) && e) r = dynamic_cast<Reservation*>(e);
    if (!r) {
        // An element of another type is freed here, and the central manager gets no
        // acknowledgement.
        if (e) e->deallocate();
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
        result = 0;
        return;
    }
    r->get_ref("ChangeReservationCmd");
    // The acknowledgement goes out before the change is applied, so 0 says that the reservation
    // arrived, not that it was stored. If sending it fails, result becomes 0 but the change is
    // still applied.
    if (!answer(*stream, 0)) result = 0;
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n",
             r->id.c_str());
    dprintfx(D_RESERVATION, "%s\n", textOf(r).c_str());
    daemonOf(opaque).reservations().change(r);
    r->rel_ref("ChangeReservationCmd");
}

void RemoveReservationInboundTransaction::do_command() {
    dprintfx(D_TRANSARRIVAL, "@@@ RemoveReservationCmd\n");
    string id;
    // end is signed only for the transfer. It is widened through an unsigned type later, so
    // -2147483648 on the wire becomes 2147483648 and not a time before 1970.
    int end = 0, type = 0;
    Vector<int> canceled;
    stream->decode();
    const char* failed = nullptr;
    // The fields are read in wire order and the chain stops at the first that fails, since those
    // behind it could not be read correctly. In that case nothing is removed and the answer is -1.
    if (!stream->route(id))
        failed = "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n";
    else if (!stream->route(end))
        failed = "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n";
    else if (!stream->route(type))
        failed = "RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n";
    else if (!stream->route(canceled))
        failed = "RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n";
    int rc = -1;
    if (failed) {
        dprintfx(D_ALWAYS, "%s", failed);
    } else {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n", id.c_str());
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n", end);
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Received the type of reservation to be removed %d\n", type);
        std::vector<int> list;
        for (int i = 0; i < canceled.size(); ++i) list.push_back(canceled[i]);
        // 32 bits on the wire, read unsigned.
        rc = daemonOf(opaque).reservations().removeReservation(
            id, static_cast<long long>(static_cast<uint32_t>(end)), type, list);
    }
    // Unlike the change and bind commands, this one answers after the work, so the central manager
    // learns whether the reservation was found.
    if (!answer(*stream, rc)) result = 0;
}

void JobBindInboundTransaction::do_command() {
    string step, res;
    int method = 0;
    stream->decode();
    if (!stream->route(step)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        result = 0;
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobBindCmd stepid %s\n", step.c_str());
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", step.c_str());
    if (!stream->route(res)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        result = 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", res.c_str());
    if (!stream->route(method)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
        result = 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_binding_method=%d\n", method);
    // The answer covers only the receipt of the three values. bind runs afterwards whether or not
    // it could be sent, and a step that is not found shows up in the log alone.
    int rc = answer(*stream, 0);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", rc);
    if (!rc) result = 0;
    daemonOf(opaque).reservations().bind(step, res, method);
}

void SendAllReservationsInboundTransaction::log_trans_start() {
    daemonOf(opaque).managerLiaison().drainNegotiator();
}

void SendAllReservationsInboundTransaction::do_command() {
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    stream->decode();
    // The request's record must be finished here, because sync later reads the central manager's
    // list without skipping a record first.
    if (!stream->skiprecord()) {
        dprintfx(D_ALWAYS, "RES:  Error receiving first endofrecord.\n");
        result = 0;
        return;
    }
    result = daemonOf(opaque).reservations().sync(*stream);
}
