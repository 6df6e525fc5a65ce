/*
 * Moves typed values to and from a stream in one element form for both directions: a type number,
 * a sub-type for contexts, then the value that routeValue handles. Encoding starts in
 * route_encode. Decoding reads the type, then decodeTyped either fills a given target or makes an
 * object, which reaches the caller only once its value was read whole. A per-thread counter bounds
 * nested decoding. Scalars take their memory from per-thread free lists, or from an ElementSlot
 * when the caller lends one.
 */
#include "route/Element.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "SimpleVector.h"
#include "base/dprintf.h"
#include "route/Context.h"
#include "stream/ZvStream.h"

thread_local int zv::DecodeDepth::depth_ = 0;

#if defined(__SANITIZE_ADDRESS__)
#define ZV_POOL_SCALARS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_POOL_SCALARS 0
#endif
#endif
#ifndef ZV_POOL_SCALARS
#define ZV_POOL_SCALARS 1
#endif

namespace {
// Size classes of 16 bytes up to 64; larger blocks are not kept.
constexpr size_t kPoolClasses = 4;
constexpr int kPoolKeep = 256;

// Trivially destructible, so that it stays usable while the thread's other
// thread-local objects are destroyed; `dead` is set once its blocks were given back.
struct FreeLists {
    void* head[kPoolClasses];
    int count[kPoolClasses];
    bool registered;
    bool dead;
};
thread_local FreeLists t_free{};

struct FreeListDrain {
    ~FreeListDrain() {
        for (size_t c = 0; c < kPoolClasses; ++c)
            while (void* p = t_free.head[c]) {
                // A free block holds the pointer to the next one in its first bytes, so the link
                // is read before the block is deleted.
                t_free.head[c] = *static_cast<void**>(p);
                ::operator delete(p);
            }
        // Later frees on this thread go straight to operator delete, since nothing would drain the
        // lists a second time.
        t_free.dead = true;
    }
};
thread_local FreeListDrain t_drain;

// Sizes 1 to 16 give class 0, 17 to 32 class 1: for n = 24, 39 / 16 - 1 = 1. A size of 0 would
// wrap around, hence the n > 0 test in both callers.
inline size_t poolClass(size_t n) { return (n + 15) / 16 - 1; }
}  // namespace

void* zv::scalarAlloc(size_t n) {
    if (ZV_POOL_SCALARS && n <= 16 * kPoolClasses && n > 0) {
        FreeLists& l = t_free;
        size_t c = poolClass(n);
        if (void* p = l.head[c]) {
            l.head[c] = *static_cast<void**>(p);
            --l.count[c];
            return p;
        }
        // Blocks of a class all have the class's full size, whatever their object's.
        return ::operator new(16 * (c + 1));
    }
    return ::operator new(n);
}

// n must be the size given to scalarAlloc, since it picks the list. The block joins the list of
// the freeing thread, whichever thread allocated it; when that list is full or already drained,
// the block is deleted.
void zv::scalarFree(void* p, size_t n) {
    if (!p) return;
    if (ZV_POOL_SCALARS && n <= 16 * kPoolClasses && n > 0) {
        FreeLists& l = t_free;
        size_t c = poolClass(n);
        if (!l.dead && l.count[c] < kPoolKeep) {
            if (!l.registered) {
                // Makes this thread give its blocks back when it ends.
                FreeListDrain* d = &t_drain;
                // A thread-local object with a destructor is set up on first use. The empty asm
                // makes its address count as used, so that t_drain is constructed and its
                // destructor runs at thread end.
                asm volatile("" : : "r"(d));
                l.registered = true;
            }
            *static_cast<void**>(p) = l.head[c];
            l.head[c] = p;
            ++l.count[c];
            return;
        }
        ::operator delete(p);
        return;
    }
    ::operator delete(p);
}

namespace {
// Nesting bound for decoded arrays and contexts, so hostile input cannot exhaust the stack.
using DepthGuard = zv::DecodeDepth;

Element* makeScalar(int type) {
    switch (type) {
        case ZV_INT:
            return new IntElement();
        case ZV_INT64:
            return new Int64Element();
        case ZV_FLOAT:
            return new FloatElement();
        case ZV_STRING:
            return new StringElement();
        case ZV_ARRAY:
            return new ArrayElement();
        default:
            return nullptr;
    }
}
}  // namespace

const char* type_to_string(int type) {
    switch (type) {
        case ZV_NULL:
            return "null";
        case ZV_MACHINE:
            return "Machine";
        case ZV_ARRAY:
            return "array";
        case ZV_CONTEXT:
            return "Context";
        case ZV_FLOAT:
            return "float";
        case ZV_INT64:
            return "int64";
        case ZV_INT:
            return "int";
        case ZV_JOB:
            return "Job";
        case ZV_STATUS:
            return "Status";
        case ZV_STEP:
            return "Step";
        case ZV_STRING:
            return "string";
        case ZV_CLUSTER_ATTRIBUTE:
            return "ClusterAttribute";
        case ZV_RESERVATION:
            return "Reservation";
        case ZV_JOB_START_ORDER:
            return "JobStartOrder";
        case ZV_HIER_JOB_CMD:
            return "HierJobCmd";
        case ZV_HIER_MASTER_PORT:
            return "HierMasterPort";
        case ZV_NODE:
            return "Node";
        case ZV_TASK:
            return "Task";
        case ZV_TASK_INSTANCE:
            return "TaskInstance";
        case ZV_STEP_VARS:
            return "StepVars";
        case ZV_TASK_VARS:
            return "TaskVars";
        case ZV_CREDENTIAL:
            return "Credential";
        case ZV_DISPATCH_USAGE:
            return "DispatchUsage";
        case ZV_MACHINE_USAGE:
            return "MachineUsage";
        case ZV_STEP_LIST:
            return "StepList";
        case ZV_MCLUSTER:
            return "ZvMCluster";
        case ZV_MACHINE_GROUP_INSTANCE:
            return "ZvMachineGroupInstance";
        case ZV_REGION:
            return "ZvRegion";
        case ZV_CONFIG_STRINGS:
            return "ConfigStringContainer";
        default:
            return "unknown";
    }
}

// The stream's element and vector forms live here, above the stream: the stream
// layer knows elements only by name.
int ZvStream::route(Element* const& e) {
    if (encoding()) return Element::route_encode(*this, e);
    if (decoding()) {
        if (!e) {
            // Nothing to decode into: read and discard.
            Element* tmp = nullptr;
            int r = Element::route_decode(*this, tmp);
            if (tmp) tmp->deallocate();
            return r;
        }
        // The caller's pointer is const, so a copy is passed. A non-null target is filled in
        // place, so the copy still points to the caller's element afterwards.
        Element* target = e;
        return Element::route_decode(*this, target);
    }
    return 1;
}

int ZvStream::route(GenericVector& v) { return v.route(*this); }

int Element::route_encode(ZvStream& s, const Element* e) {
    Element* el = const_cast<Element*>(e);
    int type = el ? el->type() : ZV_NULL;
    if (!s.route(type)) return 0;
    if (!el) return 1;
    if (type == ZV_CONTEXT) {
        int sub = el->sub_type();
        if (!s.route(sub)) return 0;
    }
    return el->routeValue(s);
}

Element* ElementSlot::lendType(int type) {
    switch (type) {
        case ZV_INT:
            return lendInt(0);
        case ZV_INT64:
            return lendInt64(0);
        case ZV_FLOAT:
            return lendFloat(0);
        case ZV_STRING:
            return lendString(string());
        default:
            return nullptr;
    }
}

int Element::route_decode(ZvStream& s, Element*& target, ElementSlot& slot) {
    // Handed on before a guard is taken here, so that this level of nesting is counted once.
    if (target) return route_decode(s, target);
    DepthGuard depth;
    if (!depth.ok()) return 0;
    int type = 0;
    if (!s.route(type)) return 0;
    Element* made = slot.lendType(type);
    // Null, arrays and contexts have no place in the slot. The type number is already consumed, so
    // decodeTyped carries on from there.
    if (!made) return decodeTyped(s, type, target);
    if (!made->routeValue(s)) return 0;
    target = made;
    return 1;
}

int Element::route_decode(ZvStream& s, Element*& target) {
    DepthGuard depth;
    // The guard counts this level until the method returns: 64 nested levels pass, and the 65th
    // fails before it reads anything.
    if (!depth.ok()) return 0;
    int type = 0;
    if (!s.route(type)) return 0;
    return decodeTyped(s, type, target);
}

int Element::decodeTyped(ZvStream& s, int type, Element*& target) {
    if (target) {
        // Type and sub-type are compared before any of the value is read, so a mismatch leaves the
        // target as it was.
        if (type != target->type()) return 0;
        if (type == ZV_CONTEXT) {
            int sub = 0;
            if (!s.route(sub) || sub != target->sub_type()) return 0;
        }
        return target->routeValue(s);
    }
    // This is a success with the target still null, so callers must test the pointer as well as
    // the result.
    if (type == ZV_NULL) return 1;
    Element* made = nullptr;
    if (type == ZV_CONTEXT) {
        int sub = 0;
        if (!s.route(sub)) return 0;
        made = Context::allocate_context(sub);
        if (!made) {
            dprintfx(D_ROUTE, "%s: no allocator for context type %d (%s)\n",
                     "static int Element::route_decode(ZvStream&, Element*&)", sub, type_to_string(sub));
            return 0;
        }
    } else {
        made = makeScalar(type);
        if (!made) return 0;
    }
    if (!made->routeValue(s)) {
        delete made;
        return 0;
    }
    target = made;
    return 1;
}

Element* Element::allocate_int(int v) { return new IntElement(v); }
Element* Element::allocate_int64(long long v) { return new Int64Element(v); }
Element* Element::allocate_float(double v) { return new FloatElement(v); }
Element* Element::allocate_string(const string& v) { return new StringElement(v); }

int IntElement::routeValue(ZvStream& s) { return s.route(value); }
int Int64Element::routeValue(ZvStream& s) { return s.route(value); }
int FloatElement::routeValue(ZvStream& s) { return s.route(value); }
int StringElement::routeValue(ZvStream& s) { return s.route(value); }

namespace {
// The limits are tested before the cast, which is undefined for values out of range. As a double,
// the long long maximum rounds up to 2^63, one too many, so the test must be >= and not >.
// Fractions are cut toward zero: for int, 3e9 gives 2147483647 and -3.7 gives -3.
template <class I>
I saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    return static_cast<I>(v);
}
}  // namespace

int FloatElement::to_int() const { return saturate<int>(value); }
long long FloatElement::to_int64() const { return saturate<long long>(value); }

string FloatElement::to_string() const {
    char b[64];
    // %g keeps six significant digits: 1234567 becomes 1.23457e+06.
    std::snprintf(b, sizeof b, "%g", value);
    return string(b);
}

ArrayElement::~ArrayElement() {
    for (Element* e : items)
        if (e) e->deallocate();
}

int ArrayElement::routeValue(ZvStream& s) {
    if (!s.route(item_type)) return 0;
    // When decoding, the type has just come from the stream. Refusing other types here is what
    // lets the loop below use the result of makeScalar without a null test.
    if (item_type != ZV_NULL && item_type != ZV_INT && item_type != ZV_INT64 && item_type != ZV_FLOAT &&
        item_type != ZV_STRING && item_type != ZV_ARRAY)
        return 0;
    if (s.encoding()) {
        int n = items.size();
        if (!s.route(n)) return 0;
        for (Element* e : items) {
            if (item_type == ZV_NULL) {
                if (!Element::route_encode(s, e)) return 0;
            } else {
                // Items of a declared type travel without a header, so the reader could not
                // recognise a null or a differing type; either one fails the encoding.
                if (!e || e->type() != item_type || !e->routeValue(s)) return 0;
            }
        }
        return 1;
    }
    if (!s.decoding()) return 1;
    int n = 0;
    if (!s.route(n) || n < 0 || n > ZV_MAX_WIRE_COUNT) return 0;
    for (Element* e : items)
        if (e) e->deallocate();
    // The old items are gone from here on. A later failure leaves the array with the items decoded
    // so far, which it owns.
    items.clear();
    for (int i = 0; i < n; ++i) {
        Element* e = nullptr;
        if (item_type == ZV_NULL) {
            if (!Element::route_decode(s, e)) return 0;
        } else {
            // A nested array recurses through routeValue without passing route_decode, so its
            // level has to be counted here.
            DepthGuard depth;
            if (!depth.ok()) return 0;
            e = makeScalar(item_type);
            if (!e->routeValue(s)) {
                delete e;
                return 0;
            }
        }
        items.insert(e);
    }
    return 1;
}
