#include "config/ZvKeywords.h"

#include <strings.h>

const std::vector<ZvKeyword>& zv_keywords() {
    static const std::vector<ZvKeyword> table = {
        // Global settings: the local cluster.
        {ZV_ClusterType, "ADMINISTRATORS", "", "user names allowed to run administrator commands"},
        {ZV_ClusterType, "BIN", "/usr/bin", "program directory (Zorv_master, Zorv_configurator, ...)"},
        {ZV_ClusterType, "ZV_CONF_PATH", "/usr/bin/Zorv_configurator", "the configurator program"},
        {ZV_ClusterType, "SPOOL", "/var/spool/zorv", "scheduler spool directory"},
        {ZV_ClusterType, "EXECUTE", "/var/spool/zorv/execute", "node daemon execute directory"},
        {ZV_ClusterType, "LOG", "/var/log/zorv", "log directory"},
        {ZV_ClusterType, "COMM", "/var/run/zorv", "communication directory for Unix-domain sockets"},
        {ZV_ClusterType, "CORE_DIR", "/tmp", "core directory given to daemons with -C"},
        {ZV_ClusterType, "GLOBAL_HISTORY", "", "directory of collected history files"},
        {ZV_ClusterType, "RESTARTS_PER_HOUR", "12", "daemon restarts the master allows per hour (at most 120)"},
        {ZV_ClusterType, "SCHEDD_INTERVAL", "120", "scheduler interval in seconds (0 means 120)"},
        {ZV_ClusterType, "CKPT_CLEANUP_INTERVAL", "0", "checkpoint clean-up interval in seconds (below 1: off)"},
        {ZV_ClusterType, "POLLING_FREQUENCY", "5", "node daemon polling interval in seconds"},
        {ZV_ClusterType, "POLLS_PER_UPDATE", "24", "polls between machine updates to the managers"},
        {ZV_ClusterType, "JOB_LIMIT_POLICY", "0", "limit check interval in seconds (0: polling interval times polls per update)"},
        {ZV_ClusterType, "ACCOUNTING", "jobs reservations", "history the scheduler keeps: jobs, reservations (blank separated) or none"},
        {ZV_ClusterType, "JOB_ACCT_Q_POLICY", "300", "accounting interval in seconds"},
        {ZV_ClusterType, "ACTION_ON_SWITCH_TABLE_ERROR", "", "command run on a switch table error"},
        {ZV_ClusterType, "CLUSTER_METRIC", "", "cluster metric installation exit"},
        {ZV_ClusterType, "CLUSTER_USER_MAPPER", "", "user mapper installation exit"},
        {ZV_ClusterType, "SEC_ADMIN_GROUP", "", "administrator group of the security services"},
        {ZV_ClusterType, "SEC_SERVICES_GROUP", "", "services group of the security services"},
        {ZV_ClusterType, "ZV_RSH_COMMAND", "/usr/bin/rsh", "remote shell of the daemon control command"},
        {ZV_ClusterType, "CONNECTION_IDLE_LIMIT", "300", "seconds a daemon keeps a connection that waits for its next transaction (0: no limit)"},
        {ZV_ClusterType, "MAX_HANDSHAKES", "256", "connections a daemon takes in hand-shake at once (past it the oldest is dropped)"},
        {ZV_ClusterType, "MAX_CONNECTIONS", "512", "authenticated connections a daemon serves at once (a quarter kept for root and the daemons)"},
        {ZV_ClusterType, "MAX_USER_CONNECTIONS", "32", "connections one user other than root and the daemons' may hold on a daemon"},
        {ZV_ClusterType, "MASTER_STREAM_PORT", "9616", "master stream port"},
        {ZV_ClusterType, "MASTER_DGRAM_PORT", "9617", "master datagram port"},
        {ZV_ClusterType, "CONFIG_SERVICE_PORT", "9601", "master configuration service port"},
        {ZV_ClusterType, "SCHEDD_STREAM_PORT", "9605", "scheduler port"},
        {ZV_ClusterType, "SCHEDD_STATUS_PORT", "9606", "scheduler status port"},
        {ZV_ClusterType, "STARTD_STREAM_PORT", "9611", "node daemon stream port"},
        {ZV_ClusterType, "STARTD_DGRAM_PORT", "9615", "node daemon datagram port"},
        {ZV_ClusterType, "CENTRAL_MANAGER_PORT", "9614", "central manager port"},
        {ZV_ClusterType, "COLLECTOR_PORT", "", "central manager's collector port (empty: the central manager port)"},
        {ZV_ClusterType, "FAIR_SHARE_INTERVAL", "0", "central manager's fair-share interval in hours (0: fair share off)"},
        {ZV_ClusterType, "RESOURCE_MGR_PORT", "9618", "resource manager port"},
        {ZV_ClusterType, "REGION_MGR_PORT", "9680", "region manager port"},
        // The master and the daemons it starts: program, log file and core directory.
        {ZV_ClusterType, "MASTER", "$(BIN)/Zorv_master", "the master program (re-executed by a recycle)"},
        {ZV_ClusterType, "MASTER_LOG", "$(LOG)/MasterLog", "the master's log file"},
        {ZV_ClusterType, "MASTER_DEBUG", "", "debug flag word of the master's log"},
        {ZV_ClusterType, "NEGOTIATOR_PROGRAM", "$(BIN)/Zorv_negotiator", "central manager program"},
        {ZV_ClusterType, "NEGOTIATOR_LOG", "$(LOG)/NegotiatorLog", "central manager log file"},
        {ZV_ClusterType, "NEGOTIATOR_COREDIR", "$(CORE_DIR)", "central manager core directory (empty: no -C)"},
        {ZV_ClusterType, "SCHEDD_PROGRAM", "$(BIN)/Zorv_schedd", "scheduler program"},
        {ZV_ClusterType, "SCHEDD_LOG", "$(LOG)/SchedLog", "scheduler log file"},
        {ZV_ClusterType, "SCHEDD_COREDIR", "$(CORE_DIR)", "scheduler core directory (empty: no -C)"},
        {ZV_ClusterType, "STARTD_PROGRAM", "$(BIN)/Zorv_startd", "node daemon program"},
        {ZV_ClusterType, "STARTD_LOG", "$(LOG)/StartLog", "node daemon log file"},
        {ZV_ClusterType, "STARTD_COREDIR", "$(CORE_DIR)", "node daemon core directory (empty: no -C)"},
        {ZV_ClusterType, "KBDD_PROGRAM", "$(BIN)/Zorv_kbdd", "keyboard watcher program"},
        {ZV_ClusterType, "KBDD_LOG", "$(LOG)/KbdLog", "keyboard watcher log file"},
        {ZV_ClusterType, "KBDD_COREDIR", "$(CORE_DIR)", "keyboard watcher core directory (empty: no -C)"},
        {ZV_ClusterType, "REGION_MGR_PROGRAM", "$(BIN)/Zorv_region_mgr", "region manager program"},
        {ZV_ClusterType, "REGION_MGR_LOG", "$(LOG)/RegionMgrLog", "region manager log file"},
        {ZV_ClusterType, "REGION_MGR_COREDIR", "$(CORE_DIR)", "region manager core directory (empty: no -C)"},
        {ZV_ClusterType, "RESOURCE_MGR_PROGRAM", "$(BIN)/Zorv_resource_mgr", "resource manager program"},
        {ZV_ClusterType, "RESOURCE_MGR_LOG", "$(LOG)/ResourceMgrLog", "resource manager log file"},
        {ZV_ClusterType, "RESOURCE_MGR_COREDIR", "$(CORE_DIR)", "resource manager core directory (empty: no -C)"},
        {ZV_ClusterType, "STARTER_PROGRAM", "$(BIN)/Zorv_starter", "starter program (checked before the node daemon starts)"},
        {ZV_ClusterType, "STARTER_LOG", "$(LOG)/StarterLog", "starter log file"},
        {ZV_ClusterType, "STARTER_COREDIR", "$(CORE_DIR)", "starter core directory (empty: no -C)"},
        {ZV_ClusterType, "START_DAEMONS", "true", "false: the master refuses to start"},
        {ZV_ClusterType, "PUBLISH_OBITUARIES", "true", "mail the administrators when a daemon dies"},
        {ZV_ClusterType, "OBITUARY_LOG_LENGTH", "25", "log lines an obituary carries"},
        {ZV_ClusterType, "MACHINE_AUTHENTICATE", "false", "true: the master runs only on machines of the configuration"},
        {ZV_ClusterType, "SEC_MECHANISM", "MUNGE", "security mechanism of the daemons' connections"},
        // Machines.
        {ZV_MachineType, "CENTRAL_MANAGER", "false", "true: central manager host; alternate: takes it over"},
        {ZV_MachineType, "RESOURCE_MANAGER", "false", "true: resource manager host; alternate: takes it over"},
        {ZV_MachineType, "SCHEDD_HOST", "false", "runs a scheduler"},
        {ZV_MachineType, "STARTD", "true", "runs a node daemon"},
        {ZV_MachineType, "KBDD", "false", "runs the keyboard watcher"},
        {ZV_MachineType, "REGION", "", "region of the machine (a region stanza)"},
        {ZV_MachineType, "MACHINE_GROUP", "", "machine group of the machine (a machine_group stanza)"},
        {ZV_MachineType, "MAX_STARTERS", "1", "steps the node daemon runs at once"},
        {ZV_MachineType, "SPEED", "1", "machine speed factor"},
        {ZV_MachineType, "ADDRESS", "", "address the machine's name resolves to (empty: the system resolver)"},
        {ZV_MachineType, "RSET_SUPPORT", "", "resource sets of the machine: none, affinity or user"},
        // Machine groups.
        {ZV_MachineGroupType, "NAME_SERVER", "0", "name server setting of the group's machines"},
        // Regions.
        {ZV_RegionType, "REGION_MGR_LIST", "", "machines that may run the region manager, in order"},
        {ZV_RegionType, "HEARTBEAT_PORT", "9682", "adapter heartbeat datagram port"},
        {ZV_RegionType, "HEARTBEAT_INTERVAL", "10", "seconds between heartbeats"},
        {ZV_RegionType, "HEARTBEAT_MISSED", "3", "missed heartbeats before an adapter is down"},
        // Classes.
        {ZV_ClassType, "PRIORITY", "0", "class priority"},
        {ZV_ClassType, "WALL_CLOCK_LIMIT_HARD", "", "hard wall-clock limit (seconds; empty: none)"},
        {ZV_ClassType, "WALL_CLOCK_LIMIT_SOFT", "", "soft wall-clock limit (seconds; empty: none)"},
        {ZV_ClassType, "ALLOW_SCALE_ACROSS", "false", "steps of the class may run across clusters"},
        {ZV_ClassType, "PREEMPT_CLASS", "", "classes named as preempting this class's steps (each a class stanza)"},
        // Users and groups.
        {ZV_UserType, "DEFAULT_CLASS", "", "class used when a job names none"},
        {ZV_UserType, "MAXJOBS", "-1", "jobs the user may have queued (-1: no limit)"},
        {ZV_GroupType, "MAXJOBS", "-1", "jobs the group may have queued (-1: no limit)"},
        // Multiclusters.
        {ZV_MClusterType, "INBOUND_SCHEDD_HOSTS", "", "schedulers that accept jobs from other clusters"},
        {ZV_MClusterType, "OUTBOUND_SCHEDD_HOSTS", "", "schedulers that send jobs to other clusters"},
        {ZV_MClusterType, "LOCAL", "false", "this entry describes the local cluster"},
        {ZV_MClusterType, "SSL_PORT", "9607", "secure port between clusters' schedulers"},
    };
    return table;
}

const ZvKeyword* zv_find_keyword(ZV_Type type, const char* name) {
    for (const auto& k : zv_keywords())
        if (k.type == type && strcasecmp(k.name, name) == 0) return &k;
    return nullptr;
}
