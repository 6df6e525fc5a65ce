// Test object types for the routable lists: Rec (key = name; fields name and
// number), RegRec (a Rec with a registry), Attr (one int). Every instance is
// counted, and every reference tag is recorded, so tests see deletes and releases.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "AttributedList.h"
#include "ContextList.h"
#include "route/Context.h"
#include "route/PeerVersion.h"
#include "stream/ZvStream.h"

namespace lt {

constexpr int kRecSub = 951;
constexpr int kRegRecSub = 952;
constexpr int kAttrSub = 953;
constexpr int kSpecName = 9101;
constexpr int kSpecNumber = 9102;
constexpr int kSpecValue = 9103;

// Constructors add one and the virtual destructor takes one off, so a leak leaves the number too
// high and a double delete leaves it too low.
inline int g_live = 0;                   // live Rec/RegRec/Attr objects
inline std::vector<std::string> g_refs;  // "+tag" / "-tag" per get_ref / rel_ref

class Counted : public Context {
public:
    Counted() { ++g_live; }
    ~Counted() override { --g_live; }
    int get_ref(const char* tag) override {
        g_refs.push_back(std::string("+") + (tag ? tag : ""));
        return Context::get_ref(tag);
    }
    // The tag is recorded before the call to the base, because releasing the last reference
    // deletes the object; after that call no member may be touched. A null tag is recorded as a
    // bare "-".
    int rel_ref(const char* tag) override {
        g_refs.push_back(std::string("-") + (tag ? tag : ""));
        return Context::rel_ref(tag);
    }
};

class Rec : public Counted {
public:
    explicit Rec(const char* n = "", int num = 0) : name(n), number(num) {}
    int sub_type() const override { return kRecSub; }
    Element* key() override { return Element::allocate_string(name); }
    int matches(Element* k) override { return k && k->type() == ZV_STRING && k->to_string() == name; }
    // The answer is a plain int that tests set per object: 1 lets the object travel, 0 keeps it
    // out of a ContextList and 2 keeps it out of an AttributedList.
    int enableRoute() override { return routable; }
    int encode(ZvStream& s) override {
        return route_variable(s, kSpecName, __PRETTY_FUNCTION__) &&
               route_variable(s, kSpecNumber, __PRETTY_FUNCTION__);
    }
    Element* fetch(int specNumber) override {
        if (specNumber == kSpecName) return Element::allocate_string(name);
        if (specNumber == kSpecNumber) return Element::allocate_int(number);
        return nullptr;
    }
    // Takes over e and deallocates it whatever the number is, so a caller must not use e
    // afterwards. An unknown number or a null e changes nothing and still answers 1.
    int insert(int specNumber, Element* e) override {
        if (e && specNumber == kSpecName) name = e->to_string();
        if (e && specNumber == kSpecNumber) number = e->to_int();
        if (e) e->deallocate();
        return 1;
    }
    // Works in both directions, since the stream decides whether a field is written or read. The
    // order, name then number, is the wire layout that the tests build by hand, so changing it
    // breaks the golden bytes.
    int routeFastPath(ZvStream& s) override { return s.route(name) && s.route(number); }
    void contextReadLock(ZvStream&) override { ++locks; }
    void contextUnLock(ZvStream&) override { --locks; }

    string name;
    int number;
    int routable = 1;
    int locks = 0;
};

// A Rec kept in a registry; the registry holds one reference on each entry.
class RegRec : public Rec {
public:
    explicit RegRec(const char* n = "", int num = 0) : Rec(n, num) {}
    int sub_type() const override { return kRegRecSub; }
};

struct Registry {
    std::map<std::string, RegRec*> entries;
    int locates = 0;
    int allocates = 0;
    bool allocateGivesNull = false;
    // The name must not be in the map yet, since the assignment would replace the old pointer
    // without giving back its reference. The result carries only the registry's reference; a
    // caller that keeps it takes its own.
    RegRec* add(const char* name, int number = 0) {
        RegRec* r = new RegRec(name, number);
        r->get_ref("registry");
        entries[name] = r;
        return r;
    }
    void clear() {
        for (auto& [n, r] : entries) r->rel_ref("registry");
        entries.clear();
        locates = allocates = 0;
        allocateGivesNull = false;
    }
};
inline Registry g_registry;

class Attr : public Counted {
public:
    int sub_type() const override { return kAttrSub; }
    int encode(ZvStream& s) override { return route_variable(s, kSpecValue, __PRETTY_FUNCTION__); }
    Element* fetch(int specNumber) override {
        return specNumber == kSpecValue ? Element::allocate_int(value) : nullptr;
    }
    int insert(int specNumber, Element* e) override {
        if (e && specNumber == kSpecValue) value = e->to_int();
        if (e) e->deallocate();
        return 1;
    }
    int routeFastPath(ZvStream& s) override { return s.route(value); }
    int value = 0;
};

inline int g_peer = ZV_PROTOCOL_VERSION;
inline int peerSource() { return g_peer; }
inline void setPeer(int v) {
    g_peer = v;
    zv_set_peer_version_source(&peerSource);
}

inline void registerTypes() {
    ContextFactory::add_context_allocator(kRecSub, [] { return static_cast<Context*>(new Rec()); });
    ContextFactory::add_context_allocator(kRegRecSub, [] { return static_cast<Context*>(new RegRec()); });
    ContextFactory::add_context_allocator(kAttrSub, [] { return static_cast<Context*>(new Attr()); });
}

}  // namespace lt

template <>
struct ContextListLocator<lt::RegRec> {
    static constexpr bool registered = true;
    // The result carries an extra reference tagged "locate", which the caller has to give back;
    // allocate below hands out its pointer without one. The call is counted even when the key is
    // missing. The key must not be null.
    static lt::RegRec* locate(Element* key) {
        ++lt::g_registry.locates;
        auto it = lt::g_registry.entries.find(key->to_string().c_str());
        if (it == lt::g_registry.entries.end()) return nullptr;
        it->second->get_ref("locate");
        return it->second;
    }
    static lt::RegRec* allocate(Element* key) {
        ++lt::g_registry.allocates;
        // Comes before the lookup, so with the flag set even a registered name answers null.
        if (lt::g_registry.allocateGivesNull) return nullptr;
        auto it = lt::g_registry.entries.find(key->to_string().c_str());
        if (it != lt::g_registry.entries.end()) return it->second;
        return lt::g_registry.add(key->to_string().c_str());
    }
};

namespace lt {
typedef ContextList<Rec> RecList;
typedef ContextList<RegRec> RegRecList;
typedef AttributedList<RegRec, Attr> RecAttrList;
}  // namespace lt
