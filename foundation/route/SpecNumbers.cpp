/*
 * Finds the name of a field number by binary search in a copy of the table that is sorted on the
 * first call.
 */
#include "route/SpecNumbers.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {
struct SpecName {
    int number;
    const char* name;
};
const SpecName kSpecs[] = {
#define ZV_SPEC(name, number) {number, #name},
#include "route/SpecNumbers.def"
#undef ZV_SPEC
};
}  // namespace

const char* specification_name(int specNumber) {
    // Sorted once: every routed field asks for its name.
    static const std::vector<SpecName> sorted = [] {
        std::vector<SpecName> v(std::begin(kSpecs), std::end(kSpecs));
        // The stable sort keeps table order among equal numbers, and lower_bound lands on the
        // first of them, so the earliest name in the table wins.
        std::stable_sort(v.begin(), v.end(),
                         [](const SpecName& a, const SpecName& b) { return a.number < b.number; });
        return v;
    }();
    auto it = std::lower_bound(sorted.begin(), sorted.end(), specNumber,
                               [](const SpecName& a, int n) { return a.number < n; });
    return (it != sorted.end() && it->number == specNumber) ? it->name : "UNKNOWN_SPECIFICATION";
}
