/*
 * Keeps the CPU, MCM and core views of a machine and converts each to and from nested arrays of
 * elements. The toElement and fromElement of a view must agree on item count and order, because
 * the parts are told apart by position alone. The array helpers turn a null or a non-array into an
 * empty list, so a malformed entry fails its size check instead of being dereferenced. McmManager
 * and PCoreManager own the objects in their lists and delete them in clear, which decoding calls
 * before it refills.
 */
#include "model/Topology.h"

#include <algorithm>

#include "model/ModelRoute.h"
#include "route/Element.h"

namespace {
template <class T>
T* plain() {
    return new T();
}

const ArrayElement* asArray(const Element* e) {
    return e && e->type() == ZV_ARRAY ? static_cast<const ArrayElement*>(e) : nullptr;
}

// A null item becomes 0, so the result keeps the array's length.
std::vector<int> intsOf(const Element* e) {
    std::vector<int> out;
    if (const ArrayElement* a = asArray(e))
        for (Element* i : a->items) out.push_back(i ? i->to_int() : 0);
    return out;
}

// The pointers are borrowed from the array and last only as long as it does.
std::vector<const Element*> itemsOf(const Element* e) {
    std::vector<const Element*> out;
    if (const ArrayElement* a = asArray(e))
        for (Element* i : a->items) out.push_back(i);
    return out;
}
}  // namespace

ZvMcm* (*ZvMcm::allocFcn)() = plain<ZvMcm>;
ZvPCore* (*ZvPCore::allocFcn)() = plain<ZvPCore>;
CpuManager* (*CpuManager::allocCpuMgr)() = plain<CpuManager>;
McmManager* (*McmManager::allocMcmMgr)() = plain<McmManager>;
PCoreManager* (*PCoreManager::allocPCoreMgr)() = plain<PCoreManager>;

// Sorts and drops duplicates first, since a run is found by comparing neighbours: {8,2,1,3,2}
// becomes 1,2,3,8 and prints as "1-3,8". An empty set gives an empty string.
std::string cpuListText(const std::vector<int>& in) {
    std::vector<int> c = in;
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    std::string out;
    for (size_t i = 0; i < c.size();) {
        size_t j = i;
        while (j + 1 < c.size() && c[j + 1] == c[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(c[i]);
        if (j > i) out += "-" + std::to_string(c[j]);
        i = j + 1;
    }
    return out;
}

std::string ZvMcm::to_string(int detail) const {
    std::string t = "MCM" + std::to_string(mcm_);
    if (detail >= 1) {
        t += "\nAvailable Cpus: <" + cpuListText(cpus_) + "> (" + std::to_string(cpus_.size()) + ")";
        t += "\nFree Memory: " + std::to_string(memory_kb_) + " kb";
    }
    return t;
}

Element* CpuManager::toElement() const {
    ArrayElement* a = new ArrayElement(ZV_NULL);
    a->append(zv::intArray(online_));
    a->append(zv::intArray(available_));
    return a;
}

// The count is checked before anything is stored, so on false both lists keep their old contents.
bool CpuManager::fromElement(const Element* e) {
    std::vector<const Element*> items = itemsOf(e);
    if (items.size() != 2) return false;
    online_ = intsOf(items[0]);
    available_ = intsOf(items[1]);
    return true;
}

std::string CpuManager::to_string() const { return "<" + cpuListText(available_) + ">"; }

McmManager::~McmManager() { clear(); }

void McmManager::clear() {
    for (ZvMcm* m : mcms_) delete m;
    mcms_.clear();
}

ZvMcm* McmManager::getFirstMCM(size_t& cursor) const {
    cursor = 0;
    return mcms_.empty() ? nullptr : mcms_[0];
}

// Steps the cursor before reading, so it must follow getFirstMCM with the same cursor; null ends
// the walk.
ZvMcm* McmManager::getNextMCM(size_t& cursor) const {
    ++cursor;
    return cursor < mcms_.size() ? mcms_[cursor] : nullptr;
}

std::vector<int> McmManager::getMcmIds(const std::vector<int>& cpus) const {
    std::vector<int> out;
    for (ZvMcm* m : mcms_)
        for (int c : cpus)
            if (std::find(m->cpus().begin(), m->cpus().end(), c) != m->cpus().end()) {
                out.push_back(m->mcmId());
                // One shared CPU is enough; stopping here lists an MCM once however many of its
                // CPUs match.
                break;
            }
    return out;
}

int McmManager::getDeviceMcmId(const char*) { return -1; }

Element* McmManager::toElement() const {
    ArrayElement* a = new ArrayElement(ZV_NULL);
    for (const ZvMcm* m : mcms_) {
        ArrayElement* e = new ArrayElement(ZV_NULL);
        e->append(Element::allocate_int(m->mcmId()));
        e->append(zv::intArray(m->cpus()));
        e->append(Element::allocate_int64(m->memoryKb()));
        a->append(e);
    }
    return a;
}

// A non-array leaves the present list alone. A malformed entry is met after the clear, so on that
// false the list holds just the entries decoded before it.
bool McmManager::fromElement(const Element* e) {
    if (!asArray(e)) return false;
    clear();
    for (const Element* i : itemsOf(e)) {
        std::vector<const Element*> parts = itemsOf(i);
        if (parts.size() != 3) return false;
        // Made through the hook, so a process that registered a subclass gets its own kind of
        // object.
        ZvMcm* m = ZvMcm::allocFcn();
        m->mcmId(parts[0] ? parts[0]->to_int() : 0);
        m->cpus(intsOf(parts[1]));
        m->memoryKb(parts[2] ? parts[2]->to_int64() : 0);
        mcms_.push_back(m);
    }
    return true;
}

PCoreManager::~PCoreManager() { clear(); }

void PCoreManager::clear() {
    for (ZvPCore* c : cores_) delete c;
    cores_.clear();
}

Element* PCoreManager::toElement() const {
    ArrayElement* a = new ArrayElement(ZV_NULL);
    for (const ZvPCore* c : cores_) {
        ArrayElement* e = new ArrayElement(ZV_NULL);
        e->append(Element::allocate_int(c->coreId()));
        e->append(zv::intArray(c->cpus()));
        a->append(e);
    }
    return a;
}

namespace {
// ZvPCore has no setter for its number, so a decoded one goes in through the constructor.
class DecodedCore : public ZvPCore {
public:
    explicit DecodedCore(int id) : ZvPCore(id) {}
};
}  // namespace

bool PCoreManager::fromElement(const Element* e) {
    if (!asArray(e)) return false;
    clear();
    for (const Element* i : itemsOf(e)) {
        std::vector<const Element*> parts = itemsOf(i);
        if (parts.size() != 2) return false;
        ZvPCore* c = new DecodedCore(parts[0] ? parts[0]->to_int() : 0);
        c->cpus(intsOf(parts[1]));
        cores_.push_back(c);
    }
    return true;
}
