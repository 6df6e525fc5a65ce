// A step's attribute in one cluster of a scale-across step (context type 76) as the
// programs outside the scheduler decode it: the machines granted there with their
// status, the step's state there, its dispatch time and the two opaque buffers of
// that cluster's central manager. The scheduler registers its own class for the
// type, derived from this one; every other program gets this one from
// zv::registerModelTypes.
#pragma once

#include <vector>

#include "model/Status.h"
#include "route/Context.h"

class ZvClusterAttribute : public Context {
public:
    ZvClusterAttribute() = default;
    ~ZvClusterAttribute() override;
    ZvClusterAttribute(const ZvClusterAttribute&) = delete;
    ZvClusterAttribute& operator=(const ZvClusterAttribute&) = delete;

    int sub_type() const override { return ZV_CLUSTER_ATTRIBUTE; }
    string type_name() const override { return string("ZvClusterAttribute"); }
    // The factory of type 76: a new, empty attribute.
    static Context* createNew() { return new ZvClusterAttribute(); }

    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    Element* key() override { return Element::allocate_int(0); }
    int matches(Element*) override { return 0; }

    MachineStatusList machines;
    std::vector<string> names;
    int state = 1;
    long long dispatch_time = 0;
    std::vector<char> job_map;
    std::vector<char> credential_map;

protected:
    // For a derived class: its initial state and the caller text of its encode traces.
    ZvClusterAttribute(int initialState, const char* encodeWhere)
        : state(initialState), encode_where_(encodeWhere) {}

private:
    const char* encode_where_ = "virtual int ZvClusterAttribute::encode(ZvStream&)";
};
