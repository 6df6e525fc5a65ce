// Field tables of the model objects: each routable class lists its plain fields
// once (field number and member), and encode / fetch / insert work from
// that list. Child objects (nodes, tasks, lists, credentials) are routed by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <typeinfo>
#include <variant>
#include <vector>

#include "SimpleVector.h"
#include "base/zvstring.h"
#include "route/Context.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace zv {

// A 64-bit field kept outside the object: read through get, stored through set.
template <class T>
struct Int64Via {
    long long (*get)(const T&);
    void (*set)(T&, long long);
};

// A 32-bit field kept outside the object: read through get, stored through set.
template <class T>
struct IntVia {
    int (*get)(const T&);
    void (*set)(T&, int);
};

// A text field kept outside the object (in a part made on first set): read through
// get, stored through set.
template <class T>
struct StringVia {
    const string& (*get)(const T&);
    void (*set)(T&, string&&);
};

template <class T>
struct ModelField {
    int specNumber;
    std::variant<int T::*, long long T::*, double T::*, string T::*, std::vector<string> T::*,
                 std::vector<int> T::*, Int64Via<T>, IntVia<T>, StringVia<T>>
        member;
};

// A new element holding the field, or null when the number is not in the table.
template <class T>
Element* fetchField(T& o, std::span<const ModelField<T>> table, int specNumber);
// Stores the element's value into the field; false when the number is not in the table.
// The element is not released.
template <class T>
bool insertField(T& o, std::span<const ModelField<T>> table, int specNumber, Element* e);
// A set of field numbers as a bit set, made from a list of ints.
class FieldFilter {
public:
    bool has(int number) const {
        return number >= 0 && static_cast<size_t>(number) / 64 < bits_.size() &&
               (bits_[static_cast<size_t>(number) / 64] >> (number % 64) & 1);
    }
    // Takes the numbers of v (nothing to do when they are those it holds).
    void take(const SimpleVector<int>& v);

private:
    std::vector<int> copy_;
    std::vector<uint64_t> bits_;
};

// A specification list that keeps its set beside it: a transaction answers one from
// specificationVector() so that routing asks the set (seal it once filled).
class FieldList : public SimpleVector<int> {
public:
    void seal() { filter_.take(*this); }
    const FieldFilter& filter() const { return filter_; }

private:
    FieldFilter filter_;
};

// The set of field numbers the running transaction's specificationVector lists, or
// null when it lists none (every field travels).
inline const FieldFilter* routedFields();

// Routes every field of the table as Context::route_variable would; 1 when all went.
// When the running transaction's specificationVector lists field numbers (a
// SimpleVector<int>), only the listed fields of the table travel (routeChild and
// encodeList likewise send a child only when its number is listed). viaFetch: a field number the class's own
// fetch answers differently from its member.
template <class T>
int encodeFields(T& o, std::span<const ModelField<T>> table, ZvStream& s, const char* caller,
                 int viaFetch = 0);

// Child objects. A child travels as its field number, then the element form
// of the object (a null child as type 0). Lists travel as the number, an XDR count,
// then each object's element form.
int routeChild(ZvStream& s, int specNumber, Context* child);
// Reads one child into *target (decoding in place) or, when *target is null, into a
// new object made by the factory of its sub-type. A wrong kind fails. 1 success.
template <class C>
int decodeChild(ZvStream& s, C*& target);
// Upper bound on a decoded list's count.
constexpr int MAX_MODEL_LIST = ZV_MAX_WIRE_COUNT;
int routeListCount(ZvStream& s, int& n);

// Element helpers.
Element* stringArray(const std::vector<string>& v);
Element* intArray(const std::vector<int>& v);
std::vector<string> toStrings(Element* e);
std::vector<int> toInts(Element* e);

}  // namespace zv

#include "model/ModelRoute.inl"
