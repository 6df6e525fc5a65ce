/*
 * Gives typed reads of a queried machine's fields by specification number, and releases answer
 * objects by query kind. index() files pointers to the record's elements into a slot array and a
 * map; the typed readers look numbers up there through field(), each with its own fallback.
 * index() has to run again whenever record.fields changes, or lookups use old pointers.
 */
#include "command/QueriedObjects.h"

#include "command/QueryApi.h"
#include "route/Element.h"

void ZvrMachine::index() {
    byNumber_.clear();
    for (const Element*& d : direct_) d = nullptr;
    for (const auto& f : record.fields) {
        // Number 25170 lands in slot 25170 - 25000 = 170.
        if (f.first >= kBase && f.first < kBase + kSpan)
            direct_[f.first - kBase] = f.second;
        else
            byNumber_[f.first] = f.second;
    }
}

const Element* ZvrMachine::field(int spec) const {
    if (spec >= kBase && spec < kBase + kSpan) return direct_[spec - kBase];
    auto it = byNumber_.find(spec);
    return it == byNumber_.end() ? nullptr : it->second;
}

long long ZvrMachine::integer(int spec, long long deflt) const {
    const Element* e = field(spec);
    if (!e) return deflt;
    // A string is not parsed for a number; it yields the default, like an absent field.
    if (e->type() == ZV_STRING) return deflt;
    return e->to_int64();
}

double ZvrMachine::real(int spec, double deflt) const {
    const Element* e = field(spec);
    return e ? e->to_float() : deflt;
}

string ZvrMachine::text(int spec) const {
    const Element* e = field(spec);
    return e && e->type() != ZV_ARRAY ? e->to_string() : string();
}

std::vector<string> ZvrMachine::texts(int spec) const {
    std::vector<string> out;
    const Element* e = field(spec);
    if (!e) return out;
    if (e->type() != ZV_ARRAY) {
        out.push_back(e->to_string());
        return out;
    }
    for (Element* i : static_cast<const ArrayElement*>(e)->items)
        out.push_back(i ? i->to_string() : string());
    return out;
}

std::vector<long long> ZvrMachine::integers(int spec) const {
    std::vector<long long> out;
    const Element* e = field(spec);
    if (!e || e->type() != ZV_ARRAY) return out;
    // A null item becomes 0 so that later items keep their positions.
    for (Element* i : static_cast<const ArrayElement*>(e)->items) out.push_back(i ? i->to_int64() : 0);
    return out;
}

// The kind must be that of the query that produced the object, since the void pointer no longer
// carries its type.
void zvr_free_object(int kind, void* object) {
    if (!object) return;
    switch (kind) {
        case ZVR_QUERY_MACHINES:
            delete static_cast<ZvrMachine*>(object);
            break;
        case ZVR_QUERY_QOMSTAT:
            delete static_cast<QomStat*>(object);
            break;
        default:
            static_cast<Element*>(object)->deallocate();
            break;
    }
}
