// Growable arrays: SimpleVector of values, Vector that routes itself, GenericVector
// as their abstract base. The vector owns its array, never what pointer elements
// point to. No locks: the owner serialises access.
#pragma once

#include <type_traits>

#include "base/zvstring.h"

class ZvStream;
class Element;

class GenericVector {
public:
    virtual ~GenericVector() = default;
    virtual int size() const = 0;
    virtual int route(ZvStream&) { return 1; }
    virtual void assign(GenericVector* target) = 0;
};

template <class T>
class SimpleVector : public GenericVector {
public:
    SimpleVector(int cap = 0, int grow = 5) : capacity(0), count(0), growth(grow), data(nullptr) {
        if (cap > 0) {
            data = new T[cap];
            capacity = cap;
        }
    }
    SimpleVector(const SimpleVector& o) : capacity(0), count(0), growth(o.growth), data(nullptr) {
        *this = o;
    }
    ~SimpleVector() override { clear(); }

    int size() const override { return count; }
    int getCapacity() const { return capacity; }
    int getGrowth() const { return growth; }

    // Returns n, or -1 when n is negative or the vector cannot grow to n.
    int resize(int n) {
        if (n < 0) return -1;
        if (n < capacity) {
            count = n;
            return n;
        }
        if (growth < 1) return -1;
        int ncap = (n >= 2 * capacity) ? n + 1 : 2 * capacity;
        T* nd = new T[ncap];
        for (int i = 0; i < count; ++i) nd[i] = data[i];
        delete[] data;
        data = nd;
        capacity = ncap;
        count = n;
        return n;
    }

    // Extends the count (and the array) to reach index i; see the class comment.
    // A vector without an array that cannot grow answers a scratch slot.
    T& operator[](int i) {
        if (i < 0) return capacity > 0 ? data[0] : scratch();
        if (i >= capacity) {
            if (resize(i) == -1) return capacity > 0 ? data[capacity - 1] : scratch();
        }
        if (i >= count) count = i + 1;
        return data[i];
    }
    const T& operator[](int i) const {
        if (i >= 0 && i < capacity) return data[i];
        return capacity > 0 ? data[0] : scratch();
    }

    int insert(T value) {
        int at = count;
        (*this)[count] = value;
        return at;
    }
    SimpleVector& insert(const SimpleVector& other) {
        int n = other.size();
        int base = count;
        if (n == 0) return *this;
        // The first write may grow the array; copy its value out first, since
        // other may be this vector.
        T last = other.data[n - 1];
        (*this)[base + n - 1] = last;
        for (int k = n - 2; k >= 0; --k) (*this)[base + k] = other.data[k];
        return *this;
    }

    void clear() {
        delete[] data;
        data = nullptr;
        capacity = 0;
        count = 0;
    }

    void assign(GenericVector* target) override {
        auto* t = static_cast<SimpleVector*>(target);
        if (t == this) return;
        if (t->data) t->clear();
        t->capacity = capacity;
        t->count = count;
        t->growth = growth;
        t->data = data;
        capacity = 0;
        count = 0;
        data = nullptr;
    }

    SimpleVector& operator=(const SimpleVector& src) {
        if (this == &src) return *this;
        T* nd = src.capacity >= 1 ? new T[src.capacity] : nullptr;
        for (int i = 0; i < src.count; ++i) nd[i] = src.data[i];
        delete[] data;
        data = nd;
        capacity = src.capacity;
        count = src.count;
        growth = src.growth;
        return *this;
    }

    int locate(T value, int start, int (*compare)(const T&, const T&) = nullptr) const {
        for (int i = start; i < count; ++i) {
            if (compare ? compare(value, data[i]) == 0 : data[i] == value) return i;
        }
        return -1;
    }

    int find(const T& value, int (*compare)(const T&, const T&) = nullptr) const {
        for (int i = 0; i < count; ++i) {
            if (compare) {
                if (compare(value, data[i]) == 0) return 1;
            } else if (matchesText(value, data[i])) {
                return 1;
            }
        }
        return 0;
    }

    T* begin() { return data; }
    T* end() { return data + count; }
    const T* begin() const { return data; }
    const T* end() const { return data + count; }

protected:
    static T& scratch() {
        static thread_local T slot{};
        return slot;
    }
    static bool matchesText(const T& a, const T& b) {
        if constexpr (std::is_same_v<T, string>)
            return strcmpx(a.c_str(), b.c_str()) == 0;
        else
            return a == b;
    }

    int capacity;
    int count;
    int growth;
    T* data;

    template <class>
    friend class Vector;
};

// Upper bound on element counts accepted from a peer.
constexpr int ZV_MAX_WIRE_COUNT = 1 << 20;

template <class T>
class Vector : public SimpleVector<T> {
public:
    Vector(int cap = 0, int grow = 5) : SimpleVector<T>(cap, grow) {}
    Vector(const Vector& o) : SimpleVector<T>(o) {}
    Vector& operator=(const Vector& o) {
        SimpleVector<T>::operator=(o);
        return *this;
    }
    // Defined in VectorRoute.h (needs the stream). Decoding makes at most
    // kEagerSlots elements before any arrives.
    static constexpr int kEagerSlots = 1024;
    int route(ZvStream& s) override;
    int route_size(ZvStream& s);
};
