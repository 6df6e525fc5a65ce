// Names of the system's daemons and programs: argv[0] of each daemon the master
// starts, the name in its messages, and the service names of the master's ports.
#pragma once

extern const char* const masterName;      // "Zorv_master"
extern const char* const masterName_DCE;  // security name of the master
extern const char* const cmName;          // central manager "Zorv_negotiator"
extern const char* const scheddName;      // "Zorv_schedd"
extern const char* const startdName;      // "Zorv_startd"
extern const char* const kbddName;        // "Zorv_kbdd"
extern const char* const regmgrName;      // "Zorv_region_mgr"
extern const char* const resdName;        // "Zorv_resource_mgr"
extern const char* const starterName;     // "Zorv_starter"
extern const char* const qryhelperName;   // "Zorv_qryhelper"

// The node daemon's Unix datagram socket in the communication directory
// ("startd_dgram"); the keyboard watcher sends its XEvent there.
extern const char* const StartdUnixDgramFileName;

extern const char* const MasterService;        // the master's stream and datagram service
extern const char* const MasterConfigService;  // the master's configuration service
