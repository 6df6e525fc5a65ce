// Helpers shared by the routable lists: trace tags naming the instance's types,
// the stream's locate override held at 2 while a list encodes, registry lookups.
#pragma once

#include <string>
#include <string_view>

#include "route/Context.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

// Registry lookups of an object type for the lists that hold it. The default is
// "no registry". A type with one (machines, multicluster clusters) specialises it:
//   registered = true;
//   locate(key):   the registered object named by key, carrying a reference of the
//                  caller's, or null;
//   allocate(key): an object for key without such a reference, or null (types
//                  that must not be made from a key answer null).
template <class T>
struct ContextListLocator {
    static constexpr bool registered = false;
    static T* locate(Element*) { return nullptr; }
    static T* allocate(Element*) { return nullptr; }
};

namespace zv {

// The name GCC gives T ("Job", "ZvMachine").
template <class T>
std::string_view typeNameOf() {
    std::string_view p = __PRETTY_FUNCTION__;
    size_t s = p.find("T = ");
    if (s == std::string_view::npos) return "?";
    s += 4;
    size_t e = p.find_first_of(";]", s);
    return p.substr(s, e - s);
}

// "<fn> [with Object = X]".
template <class T>
std::string listTag(const char* fn) {
    std::string r(fn);
    r += " [with Object = ";
    r += typeNameOf<T>();
    r += "]";
    return r;
}

// "<fn> [with Object = X, Attribute = Y]".
template <class O, class A>
std::string listTag2(const char* fn) {
    std::string r(fn);
    r += " [with Object = ";
    r += typeNameOf<O>();
    r += ", Attribute = ";
    r += typeNameOf<A>();
    r += "]";
    return r;
}

// Holds the stream's locateOverride at 2 for the life of an encoder and puts the
// previous value back, also on failure. sent(own) is the value to send for a
// list's locateExisting.
class LocateOverrideScope {
public:
    explicit LocateOverrideScope(ZvStream& s) : s_(s), prev_(s.locateOverride) { s.locateOverride = 2; }
    ~LocateOverrideScope() { s_.locateOverride = prev_; }
    LocateOverrideScope(const LocateOverrideScope&) = delete;
    LocateOverrideScope& operator=(const LocateOverrideScope&) = delete;
    bool unset() const { return prev_ == 2; }
    int sent(int own) const { return prev_ == 2 ? own : (prev_ == 0 ? 0 : 1); }

private:
    ZvStream& s_;
    int prev_;
};

inline int routeIntElement(ZvStream& s, int v) {
    IntElement e(v);
    return Element::route_encode(s, &e);
}

// XDR int spec, then an int element holding v.
inline int routeSpecInt(ZvStream& s, int spec, int v) { return s.route(spec) && routeIntElement(s, v); }

inline int routeEndMarker(ZvStream& s, const char* text) {
    StringElement e{string(text)};
    return Element::route_encode(s, &e);
}

inline bool isEndMarker(Element* key, const char* text) {
    return key->type() == ZV_STRING && key->to_string() == text;
}

// Reads an element and takes its int value; 0 on failure or a null element.
inline int readIntElement(ZvStream& s, int& v) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    if (!e) return 0;
    v = e->to_int();
    e->deallocate();
    return 1;
}

// Reads a count of an older peer's list; 0 when unreadable or above the bound.
inline int readWireCount(ZvStream& s, int& n) { return s.route(n) && n <= ZV_MAX_WIRE_COUNT; }

}  // namespace zv
