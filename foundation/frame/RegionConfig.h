// Regions of the configuration: a machine's region and the region's record.
#pragma once

#include <vector>

#include "base/zvstring.h"

class ZvConfig;
class ZvRegion;

namespace zv {
// The REGION of the machine's stanza ("" when none).
string machineRegion(const ZvConfig* config, const string& machine);
// A new region record for the configured region (one reference, the caller's), or
// null when the configuration has no such region: REGION_MGR_LIST, HEARTBEAT_PORT,
// HEARTBEAT_INTERVAL and HEARTBEAT_MISSED; the active region manager is "None".
ZvRegion* getRegion(const ZvConfig* config, const string& region);
// The machines of the configuration whose REGION is region, in name order.
std::vector<string> regionMachines(const ZvConfig* config, const string& region);
}  // namespace zv
