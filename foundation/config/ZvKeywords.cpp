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
        {ZV_ClusterType, "JOB_ACCT_Q_POLICY", "300", "accounting interval in seconds"},
        {ZV_ClusterType, "ACTION_ON_SWITCH_TABLE_ERROR", "", "command run on a switch table error"},
        {ZV_ClusterType, "CLUSTER_METRIC", "", "cluster metric installation exit"},
        {ZV_ClusterType, "CLUSTER_USER_MAPPER", "", "user mapper installation exit"},
        {ZV_ClusterType, "SEC_ADMIN_GROUP", "", "administrator group of the security services"},
        {ZV_ClusterType, "SEC_SERVICES_GROUP", "", "services group of the security services"},
        {ZV_ClusterType, "ZV_RSH_COMMAND", "/usr/bin/rsh", "remote shell of the daemon control command"},
        {ZV_ClusterType, "MASTER_STREAM_PORT", "9616", "master stream port"},
        {ZV_ClusterType, "MASTER_DGRAM_PORT", "9617", "master datagram port"},
        {ZV_ClusterType, "CONFIG_SERVICE_PORT", "9601", "master configuration service port"},
        {ZV_ClusterType, "SCHEDD_STREAM_PORT", "9605", "scheduler port"},
        {ZV_ClusterType, "SCHEDD_STATUS_PORT", "9606", "scheduler status port"},
        {ZV_ClusterType, "STARTD_STREAM_PORT", "9611", "node daemon stream port"},
        {ZV_ClusterType, "STARTD_DGRAM_PORT", "9615", "node daemon datagram port"},
        {ZV_ClusterType, "RESOURCE_MGR_PORT", "9618", "resource manager port"},
        {ZV_ClusterType, "REGION_MGR_PORT", "9680", "region manager port"},
        {ZV_ClusterType, "STARTER", "/usr/bin/Zorv_starter", "node daemon: the starter program (empty: the daemon does not start)"},
        {ZV_ClusterType, "RELEASEDIR", "/usr", "installation directory (empty: the node daemon does not start)"},
        {ZV_ClusterType, "STARTD_LOG", "", "node daemon log file (empty: $(LOG)/StartLog)"},
        {ZV_ClusterType, "STARTD_DEBUG", "", "node daemon debug flags (a number; empty: the default flags)"},
        {ZV_ClusterType, "MAX_STARTD_LOG", "67108864", "node daemon log size limit in bytes"},
        {ZV_ClusterType, "JOB_PROLOG", "", "prolog program of every step (must be executable)"},
        {ZV_ClusterType, "JOB_EPILOG", "", "epilog program of every step (must be executable)"},
        {ZV_ClusterType, "MACHINE_READER_ROOT", "", "root prefix of every file the node daemon's machine readers read (/proc, /sys, /dev, utmp); empty: the real files"},
        {ZV_ClusterType, "IDLE_DEVICE_1", "", "device under /dev whose access counts as console activity"},
        {ZV_ClusterType, "IDLE_DEVICE_2", "", "a second such device"},
        {ZV_ClusterType, "SUPPRESS_EARLY_POLL", "false", "true: keyboard events and changed START results wait for the next poll"},
        {ZV_ClusterType, "ACCT", "", "accounting flags; A_ON collects job usage"},
        {ZV_ClusterType, "MAIL_LOG_LINES", "20", "log lines quoted in the node daemon's I/O error mail (0: 20)"},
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
        {ZV_MachineType, "DSTG_MAX_STARTERS", "0", "data-staging steps the node daemon runs at once"},
        {ZV_MachineType, "PRESTARTED_STARTERS", "1", "starters kept ready (negative: 1; at most MAX_STARTERS + DSTG_MAX_STARTERS)"},
        {ZV_MachineType, "CLASS", "", "job classes of the node: name or name(max) words"},
        {ZV_MachineType, "FEATURE", "", "feature names of the machine"},
        {ZV_MachineType, "ADAPTERS", "", "network adapters: name/address/netmask words"},
        {ZV_MachineType, "MACHINE_MODE", "general", "machine mode reported to the managers"},
        {ZV_MachineType, "ARCH", "x86_64", "architecture reported to the managers"},
        {ZV_MachineType, "OPSYS", "Linux", "operating system reported to the managers"},
        {ZV_MachineType, "START", "T", "START expression (see docs/expressions.md)"},
        {ZV_MachineType, "SUSPEND", "F", "SUSPEND expression"},
        {ZV_MachineType, "CONTINUE", "T", "CONTINUE expression"},
        {ZV_MachineType, "VACATE", "F", "VACATE expression"},
        {ZV_MachineType, "KILL", "F", "KILL expression"},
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
