// Reservation: machines set aside for users from a start time for a duration.
#pragma once

#include <vector>

#include "model/ModelRoute.h"
#include "route/Context.h"

class Reservation : public Context {
public:
    Reservation() = default;
    ~Reservation() override = default;

    int sub_type() const override { return ZV_RESERVATION; }
    string type_name() const override { return string("Reservation"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int spec) override;
    int insert(int spec, Element* e) override;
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

    static const zv::ModelField<Reservation> fields[];
    static const size_t field_count;
};

// Orders reservations by identifier (strcmpx).
int reservation_id_compare(const void* entry, const void* key);
