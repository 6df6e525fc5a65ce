/*
 * Routes an object as numbered items closed by 0 and supplies the defaults that subclasses
 * override. Encoding a field goes through route_variable, which fetches an element, writes it and
 * releases it; decoding reads a number, then decode builds an element and hands it to insert,
 * which takes it over. The allocator registry is shared by all threads, while the route filter and
 * the quiet count belong to the calling thread.
 */
#include "route/Context.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/dprintf.h"
#include "stream/ZvStream.h"

const char* const ENDOFCONTEXTLIST = ".end of context list.";
const char* const ENDOFATTRIBUTEDLIST = ".end of attributed list.";

namespace {
thread_local zv::RouteFilterScope::Filter t_route_filter = nullptr;
thread_local const void* t_route_filter_arg = nullptr;
std::mutex& factoryLock() {
    static std::mutex m;
    return m;
}
std::map<int, Context::AllocFcn>& factory() {
    static std::map<int, Context::AllocFcn> m;
    return m;
}
// The allocators of the small sub-types (every one of the model's), read without the
// lock: each decoded context asks for one, on every thread that decodes at once.
constexpr int kDirectTypes = 1024;
// Constant-initialized, so an allocator registered by another file's static initializer is not
// wiped by a later initialization of this table.
constinit std::atomic<Context::AllocFcn> g_direct[kDirectTypes] = {};
}  // namespace

Context::Context() : object_lock_(1, 0, 0) {}

Context::~Context() {
    if (!named_) return;
    for (Element* e : named_->values)
        if (e) e->deallocate();
    delete named_;
}

void Context::deallocate() {
    if (refCount() == 0) delete this;
}

// Fields 7 and 9 travel as 7, value, 9, value, 0, so 0 can't serve as a field number. A failed
// item ends the routing at once with 0, and items decoded before it stay inserted.
int Context::route(ZvStream& s) {
    if (s.encoding()) {
        if (!encode(s)) return 0;
        int end = 0;
        return s.route(end);
    }
    if (s.decoding()) {
        for (;;) {
            int specNumber = 0;
            if (!s.route(specNumber)) return 0;
            if (specNumber == 0) return 1;
            if (!decode(specNumber, s)) return 0;
        }
    }
    return 1;
}

int Context::decode(int specNumber, ZvStream& s) {
    Element* e = nullptr;
    if (insertsByValue()) {
        // The element may live in this slot, so insert has to run before the block ends.
        ElementSlot slot;
        if (!Element::route_decode(s, e, slot)) return 0;
        return insert(specNumber, e);
    }
    if (!Element::route_decode(s, e)) return 0;
    return insert(specNumber, e);
}

Element* Context::fetch(int) { return nullptr; }

Element* Context::fetch(const string& name) {
    if (!named_) return nullptr;
    for (int i = 0; i < named_->names.size() && i < named_->values.size(); ++i)
        if (named_->names[i] == name) return named_->values[i];
    return nullptr;
}

// The default drops the element and reports success: a field nobody wants has still been read in
// full, and decoding goes on at the next number.
int Context::insert(int, Element* e) {
    if (e) e->deallocate();
    return 1;
}

// The number is written before the element is fetched, so a null fetch returns 0 with the number
// already in the stream; the caller must then give up the encoding.
int Context::route_variable(ZvStream& s, int specNumber, const char* caller) {
    const char* where = caller ? caller : "int Context::route_variable(ZvStream&, ZV_Specification)";
    int number = specNumber;
    int ok = s.route(number);
    if (ok) {
        ElementSlot slot;
        Element* e = fetchInto(specNumber, slot);
        ok = e ? Element::route_encode(s, e) : 0;
        if (e) e->deallocate();
    }
    return traceRouted(ok, specNumber, where);
}

namespace {
// A count instead of a flag, so that the end of an inner scope leaves an outer one in force.
thread_local int quiet_route_failures = 0;
}  // namespace

zv::QuietRouteFailures::QuietRouteFailures() { ++quiet_route_failures; }
zv::QuietRouteFailures::~QuietRouteFailures() { --quiet_route_failures; }

int Context::traceRouted(int ok, int specNumber, const char* where) {
    if (ok)
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(specNumber),
                 static_cast<long>(specNumber), where);
    else if (!quiet_route_failures)
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(specNumber), static_cast<long>(specNumber), where);
    return ok;
}

void Context::traceNullFetch(int specNumber, const char* where) {
    dprintfx(0x20082, 31, 4,
             "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), where, specification_name(specNumber), static_cast<long>(specNumber));
}

Context* Context::allocate_context(int sub_type) {
    Context::AllocFcn fn = ContextFactory::allocator(sub_type);
    return fn ? fn() : nullptr;
}

// Sub-types 0 to 1023 go to the table, others such as -1 or 1024 to the locked map. A later
// registration replaces the earlier one, and the release store pairs with the acquire load in
// allocator.
void ContextFactory::add_context_allocator(int sub_type, Context::AllocFcn fn) {
    if (sub_type >= 0 && sub_type < kDirectTypes) {
        g_direct[sub_type].store(fn, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> g(factoryLock());
    factory()[sub_type] = fn;
}

// Null for a sub-type that was never registered, which allocate_context passes on as a null
// context.
Context::AllocFcn ContextFactory::allocator(int sub_type) {
    if (sub_type >= 0 && sub_type < kDirectTypes) return g_direct[sub_type].load(std::memory_order_acquire);
    std::lock_guard<std::mutex> g(factoryLock());
    auto it = factory().find(sub_type);
    return it == factory().end() ? nullptr : it->second;
}

int Context::enableRoute() { return t_route_filter ? t_route_filter(t_route_filter_arg, *this) : 1; }

// The previous filter and its argument are saved as a pair and put back by the destructor, so
// scopes must end in reverse order, on the thread that opened them.
zv::RouteFilterScope::RouteFilterScope(Filter f, const void* arg)
    : previous_(t_route_filter), previous_arg_(t_route_filter_arg) {
    t_route_filter = f;
    t_route_filter_arg = arg;
}

zv::RouteFilterScope::~RouteFilterScope() {
    t_route_filter = previous_;
    t_route_filter_arg = previous_arg_;
}
