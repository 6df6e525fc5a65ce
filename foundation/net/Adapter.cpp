// Adapter records: names of states and the routed element form.
#include "net/Adapter.h"

#include "route/Element.h"

// Turns adapter records into routed array elements and back, and gives their states readable names
// for traces and listings. An adapter becomes an array of 5, 6 or 10 items whose positions carry
// the meaning, and an aggregate nests its members in the fifth item, so the single-adapter and
// list functions call each other in both directions. The decoder checks the item count and the
// type of each item before it reads the value. The functions keep no shared state, and the
// encoders hand a new element to their caller.
const char* heartbeatStatusName(int s) {
    switch (s) {
        case HB_UNKNOWN:
            return "HB_UNKNOWN";
        case HB_UP:
            return "HB_UP";
        case HB_DOWN:
            return "HB_DOWN";
        case HB_REGION_DOWN:
            return "HB_REGION_DOWN";
        default:
            return "UNKNOWN";
    }
}

// Several codes share a name, so the text cannot be mapped back to a number: 6, 9, 10 and 13 all
// give "ErrInternal". Codes without a case, such as 16 or a negative value, give "NOT READY".
const char* adapterConnectionStateName(int s) {
    switch (s) {
        case 0:
            return "READY";
        case 1:
            return "ErrNotConnected";
        case 2:
            return "ErrNotInitialized";
        case 3:
        case 4:
            return "ErrKOVL";
        case 5:
        case 12:
            return "ErrAdapter";
        case 6:
        case 9:
        case 10:
        case 13:
            return "ErrInternal";
        case 7:
            return "ErrPerm";
        case 8:
            return "ErrHUMT";
        case 11:
        case 20:
            return "ErrDown";
        case 14:
            return "ErrType";
        case 15:
            return "ErrKOVLVersion";
        case 17:
        case 18:
            return "ErrQEV";
        case 19:
            return "ErrQEVVersion";
        case 21:
            return "ErrNotConfigured";
        default:
            return "NOT READY";
    }
}

namespace {
bool usable(const string& s) { return s.length() > 0 && s != "0.0.0.0"; }
}  // namespace

bool ZvAdapter::watchable() const { return usable(address) && usable(netmask); }

namespace zv {

ArrayElement* adapterElement(const ZvAdapter& ad, bool withHeartbeat) {
    ArrayElement* a = new ArrayElement(ZV_NULL);
    a->append(Element::allocate_string(ad.name));
    a->append(Element::allocate_string(ad.address));
    a->append(Element::allocate_string(ad.netmask));
    a->append(Element::allocate_int(ad.state));
    ArrayElement* m = new ArrayElement(ZV_NULL);
    for (const ZvAdapter& x : ad.members) m->append(adapterElement(x, withHeartbeat));
    a->append(m);
    // Items are found by position, so a typed adapter needs a sixth item even when no heartbeat
    // was asked for; HB_UNKNOWN then holds the place. An untyped adapter without heartbeat ends at
    // 5 items, with it at 6, and a typed one has 10 either way.
    if (withHeartbeat || ad.adapter_type)
        a->append(Element::allocate_int(withHeartbeat ? ad.heartbeat : HB_UNKNOWN));
    if (ad.adapter_type) {
        a->append(Element::allocate_int(ad.adapter_type));
        // The element is signed, so an id with the top bit set travels as a negative number; the
        // decoder's cast back to uint64_t restores the same bits.
        a->append(Element::allocate_int64(static_cast<long long>(ad.network_id)));
        a->append(Element::allocate_int(ad.adapter_number));
        ArrayElement* w = new ArrayElement(ZV_NULL);
        for (int id : ad.window_ids) w->append(Element::allocate_int(id));
        a->append(w);
    }
    return a;
}

ArrayElement* adapterListElement(const std::vector<ZvAdapter>& list, bool withHeartbeat) {
    ArrayElement* a = new ArrayElement(ZV_NULL);
    for (const ZvAdapter& ad : list) a->append(adapterElement(ad, withHeartbeat));
    return a;
}

// A failure before the reset of out leaves the caller's record as it was; a later one, such as a
// bad window id, leaves it partly filled. Use out only when the answer is 1.
int adapterFromElement(const Element* e, ZvAdapter& out) {
    if (!e || e->type() != ZV_ARRAY) return 0;
    const Vector<Element*>& it = static_cast<const ArrayElement*>(e)->items;
    int n = it.size();
    if (n != 5 && n != 6 && n != 10) return 0;
    for (int i = 0; i < 3; ++i)
        if (!it[i] || it[i]->type() != ZV_STRING) return 0;
    if (!it[3] || it[3]->type() != ZV_INT || !it[4] || it[4]->type() != ZV_ARRAY) return 0;
    out = ZvAdapter();
    out.name = it[0]->to_string();
    out.address = it[1]->to_string();
    out.netmask = it[2]->to_string();
    out.state = it[3]->to_int();
    if (n >= 6) {
        if (!it[5] || it[5]->type() != ZV_INT) return 0;
        out.heartbeat = it[5]->to_int();
    }
    if (n == 10) {
        if (!it[6] || it[6]->type() != ZV_INT || !it[7] ||
            (it[7]->type() != ZV_INT64 && it[7]->type() != ZV_INT) || !it[8] || it[8]->type() != ZV_INT ||
            !it[9] || it[9]->type() != ZV_ARRAY)
            return 0;
        out.adapter_type = it[6]->to_int();
        out.network_id = static_cast<uint64_t>(it[7]->to_int64());
        out.adapter_number = it[8]->to_int();
        const Vector<Element*>& w = static_cast<const ArrayElement*>(it[9])->items;
        for (int i = 0; i < w.size(); ++i) {
            if (!w[i] || w[i]->type() != ZV_INT) return 0;
            out.window_ids.push_back(w[i]->to_int());
        }
    }
    if (!adapterListFromElement(it[4], out.members)) return 0;
    // The kind is not routed but derived: an adapter that arrives with members is an aggregate,
    // and one with an empty member array gets kind 0 whatever its adapter_type.
    out.kind = out.members.empty() ? 0 : ZvAdapter::AGGREGATE;
    return 1;
}

// The old content of out is dropped first. One bad entry fails the whole list, and out then still
// holds the entries decoded before it.
int adapterListFromElement(const Element* e, std::vector<ZvAdapter>& out) {
    out.clear();
    if (!e || e->type() != ZV_ARRAY) return 0;
    const Vector<Element*>& it = static_cast<const ArrayElement*>(e)->items;
    for (int i = 0; i < it.size(); ++i) {
        ZvAdapter a;
        if (!adapterFromElement(it[i], a)) return 0;
        out.push_back(std::move(a));
    }
    return 1;
}

}  // namespace zv

string ZvAdapter::format(int detail) const {
    string t = name + "(" + address + "," + netmask + "," + adapterConnectionStateName(state);
    if (detail >= 1) t += string(",") + heartbeatStatusName(heartbeat);
    return t + ")";
}
