// The configuration database calls of the command API (zvrconfig): the master
// configuration file's values, the database location file, and zvr_config, which
// initialises the database from configuration files, changes keywords of machines
// and displays them (docs/admin.md).
#pragma once

#include <vector>

#include "base/zverror.h"
#include "base/zvstring.h"

#ifndef ZV_CFGLOC_PATH
#define ZV_CFGLOC_PATH "/etc/Zorv.cfgloc"
#endif
#ifndef ZV_SAMPLE_CONFIG_PATH
#define ZV_SAMPLE_CONFIG_PATH "/opt/ostrelzv/Zorv/resmgr/full/samples/Zorv_config.l"
#endif

// zvr_config's modes.
enum { ZVR_CONFIG_INIT = 0, ZVR_CONFIG_CHANGE = 1, ZVR_CONFIG_DISPLAY = 2 };

// The master configuration file's path (ZORV_CONFIG, else /etc/Zorv.cfg) in path; 1
// when the file exists, else 0.
int get_zorv_cfg(string& path);
// The value of keyword (any case) in a "keyword = value" file such as the master
// configuration file; 1 when it is there (value set), else 0.
int get_config_value(const char* file, const char* keyword, string& value);
// The database location file: ZORV_CFGLOC, else ZV_CFGLOC_PATH.
string cfglocPath();
// The sample configuration file: ZORV_SAMPLE_CONFIG, else ZV_SAMPLE_CONFIG_PATH.
string sampleConfigPath();
// The data source name the location file names ("ZorvDB = <name>"); 1 when found.
int get_dsn(const char* locationFile, string& dsn);

// mode 0: list holds configuration files; they are parsed with the configuration
// reader and replace every row of zv_config (and the schema version) in one
// transaction. mode 1: list holds "keyword=value" items, applied to the machine
// stanzas of hosts ("default": the default machine stanza), checked by the reader and
// stored in one transaction. mode 2: list holds keywords; *results gets, per host and
// keyword, "machine:keyword=value", "machine:keyword=NULL", or
// "machine:keyword=#<source>#<value>" for a value taken from the default machine
// stanza (source "default") or from the machine's group (its name). The data source
// is the master configuration file's "ZorvDB". 0 on success, else a negative code with
// *error set: -11 no ZorvDB, -10 the ODBC library cannot be loaded, -4 no connection,
// -3 configuration errors, -2 a database operation failed, -1 bad arguments.
// *results (mode 2) is a null-terminated malloc'd array; free it with freeStrings.
int zvr_config(int version, int mode, char** list, char*** results, char** hosts, ZvError** error);

// Whether the database of the master configuration file holds configuration rows:
// 1 yes, 0 no (or no tables yet), or zvr_config's negative code with *error set.
int zvr_config_has_data(ZvError** error);

namespace zv {

// The -c words as items: the right-to-left scan of the joined words (values keep
// their blanks and comparisons such as ">="); null when they do not convert. A
// malloc'd null-terminated array (freeStrings).
char** configItems(char** words);

// Converts the topology file's "zv-config", "zv-setup" and "zv-regions" stanzas into
// the temporary configuration file (appended) and administration file; the number of
// stanzas taken (0 for an unreadable file).
int genTmpConfigs(const char* topology, const char* configFile, const char* adminFile);

}  // namespace zv
