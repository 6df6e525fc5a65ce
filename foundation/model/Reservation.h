// Reservation: machines set aside for users from a start time for a duration.
#pragma once

#include <mutex>
#include <vector>

#include "model/ModelRoute.h"
#include "route/Context.h"

class Reservation : public Context {
public:
    Reservation() = default;
    ~Reservation() override { setFirstOccurrence(nullptr); }

    int sub_type() const override { return ZV_RESERVATION; }
    string type_name() const override { return string("Reservation"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    Element* key() override { return Element::allocate_string(id); }
    int matches(Element* k) override { return k && k->to_string() == id; }

    string id;
    string owner;
    string group;
    long long start_time = 0;
    // Seconds.
    int duration = 0;
    int state = 0;
    std::vector<string> users;
    std::vector<string> machines;
    long long create_time = 0;
    // The number the scheduler handed out, the central manager's update count.
    int number = 0;
    int update_count = 0;
    // -1 a whole reservation; else the occurrence a change concerns.
    int occurrence = -1;
    // Set when the reservation (or an occurrence) is removed.
    long long actual_end_time = 0;
    // The recurring schedule: seconds between the starts of the occurrences, 0 for a
    // one-time reservation.
    int period = 0;
    std::vector<int> canceled_occurrences;
    // What the next history append writes; -1 alone: the whole reservation.
    std::vector<int> occurrences_to_record;

    // Start of occurrence i.
    long long timeAtIndex(int i) const { return start_time + static_cast<long long>(i) * period; }
    // The index of the first occurrence that starts after t (0 before the first; a
    // one-time reservation has only occurrence 0).
    int indexAtTime(long long t) const {
        if (t < start_time) return 0;
        if (period <= 0) return 1;
        return static_cast<int>((t - start_time) / period) + 1;
    }
    // Start of the first occurrence after t.
    long long nextOccurrence(long long t) const { return timeAtIndex(indexAtTime(t)); }

    // The current occurrence of a recurring reservation, as the central manager last
    // sent it (a reference held; not routed).
    Reservation* firstOccurrence() const { return first_occurrence_; }
    void setFirstOccurrence(Reservation* r) {
        if (r) r->get_ref("void Reservation::setFirstOccurrence(Reservation*)");
        if (first_occurrence_)
            first_occurrence_->rel_ref("void Reservation::setFirstOccurrence(Reservation*)");
        first_occurrence_ = r;
    }
    void setActualReservationEndTime(long long t) {
        std::lock_guard<std::mutex> g(lock_);
        actual_end_time = t;
    }

    static const zv::ModelField<Reservation> fields[];
    static const size_t field_count;

private:
    Reservation* first_occurrence_ = nullptr;
    std::mutex lock_;
};

// Orders reservations by identifier (strcmpx).
int reservation_id_compare(const void* entry, const void* key);
