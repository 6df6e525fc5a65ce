// Routing of Vector<T> on a record stream: count, growth, then the elements.
// Decoding bounds the count and makes exactly that many slots.
#pragma once

#include <utility>

#include "SimpleVector.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace zv {
template <class T>
inline int routeItem(ZvStream& s, T& v) {
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned> || std::is_same_v<T, string> ||
                  std::is_same_v<T, long long> || std::is_same_v<T, double>)
        return s.route(v);
    else if constexpr (std::is_pointer_v<T>)
        return s.route(static_cast<Element* const&>(v));
    else
        return s.route(static_cast<GenericVector&>(v));
}
}  // namespace zv

template <class T>
int Vector<T>::route_size(ZvStream& s) {
    return s.route(this->growth);
}

template <class T>
int Vector<T>::route(ZvStream& s) {
    int n = this->count;
    if (!s.route(n) || n < 0) return 0;
    constexpr bool words = std::is_same_v<T, int> || std::is_same_v<T, unsigned>;
    if (s.decoding()) {
        if (n > ZV_MAX_WIRE_COUNT) return 0;
        this->clear();
        // Slots for the count the peer wrote, but no more than the record can carry
        // at once: larger counts grow as their elements arrive, so a short record
        // with a huge count fails before it costs the memory.
        int first = words || n <= kEagerSlots ? n : kEagerSlots;
        if (first > 0) {
            this->data = new T[first];
            this->capacity = first;
        }
        this->count = first;
    }
    if (!route_size(s)) return 0;
    if constexpr (words) {
        // Whole runs of ints straight from or into the XDR buffer.
        static_assert(sizeof(T) == 4);
        return s.routeWords(this->data, n);
    }
    for (int i = 0; i < n; ++i) {
        if (s.decoding() && i >= this->count) {
            // Doubling, whatever growth setting the peer sent.
            int cap = this->capacity * 2 > n ? n : this->capacity * 2;
            T* nd = new T[cap];
            for (int k = 0; k < this->count; ++k) nd[k] = std::move(this->data[k]);
            delete[] this->data;
            this->data = nd;
            this->capacity = cap;
            this->count = cap;
        }
        if (!zv::routeItem(s, this->data[i])) return 0;
    }
    return 1;
}
