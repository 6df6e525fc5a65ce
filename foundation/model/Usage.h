// Usage records: DispatchUsage (resource usage and events of one dispatch of a
// step on a machine) and MachineUsage (a machine a node's part used, with its
// dispatch usages). Reference-counted contexts; the holder releases.
#pragma once

#include <vector>

#include "model/ModelRoute.h"
#include "route/Context.h"

class DispatchUsage : public Context {
public:
    DispatchUsage() = default;
    ~DispatchUsage() override = default;

    int sub_type() const override { return ZV_DISPATCH_USAGE; }
    string type_name() const override { return string("DispatchUsage"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }

    // A new usage with the same values (count 0).
    DispatchUsage* dup() const;
    void assign(const DispatchUsage& o);
    // Adds the times and keeps the larger resident size.
    void update_usage(const DispatchUsage& o);
    // Records an accounting event (name, time); answers the time.
    long long update_event(const string& name, long long when);

    int dispatch_number = 0;
    long long start_time = 0;
    long long end_time = 0;
    // Microseconds.
    long long step_utime = 0;
    long long step_stime = 0;
    long long starter_utime = 0;
    long long starter_stime = 0;
    long long maxrss = 0;
    std::vector<string> event_names;
    std::vector<int> event_times;

    static const zv::ModelField<DispatchUsage> fields[];
    static const size_t field_count;
};

class MachineUsage : public Context {
public:
    MachineUsage() = default;
    ~MachineUsage() override;

    int sub_type() const override { return ZV_MACHINE_USAGE; }
    string type_name() const override { return string("MachineUsage"); }

    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }
    Element* key() override { return Element::allocate_string(machine_name); }
    int matches(Element* k) override { return k && k->to_string() == machine_name; }

    // Takes a reference on u.
    void addDispatchUsage(DispatchUsage* u);
    void clearDispatchUsages();

    string machine_name;
    int count = 0;
    // The machine's virtual address (a relocatable parallel step); routed only when set.
    string virtual_address;
    // Each holds one reference.
    std::vector<DispatchUsage*> dispatch_usages;

    static const zv::ModelField<MachineUsage> fields[];
    static const size_t field_count;
};
