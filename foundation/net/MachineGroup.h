// The machine group instance a node belongs to (routed first in the node's machine
// context report), and a reader of routed machine records for the managers: it
// walks the tagged form generically, keeping each field's number and value.
#pragma once

#include <map>
#include <vector>

#include "base/zvstring.h"
#include "route/Context.h"

class ZvMachineGroupInstance : public Context {
public:
    ZvMachineGroupInstance() = default;
    int sub_type() const override { return ZV_MACHINE_GROUP_INSTANCE; }
    string type_name() const override { return string("ZvMachineGroupInstance"); }

    // Fields 139001 name, 139002 machine group, 139003 level, 139008 machines.
    Element* fetch(int spec) override;
    int decode(int spec, ZvStream& s) override;
    // Routes every field whose change bit is set, in ascending order.
    int encode(ZvStream& s) override;

    void setAllChanged() { changed_ = {SPEC_MGI_NAME, SPEC_MGI_GROUP, SPEC_MGI_LEVEL, SPEC_MGI_MACHINES}; }
    void clearChanged(int spec);
    void add_machine(const string& m) { machines.push_back(m); }

    Semaphore lock{1, 0, 0};
    string name;
    string group;
    string level;
    std::vector<string> machines;

private:
    std::vector<int> changed_ = {SPEC_MGI_NAME, SPEC_MGI_GROUP, SPEC_MGI_LEVEL, SPEC_MGI_MACHINES};
};

namespace zv {

// One routed object read generically: its sub-type and its fields in wire order.
struct RoutedRecord {
    int sub_type = 0;
    std::vector<std::pair<int, Element*>> fields;  // owned
    RoutedRecord() = default;
    RoutedRecord(RoutedRecord&& o) noexcept : sub_type(o.sub_type), fields(std::move(o.fields)) {}
    RoutedRecord(const RoutedRecord&) = delete;
    RoutedRecord& operator=(const RoutedRecord&) = delete;
    ~RoutedRecord();
    // The value of a field (the last one of that number), or null.
    const Element* find(int spec) const;
    // The field numbers in wire order.
    std::vector<int> numbers() const;
};

// Reads one routed context (type 17, sub-type, then number and element pairs
// until 0) from s. Unknown sub-types are fine; nested contexts inside values are
// not (their values are read as elements and must be registered). 1 success.
int readRoutedRecord(ZvStream& s, RoutedRecord& out);

// A value as one line of text: numbers and texts as they are, arrays as
// "[a,b,...]".
string elementText(const Element* e);

}  // namespace zv
