/*
 * Defines the name constants that the header declares extern; the pointers themselves are const,
 * so without that header included first they would get internal linkage and other files could not
 * link to them.
 */
#include "base/daemonnames.h"

const char* const masterName = "Zorv_master";
const char* const masterName_DCE = "Zorv_master";
const char* const cmName = "Zorv_negotiator";
const char* const scheddName = "Zorv_schedd";
const char* const startdName = "Zorv_startd";
const char* const kbddName = "Zorv_kbdd";
const char* const regmgrName = "Zorv_region_mgr";
const char* const resdName = "Zorv_resource_mgr";
const char* const starterName = "Zorv_starter";
const char* const qryhelperName = "Zorv_qryhelper";

const char* const MasterService = "Zorv_master";
const char* const MasterConfigService = "Zorv_master_config";

const char* const StartdUnixDgramFileName = "startd_dgram";
