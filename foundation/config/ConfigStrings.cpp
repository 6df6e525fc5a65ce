/*
 * Carries a list of settings as three parallel vectors, where one index across keys, values and
 * lines is one setting. set fills them, encode and decode route each as a numbered field, and get
 * checks what arrived before handing settings out. toBuffer and fromBuffer run the same routing
 * over a memory stream, behind a route word.
 */
#include "config/ConfigStrings.h"

#include "VectorRoute.h"
#include "config/ZvConfigFile.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"

// The Context base starts fresh; only the three vectors are copied.
ConfigStringContainer::ConfigStringContainer(const ConfigStringContainer& o)
    : Context(), keys(o.keys), values(o.values), lines(o.lines) {}

ConfigStringContainer& ConfigStringContainer::operator=(const ConfigStringContainer& o) {
    if (this != &o) {
        keys = o.keys;
        values = o.values;
        lines = o.lines;
    }
    return *this;
}

ConfigStringContainer::~ConfigStringContainer() {
    keys.clear();
    values.clear();
    lines.clear();
}

int ConfigStringContainer::encode(ZvStream& s) {
    struct Field {
        int spec;
        GenericVector& v;
    } fields[] = {{SPEC_CONFIG_STRINGS_KEYS, keys},
                  {SPEC_CONFIG_STRINGS_VALUES, values},
                  {SPEC_CONFIG_STRINGS_LINES, lines}};
    for (Field& f : fields) {
        int spec = f.spec;
        if (!s.route(spec) || !f.v.route(s)) return 0;
    }
    return 1;
}

int ConfigStringContainer::decode(int specNumber, ZvStream& s) {
    switch (specNumber) {
        case SPEC_CONFIG_STRINGS_KEYS:
            return keys.route(s);
        case SPEC_CONFIG_STRINGS_VALUES:
            return values.route(s);
        case SPEC_CONFIG_STRINGS_LINES:
            return lines.route(s);
        default:
            return Context::decode(specNumber, s);
    }
}

void ConfigStringContainer::set(const std::vector<ZvSetting>& settings) {
    keys.clear();
    values.clear();
    lines.clear();
    for (const ZvSetting& z : settings) {
        keys.insert(z.key);
        values.insert(z.value);
        lines.insert(z.line);
    }
}

int ConfigStringContainer::get(std::vector<ZvSetting>& out) const {
    out.clear();
    int n = keys.size();
    // Decoding fills the vectors one by one, so their lengths can differ; the loop below indexes
    // all three by the size of keys.
    if (values.size() != n || lines.size() != n) return 0;
    // Collected apart, so that a bad entry halfway leaves out empty rather than partly filled.
    std::vector<ZvSetting> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (keys[i].length() == 0 || static_cast<uint32_t>(keys[i].length()) > zv::kMaxConfigName ||
            static_cast<uint32_t>(values[i].length()) > zv::kMaxConfigValue)
            return 0;
        v[static_cast<size_t>(i)] = ZvSetting{keys[i], values[i], lines[i]};
    }
    out = std::move(v);
    return 1;
}

template <>
int Vector<ConfigStringContainer>::route_size(ZvStream& s) {
    int n = count;
    if (!s.route(n) || n < 0) return 0;
    if (s.decoding()) {
        // Checked before the allocation, so that a wild count cannot ask for a huge array; the old
        // elements and count stay.
        if (n > kMaxConfigStringContainers) return 0;
        if (n >= 1) {
            delete[] data;
            data = new ConfigStringContainer[n];
            capacity = n;
        } else {
            capacity = 0;
        }
        count = n;
    }
    return s.route(growth);
}

template <>
int Vector<ConfigStringContainer>::route(ZvStream& s) {
    if (!route_size(s)) return 0;
    for (int i = 0; i < count; ++i) {
        Element* e = &data[i];
        if (!s.route(static_cast<Element* const&>(e))) return 0;
    }
    return 1;
}

namespace {
// Rounds up to a multiple of four, the XDR alignment: 5 gives 8, and 8 stays 8.
size_t padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }
}  // namespace

std::vector<uint8_t> ConfigStringContainer::toBuffer(uint32_t routeWord) {
    // Route word, element header, three fields of number, count and growth, the
    // end mark, then the texts and lines.
    size_t need = 4 + 8 + 3 * 12 + 4 + 16;
    // A keyword of 5 characters with a value of 2 adds 4 + 8 + 4 + 4 + 4 = 24 bytes. values must
    // be as long as keys here, as set leaves them.
    for (int i = 0; i < keys.size(); ++i)
        need += 4 + padded(keys[i].length()) + 4 + padded(values[i].length()) + 4;
    XdrMemStream s(need);
    Element* self = this;
    std::vector<uint8_t> out;
    if (!s.route(routeWord) || !s.route(static_cast<Element* const&>(self))) return out;
    // need only reserves room; the result holds just the bytes written.
    out.assign(s.buffer(), s.buffer() + s.position());
    return out;
}

int ConfigStringContainer::fromBuffer(const std::vector<uint8_t>& bytes) {
    XdrMemStream s(reinterpret_cast<const char*>(bytes.data()), bytes.size(), XdrMemStream::borrowed);
    unsigned routeWord = 0;
    Element* self = this;
    // The route word is read to step past it. Success means only that decoding worked; lengths and
    // bounds are checked in get.
    return s.route(routeWord) && s.route(static_cast<Element* const&>(self));
}
