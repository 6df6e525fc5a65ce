// The parsed configuration: the local cluster's settings (the cluster stanza
// "zv_cluster", written as global KEYWORD = value lines), the stanza trees of machines,
// classes, users, groups, clusters, regions and machine groups, the multicluster
// vector and the master configuration record. Lookups apply defaults in the order:
// the stanza, the type's "default" stanza, the keyword table (ZvKeywords.h).
// Not thread-safe: a program replaces its whole ZvConfig on reconfiguration.
#pragma once

#include <sys/ipc.h>

#include <map>
#include <memory>
#include <vector>

#include "base/zvstring.h"
#include "config/ZvConfigFile.h"
#include "config/ZvMasterConfig.h"
#include "config/ZvStanza.h"

#ifndef ZV_CONFIGURATOR_PATH
#define ZV_CONFIGURATOR_PATH "/usr/bin/Zorv_configurator"
#endif

class ZvShmConfig;
class ZvConfigStats;
namespace zv {
class OdbcPool;
}

class ZvConfig {
public:
    using Buffers = std::vector<std::vector<uint8_t>>;
    // Positions of the buffers.
    enum : int {
        BUF_CLASS = 0,
        BUF_USER,
        BUF_GROUP,
        BUF_MCLUSTER,
        BUF_MACHINE_GROUP,
        BUF_CLUSTER,
        BUF_NONEXPANDABLE,
        BUF_EXPANDABLE,
        SHM_BUFFERS = 6,
        RAW_BUFFERS = 8
    };

    ZvConfig();
    virtual ~ZvConfig();
    ZvConfig(const ZvConfig&) = delete;
    ZvConfig& operator=(const ZvConfig&) = delete;

    // ---- stanzas -------------------------------------------------------------------
    // The stanza of that type and name, or null.
    ZvStanza* get_stanza(const string& name, ZV_Type type) const;
    ZvStanza* find_stanza(const string& name, ZV_Type type) const { return get_stanza(name, type); }
    // The existing stanza or a new empty one (multiclusters are also appended to the vector).
    ZvStanza* add_stanza(const string& name, ZV_Type type);
    // Stanzas of a type in name order ("default" included).
    std::vector<ZvStanza*> stanzas(ZV_Type type) const;
    // The multicluster vector, in file order.
    const std::vector<ZvStanza*>& getMClusterVector() const { return mclusters_; }
    // The local cluster's stanza ("zv_cluster"); always present.
    ZvStanza* cluster() const { return get_stanza("zv_cluster", ZV_ClusterType); }
    // The cluster stanza of the configuration most recently made current (makeCurrent).
    static ZvStanza* this_cluster;
    // Makes this object the process's configuration for this_cluster; counts generations.
    void makeCurrent();
    static int global_config_count;
    // Set by the daemon control command before it loads the configuration: the
    // command starts the master (startup) and wants the configuration files as they
    // are now rather than the segment (force_parse).
    static int configurator_startup;
    static int configurator_force_parse;

    // ---- values with defaults --------------------------------------------------------
    // Value of key for stanza s: s, then the "default" stanza of its type, then the
    // keyword table; empty when none. For machines, the machine's group and the default
    // group are not consulted: machine defaults come from the "default" machine stanza.
    string value(const ZvStanza* s, const char* key) const;
    // A number: the keyword table's default when the value is not one (0 without a
    // row); with a fallback, that in its place (a default computed by the caller).
    int intValue(const ZvStanza* s, const char* key) const;
    int intValue(const ZvStanza* s, const char* key, int fallback) const;
    // "true", "yes", "1", "on" (any case) are true.
    bool boolValue(const ZvStanza* s, const char* key) const;
    // Words separated by blanks or commas.
    std::vector<string> listValue(const ZvStanza* s, const char* key) const;
    // Global (local cluster) settings.
    string global(const char* key) const { return value(cluster(), key); }

    // ---- the master configuration -----------------------------------------------------
    // The record, loading it from ZvMasterConfig::defaultPath() when not loaded yet;
    // null when the file cannot be read (the reason is in masterError()).
    ZvMasterConfig* masterConfig();
    // Loads the record from an explicit file.
    int loadMasterConfig(const char* path);
    const string& masterError() const { return masterError_; }

    // ---- reading the sources (throw ZvError)       ----------------------------------
    // Parses the configuration file named by the master record (or given).
    virtual int getRawConfigFromFiles();
    int parseFile(const char* path);
    // Parses text as if read from a file of that name (the first form stops at a NUL).
    int parseText(const char* text, const char* fileName);
    int parseText(const char* text, size_t length, const char* fileName);
    // Bounds of values and of the whole configuration: the master record's when it is
    // loaded, else the defaults (config/ZvConfigFile.h).
    zv::ConfigLimits limits() const;
    // Expands $(NAME) from the global settings, checks references and required stanzas.
    int refineConfigObjects();
    // Checks of a database-held configuration (throw ZvError): every class that a
    // class's PREEMPT_CLASS names exists; RSET_SUPPORT of a machine is none, affinity
    // or user. 0 when the configuration passes.
    int process_and_check_preemption_conditions();
    int process_and_check_rset_conditions();
    // Logs the stanza trees by type (flag D_CONFIG): the scheduler's set-up trace.
    void print_SCHEDD_btree_info() const;
    // The node daemon's: machines, classes, machine groups, regions, clusters.
    void print_STARTD_btree_info() const;
    // Fills the two global string containers from the local cluster's settings as written.
    void splitGlobalStrings();
    // Statistics of the sources for the up-to-date test (caller owns).
    ZvConfigStats* getConfigStats();
    // Non-zero when the segment is complete and holds what the current sources give.
    int isUpToDate(ZvShmConfig* segment);
    // The n-th candidate segment key of this machine and master configuration (n >= 1).
    key_t generateShmKey(unsigned char n);
    // The key readers and the configurator try first.
    key_t firstShmKey();

    // ---- database source (libodbc loaded at run time) ---------------------------------
    // 1 when the pool could be opened, 0 otherwise.
    int initDBConnectionPool(const char* dsn, int minConnections, int maxConnections);
    void terminateDBConnectionPool();
    // Schema version in the database minus the one this code reads: 0 current, negative older.
    int verifyDBVersion();
    // Reads every stanza from the database (the cluster name argument is unused).
    int getRawConfigFromDB(char* cluster);
    static constexpr int DB_SCHEMA_VERSION = 1;
    // This configuration uses the connections of other's pool (none when it has none).
    void shareDBConnectionPool(const ZvConfig& other) { db_ = other.db_; }
    bool hasDBConnectionPool() const;
    // The generation of the stored configuration: a token that every committed change
    // of zv_config alters (a counter raised by triggers kept in the database, with the
    // identities of the tables and triggers), so that a reader can tell rows it holds
    // are still current without reading them again. ensure creates the counter and
    // triggers where missing (SQLite and PostgreSQL; 1 when in place).
    // configGeneration is empty whenever it cannot vouch for the rows (no counter, a
    // trigger missing or disabled, another database product).
    int ensureConfigGeneration();
    string configGeneration();
    // Host registrations: the hosts that took their configuration from a configuration
    // host, kept in a table of their own (zv_registered_hosts, created when missing,
    // so that a database of an older schema keeps working). Names travel as bound
    // parameters. 1 on success, 0 with a logged reason.
    int registerHost(const char* host, const char* configHost);
    int deregisterHost(const char* host);
    // The registered hosts, the earliest registration first: their count, -1 on failure.
    int getRegisteredHostList(std::vector<string>& hosts);

    // ---- buffers (segment and -r pipe) ------------------------------------------------
    // Fills buffers 0..5 (command CMD_ConfigShm or CMD_RawCfgCmd), or 0..7 for raw buffers.
    Buffers prepareShmBuffers(int command) const;
    Buffers prepareRawConfigBuffers() const;
    // Decodes buffers into this (empty) configuration; throws on failure.
    void readBuffers(const Buffers& buffers);

    // ---- reading the segment ----------------------------------------------------------
    // Opens the segment under firstShmKey() (attach type 0); null when there is none.
    ZvShmConfig* getShm(uint64_t debugFlags = 0);
    // 1 when a complete, verified segment was decoded into this (empty) configuration.
    int readFromShm(ZvShmConfig* segment);
    void releaseShm(ZvShmConfig* segment);
    // The source data of the segment last read.
    const std::vector<uint8_t>& sourceData() const { return sourceData_; }

    // Runs the configurator with -r and decodes the raw buffers from its output.
    // 0 on success; -1 with the reason in why.
    virtual int runConfigurator(string& why);

    // Virtual operations the configurator's configuration object overrides.
    virtual int read() { return 0; }
    virtual int deleteShm(key_t, int*, int*) { return 0; }
    virtual int updateShm() { return 0; }

    // Same stanzas with the same settings, same multicluster order.
    bool sameAs(const ZvConfig& o) const;

    // The configurator runConfigurator starts (set by the program; default below).
    string configuratorPath = ZV_CONFIGURATOR_PATH;
    // Generation and id of the segment this configuration was read from (0 and -1: none).
    uint32_t shmGeneration = 0;
    int shmId = -1;

    // Global settings as written, split by whether their value holds "$(".
    std::vector<ZvSetting> globalNonExpandableConfigStrings;
    std::vector<ZvSetting> globalExpandableConfigStrings;
    // Files the configuration was parsed from, in order.
    std::vector<string> sourceFiles;

protected:
    void clearStanzas();
    string expandDefault(const char* text, int depth) const;

private:
    void encodeStanzas(int command, ZV_Type type, std::vector<uint8_t>& out) const;
    void encodeMachineGroups(int command, std::vector<uint8_t>& out) const;
    void encodeClusters(int command, std::vector<uint8_t>& out) const;
    void encodeMClusters(int command, std::vector<uint8_t>& out) const;

    std::map<int, std::map<string, std::unique_ptr<ZvStanza>>> trees_;
    std::vector<ZvStanza*> mclusters_;
    std::unique_ptr<ZvMasterConfig> master_;
    string masterError_;
    std::vector<uint8_t> sourceData_;
    uint64_t parsedBytes_ = 0;  // bytes of every text parsed into this configuration
    std::shared_ptr<zv::OdbcPool> db_;
};
