/*
 * Helpers the model classes share for the parts their field tables do not cover: sending a child
 * object, checking a list's count, and turning string and int vectors into array elements and
 * back. The conversions back also accept a single scalar or null.
 */
#include "model/ModelRoute.h"

namespace zv {

int routeChild(ZvStream& s, int specNumber, Context* child) {
    // A child the running transaction did not ask for counts as success, so the caller's encode
    // goes on.
    if (const FieldFilter* only = routedFields(); only && !only->has(specNumber)) return 1;
    int number = specNumber;
    return s.route(number) && Element::route_encode(s, child);
}

int routeListCount(ZvStream& s, int& n) {
    if (!s.route(n)) return 0;
    // A count such as -1 fails here, before a caller loops or allocates by it.
    return n >= 0 && n <= MAX_MODEL_LIST;
}

Element* stringArray(const std::vector<string>& v) {
    auto* a = new ArrayElement(ZV_STRING);
    for (const string& x : v) a->append(new StringElement(x));
    return a;
}

Element* intArray(const std::vector<int>& v) {
    auto* a = new ArrayElement(ZV_INT);
    for (int x : v) a->append(new IntElement(x));
    return a;
}

std::vector<string> toStrings(Element* e) {
    std::vector<string> r;
    if (!e) return r;
    if (GenericVector* gv = e->to_vector(); gv && e->type() == ZV_ARRAY) {
        auto* a = static_cast<ArrayElement*>(e);
        (void)gv;
        // A null item becomes an empty string, so later items keep their positions.
        for (Element* x : a->items) r.push_back(x ? x->to_string() : string());
    } else {
        r.push_back(e->to_string());
    }
    return r;
}

std::vector<int> toInts(Element* e) {
    std::vector<int> r;
    if (!e) return r;
    if (e->type() == ZV_ARRAY) {
        auto* a = static_cast<ArrayElement*>(e);
        for (Element* x : a->items) r.push_back(x ? x->to_int() : 0);
    } else {
        // A scalar gives a list of one: 7 becomes {7}.
        r.push_back(e->to_int());
    }
    return r;
}

}  // namespace zv
