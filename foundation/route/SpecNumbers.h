// Field numbers under which objects route their fields (one table,
// SpecNumbers.def), their names for traces, and the change-bit vector.
#pragma once

#include <cstdint>
#include <vector>

enum ZV_Specification {
    SPEC_NONE = 0,
#define ZV_SPEC(name, number) name = number,
#include "route/SpecNumbers.def"
#undef ZV_SPEC
};

// Name of a field number; "UNKNOWN_SPECIFICATION" when not in the table.
const char* specification_name(int specNumber);

// Fixed-size vector of bits.
class BitVector {
public:
    explicit BitVector(int size = 0) : bits_(size, false) {}
    int size() const { return static_cast<int>(bits_.size()); }
    void resize(int n) { bits_.resize(n, false); }
    // Out-of-range indexes are ignored.
    void set(int i) {
        if (i >= 0 && i < size()) bits_[i] = true;
    }
    void clear(int i) {
        if (i >= 0 && i < size()) bits_[i] = false;
    }
    bool test(int i) const { return i >= 0 && i < size() && bits_[i]; }
    void setAll() { bits_.assign(bits_.size(), true); }
    void clearAll() { bits_.assign(bits_.size(), false); }
    bool any() const {
        for (bool b : bits_)
            if (b) return true;
        return false;
    }

private:
    std::vector<bool> bits_;
};
