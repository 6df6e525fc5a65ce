// ConfigStringContainer: a list of configuration settings (keyword, value as
// written, line) as one routable object; the raw configuration buffers 6 and 7
// carry one each. Vector<ConfigStringContainer> routes as count, growth setting,
// then each container; decoding replaces the elements by that many new ones.
// No locks: the owner serialises access.
#pragma once

#include <cstdint>
#include <vector>

#include "SimpleVector.h"
#include "config/ZvStanza.h"
#include "route/Context.h"

class ConfigStringContainer : public Context {
public:
    ConfigStringContainer() = default;
    ConfigStringContainer(const ConfigStringContainer& o);
    ConfigStringContainer& operator=(const ConfigStringContainer& o);
    ~ConfigStringContainer() override;

    int sub_type() const override { return ZV_CONFIG_STRINGS; }
    string type_name() const override { return string("ConfigStringContainer"); }
    // Fields 490001 keywords, 490002 values, 490003 lines, each a routed vector.
    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;

    // Replaces the content by these settings, in order.
    void set(const std::vector<ZvSetting>& settings);
    // The settings, in order: 1, or 0 when the three vectors differ in length or
    // a keyword is empty or a text exceeds the configuration's bounds (out is then
    // left empty).
    int get(std::vector<ZvSetting>& out) const;
    int size() const { return keys.size(); }

    // A raw configuration buffer: the route word, then this container as an element.
    // Empty when it cannot be encoded.
    std::vector<uint8_t> toBuffer(uint32_t routeWord);
    // Decodes such a buffer into this container: 1, or 0 when it is short or malformed.
    int fromBuffer(const std::vector<uint8_t>& bytes);

    Vector<string> keys{0, 5};
    Vector<string> values{0, 5};
    Vector<int> lines{0, 5};
};

// Decoding: a negative count fails and leaves the elements; a count of 0 sets
// count and capacity to 0 (the array stays allocated) and routes only the
// growth setting; any other count replaces the array by that many new
// containers (at most kMaxConfigStringContainers) before the growth setting
// and the elements are read. Routing stops at the first element that fails.
constexpr int kMaxConfigStringContainers = 4096;
template <>
int Vector<ConfigStringContainer>::route_size(ZvStream& s);
template <>
int Vector<ConfigStringContainer>::route(ZvStream& s);
