// Routable values. An Element travels in the element form: an XDR int type, then
// its value (int, 64-bit, float, string, array: element type, count, items;
// context: sub-type, then its tagged body). Element::route_decode rebuilds an
// element from the stream, making the object by type when no target is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "SimpleVector.h"
#include "base/zvstring.h"

class ZvStream;
class ElementSlot;

// Type numbers of elements, of context sub-types and of configuration stanzas (one
// numbering; a stanza type may share its number with an element type).
enum ZV_Type : int {
    ZV_NULL = 0,
    ZV_MACHINE = 6,
    ZV_ARRAY = 14,
    ZV_CONTEXT = 17,
    ZV_FLOAT = 27,
    ZV_INT64 = 28,
    ZV_INT = 29,
    ZV_JOB = 30,
    ZV_STATUS = 36,
    ZV_STEP = 50,
    ZV_STRING = 55,
    ZV_CLUSTER_ATTRIBUTE = 76,
    ZV_RESERVATION = 100,
    // Payloads of tree messages (HierarchicalCommunique).
    ZV_JOB_START_ORDER = 149,
    ZV_HIER_JOB_CMD = 150,
    ZV_HIER_MASTER_PORT = 151,
    // Configuration stanzas.
    ZV_ClassType = 2,
    ZV_ClusterType = 3,
    ZV_GroupType = 5,
    ZV_UserType = 9,
    ZV_MachineType = 17,
    ZV_MClusterType = 117,
    ZV_MachineGroupType = 176,
    ZV_RegionType = 178,
    // Model objects carried inside jobs and steps.
    ZV_NODE = 190,
    ZV_TASK = 191,
    ZV_TASK_INSTANCE = 192,
    ZV_STEP_VARS = 193,
    ZV_TASK_VARS = 194,
    ZV_CREDENTIAL = 195,
    ZV_DISPATCH_USAGE = 196,
    ZV_MACHINE_USAGE = 197,
    ZV_STEP_LIST = 198,
    ZV_MCLUSTER = 199,
    ZV_MACHINE_GROUP_INSTANCE = 200,
    ZV_REGION = 201,
    ZV_CLUSTER_INFO = 202,
    // Global configuration settings (the raw configuration buffers 6 and 7).
    ZV_CONFIG_STRINGS = 203,
};

namespace zv {
// Nesting bound of decoding on the calling thread, so hostile input cannot exhaust
// the stack: decoders of nested objects hold one while they decode.
class DecodeDepth {
public:
    static constexpr int MAX = 64;
    DecodeDepth() { ++depth_; }
    ~DecodeDepth() { --depth_; }
    DecodeDepth(const DecodeDepth&) = delete;
    DecodeDepth& operator=(const DecodeDepth&) = delete;
    bool ok() const { return depth_ <= MAX; }

private:
    static thread_local int depth_;
};
}  // namespace zv

// Name of a type number for traces ("int", "string", "Context", ...).
const char* type_to_string(int type);

class Element {
public:
    virtual ~Element() = default;
    virtual int type() const = 0;
    virtual int sub_type() const { return type(); }
    virtual string type_name() const { return string(type_to_string(sub_type())); }

    virtual int to_int() const { return 0; }
    virtual long long to_int64() const { return 0; }
    virtual double to_float() const { return 0; }
    virtual string to_string() const { return string(); }
    virtual GenericVector* to_vector() { return nullptr; }
    virtual Element* copy() { return this; }
    // Discards an element obtained from fetch or route_decode.
    virtual void deallocate() { delete this; }

    // The value after the type (and sub-type) header; 1 success, 0 failure.
    virtual int routeValue(ZvStream& s) = 0;

    // Whole element form of e (null travels as type 0).
    static int route_encode(ZvStream& s, const Element* e);
    // Reads one element. With a null target a new element is made by type (a
    // context through Context::allocate_context; an unregistered sub-type fails);
    // otherwise the value is decoded into the target, whose type must match.
    // 1 success, 0 failure; a type 0 on the wire yields a null element.
    static int route_decode(ZvStream& s, Element*& target);
    // As above; with a null target, a scalar (int, int64, float, string) is made in
    // the slot instead of on the heap (a lent element, see ElementSlot).
    static int route_decode(ZvStream& s, Element*& target, ElementSlot& slot);

    static Element* allocate_int(int v);
    static Element* allocate_int64(long long v);
    static Element* allocate_float(double v);
    static Element* allocate_string(const string& v);
    static Element* allocate_string(const char* v) { return allocate_string(string(v)); }

private:
    // route_decode after the type was read.
    static int decodeTyped(ZvStream& s, int type, Element*& target);
};

namespace zv {
// Blocks for the small scalar elements that routing makes and drops by the thousand:
// each thread keeps the blocks it freed and reuses them for its next allocations
// (a few hundred at most; any thread may free a block). Plain operator new and delete
// under the address sanitizer, so that it still sees every use after free.
void* scalarAlloc(size_t n);
void scalarFree(void* p, size_t n);
struct PooledScalar {
    static void* operator new(size_t n) { return scalarAlloc(n); }
    static void operator delete(void* p, size_t n) { scalarFree(p, n); }
};
}  // namespace zv

class IntElement : public Element, public zv::PooledScalar {
public:
    explicit IntElement(int v = 0) : value(v) {}
    int type() const override { return ZV_INT; }
    int to_int() const override { return value; }
    long long to_int64() const override { return value; }
    double to_float() const override { return value; }
    string to_string() const override { return string(value); }
    int routeValue(ZvStream& s) override;
    int value;
};

class Int64Element : public Element, public zv::PooledScalar {
public:
    explicit Int64Element(long long v = 0) : value(v) {}
    int type() const override { return ZV_INT64; }
    int to_int() const override { return static_cast<int>(value); }
    long long to_int64() const override { return value; }
    double to_float() const override { return static_cast<double>(value); }
    string to_string() const override { return string(value); }
    int routeValue(ZvStream& s) override;
    long long value;
};

class FloatElement : public Element, public zv::PooledScalar {
public:
    explicit FloatElement(double v = 0) : value(v) {}
    int type() const override { return ZV_FLOAT; }
    // Conversions clamp to the target's range (NaN gives 0).
    int to_int() const override;
    long long to_int64() const override;
    double to_float() const override { return value; }
    string to_string() const override;
    int routeValue(ZvStream& s) override;
    double value;
};

class StringElement : public Element, public zv::PooledScalar {
public:
    explicit StringElement(const string& v = string()) : value(v) {}
    int type() const override { return ZV_STRING; }
    int to_int() const override { return value.toint(); }
    long long to_int64() const override { return value.tolong(); }
    string to_string() const override { return value; }
    int routeValue(ZvStream& s) override;
    string value;
};

// A homogeneous array of elements. The array owns its items. Item type ZV_NULL
// means mixed items, each in the whole element form.
class ArrayElement : public Element {
public:
    explicit ArrayElement(int item_type = ZV_NULL) : item_type(item_type) {}
    ~ArrayElement() override;
    int type() const override { return ZV_ARRAY; }
    GenericVector* to_vector() override { return &items; }
    int routeValue(ZvStream& s) override;
    void append(Element* e) { items.insert(e); }
    int item_type;
    Vector<Element*> items;
};

// Room on the caller's stack for one scalar element, lent for the routing of one
// field: an element made here behaves as any other, but its deallocate does
// nothing; it is destroyed when the slot lends another or goes out of scope. Only
// code that never keeps the pointer past the call may be handed one.
class ElementSlot {
public:
    ElementSlot() = default;
    ~ElementSlot() { reset(); }
    ElementSlot(const ElementSlot&) = delete;
    ElementSlot& operator=(const ElementSlot&) = delete;

    Element* lendInt(int v) { return lend<IntElement>(v); }
    Element* lendInt64(long long v) { return lend<Int64Element>(v); }
    Element* lendFloat(double v) { return lend<FloatElement>(v); }
    Element* lendString(const string& v) { return lend<StringElement>(v); }
    // An empty element of a scalar type (for decoding into), or null for other types.
    Element* lendType(int type);
    // 1 when e is the element this slot lends.
    int holds(const Element* e) const { return e && e == e_ ? 1 : 0; }

private:
    template <class E>
    struct Lent final : E {
        using E::E;
        void deallocate() override {}
    };
    template <class E, class V>
    Element* lend(const V& v) {
        reset();
        e_ = ::new (buf_) Lent<E>(v);
        return e_;
    }
    void reset() {
        if (e_) e_->~Element();
        e_ = nullptr;
    }
    static constexpr size_t kSize = sizeof(Lent<StringElement>) > sizeof(Lent<FloatElement>)
                                        ? sizeof(Lent<StringElement>)
                                        : sizeof(Lent<FloatElement>);
    static_assert(sizeof(Lent<IntElement>) <= kSize && sizeof(Lent<Int64Element>) <= kSize);
    alignas(std::max_align_t) unsigned char buf_[kSize];
    Element* e_ = nullptr;
};

// Vector routing needs the element form above.
#include "VectorRoute.h"
