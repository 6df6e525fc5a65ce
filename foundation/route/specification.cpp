/*
 * Finds a field number's name by walking the table in order, so the first of several entries with
 * one number wins.
 */
#include "route/specification.h"

#include <algorithm>
#include <iterator>

namespace {
struct SpecName {
    int number;
    const char* name;
};
const SpecName kSpecs[] = {
#define ZV_SPEC(name, number) {number, #name},
#include "route/specification.def"
#undef ZV_SPEC
};
}  // namespace

const char* specification_name(int spec) {
    for (const auto& s : kSpecs)
        if (s.number == spec) return s.name;
    return "UNKNOWN_SPECIFICATION";
}
