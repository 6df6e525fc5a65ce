// The master configuration record: where the configuration comes from (files, a
// database or configuration servers) and the saved segment key, read from the master
// configuration file ("Zorv.cfg"). Path: $ZORV_CONFIG when the environment is trusted,
// else the built-in default (/etc/Zorv.cfg).
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/zvstring.h"
#include "config/ZvConfigFile.h"

#ifndef ZV_MASTER_CONFIG_PATH
#define ZV_MASTER_CONFIG_PATH "/etc/Zorv.cfg"
#endif

class ZvMasterConfig {
public:
    enum : int { DB_SOURCE = 0x1, FILE_SOURCE = 0x2, SERVER_SOURCE = 0x4, SAVED_KEY = 0x8 };

    int flags = 0;
    int shmKey = 0;               // "ZorvConfigShmKey", 0 when absent
    unsigned shmKeyBase = 0;      // "ZorvConfigShmKeyBase", 0: derived from host and path
    string dsn;                   // "ZorvDB" ("none" or absent: no database)
    string configFile;            // "ZorvConfig", resolved against the master file's directory
    std::vector<string> servers;  // "ZorvConfigServers", blank or comma separated
    int servicePort = -1;         // "ZorvConfigServicePort": the servers' configuration port (-1: 9601)
    string userid = "zorv";       // "ZorvUserid"
    string groupid = "zorv";      // "ZorvGroupid"
    string path;                  // the master configuration file read
    // "ZorvConfigMaxValueSize" and "ZorvConfigMaxSize": bounds of one expanded value
    // and of the whole configuration, at most the readers' ceilings.
    zv::ConfigLimits limits;

    // Reads the file. 1 on success; 0 with a message naming file and line in err.
    int load(const char* file, string& err);

    // The master configuration file to use.
    static string defaultPath();
    // Environment variables the configuration honours (ZORV_CONFIG, ZORV_SHM_KEY):
    // null when the environment is not trusted (a set-user-id run by a non-administrator).
    static const char* getenv(const char* name);
    static void setEnvironmentTrusted(bool on);
    static bool environmentTrusted();
};
