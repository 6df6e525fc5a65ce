// Template bodies of ModelRoute.h.
#pragma once

#include <algorithm>

#include "SimpleVector.h"
#include "TransAction.h"
#include "base/dprintf.h"
#include "sync/Thread.h"

namespace zv {

template <class T>
Element* fetchField(T& o, std::span<const ModelField<T>> table, int specNumber) {
    for (const ModelField<T>& f : table) {
        if (f.specNumber != specNumber) continue;
        return std::visit(
            [&o](auto m) -> Element* {
                if constexpr (std::is_same_v<decltype(m), Int64Via<T>>) {
                    return Element::allocate_int64(m.get(o));
                } else if constexpr (std::is_same_v<decltype(m), IntVia<T>>) {
                    return Element::allocate_int(m.get(o));
                } else if constexpr (std::is_same_v<decltype(m), StringVia<T>>) {
                    return Element::allocate_string(m.get(o));
                } else {
                    using M = std::remove_reference_t<decltype(o.*m)>;
                    if constexpr (std::is_same_v<M, int>)
                        return Element::allocate_int(o.*m);
                    else if constexpr (std::is_same_v<M, long long>)
                        return Element::allocate_int64(o.*m);
                    else if constexpr (std::is_same_v<M, double>)
                        return Element::allocate_float(o.*m);
                    else if constexpr (std::is_same_v<M, string>)
                        return Element::allocate_string(o.*m);
                    else if constexpr (std::is_same_v<M, std::vector<string>>)
                        return stringArray(o.*m);
                    else
                        return intArray(o.*m);
                }
            },
            f.member);
    }
    return nullptr;
}

// Fields arrive in table order, as encodeFields sends them: the search starts after
// the field the thread found last in the same table, so a whole object decodes in
// one pass over its table.
template <class T>
bool insertField(T& o, std::span<const ModelField<T>> table, int specNumber, Element* e) {
    static thread_local const ModelField<T>* lastTable = nullptr;
    static thread_local size_t next = 0;
    const size_t n = table.size();
    const size_t start = lastTable == table.data() && next < n ? next : 0;
    for (size_t k = 0; k < n; ++k) {
        const size_t i = start + k < n ? start + k : start + k - n;
        const ModelField<T>& f = table[i];
        if (f.specNumber != specNumber) continue;
        lastTable = table.data();
        next = i + 1;
        if (!e) return true;
        std::visit(
            [&o, e](auto m) {
                if constexpr (std::is_same_v<decltype(m), Int64Via<T>>) {
                    m.set(o, e->to_int64());
                } else if constexpr (std::is_same_v<decltype(m), IntVia<T>>) {
                    m.set(o, e->to_int());
                } else if constexpr (std::is_same_v<decltype(m), StringVia<T>>) {
                    m.set(o, e->to_string());
                } else {
                    using M = std::remove_reference_t<decltype(o.*m)>;
                    if constexpr (std::is_same_v<M, int>)
                        o.*m = e->to_int();
                    else if constexpr (std::is_same_v<M, long long>)
                        o.*m = e->to_int64();
                    else if constexpr (std::is_same_v<M, double>)
                        o.*m = e->to_float();
                    else if constexpr (std::is_same_v<M, string>)
                        o.*m = e->to_string();
                    else if constexpr (std::is_same_v<M, std::vector<string>>)
                        o.*m = toStrings(e);
                    else
                        o.*m = toInts(e);
                }
            },
            f.member);
        return true;
    }
    return false;
}

// One field of a plain object straight from its member: the number, the element's
// type word and value, with no element made (the same bytes as route_variable).
template <class T>
int encodeMember(T& o, const ModelField<T>& f, ZvStream& s) {
    return std::visit(
        [&o, &s, &f](auto m) -> int {
            if constexpr (std::is_same_v<decltype(m), Int64Via<T>>) {
                int w[2] = {f.specNumber, ZV_INT64};
                long long v = m.get(o);
                return s.routeWords(w, 2) && s.route(v);
            } else if constexpr (std::is_same_v<decltype(m), IntVia<T>>) {
                int w[3] = {f.specNumber, ZV_INT, m.get(o)};
                return s.routeWords(w, 3);
            } else if constexpr (std::is_same_v<decltype(m), StringVia<T>>) {
                int w[2] = {f.specNumber, ZV_STRING};
                string v = m.get(o);
                return s.routeWords(w, 2) && s.route(v);
            } else {
                using M = std::remove_reference_t<decltype(o.*m)>;
                if constexpr (std::is_same_v<M, int>) {
                    int w[3] = {f.specNumber, ZV_INT, o.*m};
                    return s.routeWords(w, 3);
                } else if constexpr (std::is_same_v<M, long long>) {
                    int w[2] = {f.specNumber, ZV_INT64};
                    return s.routeWords(w, 2) && s.route(o.*m);
                } else if constexpr (std::is_same_v<M, double>) {
                    int w[2] = {f.specNumber, ZV_FLOAT};
                    return s.routeWords(w, 2) && s.route(o.*m);
                } else if constexpr (std::is_same_v<M, string>) {
                    int w[2] = {f.specNumber, ZV_STRING};
                    return s.routeWords(w, 2) && s.route(o.*m);
                } else if constexpr (std::is_same_v<M, std::vector<string>>) {
                    int w[4] = {f.specNumber, ZV_ARRAY, ZV_STRING, static_cast<int>((o.*m).size())};
                    if (!s.routeWords(w, 4)) return 0;
                    for (string& x : o.*m)
                        if (!s.route(x)) return 0;
                    return 1;
                } else {
                    int w[4] = {f.specNumber, ZV_ARRAY, ZV_INT, static_cast<int>((o.*m).size())};
                    if (!s.routeWords(w, 4)) return 0;
                    return (o.*m).empty() || s.routeWords((o.*m).data(), static_cast<int>((o.*m).size()));
                }
            }
        },
        f.member);
}

inline void FieldFilter::take(const SimpleVector<int>& v) {
    bool same = static_cast<int>(copy_.size()) == v.size();
    for (int i = 0; same && i < v.size(); ++i) same = copy_[static_cast<size_t>(i)] == v[i];
    if (same) return;
    copy_.clear();
    int top = 0;
    for (int i = 0; i < v.size(); ++i) {
        copy_.push_back(v[i]);
        top = std::max(top, v[i]);
    }
    bits_.assign(static_cast<size_t>(top) / 64 + 1, 0);
    for (int x : copy_)
        if (x >= 0) bits_[static_cast<size_t>(x) / 64] |= uint64_t{1} << (x % 64);
}

inline const FieldFilter* routedFields() {
    TransAction* t = Thread::current()->transaction;
    GenericVector* g = t ? t->specificationVector() : nullptr;
    if (!g || g->size() == 0) return nullptr;
    // A list that carries its own set; any other list of ints through the thread's.
    if (typeid(*g) == typeid(FieldList)) return &static_cast<const FieldList*>(g)->filter();
    if (const FieldList* own = dynamic_cast<const FieldList*>(g)) return &own->filter();
    const SimpleVector<int>* v = dynamic_cast<const SimpleVector<int>*>(g);
    if (!v) return nullptr;
    thread_local FieldFilter f;
    f.take(*v);
    return &f;
}

template <class T>
int encodeFields(T& o, std::span<const ModelField<T>> table, ZvStream& s, const char* caller, int viaFetch) {
    // An object of exactly this class routes its members as they are; a subclass may
    // fetch a field its own way, so its fields (and viaFetch, which the class itself
    // fetches) go through route_variable, unless it says it fetches them as members.
    const bool plain = (typeid(o) == typeid(T) || o.fetchesTableFieldsAsMembers()) && s.encoding();
    const FieldFilter* only = s.encoding() ? routedFields() : nullptr;
    for (const ModelField<T>& f : table) {
        if (only && !only->has(f.specNumber)) continue;
        if (!plain || f.specNumber == viaFetch) {
            if (!o.route_variable(s, f.specNumber, caller)) return 0;
        } else {
            const int ok = encodeMember(o, f, s);
            if ((!ok || zv::dprintf_gate(D_ROUTE)) && !Context::traceRouted(ok, f.specNumber, caller))
                return 0;
        }
    }
    return 1;
}

template <class C>
int decodeChild(ZvStream& s, C*& target) {
    Element* e = target;
    if (!Element::route_decode(s, e)) {
        // A new object that failed half way is not kept.
        if (!target && e) e->deallocate();
        return 0;
    }
    if (target) return 1;
    if (!e) return 1;
    C* c = dynamic_cast<C*>(e);
    if (!c) {
        e->deallocate();
        return 0;
    }
    target = c;
    return 1;
}

// specNumber, count, each child's element form.
template <class C>
int encodeList(ZvStream& s, int specNumber, const std::vector<C*>& v) {
    if (const FieldFilter* only = routedFields(); only && !only->has(specNumber)) return 1;
    int number = specNumber;
    int n = static_cast<int>(v.size());
    if (!s.route(number) || !s.route(n)) return 0;
    for (C* c : v)
        if (!Element::route_encode(s, c)) return 0;
    return 1;
}

// Reads a list into v: the i-th child decodes in place into v[i] when there is one,
// a new child is handed to add (which appends it to v); children beyond the count
// received are handed to drop_from(count).
template <class C, class Add, class Drop>
int decodeList(ZvStream& s, std::vector<C*>& v, Add add, Drop drop_from) {
    int n = 0;
    if (!routeListCount(s, n)) return 0;
    for (int i = 0; i < n; ++i) {
        C* t = i < static_cast<int>(v.size()) ? v[i] : nullptr;
        const bool fresh = !t;
        if (!decodeChild(s, t) || !t) return 0;
        if (fresh) add(t);
    }
    drop_from(n);
    return 1;
}

}  // namespace zv
