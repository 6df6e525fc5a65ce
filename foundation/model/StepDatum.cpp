/*
 * Packs a step into the bytes of one memory-stream record and unpacks it again; both directions
 * set the same route word before routing, so the reader expects what the writer put out.
 */
#include "model/StepDatum.h"

#include "model/Step.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace zv {

int encodeStatusDatum(Step* step, std::vector<char>& out) {
    if (!step) return 0;
    MemoryRecordStream m;
    m.encode();
    m.setRouteFlag(kStatusDatumRouteWord);
    if (!Element::route_encode(m, step) || !m.endofrecord(TRUE)) return 0;
    out = m.bytes();
    return 1;
}

Step* decodeStatusDatum(const std::vector<char>& datum) {
    if (datum.empty()) return nullptr;
    MemoryRecordStream m(datum.data(), datum.size());
    m.decode();
    m.setRouteFlag(kStatusDatumRouteWord);
    Element* e = nullptr;
    if (!m.skiprecord() || !Element::route_decode(m, e) || !e) {
        if (e) e->deallocate();
        return nullptr;
    }
    Step* s = dynamic_cast<Step*>(e);
    // An element that is not a Step is released here.
    if (!s) e->deallocate();
    return s;
}

}  // namespace zv
