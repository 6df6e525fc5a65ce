// Checks of a configuration read from the database (the file parser makes its own as it
// reads), and the scheduler's trace of the stanza trees it was given.
#include <strings.h>

#include <initializer_list>

#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigError.h"
#include "config/ZvStanza.h"

namespace {
const char* kRsetValues[] = {"none", "affinity", "user"};
}  // namespace

int ZvConfig::process_and_check_preemption_conditions() {
    // Every class that PREEMPT_CLASS names is a class of the configuration.
    for (ZvStanza* c : stanzas(ZV_ClassType))
        for (const string& name : listValue(c, "PREEMPT_CLASS"))
            if (!get_stanza(name, ZV_ClassType))
                zv::throwConfigError(
                    string::format("%s: class %s: PREEMPT_CLASS names \"%s\", which has no class stanza.\n",
                                   dprintf_command(), c->name().c_str(), name.c_str()));
    return 0;
}

int ZvConfig::process_and_check_rset_conditions() {
    for (ZvStanza* m : stanzas(ZV_MachineType)) {
        string v = value(m, "RSET_SUPPORT");
        if (v.empty()) continue;
        bool known = false;
        for (const char* k : kRsetValues) known = known || strcasecmp(v.c_str(), k) == 0;
        if (!known)
            zv::throwConfigError(
                string::format("%s: machine %s: RSET_SUPPORT is \"%s\"; it must be none, affinity or user.\n",
                               dprintf_command(), m->name().c_str(), v.c_str()));
    }
    return 0;
}

namespace {
// One line per stanza type: its count and names, under the caller's name.
void printStanzaTrees(const ZvConfig& c, const char* fn, std::initializer_list<ZV_Type> kinds) {
    for (ZV_Type t : kinds) {
        std::vector<ZvStanza*> all = c.stanzas(t);
        string names;
        for (ZvStanza* s : all) names += string(" ") + s->name();
        dprintfx(D_CONFIG, "%s: %d %s stanza(s):%s\n", fn, static_cast<int>(all.size()), type_to_string(t),
                 names.c_str());
    }
}
}  // namespace

void ZvConfig::print_SCHEDD_btree_info() const {
    if (!dprintf_flag_is_set(D_CONFIG)) return;
    printStanzaTrees(*this, "print_SCHEDD_btree_info",
                     {ZV_ClassType, ZV_UserType, ZV_GroupType, ZV_MachineType, ZV_ClusterType,
                      ZV_MachineGroupType, ZV_RegionType});
    dprintfx(D_CONFIG, "print_SCHEDD_btree_info: %d multicluster stanza(s).\n",
             static_cast<int>(getMClusterVector().size()));
}

void ZvConfig::print_STARTD_btree_info() const {
    if (!dprintf_flag_is_set(D_CONFIG)) return;
    printStanzaTrees(*this, "print_STARTD_btree_info",
                     {ZV_MachineType, ZV_ClassType, ZV_MachineGroupType, ZV_RegionType, ZV_ClusterType});
}
