// Routing of Vector<T> on a record stream: count, growth, then the elements.
// Decoding bounds the count and makes exactly that many slots.
#pragma once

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
    if (s.decoding()) {
        if (n > ZV_MAX_WIRE_COUNT) return 0;
        this->clear();
        if (n > 0) {
            this->data = new T[n];
            this->capacity = n;
        }
        this->count = n;
    }
    if (!route_size(s)) return 0;
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) {
        // Whole runs of ints straight from or into the XDR buffer.
        static_assert(sizeof(T) == 4);
        return s.routeWords(this->data, n);
    }
    for (int i = 0; i < n; ++i)
        if (!zv::routeItem(s, this->data[i])) return 0;
    return 1;
}
