/*
 * Carries a step's attribute in one cluster over a stream as numbered fields. encode sends the
 * state, the machine list, the two byte buffers and the dispatch time, in that order. On the way
 * back, decode fills the list and the buffers itself and leaves other numbers to Context::decode.
 * fetch and insert convert the state and the dispatch time to and from elements.
 */
#include "model/ClusterAttribute.h"

#include "model/ModelRoute.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"

ZvClusterAttribute::~ZvClusterAttribute() { machines.dropAll(); }

int ZvClusterAttribute::encode(ZvStream& s) {
    const char* const where = encode_where_;
    if (!route_variable(s, SPEC_STEP_CLUSTER_ATTRIBUTES_1, where)) return 0;
    if (!zv::routeChild(s, SPEC_STEP_CLUSTER_ATTRIBUTES_2, &machines)) return 0;
    for (int specNumber : {SPEC_STEP_CLUSTER_ATTRIBUTES_3, SPEC_STEP_CLUSTER_ATTRIBUTES_4}) {
        std::vector<char>& b = specNumber == SPEC_STEP_CLUSTER_ATTRIBUTES_3 ? job_map : credential_map;
        // An empty buffer sends neither number nor bytes, so the receiver's buffer keeps what it
        // had, which is empty in a new attribute.
        if (b.empty()) continue;
        int number = specNumber;
        // The number goes first because decode picks the buffer by it.
        if (!s.route(number) || !s.routeBytes(b)) return 0;
    }
    return route_variable(s, SPEC_STEP_CLUSTER_ATTRIBUTES_5, where);
}

int ZvClusterAttribute::decode(int specNumber, ZvStream& s) {
    switch (specNumber) {
        case SPEC_STEP_CLUSTER_ATTRIBUTES_2: {
            // Points at the member, so the list is decoded into this attribute.
            Element* t = &machines;
            return Element::route_decode(s, t);
        }
        case SPEC_STEP_CLUSTER_ATTRIBUTES_3:
            return s.routeBytes(job_map);
        case SPEC_STEP_CLUSTER_ATTRIBUTES_4:
            return s.routeBytes(credential_map);
        default:
            return Context::decode(specNumber, s);
    }
}

Element* ZvClusterAttribute::fetch(int specNumber) {
    switch (specNumber) {
        case SPEC_STEP_CLUSTER_ATTRIBUTES_1:
            return Element::allocate_int(state);
        // The dispatch time travels as a 32-bit integer.
        case SPEC_STEP_CLUSTER_ATTRIBUTES_5:
            return Element::allocate_int(static_cast<int>(dispatch_time));
        default:
            return nullptr;
    }
}

// Releases e for every number, including those it does not store, so the caller must not use it
// afterwards. A null e changes nothing and still answers 1.
int ZvClusterAttribute::insert(int specNumber, Element* e) {
    if (e) {
        if (specNumber == SPEC_STEP_CLUSTER_ATTRIBUTES_1)
            state = e->to_int();
        else if (specNumber == SPEC_STEP_CLUSTER_ATTRIBUTES_5)
            dispatch_time = e->to_int();
        e->deallocate();
    }
    return 1;
}
