/*
 * Tracks one resource as a real amount plus one amount per scheduling space, and tests whether a
 * request fits over the current range of spaces. Callers name spaces by number, and slot() turns
 * the number into an index of virtualAmounts through the shared VirtualSpaces. The connotation
 * sets the direction in which a request moves the numbers: it lowers what is left or raises what
 * is taken. Changes to the real amount are carried into the spaces as well, while changes to the
 * virtual amounts leave the real one alone.
 */
#pragma once
// A countable resource tracked now (real) and over future scheduling slots (virtual
// spaces): how much there is, how much each space has, and how much a request asks.
// The spaces descriptor is shared by every amount of a model and never owned here.
#include <string>

#include "SimpleVector.h"

namespace zv {

// Which spaces are current and where each space's value sits in an amount's vector.
struct VirtualSpaces {
    SimpleVector<int> spaceMap;  // slot in virtualAmounts of each space number
    int firstSpace = 0;
    int lastSpace = -1;
    int spaceCount = 0;
};

template <typename T>
class ResourceAmount {
public:
    // 0: the numbers count what is left; 1: what is taken.
    enum _amount_connotation { LEFT = 0, TAKEN = 1 };

    // The pointer is copied along with the amount, so the descriptor must outlive each amount
    // bound to it.
    explicit ResourceAmount(const VirtualSpaces* s = nullptr) : spaces(s) {}
    ResourceAmount(const ResourceAmount&) = default;
    ResourceAmount& operator=(const ResourceAmount&) = default;
    virtual ~ResourceAmount() = default;
    void bind(const VirtualSpaces* s) { spaces = s; }

    virtual operator std::string() const {
        std::string t = "cVS:" + std::to_string(first()) + " Real:" + std::to_string(realAmount) +
                        " Req:" + std::to_string(amountRequirement);
        int n = spaces ? spaces->spaceCount : 0;
        // Walks all spaceCount spaces, not just the current range, and labels each with its slot:
        // with spaceMap {2, 0}, space 0 is printed as V2.
        for (int i = 0; i < n; ++i) t += " V" + std::to_string(slot(i)) + ":" + std::to_string(value(i));
        return t;
    }

    virtual bool testVirtual(const T& x, const T& limit) {
        int fail;
        return testVirtual(x, limit, fail);
    }
    // Keeps the tightest value seen so far and stops at the first space where it fails. With LEFT,
    // spaces 0 to 2 holding 5, 3, 4, x = 3 and limit = 1, space 0 gives 5 - 3 = 2 and passes,
    // space 1 gives 3 - 3 = 0 and fails, so failSpace is 1. On success it is -1.
    virtual bool testVirtual(const T& x, const T& limit, int& failSpace) {
        failSpace = -1;
        auto passes = [&](T v) { return amountConnotation == LEFT ? v - x >= limit : v + x <= limit; };
        T v = value(first());
        if (first() == last()) {
            if (!passes(v)) {
                failSpace = last();
                return false;
            }
            return true;
        }
        if (!passes(v)) {
            failSpace = first();
            return false;
        }
        for (int s = first() + 1; s <= last(); ++s) {
            v = boundByAmountConnotation(v, value(s));
            if (!passes(v)) {
                failSpace = s;
                return false;
            }
        }
        return true;
    }

    virtual T getReal() { return realAmount; }
    virtual T getVirtual() { return first() == last() ? getVirtual(first()) : getVirtual(first(), last()); }
    virtual T getVirtual(const int& s) { return value(s); }
    // The value of from is read before the loop, so it must have a slot even when to is smaller;
    // it is then the result.
    virtual T getVirtual(const int& from, const int& to) {
        T v = value(from);
        for (int s = from + 1; s <= to; ++s) v = boundByAmountConnotation(v, value(s));
        return v;
    }
    // A negative requirement counts as 0, so consuming a request can't add to the resource.
    virtual T getBoundedAmountRequirement() { return amountRequirement < 0 ? T(0) : amountRequirement; }
    virtual T getAmountRequirement() { return amountRequirement; }

    virtual void increaseReal(const T& x) { increaseReal(x, last()); }
    // Starts at space 0 rather than first(), so spaces before the current range move too. With
    // real 10, spaces {10, 7}, x = 2 and upTo = 0, the result is real 12 and {12, 7}.
    virtual void increaseReal(const T& x, const int& upTo) {
        realAmount += x;
        for (int s = 0; s <= upTo; ++s) ref(s) += x;
    }
    virtual void decreaseReal(const T& x) { decreaseReal(x, last()); }
    virtual void decreaseReal(const T& x, const int& upTo) {
        realAmount -= x;
        for (int s = 0; s <= upTo; ++s) ref(s) -= x;
    }
    virtual void setReal(const T& x) { setReal(x, last()); }
    virtual void setReal(const T& x, const int& upTo) {
        realAmount = x;
        for (int s = 0; s <= upTo; ++s) ref(s) = x;
    }

    virtual void increaseVirtual(const T& x) { increaseVirtual(x, first(), last()); }
    virtual void increaseVirtual(const T& x, const int& from, const int& to) {
        for (int s = from; s <= to; ++s) ref(s) += x;
    }
    virtual void decreaseVirtual(const T& x) { decreaseVirtual(x, first(), last()); }
    virtual void decreaseVirtual(const T& x, const int& from, const int& to) {
        for (int s = from; s <= to; ++s) ref(s) -= x;
    }
    // A space starts from its predecessor; space 0 from the real amount.
    virtual void resetVirtual(const int& s) { ref(s) = s == 0 ? realAmount : getVirtual(s - 1); }

    // Decreasing by requirements consumes the request; increasing gives it back.
    virtual void increaseVirtualResourcesByRequirements() {
        if (amountConnotation == LEFT)
            increaseVirtual(getBoundedAmountRequirement());
        else
            decreaseVirtual(getBoundedAmountRequirement());
    }
    virtual void decreaseVirtualResourcesByRequirements() {
        if (amountConnotation == LEFT)
            decreaseVirtual(getBoundedAmountRequirement());
        else
            increaseVirtual(getBoundedAmountRequirement());
    }
    // The real forms also adjust spaces 0 to last(), so applying the virtual form for the same
    // request as well would count it twice in the current spaces.
    virtual void increaseRealResourcesByRequirements() {
        if (amountConnotation == LEFT)
            increaseReal(getBoundedAmountRequirement());
        else
            decreaseReal(getBoundedAmountRequirement());
    }
    virtual void decreaseRealResourcesByRequirements() {
        if (amountConnotation == LEFT)
            decreaseReal(getBoundedAmountRequirement());
        else
            increaseReal(getBoundedAmountRequirement());
    }
    virtual void resetRequirement() { amountRequirement = 0; }
    virtual void increaseRequirement(const T& x) { amountRequirement += x; }
    virtual void decreaseRequirement(const T& x) { amountRequirement -= x; }
    // Numbers already stored are not converted, so they take on the new meaning as they stand.
    virtual void setAmountConnotation(_amount_connotation c) { amountConnotation = c; }
    // The binding value of two: the least left, or the most taken.
    virtual T boundByAmountConnotation(const T& a, const T& b) const {
        return amountConnotation == LEFT ? (a < b ? a : b) : (a > b ? a : b);
    }

    const VirtualSpaces* spaces;
    T realAmount = T(0);
    SimpleVector<T> virtualAmounts;
    T amountRequirement = T(0);
    _amount_connotation amountConnotation = LEFT;

private:
    // Without a descriptor the range is empty (0 to -1) and a space number serves directly as the
    // index.
    int first() const { return spaces ? spaces->firstSpace : 0; }
    int last() const { return spaces ? spaces->lastSpace : -1; }
    int slot(int s) const { return spaces ? spaces->spaceMap[s] : s; }
    T value(int s) const { return virtualAmounts[slot(s)]; }
    T& ref(int s) { return virtualAmounts[slot(s)]; }
};

}  // namespace zv
