// The scheduler's copy of the reservations the central manager decides: the tree
// ordered by reservation id (guarded by its lock, "globalScheddReservationTreeLock",
// shared for walks, exclusive for changes), loaded from the spool's reservation queue
// at start-up and kept in step with it; the reservation commands: a user's request
// forwarded to the central manager (MakeReservationCmd 123), and the central
// manager's change (124), removal (125), step binding (126) and exchange of the whole
// set (SendAllReservationsCmd 131). 124 to 126 and 131 are taken only from the
// central manager.
#pragma once

#include <map>
#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"
#include "sync/Semaphore.h"

class Reservation;
class ZmDaemon;

class ScheddReservations {
public:
    explicit ScheddReservations(ZmDaemon& d) : d_(d) {}
    ~ScheddReservations();

    // ---- the tree (callers hold the tree lock: shared for the finds and walks,
    // exclusive for the changes)
    Reservation* find(const string& id) const;
    // Takes over one reference on r; an entry of the same id is released first.
    void insert(Reservation* r);
    // Drops the entry and its reference; 1 when there was one.
    int remove(const string& id);
    int count() const { return static_cast<int>(tree_.size()); }
    // Every reservation in id order, each with a reference of the caller's.
    std::vector<Reservation*> collect() const;
    // The text form of each, in id order.
    std::vector<string> texts() const;

    // ---- the commands' bodies
    // 124: the answer was sent; the reservation (referenced) is applied.
    void change(Reservation* r);
    // 125: 0 done, -1 not in the tree.
    int removeReservation(const string& id, long long endTime, int type, const std::vector<int>& canceled);
    // 126: binds the step; 1 the step was found.
    int bind(const string& stepId, const string& reservationId, int method);
    // 131 on the stream after the request: 1 the list from the central manager
    // ended with its integer element, else 0.
    int sync(ZvStream& s);
    // The tree's lock, for the spool's reads and the daemon's dump and shutdown.
    Semaphore& treeLock() { return tree_lock_; }

private:
    ZmDaemon& d_;
    Semaphore tree_lock_{1, 0, 0};
    std::map<std::string, Reservation*> tree_;
};

// A user's reservation request (123), forwarded to the central manager and answered.
class MakeReservationInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ChangeReservationInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class RemoveReservationInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobBindInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class SendAllReservationsInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void log_trans_start() override;
    void do_command() override;
};

namespace zv {
// Splits the occurrence number off an occurrence's id ("<id>.<n>" after the
// reservation's ".r.<number>"): the reservation's id into base, the number (0
// when the id names no occurrence).
int cut_occurrence_id(const string& id, string& base);
}  // namespace zv
