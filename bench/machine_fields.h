// The fields of a node daemon's machine context as the benchmarks send and answer it:
// machine i of a large cluster with one adapter and four MCMs.
#pragma once

#include <vector>

#include "model/Topology.h"
#include "net/Adapter.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"

namespace zvbench {

// One field: its spec number, then the element (deallocated).
inline void field(ZvStream& s, int spec, Element* e) {
    s.route(spec);
    Element::route_encode(s, e);
    e->deallocate();
}

// The machine's fields from its name to its MCM list; its adapter eth0 has address.
inline void machineFields(ZvStream& s, int i, const string& name, const string& address) {
    field(s, SPEC_MACHINE_NAME, Element::allocate_string(name));
    field(s, SPEC_MACHINE_ARCHITECTURE, Element::allocate_string(i % 3 ? "x86_64" : "ppc64"));
    field(s, SPEC_MACHINE_OPSYS, Element::allocate_string("Linux"));
    field(s, SPEC_MACHINE_LOAD_AVERAGE, Element::allocate_float(0.25 * (i % 40)));
    field(s, SPEC_MACHINE_KEYBOARD_IDLE, Element::allocate_int(i % 10000));
    field(s, SPEC_MACHINE_STARTD_STATE, Element::allocate_string(i % 7 ? "Idle" : "Running"));
    field(s, SPEC_MACHINE_SWAP_SPACE, Element::allocate_int64(8388608));
    field(s, SPEC_MACHINE_REAL_MEMORY, Element::allocate_int64(65536));
    field(s, SPEC_MACHINE_TOTAL_REAL_MEMORY, Element::allocate_int64(65536));
    field(s, SPEC_MACHINE_FREE_REAL_MEMORY, Element::allocate_int64(32768));
    field(s, SPEC_MACHINE_DISK, Element::allocate_int64(104857600));
    field(s, SPEC_MACHINE_TMP, Element::allocate_int64(1048576));
    field(s, SPEC_MACHINE_CPUS, Element::allocate_int(16));
    field(s, SPEC_MACHINE_SPEED, Element::allocate_float(1.0));
    field(s, SPEC_MACHINE_STARTD_CONFIGTIME, Element::allocate_int(1773480360));
    field(s, SPEC_MACHINE_STARTD_ENTEREDSTATE, Element::allocate_int(1773480360));
    field(s, SPEC_MACHINE_SMT_STATE, Element::allocate_int(1));
    std::vector<ZvAdapter> adapters(1);
    adapters[0].name = "eth0";
    adapters[0].address = address;
    adapters[0].netmask = "255.255.0.0";
    field(s, SPEC_MACHINE_ADAPTERS, zv::adapterListElement(adapters, true));
    McmManager mcms;
    for (int k = 0; k < 4; ++k) {
        ZvMcm* m = new ZvMcm(k);
        m->cpus({4 * k, 4 * k + 1, 4 * k + 2, 4 * k + 3});
        m->memoryKb(16777216);
        mcms.mcms().push_back(m);
    }
    field(s, SPEC_MACHINE_MCM_LIST, mcms.toElement());
}

}  // namespace zvbench
