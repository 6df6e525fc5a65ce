// Context: base of every routable, reference-counted object. Its tagged form is a
// sequence of (field number, value) items ended by the number 0; encode
// writes the items, decode(specNumber) reads one. Reference counts are atomic
// (zv::RefCounted); the last rel_ref deletes the object and a release below zero
// aborts the process. Subclasses that trace their references override refTrace.
#pragma once

#include "base/zvstring.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "sync/RefCounted.h"
#include "sync/Semaphore.h"

class Context : public Element, public zv::RefCounted<Context> {
public:
    Context();
    ~Context() override;

    int type() const override { return ZV_CONTEXT; }
    int sub_type() const override { return ZV_CONTEXT; }
    string type_name() const override { return string("Context"); }
    // An unreferenced context is deleted; one that somebody holds is left to its holders.
    void deallocate() override;

    // Tagged form: encode, then 0; decoding reads numbers and calls decode for each.
    virtual int route(ZvStream& s);
    virtual int routeFastPath(ZvStream&) { return 1; }
    int routeValue(ZvStream& s) override { return route(s); }

    // Writes the object's items (default: none).
    virtual int encode(ZvStream&) { return 1; }
    // Reads the value of one item (default: an element handed to insert).
    virtual int decode(int specNumber, ZvStream& s);
    // A new element for the field, or null. The caller deallocates it.
    virtual Element* fetch(int specNumber);
    virtual Element* fetch(const string& name);
    // As fetch, for one routing of the field: a scalar may be lent from the slot
    // instead of made on the heap (default: fetch).
    virtual Element* fetchInto(int specNumber, ElementSlot&) { return fetch(specNumber); }
    // 1 when this object's fetch answers the fields of its class's field tables as
    // the class that lists them does (a subclass that fetches only fields of its
    // own): encoding then routes those fields straight from their members, as for an
    // object of that class (default 0: through fetch).
    virtual int fetchesTableFieldsAsMembers() const { return 0; }
    // Takes the element (and deallocates it); 1 success.
    virtual int insert(int specNumber, Element* e);
    // 1 when insert only reads the element's value, keeps no pointer to it and
    // lets it go with deallocate: the tagged decoding then hands it scalars lent
    // from the stack instead of heap elements (default 0).
    virtual int insertsByValue() const { return 0; }
    virtual int verify_content() { return 1; }
    virtual void clear() {}
    virtual void do_init() {}

    // Object identity for lists: a new key element, and whether a key names this object.
    virtual Element* key() { return nullptr; }
    virtual int matches(Element*) { return 0; }
    // 1 when a list that routes this object writes it; by default the answer of the
    // thread's route filter (zv::RouteFilterScope), 1 without one.
    virtual int enableRoute();

    // Object locks around routing; no-ops by default.
    virtual void contextLock(ZvStream&) {}
    virtual void contextReadLock(ZvStream&) {}
    virtual void contextUnLock(ZvStream&) {}

    virtual int get_ref(const char* label = nullptr) { return refAcquire(label); }
    virtual int rel_ref(const char* label = nullptr) { return refRelease(label); }
    virtual int display_ref() const { return refCount(); }
    // What a reference change traces (asked before the change); default: nothing.
    virtual zv::RefTrace refTrace() const { return zv::RefTrace(); }
    // Runs when the last reference goes, before the deletion; default: nothing.
    virtual void refLastRelease() {}
    virtual Context* fetch_reference() { return nullptr; }

    // Routes one field: its number, then the element that fetch answers; traced at 0x400.
    // caller is the full signature of the routing function, for traces.
    int route_variable(ZvStream& s, int specNumber, const char* caller = nullptr);
    // The "Routed" trace (0x400) or the "Failed to route" message of one field that
    // where routed; answers ok.
    static int traceRouted(int ok, int specNumber, const char* where);
    // The "2539-568" message of a fetch (where: its signature) that has no element
    // for the field.
    static void traceNullFetch(int specNumber, const char* where);

    // Factory of contexts by sub-type.
    typedef Context* (*AllocFcn)();
    static Context* allocate_context(int sub_type);

protected:
    // Values kept by name, for fetch(name); most contexts have none, so the two
    // vectors are made with the first one.
    struct NamedValues {
        Vector<string> names{0, 5};
        Vector<Element*> values{0, 5};
    };

    Semaphore object_lock_;
    NamedValues* named_ = nullptr;
};

namespace zv {
// Narrows what the encoders of the calling thread write, for its life: every list
// that asks its objects' enableRoute leaves out those the filter answers 0 for (a
// job trimmed to one machine's part of it). Scopes nest; the innermost decides.
class RouteFilterScope {
public:
    typedef int (*Filter)(const void* arg, Context& object);
    RouteFilterScope(Filter f, const void* arg);
    ~RouteFilterScope();
    RouteFilterScope(const RouteFilterScope&) = delete;
    RouteFilterScope& operator=(const RouteFilterScope&) = delete;

private:
    Filter previous_;
    const void* previous_arg_;
};

// While one lives on the calling thread, a field that fails to route is not logged:
// an encode into a buffer sized by trial fails on the buffer, not on the record.
class QuietRouteFailures {
public:
    QuietRouteFailures();
    ~QuietRouteFailures();
    QuietRouteFailures(const QuietRouteFailures&) = delete;
    QuietRouteFailures& operator=(const QuietRouteFailures&) = delete;
};
}  // namespace zv

// Registry of context allocators by sub-type. Thread-safe.
class ContextFactory {
public:
    static void add_context_allocator(int sub_type, Context::AllocFcn fn);
    static Context::AllocFcn allocator(int sub_type);
};

// The end markers of the list encodings.
extern const char* const ENDOFCONTEXTLIST;
extern const char* const ENDOFATTRIBUTEDLIST;
