/*
 * Turns a machine group instance into tagged fields and back, and reads routed records without
 * knowing their class. On the way out, encode walks the marked field numbers and routes each one;
 * on the way in, decode takes one field's value per call. The generic side collects number and
 * value pairs into a RoutedRecord, which owns the values until it is destroyed.
 */
#include "net/MachineGroup.h"

#include <algorithm>
#include <cstdio>

#include "base/dprintf.h"
#include "stream/ZvStream.h"

Element* ZvMachineGroupInstance::fetch(int spec) {
    switch (spec) {
        case SPEC_MGI_NAME:
            return Element::allocate_string(name);
        case SPEC_MGI_GROUP:
            return Element::allocate_string(group);
        case SPEC_MGI_LEVEL:
            return Element::allocate_string(level);
        case SPEC_MGI_MACHINES: {
            ArrayElement* a = new ArrayElement(ZV_STRING);
            for (const string& m : machines) a->append(Element::allocate_string(m));
            return a;
        }
        default:
            return nullptr;
    }
}

int ZvMachineGroupInstance::decode(int spec, ZvStream& s) {
    Element* e = nullptr;
    // The value is read before the number is looked at, so an unknown field is consumed and
    // dropped, and the stream stands at the next field number.
    if (!Element::route_decode(s, e)) return 0;
    switch (spec) {
        case SPEC_MGI_NAME:
            name = e ? e->to_string() : string();
            break;
        case SPEC_MGI_GROUP:
            group = e ? e->to_string() : string();
            break;
        case SPEC_MGI_LEVEL:
            level = e ? e->to_string() : string();
            break;
        case SPEC_MGI_MACHINES:
            machines.clear();
            // The old list is already gone here: a null or non-array value leaves the machines
            // empty.
            if (e && e->type() == ZV_ARRAY)
                for (Element* m : static_cast<ArrayElement*>(e)->items)
                    machines.push_back(m ? m->to_string() : string());
            break;
        default:
            break;
    }
    if (e) e->deallocate();
    return 1;
}

void ZvMachineGroupInstance::clearChanged(int spec) {
    changed_.erase(std::remove(changed_.begin(), changed_.end(), spec), changed_.end());
}

int ZvMachineGroupInstance::encode(ZvStream& s) {
    // Sorting a copy leaves changed_ as it was. The marks also survive a successful encode, so a
    // second call routes the same fields until clearChanged removes them.
    std::vector<int> bits = changed_;
    std::sort(bits.begin(), bits.end());
    for (int spec : bits)
        if (!route_variable(s, spec, "virtual int ZvMachineGroupInstance::encode(ZvStream&)")) return 0;
    return 1;
}

namespace zv {

RoutedRecord::~RoutedRecord() {
    for (auto& f : fields)
        if (f.second) f.second->deallocate();
}

const Element* RoutedRecord::find(int spec) const {
    const Element* r = nullptr;
    for (const auto& f : fields)
        if (f.first == spec) r = f.second;
    return r;
}

std::vector<int> RoutedRecord::numbers() const {
    std::vector<int> n;
    for (const auto& f : fields) n.push_back(f.first);
    return n;
}

// Fields are appended to out, and those read before a failure stay there for its destructor to
// release.
int readRoutedRecord(ZvStream& s, RoutedRecord& out) {
    int type = 0;
    if (!s.route(type) || type != ZV_CONTEXT) return 0;
    if (!s.route(out.sub_type)) return 0;
    // A record holds far fewer fields than this; the bound stops hostile input.
    for (int n = 0; n < 4096; ++n) {
        int spec = 0;
        if (!s.route(spec)) return 0;
        if (spec == 0) return 1;
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        out.fields.emplace_back(spec, e);
    }
    // The closing 0 needs a turn of its own: 4095 fields and the 0 fit, while 4096 fields end here
    // as a failure.
    return 0;
}

string elementText(const Element* e) {
    if (!e) return string("null");
    if (e->type() == ZV_ARRAY) {
        const ArrayElement* a = static_cast<const ArrayElement*>(e);
        string t("[");
        bool first = true;
        for (Element* i : a->items) {
            if (!first) t += ",";
            first = false;
            t += elementText(i);
        }
        return t + "]";
    }
    if (e->type() == ZV_FLOAT) {
        char b[64];
        // %g keeps six significant digits, so 1234567 becomes 1.23457e+06.
        std::snprintf(b, sizeof b, "%g", e->to_float());
        return string(b);
    }
    return e->to_string();
}

}  // namespace zv
