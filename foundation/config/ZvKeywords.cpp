/*
 * Answers which configuration keywords exist, and what value each has when nothing sets it, from
 * one constant table. zv_find_keyword() scans the table for a type and name; zv_keyword_default()
 * takes the row found and passes its default text to expandTableDefault(), which replaces $(NAME)
 * references and calls zv_find_keyword() again for each of them. The table is the only shared
 * state, is built on first use and does not change afterwards, so lookups need no lock and no
 * set-up call.
 */
#include "config/ZvKeywords.h"

#include <strings.h>

#include <cstring>
#include <string>

// The table lives inside the function, so it is built by the first call, even one made from the
// initialiser of a global in another source file, and C++ lets only one thread build it while
// others wait. A row is found by type and name together, because a name may stand under several
// types with another kind and default: CENTRAL_MANAGER is a flag with default "false" for a
// machine, but a text with an empty default for a multicluster entry.
const std::vector<ZvKeyword>& zv_keywords() {
    using K = ZvKeywordKind;
    // Rules for a new row: the pair of type and name must be new, since the search stops at the
    // first match and would never reach a second one; upper and lower case do not make names
    // different. The default is text whatever the kind, so a number may be left empty to mean
    // "take another value", as COLLECTOR_PORT does. Rows must be plain constants: an initialiser
    // that called zv_find_keyword() would enter the construction of this same table again, which
    // C++ leaves undefined.
    static const std::vector<ZvKeyword> table = {
        // Global settings: the local cluster.
        {ZV_ClusterType, "ADMINISTRATORS", K::List, "", "user names allowed to run administrator commands"},
        {ZV_ClusterType, "BIN", K::Text, "/usr/bin", "program directory (Zorv_master, Zorv_configurator, ...)"},
        {ZV_ClusterType, "ZV_CONF_PATH", K::Text, "/usr/bin/Zorv_configurator", "the configurator program"},
        {ZV_ClusterType, "SPOOL", K::Text, "/var/spool/zorv", "scheduler spool directory"},
        {ZV_ClusterType, "EXECUTE", K::Text, "/var/spool/zorv/execute", "node daemon execute directory"},
        {ZV_ClusterType, "LOG", K::Text, "/var/log/zorv", "log directory"},
        {ZV_ClusterType, "COMM", K::Text, "/var/run/zorv", "communication directory for Unix-domain sockets"},
        {ZV_ClusterType, "CORE_DIR", K::Text, "/tmp", "core directory given to daemons with -C"},
        {ZV_ClusterType, "GLOBAL_HISTORY", K::Text, "", "directory of collected history files"},
        {ZV_ClusterType, "CLUSTER_KEY_DIR", K::Text, "/var/zorv/cluster_keys", "directory of the cluster's key, certificate and authorized_keys/ (zvrclusterauth)"},
        {ZV_ClusterType, "RESTARTS_PER_HOUR", K::Number, "12", "daemon restarts the master allows per hour (at most 120)"},
        {ZV_ClusterType, "SCHEDD_INTERVAL", K::Number, "120", "scheduler interval in seconds (0 means 120)"},
        {ZV_ClusterType, "HISTORY", K::Text, "$(SPOOL)/history", "scheduler job history file (one XDR record per ended step)"},
        {ZV_ClusterType, "RESERVATION_HISTORY", K::Text, "$(SPOOL)/reservation_history", "scheduler reservation history file"},
        {ZV_ClusterType, "HISTORY_PERMISSION", K::Text, "0660", "mode of the history files (octal)"},
        {ZV_ClusterType, "MAX_JOB_REJECT", K::Number, "5", "rejections after which a step is cancelled or held (-1: no limit)"},
        {ZV_ClusterType, "ACTION_ON_MAX_REJECT", K::Text, "hold", "cancel or hold (anything but cancel) at the rejection limit"},
        {ZV_ClusterType, "CREDENTIAL_FETCH_PROGRAM", K::Text, "", "program the scheduler runs as a job's owner to fetch its credential (none: such a request is not answered)"},
        {ZV_ClusterType, "CKPT_CLEANUP_INTERVAL", K::Number, "0", "checkpoint clean-up interval in seconds (below 1: off)"},
        {ZV_ClusterType, "CKPT_CLEANUP_PROGRAM", K::Text, "", "program the scheduler runs as the administrator at each clean-up interval with the list of completed steps' checkpoint files (a path without \"/\": none)"},
        {ZV_ClusterType, "MIN_CKPT_INTERVAL", K::Number, "900", "first interval of a step's periodic checkpoints, in seconds"},
        {ZV_ClusterType, "MAX_CKPT_INTERVAL", K::Number, "7200", "largest interval of a step's periodic checkpoints (each doubles), in seconds"},
        {ZV_ClusterType, "PELK_LIBRARY", K::Text, "/opt/pelk/lib64/libpelk.so", "the checkpoint component's library, which the starter loads to halt the tasks of a step checkpointed through it"},
        {ZV_ClusterType, "CKPT_COMPONENT", K::Text, "", "file of the checkpoint component; a node daemon runs checkpointable steps only when it exists"},
        {ZV_ClusterType, "POLLING_FREQUENCY", K::Number, "5", "node daemon polling interval in seconds"},
        {ZV_ClusterType, "POLLS_PER_UPDATE", K::Number, "24", "polls between machine updates to the managers; the keyboard watcher retries the display every this many polls"},
        {ZV_ClusterType, "JOB_LIMIT_POLICY", K::Number, "0", "limit check interval in seconds (0: polling interval times polls per update)"},
        {ZV_ClusterType, "ACCOUNTING", K::List, "jobs reservations", "history the scheduler keeps: jobs, reservations (blank separated) or none"},
        {ZV_ClusterType, "JOB_ACCT_Q_POLICY", K::Number, "300", "accounting interval in seconds"},
        {ZV_ClusterType, "ACTION_ON_SWITCH_TABLE_ERROR", K::Text, "", "command run on a switch table error"},
        {ZV_ClusterType, "DRAIN_ON_SWITCH_TABLE_ERROR", K::Flag, "false", "drain the node daemon on a switch table error"},
        {ZV_ClusterType, "RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", K::Flag, "false", "resume a node daemon drained for a switch table error once its adapters recover"},
        {ZV_ClusterType, "CLUSTER_METRIC", K::Text, "", "cluster metric installation exit"},
        {ZV_ClusterType, "CLUSTER_USER_MAPPER", K::Text, "", "user mapper installation exit"},
        {ZV_ClusterType, "SEC_ADMIN_GROUP", K::Text, "", "administrator group of the security services"},
        {ZV_ClusterType, "SEC_SERVICES_GROUP", K::Text, "", "services group of the security services"},
        {ZV_ClusterType, "ZV_RSH_COMMAND", K::Text, "/usr/bin/rsh", "remote shell of the daemon control command"},
        {ZV_ClusterType, "ZV_COMMAND_DEBUG", K::Text, "", "debug flag word added to the daemon control command's messages"},
        {ZV_ClusterType, "CONNECTION_IDLE_LIMIT", K::Number, "300", "seconds a daemon keeps a connection that waits for its next transaction (0: no limit)"},
        {ZV_ClusterType, "MAX_HANDSHAKES", K::Number, "256", "connections a daemon takes in hand-shake at once (past it the oldest is dropped)"},
        {ZV_ClusterType, "MAX_CONNECTIONS", K::Number, "512", "authenticated connections a daemon serves at once (a quarter kept for root and the daemons)"},
        {ZV_ClusterType, "MAX_USER_CONNECTIONS", K::Number, "32", "connections one user other than root and the daemons' may hold on a daemon"},
        {ZV_ClusterType, "MASTER_STREAM_PORT", K::Number, "9616", "master stream port"},
        {ZV_ClusterType, "MASTER_DGRAM_PORT", K::Number, "9617", "master datagram port"},
        {ZV_ClusterType, "CONFIG_SERVICE_PORT", K::Number, "9601", "master configuration service port"},
        {ZV_ClusterType, "SCHEDD_STREAM_PORT", K::Number, "9605", "scheduler port"},
        {ZV_ClusterType, "SCHEDD_STATUS_PORT", K::Number, "9606", "scheduler status port"},
        {ZV_ClusterType, "STARTD_STREAM_PORT", K::Number, "9611", "node daemon stream port"},
        {ZV_ClusterType, "STARTD_DGRAM_PORT", K::Number, "9615", "node daemon datagram port"},
        {ZV_ClusterType, "CENTRAL_MANAGER_PORT", K::Number, "9614", "central manager port"},
        {ZV_ClusterType, "COLLECTOR_PORT", K::Number, "", "central manager's collector port (empty: the central manager port)"},
        {ZV_ClusterType, "FAIR_SHARE_INTERVAL", K::Number, "0", "central manager's fair-share interval in hours (0: fair share off)"},
        {ZV_ClusterType, "RESOURCE_MGR_PORT", K::Number, "9618", "resource manager port"},
        {ZV_ClusterType, "REGION_MGR_PORT", K::Number, "9680", "region manager port"},
        {ZV_ClusterType, "RESOURCE_MGR_DEBUG", K::Text, "", "debug flag word of the resource manager's log"},
        {ZV_ClusterType, "MAX_RESOURCE_MGR_LOG", K::Number, "67108864", "resource manager log size limit in bytes"},
        {ZV_ClusterType, "TRUNC_RESOURCE_MGR_LOG_ON_OPEN", K::Flag, "false", "true: the resource manager empties its log when it opens it"},
        {ZV_ClusterType, "MACHINE_UPDATE_INTERVAL", K::Number, "300", "seconds between a region manager's reports to the resource manager, and of silence after which the resource manager takes a machine or region manager down (0: never)"},
        // The master and the daemons it starts: program, log file and core directory.
        {ZV_ClusterType, "MASTER", K::Text, "$(BIN)/Zorv_master", "the master program (re-executed by a recycle)"},
        {ZV_ClusterType, "MASTER_LOG", K::Text, "$(LOG)/MasterLog", "the master's log file"},
        {ZV_ClusterType, "MASTER_DEBUG", K::Text, "", "debug flag word of the master's log"},
        {ZV_ClusterType, "NEGOTIATOR_PROGRAM", K::Text, "$(BIN)/Zorv_negotiator", "central manager program"},
        {ZV_ClusterType, "NEGOTIATOR_LOG", K::Text, "$(LOG)/NegotiatorLog", "central manager log file"},
        {ZV_ClusterType, "NEGOTIATOR_COREDIR", K::Text, "$(CORE_DIR)", "central manager core directory (empty: no -C)"},
        {ZV_ClusterType, "SCHEDD_PROGRAM", K::Text, "$(BIN)/Zorv_schedd", "scheduler program"},
        {ZV_ClusterType, "SCHEDD_LOG", K::Text, "$(LOG)/SchedLog", "scheduler log file"},
        {ZV_ClusterType, "SCHEDD_COREDIR", K::Text, "$(CORE_DIR)", "scheduler core directory (empty: no -C)"},
        {ZV_ClusterType, "STARTD_PROGRAM", K::Text, "$(BIN)/Zorv_startd", "node daemon program"},
        {ZV_ClusterType, "STARTD_LOG", K::Text, "$(LOG)/StartLog", "node daemon log file"},
        {ZV_ClusterType, "STARTD_COREDIR", K::Text, "$(CORE_DIR)", "node daemon core directory (empty: no -C)"},
        {ZV_ClusterType, "KBDD_PROGRAM", K::Text, "$(BIN)/Zorv_kbdd", "keyboard watcher program"},
        {ZV_ClusterType, "KBDD_LOG", K::Text, "$(LOG)/KbdLog", "keyboard watcher log file"},
        {ZV_ClusterType, "KBDD_DEBUG", K::Text, "", "debug flag word of the keyboard watcher's log"},
        {ZV_ClusterType, "MAX_KBDD_LOG", K::Number, "67108864", "keyboard watcher log size limit in bytes"},
        {ZV_ClusterType, "TRUNC_KBDD_LOG_ON_OPEN", K::Flag, "false", "true: the keyboard watcher empties its log when it opens it"},
        {ZV_ClusterType, "POLLING_FREQENCY", K::Number, "5", "keyboard watcher polling interval in seconds, also its idle threshold (0: 5)"},
        {ZV_ClusterType, "KBDD_COREDIR", K::Text, "$(CORE_DIR)", "keyboard watcher core directory (empty: no -C)"},
        {ZV_ClusterType, "REGION_MGR_PROGRAM", K::Text, "$(BIN)/Zorv_region_mgr", "region manager program"},
        {ZV_ClusterType, "REGION_MGR_LOG", K::Text, "$(LOG)/RegionMgrLog", "region manager log file"},
        {ZV_ClusterType, "REGION_MGR_COREDIR", K::Text, "$(CORE_DIR)", "region manager core directory (empty: no -C)"},
        {ZV_ClusterType, "REGION_MGR_DEBUG", K::Text, "", "region manager debug flags (a number; empty: the default flags)"},
        {ZV_ClusterType, "RESOURCE_MGR_PROGRAM", K::Text, "$(BIN)/Zorv_resource_mgr", "resource manager program"},
        {ZV_ClusterType, "RESOURCE_MGR_LOG", K::Text, "$(LOG)/ResourceMgrLog", "resource manager log file"},
        {ZV_ClusterType, "RESOURCE_MGR_COREDIR", K::Text, "$(CORE_DIR)", "resource manager core directory (empty: no -C)"},
        {ZV_ClusterType, "STARTER_PROGRAM", K::Text, "$(BIN)/Zorv_starter", "starter program (checked before the node daemon starts)"},
        {ZV_ClusterType, "STARTER_LOG", K::Text, "$(LOG)/StarterLog", "starter log file"},
        {ZV_ClusterType, "STARTER_COREDIR", K::Text, "$(CORE_DIR)", "starter core directory (empty: no -C)"},
        {ZV_ClusterType, "MAX_STARTER_LOG", K::Number, "67108864", "size limit in bytes of the starter log the node daemon merges each step's starter log into"},
        {ZV_ClusterType, "TRUNC_STARTER_LOG_ON_OPEN", K::Flag, "false", "true: the node daemon empties the starter log when it opens it"},
        {ZV_ClusterType, "JOB_USER_PROLOG", K::Text, "", "prolog the starter runs as the user, when the step names one"},
        {ZV_ClusterType, "JOB_USER_EPILOG", K::Text, "", "epilog the starter runs as the user, when the step names one"},
        {ZV_ClusterType, "STARTER_EXIT_TIMER", K::Number, "120", "seconds between the starter's SIGKILL passes over a step's processes at its end (0 or less: 120)"},
        {ZV_ClusterType, "POLLING_FEQUENCY", K::Number, "5", "seconds between the orphan checks of a prestarted starter (0 or less: 5)"},
        {ZV_ClusterType, "START_DAEMONS", K::Flag, "true", "false: the master refuses to start"},
        {ZV_ClusterType, "PUBLISH_OBITUARIES", K::Flag, "true", "mail the administrators when a daemon dies"},
        {ZV_ClusterType, "OBITUARY_LOG_LENGTH", K::Number, "25", "log lines an obituary carries"},
        {ZV_ClusterType, "MACHINE_AUTHENTICATE", K::Flag, "false", "true: the master runs only on machines of the configuration"},
        {ZV_ClusterType, "SEC_MECHANISM", K::Text, "MUNGE", "security mechanism of the daemons' connections"},
        {ZV_ClusterType, "RELEASEDIR", K::Text, "/usr", "installation directory (empty: the node daemon does not start)"},
        {ZV_ClusterType, "STARTD_DEBUG", K::Text, "", "node daemon debug flags (a number; empty: the default flags)"},
        {ZV_ClusterType, "MAX_STARTD_LOG", K::Number, "67108864", "node daemon log size limit in bytes"},
        {ZV_ClusterType, "TRUNC_STARTD_LOG_ON_OPEN", K::Flag, "false", "true: the node daemon empties its log when it opens it"},
        {ZV_ClusterType, "JOB_PROLOG", K::Text, "", "prolog program of every step (must be executable)"},
        {ZV_ClusterType, "JOB_EPILOG", K::Text, "", "epilog program of every step (must be executable)"},
        {ZV_ClusterType, "MACHINE_READER_ROOT", K::Text, "", "root prefix of every file the node daemon's machine readers read (/proc, /sys, /dev, utmp); empty: the real files"},
        {ZV_ClusterType, "IDLE_DEVICE_1", K::Text, "", "device under /dev whose access counts as console activity"},
        {ZV_ClusterType, "IDLE_DEVICE_2", K::Text, "", "a second such device"},
        {ZV_ClusterType, "SUPPRESS_EARLY_POLL", K::Flag, "false", "true: keyboard events and changed START results wait for the next poll"},
        {ZV_ClusterType, "ACCT", K::Text, "", "accounting flags; A_ON collects job usage"},
        {ZV_ClusterType, "MAIL_LOG_LINES", K::Number, "20", "log lines quoted in the node daemon's I/O error mail (0: 20)"},
        {ZV_ClusterType, "CUSTOM_METRIC_COMMAND", K::Text, "", "program (and arguments) whose exit code the node reports as its custom metric; killed after one polling interval"},
        {ZV_ClusterType, "CPU_AFFINITY", K::Text, "", "node daemon: exclusive CPUs per step, PHYSICAL (a package) or LOGICAL (a processor); anything else: off"},
        {ZV_ClusterType, "PREEMPTION_SUPPORT", K::Flag, "false", "true: job control may preempt this scheduler's steps by suspending them (needs PROCESS_TRACKING)"},
        {ZV_ClusterType, "PROCESS_TRACKING", K::Flag, "false", "true: the node daemon tracks every process of a job (see PROCESS_TRACKING_BACKEND)"},
        {ZV_ClusterType, "PROCESS_TRACKING_BACKEND", K::Text, "cgroup", "cgroup: one cgroup2 group per job under zorv.<machine> (freeze, kill, state kept as an attribute); file: a tracking module's pt_cmd and pt_jobs files"},
        {ZV_ClusterType, "PROCESS_TRACKING_ROOT", K::Text, "/proc", "directory holding the file backend's processtracking/pt_cmd and pt_jobs and its modules list"},
        {ZV_ClusterType, "CENTRAL_MANAGER_TIMEOUT", K::Number, "300", "seconds without a report taken by the central manager before the node daemon or the scheduler tells its master (66)"},
        {ZV_ClusterType, "SCALE_ACROSS_RESOURCE_WAIT", K::Number, "300", "seconds a scale-across step waits for every chosen cluster to grant machines before it is vacated"},
        {ZV_ClusterType, "SPOOL_MOVE_REPORT_WAIT", K::Number, "120", "seconds the spool move command waits for the report of each job it handed over"},
        {ZV_ClusterType, "FAILOVER_HEARTBEAT_INTERVAL", K::Number, "300", "seconds between the heartbeats an active manager's master sends to the candidates behind it (central, resource and region manager)"},
        {ZV_ClusterType, "FAILOVER_HEARTBEAT_RETRIES", K::Number, "6", "heartbeat intervals of silence after which a stand-by master finds the candidate ahead of it silent"},
        {ZV_ClusterType, "FS_INTERVAL", K::Text, "5", "minutes between the master's file-system checks (\"30s\": seconds); 0: no monitors"},
        {ZV_ClusterType, "FS_NOTIFY", K::Text, "", "free bytes \"low,high\" (suffixes K, M, G, T): mail below low, again above high; empty: off"},
        {ZV_ClusterType, "FS_SUSPEND", K::Text, "", "free bytes \"low,high\": below low the master stops logs, saved logs and accounting and drains its scheduler and node daemon; above high it resumes them; empty: off"},
        {ZV_ClusterType, "FS_TERMINATE", K::Text, "", "free bytes \"low,high\": below low the master mails and shuts down with status 1; empty: off"},
        {ZV_ClusterType, "INODE_NOTIFY", K::Text, "", "free inodes \"low,high\", as FS_NOTIFY"},
        {ZV_ClusterType, "INODE_SUSPEND", K::Text, "", "free inodes \"low,high\", as FS_SUSPEND"},
        {ZV_ClusterType, "INODE_TERMINATE", K::Text, "", "free inodes \"low,high\", as FS_TERMINATE"},
        {ZV_ClusterType, "SAVELOGS", K::Text, "", "directory of saved logs, watched by the master's file-system monitors; empty: none"},
        {ZV_ClusterType, "MANAGER_RECORD_DIR", K::Text, "$(SPOOL)/managers", "directory of the current managers' records (one file per manager, the host name)"},
        {ZV_ClusterType, "REGION_MGR_TIMEOUT", K::Number, "300", "seconds without a report taken by the region manager before the node daemon tells its master (197)"},
        {ZV_ClusterType, "ENFORCE_RESOURCE_USAGE", K::Flag, "false", "true: the node daemon enforces resource use of steps on machines with ENFORCE_RESOURCES (this system reports no workload-manager statistics)"},
        {ZV_ClusterType, "ENFORCE_CONSUMABLES", K::List, "ConsumableCpus ConsumableMemory ConsumableVirtualMemory ConsumableLargePageMemory", "consumable resources the resource manager keeps within what each node daemon reports (with ENFORCE_RESOURCE_USAGE and the machine's ENFORCE_RESOURCES)"},
        {ZV_ClusterType, "LARGE_PAGE_IN_REAL_MEMORY", K::Flag, "false", "true: a node's large-page memory counts in the real memory that bounds ConsumableMemory"},
        {ZV_ClusterType, "PROCESS_TRACKING_EXTENSION", K::Text, "", "directory of the file backend's module proctrk.ko (loaded with /sbin/insmod when missing)"},
        // Machines.
        {ZV_MachineType, "CENTRAL_MANAGER", K::Flag, "false", "true: central manager host; alternate: takes it over"},
        {ZV_MachineType, "RESOURCE_MANAGER", K::Flag, "false", "true: resource manager host; alternate: takes it over"},
        {ZV_MachineType, "SCHEDD_HOST", K::Flag, "false", "runs a scheduler"},
        {ZV_MachineType, "SCHEDD_PUBLIC", K::Flag, "true", "its scheduler is listed to users as an active scheduler"},
        {ZV_MachineType, "SUBMIT_ONLY", K::Flag, "false", "true: the machine only submits jobs (listed as such by the machine status command)"},
        {ZV_MachineType, "SCHEDD_FENCED", K::Flag, "false", "true: the resource manager discards its scheduler's updates and resets"},
        {ZV_MachineType, "STARTD", K::Flag, "true", "runs a node daemon"},
        {ZV_MachineType, "KBDD", K::Flag, "false", "runs the keyboard watcher"},
        {ZV_MachineType, "REGION", K::Text, "", "region of the machine (a region stanza)"},
        {ZV_MachineType, "MACHINE_GROUP", K::Text, "", "machine group of the machine (a machine_group stanza)"},
        {ZV_MachineType, "MAX_STARTERS", K::Number, "1", "steps the node daemon runs at once"},
        {ZV_MachineType, "SPEED", K::Number, "1", "machine speed factor"},
        {ZV_MachineType, "DSTG_MAX_STARTERS", K::Number, "0", "data-staging steps the node daemon runs at once"},
        {ZV_MachineType, "PRESTARTED_STARTERS", K::Number, "1", "starters kept ready (negative: 1; at most MAX_STARTERS + DSTG_MAX_STARTERS)"},
        {ZV_MachineType, "CLASS", K::List, "", "job classes of the node: name or name(max) words"},
        {ZV_MachineType, "FEATURE", K::Text, "", "feature names of the machine"},
        {ZV_MachineType, "ADAPTERS", K::List, "", "network adapters: name/address/netmask words"},
        {ZV_MachineType, "MACHINE_MODE", K::Text, "general", "machine mode reported to the managers"},
        {ZV_MachineType, "ARCH", K::Text, "x86_64", "architecture reported to the managers"},
        {ZV_MachineType, "OPSYS", K::Text, "Linux", "operating system reported to the managers"},
        {ZV_MachineType, "START", K::Text, "T", "START expression (see docs/expressions.md)"},
        {ZV_MachineType, "SUSPEND", K::Text, "F", "SUSPEND expression"},
        {ZV_MachineType, "CONTINUE", K::Text, "T", "CONTINUE expression"},
        {ZV_MachineType, "VACATE", K::Text, "F", "VACATE expression"},
        {ZV_MachineType, "KILL", K::Text, "F", "KILL expression"},
        {ZV_MachineType, "ADDRESS", K::Text, "", "address the machine's name resolves to (empty: the system resolver)"},
        {ZV_MachineType, "ENFORCE_RESOURCES", K::Flag, "false", "true: resource use of steps is enforced on this machine (with ENFORCE_RESOURCE_USAGE)"},
        {ZV_MachineType, "RESOURCES", K::Text, "", "consumable resources of the machine: name(amount) words; ConsumableCpus(ALL) is the CPU count its node daemon reports"},
        {ZV_MachineType, "RSET_SUPPORT", K::Text, "", "resource sets of the machine: none, affinity or user"},
        // Machine groups.
        {ZV_MachineGroupType, "NAME_SERVER", K::Number, "0", "name server setting of the group's machines"},
        // Regions.
        {ZV_RegionType, "REGION_MGR_LIST", K::List, "", "machines that may run the region manager, in order"},
        {ZV_RegionType, "HEARTBEAT_PORT", K::Number, "9682", "adapter heartbeat datagram port"},
        {ZV_RegionType, "HEARTBEAT_INTERVAL", K::Number, "10", "seconds between heartbeats"},
        {ZV_RegionType, "HEARTBEAT_MISSED", K::Number, "3", "missed heartbeats before an adapter is down"},
        // Classes.
        {ZV_ClassType, "PRIORITY", K::Number, "0", "class priority"},
        {ZV_ClassType, "WALL_CLOCK_LIMIT_HARD", K::Text, "", "hard wall-clock limit (seconds; empty: none)"},
        {ZV_ClassType, "WALL_CLOCK_LIMIT_SOFT", K::Text, "", "soft wall-clock limit (seconds; empty: none)"},
        {ZV_ClassType, "CKPT_TIME_LIMIT_HARD", K::Text, "", "largest hard checkpoint time limit a checkpoint order may set (seconds; empty: none)"},
        {ZV_ClassType, "CKPT_TIME_LIMIT_SOFT", K::Text, "", "largest soft checkpoint time limit a checkpoint order may set (seconds; empty: none)"},
        {ZV_ClassType, "ALLOW_SCALE_ACROSS", K::Flag, "false", "steps of the class may run across clusters"},
        {ZV_ClassType, "DEFAULT_RESOURCES", K::List, "", "task resources a step of the class gets when it names none: name(amount) words"},
        {ZV_ClassType, "DEFAULT_NODE_RESOURCES", K::List, "", "node resources a step of the class gets when it names none: name(amount) words"},
        {ZV_ClassType, "PREEMPT_CLASS", K::List, "", "classes named as preempting this class's steps (each a class stanza)"},
        // Users and groups.
        {ZV_UserType, "DEFAULT_CLASS", K::Text, "", "class used when a job names none"},
        {ZV_UserType, "MAXJOBS", K::Number, "-1", "jobs the user may have queued (-1: no limit)"},
        {ZV_GroupType, "MAXJOBS", K::Number, "-1", "jobs the group may have queued (-1: no limit)"},
        // Multiclusters.
        {ZV_MClusterType, "INBOUND_SCHEDD_HOSTS", K::List, "", "schedulers that accept jobs from other clusters"},
        {ZV_MClusterType, "OUTBOUND_SCHEDD_HOSTS", K::List, "", "schedulers that send jobs to other clusters"},
        {ZV_MClusterType, "LOCAL", K::Flag, "false", "this entry describes the local cluster"},
        {ZV_MClusterType, "SSL_PORT", K::Number, "9607", "secure port between clusters' schedulers"},
        {ZV_MClusterType, "MULTICLUSTER_SECURITY", K::Text, "NONE", "local stanza: how the schedulers of the clusters authenticate each other: NONE (a shared MUNGE key) or SSL (TLS with the certificates of SSL_KEY_DIR on SSL_PORT)"},
        {ZV_MClusterType, "SSL_KEY_DIR", K::Text, "$(CLUSTER_KEY_DIR)", "local stanza: the key directory of the TLS between clusters (cluster_cert.pem, cluster_key.pem, authorized_keys/)"},
        {ZV_MClusterType, "SSL_CIPHERS", K::Text, "", "local stanza: TLS cipher suites (TLS_* names: TLS 1.3; others: TLS 1.2; one kind alone allows only that version; empty: the library's defaults)"},
        {ZV_MClusterType, "CENTRAL_MANAGER", K::Text, "", "host of that cluster's central manager (scale-across grants and reports)"},
        {ZV_MClusterType, "CENTRAL_MANAGER_PORT", K::Number, "", "port of that cluster's central manager (empty: this cluster's)"},
        {ZV_MClusterType, "SCHEDD_STREAM_PORT", K::Number, "", "stream port of that cluster's schedulers (empty: this cluster's)"},
        {ZV_MClusterType, "SCALE_ACROSS", K::Text, "", "scale-across role: main, yes (takes part) or no"},
        {ZV_MClusterType, "INCLUDE_USERS", K::List, "", "local stanza: the only users whose jobs other clusters may send here"},
        {ZV_MClusterType, "EXCLUDE_USERS", K::List, "", "local stanza: users whose jobs other clusters may not send here"},
        {ZV_MClusterType, "INCLUDE_GROUPS", K::List, "", "local stanza: the only groups of jobs other clusters may send here"},
        {ZV_MClusterType, "EXCLUDE_GROUPS", K::List, "", "local stanza: groups of jobs other clusters may not send here"},
        {ZV_MClusterType, "INCLUDE_CLASSES", K::List, "", "local stanza: the only classes of jobs other clusters may send here"},
        {ZV_MClusterType, "EXCLUDE_CLASSES", K::List, "", "local stanza: classes of jobs other clusters may not send here"},
        {ZV_MClusterType, "HOST_ADDRESSES", K::List, "", "host=address words: addresses of that cluster's hosts"},
    };
    // Returned by reference on purpose. zv_find_keyword() hands out pointers to the elements, and
    // with a return by value they would point into a temporary copy that is gone when the search
    // ends. As the vector is const and static, it never reallocates, and such a pointer stays good
    // until the program's static objects are destroyed. Calls after the first one do no more than
    // reach this line.
    return table;
}

namespace {

// Replaces each $(NAME) in a default by the default of the cluster keyword NAME, itself expanded
// first. For "$(LOG)/NegotiatorLog" the name is LOG, whose default "/var/log/zorv" goes to out;
// the cursor then stands on "/NegotiatorLog", which holds no reference and is copied as it is,
// giving "/var/log/zorv/NegotiatorLog". depth is 0 for the outermost text and grows by one for
// each reference followed.
string expandTableDefault(const char* text, int depth) {
    string out;
    // The cursor moves only forward through the original text, and replacements go to out, never
    // back into the text. Each pass therefore either ends the loop or leaves the cursor behind a
    // closing parenthesis, so one level of the expansion always ends, whatever the replacements
    // contain.
    const char* p = text;
    // An empty default does not enter the loop and gives an empty result. The loop also ends here
    // when a reference is the last thing in the text: after "$(CORE_DIR)" the cursor stands on the
    // terminating zero and out holds "/tmp".
    while (*p) {
        // Only the two characters "$(" open a reference. A dollar sign alone, or a parenthesis
        // without one before it, is ordinary text and is copied.
        const char* open = std::strstr(p, "$(");
        // The search starts behind the "$(", so a closing parenthesis earlier in the text is not
        // taken for the end of this reference. The first one found ends the name, which means that
        // references cannot be nested: in "$(A$(B))" the name would be "A$(B". When no reference
        // was opened, close is set to null without calling strchr, which must not get a null
        // pointer.
        const char* close = open ? std::strchr(open + 2, ')') : nullptr;
        // Three cases end the work on this text: no further reference, a reference that is never
        // closed, and too many levels. The level limit is what stops rows that refer to each other
        // in a circle. A row X with the default "$(X)" would be followed at depths 0 to 4, and the
        // call at depth 5 would return "$(X)" unchanged. The rows above need far less: HISTORY
        // refers to SPOOL, whose default is plain text, so depth 1 is the deepest they go.
        if (!open || !close || depth > 4) {
            // The rest is copied unchanged instead of being dropped or reported. An unclosed
            // "$(BIN" thus stays readable in the result, and so does a reference beyond the level
            // limit. The break is needed because the cursor is not moved here; without it the same
            // rest would be appended again and again.
            out += p;
            break;
        }
        // Copies the plain text in front of the reference. The length is zero when the text begins
        // with the reference, as in "$(BIN)/Zorv_master", or when two references follow each other
        // directly.
        out.append(p, static_cast<size_t>(open - p));
        // The name needs its own copy because the lookup compares strings that end in a zero,
        // while here the name ends at the parenthesis. The 2 takes off the "$(": in
        // "$(SPOOL)/history" open is at 0 and close at 7, which leaves the 5 characters of SPOOL.
        // "$()" gives an empty name, which matches no row.
        std::string name(open + 2, static_cast<size_t>(close - open - 2));
        // References are looked up among the cluster keywords whatever type the outer keyword has;
        // SSL_KEY_DIR, a multicluster keyword, relies on this to reach CLUSTER_KEY_DIR. Only table
        // defaults are used: a SPOOL set in the configuration does not show in a result built
        // here. An unknown name adds nothing and raises no error, so "$(NOPE)/x" would come out as
        // "/x". When such a reference is added to the table, its cluster row must be added too.
        if (const ZvKeyword* k = zv_find_keyword(ZV_ClusterType, name.c_str())) out += expandTableDefault(k->deflt, depth + 1);
        // Continues behind the parenthesis also when the name was unknown; otherwise the loop
        // would find the same reference for ever.
        p = close + 1;
    }
    return out;
}

}  // namespace

// Gives the default with its references already replaced, which the deflt field of a row does not
// have. The type picks only the outer row: ZV_MClusterType with "SSL_KEY_DIR" finds
// "$(CLUSTER_KEY_DIR)", and the expansion turns that into "/var/zorv/cluster_keys". An unknown
// keyword and a keyword whose default is empty both give an empty string; a caller that must tell
// them apart has to ask zv_find_keyword().
string zv_keyword_default(ZV_Type type, const char* name) {
    // The null test belongs here because zv_find_keyword() passes the name on to strcasecmp
    // without a test of its own, and strcasecmp needs a valid string.
    const ZvKeyword* k = name ? zv_find_keyword(type, name) : nullptr;
    // The expansion starts at depth 0, so that the full number of levels is available below the
    // keyword's own text.
    return k ? expandTableDefault(k->deflt, 0) : string();
}

// Returns the row itself, with its default still unexpanded, or null when there is none. The row
// belongs to the table, so the caller must not free it, and name must not be null. Case is
// ignored, so "spool" finds SPOOL, but the name must match in full: POLLING_FREQUENCY,
// POLLING_FREQENCY and POLLING_FEQUENCY are three separate rows, and asking for one never gives
// another. The search goes through the rows in order, so its cost grows with the table.
const ZvKeyword* zv_find_keyword(ZV_Type type, const char* name) {
    // The loop variable must stay a reference, because its address is what the function returns;
    // with a copy the caller would get a pointer to a local that no longer exists. The type is
    // compared first, which spares the string comparison for rows of other types.
    for (const auto& k : zv_keywords())
        if (k.type == type && strcasecmp(k.name, name) == 0) return &k;
    // Null is an ordinary answer and not an error: both callers in this source test for it and go
    // on with an empty text. A name that exists only under another type ends here too, for example
    // SPOOL asked for with ZV_MachineType.
    return nullptr;
}
