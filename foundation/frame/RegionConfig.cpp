/*
 * Looks up regions in the configuration's machine and region stanzas; each function accepts a null
 * configuration and answers with an empty result.
 */
#include "frame/RegionConfig.h"

#include "config/ZvConfig.h"
#include "net/Region.h"

namespace zv {

string machineRegion(const ZvConfig* config, const string& machine) {
    ZvStanza* s = config ? config->get_stanza(machine, ZV_MachineType) : nullptr;
    return s ? config->value(s, "REGION") : string("");
}

ZvRegion* getRegion(const ZvConfig* config, const string& region) {
    // An empty name, as machineRegion gives for a machine without a region, ends in null here.
    ZvStanza* s = config && region.length() ? config->get_stanza(region, ZV_RegionType) : nullptr;
    if (!s) return nullptr;
    ZvRegion* r = new ZvRegion(region);
    r->get_ref("zv::getRegion");
    r->set_adapterHeartbeatInterval(config->intValue(s, "HEARTBEAT_INTERVAL"));
    r->set_adapterHeartbeatRetries(config->intValue(s, "HEARTBEAT_MISSED"));
    r->set_adapterHeartbeatPort(config->intValue(s, "HEARTBEAT_PORT"));
    r->set_region_mgr_list(config->listValue(s, "REGION_MGR_LIST"));
    // Must follow the setters, so that filling in the initial values does not count as a change.
    r->clearChanged();
    return r;
}

std::vector<string> regionMachines(const ZvConfig* config, const string& region) {
    std::vector<string> out;
    // An empty region would otherwise match every machine that has no REGION.
    if (!config || region.length() == 0) return out;
    for (ZvStanza* s : config->stanzas(ZV_MachineType)) {
        // The "default" stanza is not listed as a machine, even when its REGION matches.
        if (s->name() == "default") continue;
        if (config->value(s, "REGION") == region) out.push_back(s->name());
    }
    return out;
}

}  // namespace zv
