// Template bodies of ModelRoute.h.
#pragma once

namespace zv {

template <class T>
Element* fetchField(T& o, std::span<const ModelField<T>> table, int spec) {
    for (const ModelField<T>& f : table) {
        if (f.spec != spec) continue;
        return std::visit(
            [&o](auto m) -> Element* {
                using M = std::remove_reference_t<decltype(o.*m)>;
                if constexpr (std::is_same_v<M, int>) return Element::allocate_int(o.*m);
                else if constexpr (std::is_same_v<M, long long>) return Element::allocate_int64(o.*m);
                else if constexpr (std::is_same_v<M, double>) return Element::allocate_float(o.*m);
                else if constexpr (std::is_same_v<M, string>) return Element::allocate_string(o.*m);
                else if constexpr (std::is_same_v<M, std::vector<string>>) return stringArray(o.*m);
                else return intArray(o.*m);
            },
            f.member);
    }
    return nullptr;
}

template <class T>
bool insertField(T& o, std::span<const ModelField<T>> table, int spec, Element* e) {
    for (const ModelField<T>& f : table) {
        if (f.spec != spec) continue;
        if (!e) return true;
        std::visit(
            [&o, e](auto m) {
                using M = std::remove_reference_t<decltype(o.*m)>;
                if constexpr (std::is_same_v<M, int>) o.*m = e->to_int();
                else if constexpr (std::is_same_v<M, long long>) o.*m = e->to_int64();
                else if constexpr (std::is_same_v<M, double>) o.*m = e->to_float();
                else if constexpr (std::is_same_v<M, string>) o.*m = e->to_string();
                else if constexpr (std::is_same_v<M, std::vector<string>>) o.*m = toStrings(e);
                else o.*m = toInts(e);
            },
            f.member);
        return true;
    }
    return false;
}

template <class T>
int encodeFields(T& o, std::span<const ModelField<T>> table, ZvStream& s, const char* caller) {
    for (const ModelField<T>& f : table)
        if (!o.route_variable(s, f.spec, caller)) return 0;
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

// spec, count, each child's element form.
template <class C>
int encodeList(ZvStream& s, int spec, const std::vector<C*>& v) {
    int number = spec;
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
