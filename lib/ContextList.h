// ContextList: the routable list of context objects carried inside transactions
// and records. It never owns its objects beyond what deleteOnRemove and
// refOnInsert say; it routes itself in the tagged form (5001-5004), the fast path
// (peers at 200 or later) and the older-peer form, merging what arrives according
// to the stream's updateMode. No locks: the owner serialises access.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "UiList.h"
#include "base/dprintf.h"
#include "route/Context.h"
#include "route/PeerVersion.h"
#include "route/SpecNumbers.h"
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

// XDR int specNumber, then an int element holding v.
inline int routeSpecInt(ZvStream& s, int specNumber, int v) {
    return s.route(specNumber) && routeIntElement(s, v);
}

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

// Pieces of the lists' decode. The next entry's key: 1 a key (the caller's to
// deallocate), 0 failure, -1 the list ended (no key, or the end marker).
inline int nextListKey(ZvStream& s, Element*& key, const char* endMarker) {
    key = nullptr;
    if (!Element::route_decode(s, key)) return 0;
    if (!key) return -1;
    if (isEndMarker(key, endMarker)) {
        key->deallocate();
        return -1;
    }
    return 1;
}
// The fast path's update mode, kept on the stream (1 again when it cannot be read).
inline int readFastPathMode(ZvStream& s, int& mode) {
    mode = 1;
    if (!s.route(mode)) {
        s.updateMode = 1;
        return 0;
    }
    s.updateMode = mode;
    return 1;
}
// The fast path's entry count, sent by peers below 200 only (later peers end the
// entries with the end marker): 1 go on, 0 failure or above the bound, -1 no entries.
inline int readFastPathCount(ZvStream& s, int version, int& count) {
    count = 0;
    if (version >= 200) return 1;
    if (!s.route(count)) return 0;
    if (count <= 0) return -1;
    return count > ZV_MAX_WIRE_COUNT ? 0 : 1;
}
// A list's fast path by the stream's direction.
template <class List>
int routeListFastPath(ZvStream& s, List& list) {
    switch (s.direction()) {
        case XDR_ENCODE:
            return list.encodeFastPath(s);
        case XDR_DECODE:
            return list.decodeFastPath(s);
        default:
            return 0;
    }
}
// An entry's key, then on the fast path its sub-type.
template <class Object>
int encodeEntryHead(ZvStream& s, Object* o, bool fast) {
    Element* k = o->key();
    int ok = Element::route_encode(s, k);
    if (k) k->deallocate();
    if (!ok) return 0;
    if (!fast) return 1;
    int st = o->sub_type();
    return s.route(st) ? 1 : 0;
}
// The update mode of a list's record, kept on the stream; mode 0 empties the list
// first (clear()).
template <class Clear>
int decodeUpdateMode(ZvStream& s, Clear&& clear) {
    int mode = 0;
    if (!readIntElement(s, mode)) return 0;
    s.updateMode = mode;
    if (mode == 0) clear();
    return 1;
}
// A list's entries up to its end marker, or count of them when count >= 0: each
// entry's key, the rest read by entry(key) (1 read, 0 failure). 1 when the list
// ended, 0 on a failure.
template <class Entry>
int decodeListEntries(ZvStream& s, const char* endMarker, int count, Entry&& entry) {
    for (int i = 0; count < 0 || i < count; ++i) {
        Element* key = nullptr;
        if (int k = nextListKey(s, key, endMarker); k <= 0) return k < 0 ? 1 : 0;
        int ok = entry(key);
        key->deallocate();
        if (!ok) return 0;
    }
    return 1;
}
// The fast path's entries after the update mode: an older peer's count, then each
// entry's key and sub-type, the rest read by entry(key, subType).
template <class Entry>
int decodeFastPathEntries(ZvStream& s, int version, const char* endMarker, Entry&& entry) {
    int count = 0;
    if (int c = readFastPathCount(s, version, count); c <= 0) return c < 0 ? 1 : 0;
    return decodeListEntries(s, endMarker, version >= 200 ? -1 : count, [&](Element* key) {
        int subType = 0;
        return s.route(subType) ? entry(key, subType) : 0;
    });
}

// What the two routable lists share: the update mode kept across a tagged decode,
// the fast path by direction, and the tagged decode of the update mode and the
// entries. List supplies clearEntries() and decodeEntries(s).
template <class List, int kUpdateModeSpec, int kEntriesSpec>
class RoutedList : public Context {
public:
    int route(ZvStream& s) override {
        if (!s.decoding()) return Context::route(s);
        int saved = s.updateMode;
        int r = Context::route(s);
        s.updateMode = saved;
        return r;
    }
    int routeFastPath(ZvStream& s) override { return routeListFastPath(s, self()); }
    int decode(int specNumber, ZvStream& s) override {
        switch (specNumber) {
            case kUpdateModeSpec:
                return decodeUpdateMode(s, [this] { self().clearEntries(); });
            case kEntriesSpec:
                return self().decodeEntries(s);
            default:
                return Context::decode(specNumber, s);
        }
    }

private:
    List& self() { return static_cast<List&>(*this); }
};

}  // namespace zv

template <class Object>
class ContextList : public zv::RoutedList<ContextList<Object>, SPEC_LIST_UPDATE_MODE, SPEC_LIST_OBJECTS> {
    friend class zv::RoutedList<ContextList<Object>, SPEC_LIST_UPDATE_MODE, SPEC_LIST_OBJECTS>;

public:
    typedef typename UiList<Element>::cursor_t cursor_t;
    typedef ContextListLocator<Object> Locator;

    ContextList() : deleteOnRemove(1), locateExisting(1), refOnInsert(1) {}
    ~ContextList() override { clearList(); }

    // Hooks for every object put in and taken out.
    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}
    virtual int encodeFastPath(ZvStream& s);
    virtual int decodeFastPath(ZvStream& s);
    virtual int encodeFastPathToPreVarnel(ZvStream& s);

    // Appends; for a non-null object actionOnInsert and, with refOnInsert, get_ref.
    void insert_last(Object* o, typename UiList<Element>::cursor_t& c);
    void insert_last(Object* o) { insert_last(o, list.get_cur()); }
    // Removes the object's link; when it was linked, actionOnDelete and, with
    // refOnInsert, rel_ref. Never deletes the object.
    void delete_elem(Object* o, typename UiList<Element>::cursor_t& c);
    void delete_elem(Object* o) { delete_elem(o, list.get_cur()); }
    // Empties the list, deleting each object (deleteOnRemove) or releasing it
    // (refOnInsert). An object referenced beyond the list's own reference is
    // released, not deleted.
    void clearList();

    Object* next(cursor_t& c) const { return list.next(c); }
    int number() const { return list.number(); }
    // First object whose matches(key) is nonzero, searched from the head; or null.
    Object* find(Element* key) const {
        cursor_t c = nullptr;
        while (Object* o = list.next(c))
            if (o->matches(key)) return o;
        return nullptr;
    }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;

    int deleteOnRemove;
    int locateExisting;
    unsigned char refOnInsert;
    UiList<Object> list;

private:
    int deleteSent(const ZvStream& s) const {
        return s.deleteOverride == 2 ? deleteOnRemove : (s.deleteOverride != 0 ? 1 : 0);
    }
    // One tagged flag item: through route_variable when the list's own value goes out.
    int routeFlag(ZvStream& s, int specNumber, bool own, int value, const char* where) {
        return own ? this->route_variable(s, specNumber, where) : zv::routeSpecInt(s, specNumber, value);
    }
    int encodeObject(ZvStream& s, Object* o, bool fast);
    // The objects to route, then the end marker.
    int encodeObjects(ZvStream& s, bool fast) {
        cursor_t c = nullptr;
        while (Object* o = list.next(c))
            if (o->enableRoute() && !encodeObject(s, o, fast)) return 0;
        return zv::routeEndMarker(s, ENDOFCONTEXTLIST);
    }
    void clearEntries() { clearList(); }
    int decodeEntries(ZvStream& s);
};

template <class Object>
void ContextList<Object>::insert_last(Object* o, typename UiList<Element>::cursor_t& c) {
    static const std::string tag = zv::listTag<Object>(
        "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&)");
    list.insert_last(o, c);
    if (!o) return;
    actionOnInsert(o);
    if (refOnInsert) o->get_ref(tag.c_str());
}

template <class Object>
void ContextList<Object>::delete_elem(Object* o, typename UiList<Element>::cursor_t& c) {
    static const std::string tag = zv::listTag<Object>(
        "void ContextList<Object>::delete_elem(Object*, typename UiList<Element>::cursor_t&)");
    if (!o || !list.delete_elem(o, c)) return;
    actionOnDelete(o);
    if (refOnInsert) o->rel_ref(tag.c_str());
}

template <class Object>
void ContextList<Object>::clearList() {
    static const std::string tag = zv::listTag<Object>("void ContextList<Object>::clearList()");
    while (list.number() > 0) {
        Object* o = list.delete_first();
        if (!o) continue;
        actionOnDelete(o);
        // deleteOnRemove arrives from the peer: an object that somebody else
        // still holds (a registered machine) is only released, never deleted.
        if (deleteOnRemove && o->display_ref() <= (refOnInsert ? 1 : 0))
            delete o;
        else if (refOnInsert)
            o->rel_ref(tag.c_str());
    }
}

template <class Object>
Element* ContextList<Object>::fetch(int specNumber) {
    switch (specNumber) {
        case SPEC_LIST_DELETE_ON_REMOVE:
            return Element::allocate_int(deleteOnRemove);
        case SPEC_LIST_LOCATE_EXISTING:
            return Element::allocate_int(locateExisting);
        default:
            dprintfx(0x81, 32, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
                     specification_name(specNumber), specNumber);
            return nullptr;
    }
}

template <class Object>
int ContextList<Object>::insert(int specNumber, Element* e) {
    static const std::string where =
        zv::listTag<Object>("int ContextList<Object>::insert(ZV_Specification, Element*)");
    switch (specNumber) {
        case SPEC_LIST_DELETE_ON_REMOVE:
            if (e) deleteOnRemove = e->to_int();
            break;
        case SPEC_LIST_LOCATE_EXISTING:
            if (e) locateExisting = e->to_int();
            break;
        case SPEC_LIST_OBJECTS:
            // The objects arrive through decode only.
            std::fprintf(stderr, "%s(%d) handed to %s\n", specification_name(specNumber), specNumber,
                         where.c_str());
            std::abort();
        default:
            std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(specNumber), specNumber,
                         where.c_str());
            dprintfx(0x81, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n", dprintf_command(),
                     specification_name(specNumber), specNumber);
            break;
    }
    if (e) e->deallocate();
    return 1;
}

template <class Object>
int ContextList<Object>::encodeObject(ZvStream& s, Object* o, bool fast) {
    if (!zv::encodeEntryHead(s, o, fast)) return 0;
    o->contextReadLock(s);
    int ok = fast ? o->routeFastPath(s) : Element::route_encode(s, o);
    o->contextUnLock(s);
    return ok;
}

template <class Object>
int ContextList<Object>::encode(ZvStream& s) {
    static const std::string where = zv::listTag<Object>("int ContextList<Object>::encode(ZvStream&)");
    zv::LocateOverrideScope lo(s);
    if (zv_peer_version() > 99 &&
        !routeFlag(s, SPEC_LIST_LOCATE_EXISTING, lo.unset(), lo.sent(locateExisting), where.c_str()))
        return 0;
    if (!routeFlag(s, SPEC_LIST_DELETE_ON_REMOVE, s.deleteOverride == 2, deleteSent(s), where.c_str()))
        return 0;
    if (!zv::routeSpecInt(s, SPEC_LIST_UPDATE_MODE, s.updateMode)) return 0;
    int specNumber = SPEC_LIST_OBJECTS;
    if (!s.route(specNumber)) return 0;
    return encodeObjects(s, false);
}

template <class Object>
int ContextList<Object>::decodeEntries(ZvStream& s) {
    static const std::string tag =
        zv::listTag<Object>("int ContextList<Object>::decode(ZV_Specification, ZvStream&)");
    return zv::decodeListEntries(s, ENDOFCONTEXTLIST, -1, [&](Element* key) {
        const int mode = s.updateMode;
        Object* target = (mode == 1 || mode == 2) ? find(key) : nullptr;
        if (!target && mode != 2 && Locator::registered) {
            if (locateExisting) {
                target = Locator::locate(key);
                if (target) {
                    insert_last(target);
                    target->rel_ref(tag.c_str());
                }
            } else {
                target = Locator::allocate(key);
                if (target) insert_last(target);
            }
        }
        if (target) {
            Element* t = target;
            return Element::route_decode(s, t);
        }
        Element* made = nullptr;
        int ok = Element::route_decode(s, made);
        if (ok && made) {
            Object* o = dynamic_cast<Object*>(made);
            if (!o) {
                // Some other kind of object: not ours to keep.
                made->deallocate();
                ok = 0;
            } else if (mode == 2) {
                o->deallocate();
            } else {
                insert_last(o);
            }
        }
        return ok;
    });
}

template <class Object>
int ContextList<Object>::encodeFastPath(ZvStream& s) {
    if (zv_peer_version() < 200) return encodeFastPathToPreVarnel(s);
    zv::LocateOverrideScope lo(s);
    int loc = lo.sent(locateExisting);
    int del = deleteSent(s);
    int mode = s.updateMode;
    if (!s.route(loc) || !s.route(del) || !s.route(mode)) return 0;
    return encodeObjects(s, true);
}

template <class Object>
int ContextList<Object>::encodeFastPathToPreVarnel(ZvStream& s) {
    zv::LocateOverrideScope lo(s);
    if (zv_peer_version() > 99) {
        int loc = lo.sent(locateExisting);
        if (!s.route(loc)) return 0;
    }
    int del = deleteSent(s);
    int mode = s.updateMode;
    if (!s.route(del) || !s.route(mode)) return 0;
    UiList<Object> sending;
    cursor_t c = nullptr;
    while (Object* o = list.next(c))
        if (o->enableRoute()) sending.insert_last(o);
    int n = sending.number();
    if (!s.route(n)) return 0;
    c = nullptr;
    while (Object* o = sending.next(c))
        if (!encodeObject(s, o, true)) return 0;
    return 1;
}

template <class Object>
int ContextList<Object>::decodeFastPath(ZvStream& s) {
    zv::DecodeDepth depth;
    if (!depth.ok()) return 0;
    static const std::string tag = zv::listTag<Object>("int ContextList<Object>::decodeFastPath(ZvStream&)");
    const int version = zv_peer_version();
    // Peers at 99 or less send no locateExisting.
    if ((version > 99 && !s.route(locateExisting)) || !s.route(deleteOnRemove)) {
        s.updateMode = 1;
        return 0;
    }
    int mode = 1;
    if (!zv::readFastPathMode(s, mode)) return 0;
    if (mode == 0) clearList();
    return zv::decodeFastPathEntries(s, version, ENDOFCONTEXTLIST, [&](Element* key, int st) {
        Object* target = (mode == 1 || mode == 2) ? find(key) : nullptr;
        if (!target && mode != 2 && Locator::registered && locateExisting) {
            target = Locator::locate(key);
            if (target) {
                insert_last(target);
                target->rel_ref(tag.c_str());
            }
        }
        if (target) return target->routeFastPath(s);
        Context* made = Context::allocate_context(st);
        Object* o = dynamic_cast<Object*>(made);
        if (!o) {
            delete made;  // unregistered or foreign sub-type: cannot go on
            return 0;
        }
        if (!o->routeFastPath(s)) {
            delete o;
            return 0;
        }
        if (mode == 2)
            delete o;
        else
            insert_last(o);
        return 1;
    });
}
