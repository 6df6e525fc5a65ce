#!/usr/bin/env bash
# A Zorvane cluster that stays up, as root:
#   scripts/cluster.sh up [--hosts N [--delay MS[+JITTER]] [--loss PERCENT] [--failover]] [--dir DIR] [--build DIR]
#   scripts/cluster.sh cut|heal [--dir DIR] [HOST|rN]...
#   scripts/cluster.sh status [--dir DIR]
#   scripts/cluster.sh run [--dir DIR] [--host NAME] [--user USER] -- COMMAND...
#   scripts/cluster.sh down [--dir DIR] [--keep]
#   scripts/cluster.sh --targets BUILD    the programs "up" runs that BUILD has
# "up" without --hosts brings up a one-machine cluster on this machine: a private
# munged, the configuration with free ports, "zvrctl start" (the master starts the
# central manager stand-in, the resource manager, the region manager, the scheduler
# and the node daemon), and waits until the node's machine is at the central manager.
# With --hosts N it makes N machines h1..hN, each a network and UTS namespace of its
# own with one address (10.213.0.<i>) on a bridge in a private hub namespace: the
# central manager stand-in, the resource manager and the scheduler on h1, a region
# of 25 hosts per region manager (on the region's first host), a master and a node
# daemon on each. It is ready when the central manager knows every machine and the
# resource manager lists them up, and says how long that took. A host count that
# does not fit (addresses, file descriptors, processes) is refused before anything
# is made; a failed or interrupted "up" takes down what it made. It prints the line
# to source (". DIR/env") that sets what the commands need.
# Faults on the wire between namespace hosts: --delay puts the even hosts on a second
# bridge, joined to the first through two VDE switches and a wirefilter that delays
# every frame between them by MS milliseconds (with +JITTER, by MS give or take
# JITTER); --loss drops that share of the frames each host sends (an nftables rule in
# the hub's bridge). "cut" takes hosts (or all hosts of region rN) off the wire,
# "heal" puts them back (all of them without names).
# --failover (N of 3 or more) gives the managers a host that can die: h1 holds the
# central manager stand-in, the resource manager and r1's region manager and runs no
# jobs; h2 is the alternate of all three and runs the scheduler; the managers' failover
# heartbeat is 1 s with 2 retries, so h2 takes over 2 to 4 s after h1 goes silent.
# "run" runs a command inside a host of a namespace cluster (default h1) as the user
# (default the one who called sudo), with that environment; on a one-machine cluster
# it runs the command here. "down" stops every master with "zvrctl stop", waits until
# every daemon has ended, ends what is left in the hosts' namespaces, removes the
# configuration segments, munged and the namespaces, and then the directory (unless
# --keep); it fails when a process of the cluster is left.
# The default directory is "zorvane" in the invoking user's runtime directory
# (/run/user/<uid>) when other users can reach it, else /tmp/zorvane-<user>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
programs="Zorv_master Zorv_schedd Zorv_startd Zorv_starter Zorv_negotiator Zorv_configurator Zorv_resource_mgr
Zorv_region_mgr zv_fakeresmgr zv_outsched zvsubmit zvcancel zvhold zvrelease zvmodify zvrctl zv_rsh zvq zvhist
zvcheckpriv zvspawn zvspawn.stdio zvdrx"

die() { echo "cluster.sh: $*" >&2; exit 1; }
usage() {
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

action=${1:-}; [ -n "$action" ] || usage; shift
args=("$@")
if [ "$action" = --targets ]; then
    help=$(cmake --build "${1:-build/release}" --target help 2>/dev/null || true)
    for p in $programs; do grep -qE "^\.\.\. $p( |$)" <<<"$help" && printf '%s ' "$p"; done
    echo
    exit 0
fi
hosts=0; hosts_given=0; dir=""; build=""; keep=0; runhost=""; runuser=""; delay=""; loss=""; failover=0; names=()
while [ $# -gt 0 ]; do
    case "$1" in
        --hosts) [ $# -ge 2 ] || usage; hosts=$2; hosts_given=1; shift 2 ;;
        --dir) [ $# -ge 2 ] || usage; dir=$2; shift 2 ;;
        --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
        --host) [ $# -ge 2 ] || usage; runhost=$2; shift 2 ;;
        --user) [ $# -ge 2 ] || usage; runuser=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --delay) [ $# -ge 2 ] || usage; delay=$2; shift 2 ;;
        --loss) [ $# -ge 2 ] || usage; loss=$2; shift 2 ;;
        --failover) failover=1; shift ;;
        --) shift; break ;;
        -*) [ "$action" = run ] && break; usage ;;
        *)
            case "$action" in
                run) break ;;
                cut|heal) names+=("$1"); shift ;;
                *) usage ;;
            esac ;;
    esac
done
case "$hosts" in ''|*[!0-9]*) die "--hosts needs a whole number of hosts, not '$hosts'" ;; esac
hosts_arg=$hosts
[ "${#hosts}" -le 6 ] || hosts=999999
hosts=$((10#$hosts))
[ "$hosts_given" = 0 ] || [ "$hosts" -ge 1 ] || die "--hosts needs at least one host"
if [ -n "$delay$loss" ]; then
    [ "$hosts" -gt 0 ] || die "--delay and --loss are faults between namespace hosts: they need --hosts"
    [ -z "$delay" ] || [[ "$delay" =~ ^[0-9]+(\+[0-9]+)?$ ]] || die "--delay needs milliseconds (MS or MS+JITTER), not '$delay'"
    if [ -n "$loss" ]; then
        [[ "$loss" =~ ^[0-9]{1,3}(\.[0-9])?$ ]] && [ "${loss%.*}" -le 100 ] ||
            die "--loss needs a percentage from 0 to 100 (one decimal), not '$loss'"
    fi
fi
[ "$failover" = 0 ] || [ "$hosts" -ge 3 ] || die "--failover needs --hosts 3 or more (the managers' host, its alternate, a node)"
# Hosts per region (one region manager each).
per_region=25

invoker=${SUDO_USER:-$(id -un)}
invoker_uid=$(id -u "$invoker" 2>/dev/null || id -u)
if [ -z "$dir" ]; then
    rt=/run/user/$invoker_uid
    # The daemons' accounts must reach the directory: only a runtime directory that
    # every user may search will do.
    if [ -d "$rt" ] && [ "$(( 0$(stat -c %a "$rt") & 1 ))" = 1 ]; then
        dir=$rt/zorvane
    else
        dir=/tmp/zorvane-$invoker
    fi
fi
case "$dir" in /*) ;; *) dir=$(pwd)/$dir ;; esac

[ "$(id -u)" = 0 ] || die "the master runs as root: run cluster.sh as root (sudo $0 $action ...)"

# ---- helpers shared by the actions ------------------------------------------------
waitfor() {  # waitfor <file> <text> <seconds>
    for _ in $(seq 1 $(( $3 * 20 ))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    return 1
}
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
# Runs a command in host h (its namespaces) or here for a one-machine cluster.
inhost() {
    local h=$1; shift
    if [ "$hosts" -gt 0 ]; then
        local pid; pid=$(awk -v h="$h" '$1 == h {print $2}' "$dir/hosts.list")
        [ -n "$pid" ] || die "no host $h in $dir/hosts"
        nsenter -t "$pid" -n -u -- "$@"
    else
        "$@"
    fi
}
hostenv() {  # the environment of host h's daemons and commands
    local cfg=$dir/Zorv.cfg
    [ "$hosts" -gt 0 ] && cfg=$dir/hosts/$1/Zorv.cfg
    echo "ZORV_CONFIG=$cfg ZORV_MUNGE_SOCKET=$dir/munge.sock ZORV_MAILBOX_DIR=$dir/mail PATH=$dir/bin:/usr/sbin:/usr/bin:/sbin:/bin"
}
load_state() {
    [ -f "$dir/cluster.vars" ] || die "no cluster in $dir (no $dir/cluster.vars)"
    # shellcheck disable=SC1091
    . "$dir/cluster.vars"
}
host_names() { if [ "$hosts" -gt 0 ]; then awk '{print $1}' "$dir/hosts.list"; else echo "$host"; fi; }
logdir() { if [ "$hosts" -gt 0 ]; then echo "$dir/hosts/$1/log"; else echo "$dir/log"; fi; }
master_pid() { sed -n 's/.*Zorv_master: process id \([0-9]*\).*/\1/p' "$(logdir "$1")/MasterLog" 2>/dev/null | tail -1; }

# ---- down ---------------------------------------------------------------------------
# A process of this cluster, by its command line: a holder or a program of the
# cluster's bin directory (its first word in the cluster's directory), a daemon of a
# host (-c <communication directory>) or its record file (-o), munged (--socket=...), the wire's switches and
# filter (their sockets in <dir>/wire). A pid the system gave to another process since,
# or a user's command that only names a file of the cluster, is not.
is_ours() {  # is_ours <cmdline file>
    tr '\0' '\n' <"$1" 2>/dev/null | awk -v d="$dir/" '
        NR == 1 && index($0, d) == 1 { f = 1 }
        (prev == "-c" || prev == "-o") && index($0, d) == 1 { f = 1 }
        index($0, "--socket=" d) == 1 || index($0, d "wire/") == 1 { f = 1 }
        { prev = $0 } END { exit !f }'
}
ours() { [ -n "${1:-}" ] && [ -e "/proc/$1/cmdline" ] && is_ours "/proc/$1/cmdline"; }
# A process's start time (clock ticks after boot); empty once the pid is free. A pid
# with the start time seen before is still the process seen then.
start_of() {
    local s
    s=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    s=${s##*) }
    # shellcheck disable=SC2086
    set -- $s
    echo "${20:-}"
}
# This script's own network namespace and the first process's: never a host's.
own_ns=$(readlink /proc/$$/ns/net 2>/dev/null || true)
init_ns=$(readlink /proc/1/ns/net 2>/dev/null || true)
foreign_ns() { [ -n "${1:-}" ] && [ "$1" != "$own_ns" ] && [ "$1" != "$init_ns" ]; }
# "<pid> <start time>" of a pid that is ours now: in a cluster of hosts also in a host
# namespace (a daemon of a host never runs in this script's namespace).
seen_ours() {
    local t
    ours "$1" || return 0
    [ "$hosts" = 0 ] || foreign_ns "$(readlink "/proc/$1/ns/net" 2>/dev/null)" || return 0
    t=$(start_of "$1")
    [ -z "$t" ] || echo "$1 $t"
}
# Not gone yet: the process seen (same pid, same start time), ending or not; a pid the
# system gave to another process since does not count.
lingers() { [ -n "${2:-}" ] && [ "$(start_of "$1")" = "$2" ]; }
# Sends a signal to the "<pid> <start time> [<ns id>]" lines of stdin whose process
# is still the one seen, checked just before its signal: the same start time, the
# same host namespace when one is given (never this script's own), and a command
# line of the cluster when none is, in a host namespace unless "anywhere" is given
# (a holder not yet in its namespaces, the wire's switches).
signal_seen() {
    local sig=$1 where=${2:-} p t n
    while read -r p t n; do
        [ -n "$p" ] && lingers "$p" "$t" || continue
        if [ -n "$n" ]; then
            foreign_ns "$n" && [ "$(readlink "/proc/$p/ns/net" 2>/dev/null)" = "$n" ] || continue
        else
            ours "$p" || continue
            [ "$hosts" = 0 ] || [ "$where" = anywhere ] ||
                foreign_ns "$(readlink "/proc/$p/ns/net" 2>/dev/null)" || continue
        fi
        kill "-$sig" "$p" 2>/dev/null || true
    done
    return 0
}
# The namespaces of the cluster still held by their holders: "<ns id> <holder pid>"
# lines of hosts.ns whose holder is alive in that namespace. A namespace id is only
# the cluster's while its holder keeps the namespace: once it is gone the kernel may
# give the id to another namespace. This script's own namespace is never a host's,
# whatever hosts.ns says.
held_ns() {
    [ -s "$dir/hosts.ns" ] || return 0
    local id pid
    while read -r id pid; do
        foreign_ns "$id" && [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$id" ] && ours "$pid" && echo "$id $pid"
    done <"$dir/hosts.ns"
    return 0
}
# The processes in the held namespaces but their holders: "<pid> <start time> <ns id>" lines.
ns_procs() {
    local held p n
    held=$(held_ns)
    [ -n "$held" ] || return 0
    { find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/net' -printf '%h %l\n' 2>/dev/null || true; } |
        awk 'NR == FNR { ns[$1] = 1; holder[$2] = 1; next }
             ($2 in ns) { sub("^/proc/", "", $1); sub("/ns$", "", $1); if (!($1 in holder)) print $1, $2 }' <(echo "$held") - |
        while read -r p n; do echo "$p $(start_of "$p") $n"; done
}
# The processes of the cluster still running anywhere: "<pid> <start time>" lines.
left_procs() {
    local f p
    for f in $(grep -laF -- "$dir/" /proc/[0-9]*/cmdline 2>/dev/null); do
        p=${f#/proc/}; p=${p%/cmdline}
        is_ours "$f" && echo "$p $(start_of "$p")"
    done
    return 0
}
down() {
    load_state
    local h pid left=0 n=0
    local seen=() stops=()
    for h in $(host_names); do
        pid=$(master_pid "$h")
        if alive "$pid"; then
            seen+=("$(seen_ours "$pid")")
            # shellcheck disable=SC2046
            inhost "$h" env $(hostenv "$h") "$dir/bin/zvrctl" stop >>"$dir/zvrctl.stop.$h" 2>&1 </dev/null &
            stops+=("$!")
            n=$((n + 1))
            # A few at a time: each stop is a process tree of its own.
            if [ $((n % 16)) = 0 ]; then wait "${stops[@]}" || true; stops=(); fi
        fi
    done
    [ ${#stops[@]} = 0 ] || wait "${stops[@]}" || true
    # The master ends after its daemons; each daemon's pid is in its master's log. Only
    # the pids that are the cluster's now count: a pid of the log may be another's since.
    for h in $(host_names); do
        for pid in $(sed -n 's/.*started, pid = \([0-9]*\).*/\1/p' "$(logdir "$h")/MasterLog" 2>/dev/null); do
            seen+=("$(seen_ours "$pid")")
        done
    done
    local limit=$(( 20 + hosts / 5 ))
    for _ in $(seq 1 $(( limit * 10 ))); do
        left=0
        for pid in "${seen[@]}"; do [ -n "$pid" ] && lingers $pid && left=$((left + 1)); done
        [ "$left" = 0 ] && break
        sleep 0.1
    done
    if [ "$left" != 0 ]; then
        local which="" p
        for pid in "${seen[@]}"; do
            [ -n "$pid" ] && lingers $pid || continue
            p=${pid%% *}
            which+=" $p ($(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | sed 's/ $//'))"
        done
        echo "cluster.sh: $left daemon(s) did not end within $limit s; sending SIGKILL to:$which" >&2
        printf '%s\n' "${seen[@]}" | signal_seen KILL
    fi
    ours "${fakerm:-}" && kill "$fakerm" 2>/dev/null || true
    for h in $(host_names); do
        # shellcheck disable=SC2046
        env $(hostenv "$h") "$dir/bin/Zorv_configurator" -d >/dev/null 2>&1 || true
    done
    ours "${munged_pid:-}" && kill "$munged_pid" 2>/dev/null || true
    local rc=0
    if [ "$hosts" -gt 0 ]; then
        # Whatever is left in the hosts (a step's processes, the wire's filters): every
        # process in the namespaces the holders still keep, then the holders.
        for _ in $(seq 1 50); do
            pid=$(ns_procs)
            [ -n "$pid" ] || break
            signal_seen KILL <<<"$pid"
            sleep 0.1
        done
        pid=$(ns_procs | awk '{print $1}')
        [ -z "$pid" ] || { echo "cluster.sh: processes are left in the hosts: $(echo $pid)" >&2; rc=1; }
        local holders
        holders=$(held_ns | awk '{print $2}')
        # shellcheck disable=SC2086
        [ -z "$holders" ] || kill -KILL $holders 2>/dev/null || true
    fi
    for _ in $(seq 1 100); do
        alive "${munged_pid:-}" || [ -n "$(held_ns)" ] || break
        sleep 0.05
    done
    # A holder an interrupted "up" had started but not yet written down, and anything
    # else that names the cluster's directory.
    for _ in $(seq 1 20); do
        pid=$(left_procs)
        [ -n "$pid" ] || break
        signal_seen KILL anywhere <<<"$pid"
        sleep 0.1
    done
    pid=$(left_procs | awk '{print $1}')
    [ -z "$pid" ] || { echo "cluster.sh: processes of the cluster are left: $(echo $pid)" >&2; rc=1; }
    if [ "$keep" = 1 ]; then
        rm -f "$dir/cluster.vars" "$dir/env"
        echo "cluster in $dir is down (files kept)"
    else
        rm -rf "$dir"
        echo "cluster in $dir is down"
    fi
    return $rc
}

# ---- status -------------------------------------------------------------------------
status() {
    load_state
    local h pid rc=0 line
    echo "cluster in $dir ($( [ "$hosts" -gt 0 ] && echo "$hosts namespace hosts" || echo "one machine, $host" ))"
    alive "${munged_pid:-}" && echo "  munged: running (pid $munged_pid)" || { echo "  munged: not running"; rc=1; }
    for h in $(host_names); do
        pid=$(master_pid "$h")
        if alive "$pid"; then
            echo "  $h: Zorv_master running (pid $pid)"
            while read -r line; do
                local name p
                name=$(sed 's/.* \([^ ]*\) started, pid = .*/\1/' <<<"$line")
                p=$(sed -n 's/.*started, pid = \([0-9]*\).*/\1/p' <<<"$line")
                alive "$p" && echo "    $name running (pid $p)"
            done < <(grep 'started, pid = ' "$(logdir "$h")/MasterLog" 2>/dev/null | tac | awk '!seen[$3]++' | tac)
        else
            echo "  $h: Zorv_master not running"; rc=1
        fi
    done
    if [ "$hosts" -gt 0 ] && [ -n "${delay:-}${loss:-}" ]; then
        local dropped=""
        [ -z "${loss:-}" ] || dropped=$(nsenter -t "$hub_pid" -n nft list chain bridge zvwire forward 2>/dev/null |
            sed -n 's/.*counter packets \([0-9]*\) .*/\1/p' | head -1)
        echo "  wire: delay ${delay:-0} ms between odd and even hosts, loss ${loss:-0} %${dropped:+ ($dropped frames dropped)}"
    fi
    if [ "${nft:-0}" = 1 ]; then
        local cut
        cut=$(nsenter -t "$hub_pid" -n nft list set bridge zvwire cut 2>/dev/null | tr -d '\n\t' |
            sed -n 's/.*elements = { *\([^}]*\) *}.*/\1/p' |
            tr -d '"' | sed 's/zvh/h/g')
        [ -z "$cut" ] || echo "  cut off: $cut"
    fi
    echo "  commands: . $dir/env"
    return $rc
}

# ---- run ----------------------------------------------------------------------------
run() {
    load_state
    [ $# -gt 0 ] || usage
    local h=${runhost:-$(host_names | head -1)} u=${runuser:-$invoker}
    id -u "$u" >/dev/null 2>&1 || die "no user $u"
    # shellcheck disable=SC2046
    inhost "$h" runuser -u "$u" -- env $(hostenv "$h") "$@"
}

# ---- up -----------------------------------------------------------------------------
find_build() {
    if [ -n "$build" ]; then (cd "$build" && pwd); return; fi
    for b in "$here/build/release" "$here/build/debug"; do
        [ -x "$b/master/Zorv_master" ] && { echo "$b"; return; }
    done
    die "no build with Zorv_master: give --build DIR (scripts/setup.sh demo builds build/release)"
}

# The limits a namespace cluster of $hosts hosts must fit, checked before anything
# is made. Every host has one address of 10.213.0.0/24; the managers on h1 hold a few
# descriptors per host (the scheduler most: a connection and a send queue to each
# node daemon and master); every host runs about fifty processes and threads (a
# master and a node daemon with their threads, a holder, the steps' starters), h1
# two hundred more.
fd_per_host=8
threads_per_host=50
check_limits() {
    [ "$hosts" -gt 0 ] || return 0
    [ "$hosts" -le 254 ] ||
        die "--hosts $hosts_arg does not fit: the hosts' addresses are those of 10.213.0.0/24, 254 of them"
    local need soft hard
    need=$(( 128 + fd_per_host * hosts ))
    soft=$(ulimit -Sn); hard=$(ulimit -Hn)
    if [ "$soft" != unlimited ] && [ "$soft" -lt "$need" ]; then
        if [ "$hard" = unlimited ] || [ "$hard" -ge "$need" ]; then
            ulimit -Sn "$need"
        else
            die "--hosts $hosts does not fit: the managers need $need file descriptors each, and the hard limit of open files (ulimit -Hn) is $hard"
        fi
    fi
    local used pid_max threads_max free what
    used=$( { find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/task/[0-9]*' 2>/dev/null || true; } | wc -l)
    need=$(( 200 + threads_per_host * hosts ))
    pid_max=$(cat /proc/sys/kernel/pid_max)
    threads_max=$(cat /proc/sys/kernel/threads-max)
    free=$(( pid_max - used )); what="kernel.pid_max is $pid_max"
    if [ $(( threads_max - used )) -lt "$free" ]; then free=$(( threads_max - used )); what="kernel.threads-max is $threads_max"; fi
    local cg max cur
    cg=$(awk -F: '$1 == "0" || $2 ~ /(^|,)pids(,|$)/ {print $3; exit}' /proc/self/cgroup 2>/dev/null || true)
    for f in "/sys/fs/cgroup$cg" "/sys/fs/cgroup/pids$cg"; do
        if [ -r "$f/pids.max" ] && [ -r "$f/pids.current" ]; then
            max=$(cat "$f/pids.max"); cur=$(cat "$f/pids.current")
            if [ "$max" != max ] && [ $(( max - cur )) -lt "$free" ]; then
                free=$(( max - cur )); what="the pids.max of cgroup $f is $max"
            fi
        fi
    done
    [ "$free" -ge "$need" ] ||
        die "--hosts $hosts does not fit: it needs about $need processes and threads, $used are in use and $what (room for $free)"
}

# What "up" needs before it makes anything: the build's programs and the tools.
find_programs() {
    build=$(find_build)
    find_prog() { find "$build" -maxdepth 3 -type f -name "$1" -perm -u+x 2>/dev/null | head -1; }
    for p in $programs; do prog[$p]=$(find_prog "$p"); done
    for p in Zorv_master Zorv_schedd Zorv_startd Zorv_negotiator Zorv_configurator zvsubmit zvrctl; do
        [ -n "${prog[$p]}" ] || die "$p is not built in $build"
    done
    if [ "$hosts" -gt 0 ]; then
        for p in Zorv_resource_mgr Zorv_region_mgr zv_outsched; do
            [ -n "${prog[$p]}" ] || die "namespace hosts need $p, which is not built in $build"
        done
        command -v unshare >/dev/null && command -v nsenter >/dev/null && command -v ip >/dev/null ||
            die "namespace hosts need unshare, nsenter and ip (util-linux, iproute2)"
    fi
}
declare -A prog

# "up" checks what it can before it makes anything, takes the directory's state file,
# and brings the cluster up in a child of its own session: a failure of the child, or
# a signal to this process, ends the child's whole process group and takes down what
# it made (and the directory, when this "up" made it), here, outside the child's work.
up() {
    [ ! -e "$dir/cluster.vars" ] || die "a cluster is already in $dir: 'cluster.sh status' or 'cluster.sh down' first"
    export up_t0; up_t0=$(date +%s%N)
    check_limits
    find_programs
    for u in zvadmin; do
        id -u "$u" >/dev/null 2>&1 || useradd -M -s /bin/sh "$u" 2>/dev/null || id -u "$u" >/dev/null
    done
    local made=0 rc=0 sig="" child
    [ -d "$dir" ] || made=1
    mkdir -p "$dir"
    chmod 0711 "$dir"
    # The state file is made only if absent: a second "up" racing this one stops here.
    ( set -C; : >"$dir/cluster.vars" ) 2>/dev/null ||
        die "a cluster is already in $dir: 'cluster.sh status' or 'cluster.sh down' first"
    echo "hosts=$hosts" >>"$dir/cluster.vars"
    trap 'sig=INT' INT
    trap 'sig=TERM' TERM
    trap 'sig=HUP' HUP
    setsid /bin/bash "$0" __up "${args[@]}" --dir "$dir" &
    child=$!
    # A signal ends the wait; the child runs on until it is ended.
    while :; do
        rc=0
        wait "$child" || rc=$?
        [ -n "$sig" ] || break
        echo "cluster.sh: up interrupted" >&2
        kill -TERM -- "-$child" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 -- "-$child" 2>/dev/null || break; sleep 0.05; done
        kill -KILL -- "-$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
        rc=130
        break
    done
    trap - INT TERM HUP
    [ "$rc" != 0 ] || return 0
    echo "cluster.sh: up failed; taking down what it made" >&2
    # Logs stay in a directory the caller made; one that up made goes with them.
    if [ "$made" = 1 ]; then keep=0; else keep=1; fi
    local out; out=$(mktemp)
    ( down ) >"$out" 2>&1 || { echo "cluster.sh: taking it down failed:" >&2; cat "$out" >&2; }
    rm -f "$out"
    exit "$rc"
}

# The child of "up": everything it makes is written down in cluster.vars first.
up_work() {
    find_programs
    # A private munged.
    head -c 1024 /dev/urandom >"$dir/munge.key"; chmod 0400 "$dir/munge.key"
    munged=$(command -v munged || echo /usr/sbin/munged)
    setsid "$munged" -F --force --socket="$dir/munge.sock" --key-file="$dir/munge.key" --log-file="$dir/munged.log" \
        --pid-file="$dir/munged.pid" --seed-file="$dir/munged.seed" >>"$dir/munged.log" 2>&1 </dev/null &
    echo "munged_pid=$!" >>"$dir/cluster.vars"
    for _ in $(seq 1 100); do [ -S "$dir/munge.sock" ] && break; sleep 0.05; done
    [ -S "$dir/munge.sock" ] || die "munged did not start: $(tail -3 "$dir/munged.log")"

    # The program directory, as an installation has it; the central manager stand-in
    # gets its record file through a small script.
    mkdir -p -m 0755 "$dir/bin"
    for p in $programs; do [ -n "${prog[$p]}" ] && ln -sfn "${prog[$p]}" "$dir/bin/$p"; done
    rm -f "$dir/bin/Zorv_negotiator"
    printf '#!/bin/sh\nexec "%s" "$@" -o "%s"\n' "${prog[Zorv_negotiator]}" "$dir/cm.rec" >"$dir/bin/Zorv_negotiator"
    chmod 0755 "$dir/bin/Zorv_negotiator"
    # Mailboxes: one file per user, made by the mailer with the user as owner.
    mkdir -p "$dir/mail"; chmod 1777 "$dir/mail"

    keybase=$(printf '0x7d%02x%02x00' $(( $$ & 0xff )) $(( RANDOM & 0xff )))
    if [ "$hosts" -gt 0 ]; then up_hosts; else up_one; fi

    {
        echo "# Zorvane cluster in $dir: . $dir/env"
        echo "export ZORV_CONFIG=$( [ "$hosts" -gt 0 ] && echo "$dir/hosts/h1/Zorv.cfg" || echo "$dir/Zorv.cfg")"
        echo "export ZORV_MUNGE_SOCKET=$dir/munge.sock"
        echo "export ZORV_CLUSTER_DIR=$dir"
        echo "export PATH=$dir/bin:\$PATH"
    } >"$dir/env"
    chmod 0644 "$dir/env"
    if [ "$hosts" -gt 0 ]; then
        echo "cluster of $hosts namespace hosts (h1..h$hosts) up in $dir"
        echo "run a command on h1 as yourself: sudo $0 run [--host hN] -- zvsubmit job.cmd"
    else
        echo "one-machine cluster up in $dir (scheduler on $host port $sp)"
    fi
    echo ". $dir/env"
}

# The global settings both forms share; $1: the directory of the machine's own files.
common_settings() {
    local own=$1
    cat <<CFG
ADMINISTRATORS = zvadmin root
BIN = $dir/bin
ZV_CONF_PATH = $dir/bin/Zorv_configurator
ZV_RSH_COMMAND = $dir/bin/zv_rsh
SPOOL = $own/spool
LOG = $own/log
COMM = $own/comm
EXECUTE = $own/execute
CORE_DIR =
ACCOUNTING = jobs
ACCT = A_ON
HISTORY = $own/spool/history
POLLING_FREQUENCY = 1
POLLS_PER_UPDATE = 1
SCHEDD_INTERVAL = 1
MAX_JOB_REJECT = ${ZV_CLUSTER_MAX_REJECT:-3}
ACTION_ON_MAX_REJECT = hold
${ZV_DEMO_CONFIG:-}
CFG
}

make_own_dirs() {
    mkdir -p -m 0755 "$1" "$1/execute"
    mkdir -p -m 1777 "$1/comm"; chmod 1777 "$1/comm"
}

configure() {  # configure <master file>
    # shellcheck disable=SC2046
    env $(hostenv "${2:-}") "$dir/bin/Zorv_configurator" >"$dir/configurator.out" 2>&1 ||
        die "the configurator failed: $(cat "$dir/configurator.out")"
}

start_master() {  # start_master <host>
    local h=$1 l
    l=$(logdir "$h")
    # shellcheck disable=SC2046
    inhost "$h" env $(hostenv "$h") "$dir/bin/zvrctl" start >"$dir/zvrctl.start.$h" 2>&1 </dev/null ||
        die "zvrctl start on $h failed: $(cat "$dir/zvrctl.start.$h")"
    waitfor "$l/MasterLog" "Zorv_master: process id" 30 || die "no master log on $h"
}

up_one() {
    # Ten free ports below the kernel's ephemeral range (an outgoing connection may take a
    # port of that range before the daemon binds it), held together while they are chosen
    # so that they differ, and none that a test process holds (its "zvtest.port.N" lock).
    read -r cm rm_ sp st mp md np nd rg hb < <(python3 -c '
import random, socket
held, chosen = [], []
for port in random.sample(range(20000, 32000), 12000):
    try:
        lock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        lock.bind("\0zvtest.port.%d" % port)
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind(("0.0.0.0", port))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("0.0.0.0", port))
    except OSError:
        continue
    held += [lock, t, u]
    chosen.append(port)
    if len(chosen) == 10:
        break
print(" ".join(map(str, chosen)))')
    [ "$hb" != "" ] || die "no ten free ports in 20000..31999"
    host=$(hostname)
    make_own_dirs "$dir"
    printf 'ZorvUserid = zvadmin\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = %s\n' "$keybase" >"$dir/Zorv.cfg"
    local rm_stanza="" rm_here="" region_stanza="" region_here=""
    if [ -n "${prog[Zorv_resource_mgr]}" ]; then
        rm_here="RESOURCE_MANAGER = true"
    else
        rm_stanza=$(printf '[machine localhost]\nRESOURCE_MANAGER = true\nSTARTD = false\n')
    fi
    if [ -n "${prog[Zorv_region_mgr]}" ]; then
        region_stanza=$(printf '[region one]\nREGION_MGR_LIST = %s\nHEARTBEAT_PORT = %s\nHEARTBEAT_INTERVAL = 1\nHEARTBEAT_MISSED = 3\n' "$host" "$hb")
        region_here=$(printf 'REGION = one\nADAPTERS = lo/127.0.0.1/255.0.0.0\n')
    fi
    {
        common_settings "$dir"
        cat <<CFG
COLLECTOR_PORT = $cm
CENTRAL_MANAGER_PORT = $cm
SCHEDD_STREAM_PORT = $sp
SCHEDD_STATUS_PORT = $st
RESOURCE_MGR_PORT = $rm_
MASTER_STREAM_PORT = $mp
MASTER_DGRAM_PORT = $md
STARTD_STREAM_PORT = $np
STARTD_DGRAM_PORT = $nd
REGION_MGR_PORT = $rg
$rm_stanza
$region_stanza
[machine $host]
CENTRAL_MANAGER = true
SCHEDD_HOST = true
STARTD = true
$rm_here
$region_here
${ZV_DEMO_MACHINE_CONFIG:-}
CFG
    } >"$dir/Zorv_config"
    cat >>"$dir/cluster.vars" <<VARS
host=$host
cm=$cm
rm_=$rm_
sp=$sp
keybase=$keybase
VARS
    configure
    if [ -z "${prog[Zorv_resource_mgr]}" ]; then
        # shellcheck disable=SC2046
        setsid env $(hostenv "") "${prog[zv_fakeresmgr]}" -f -p "$rm_" -o "$dir/resmgr.rec" >"$dir/resmgr.log" 2>&1 </dev/null &
        echo "fakerm=$!" >>"$dir/cluster.vars"
        waitfor "$dir/resmgr.log" "ready" 10 || die "the resource manager stand-in did not start"
    fi
    start_master "$host"
    waitfor "$dir/log/SchedLog" "ready: stream port" 20 || die "the scheduler did not start"
    waitfor "$dir/log/StartLog" "ready: stream port" 20 || die "the node daemon did not start"
    waitfor "$dir/cm.rec" "StartdInfo" 20 || die "the node daemon's machine did not reach the central manager"
}

# A holder process in new network and UTS namespaces, left running; prints its pid
# once it is in them.
holder() {
    local out=$1 mine pid
    mine=$(readlink /proc/self/ns/net)
    # The holder's command line names the cluster's directory (its first word).
    setsid unshare -n -u -- /bin/bash -c 'exec -a "$1" sleep infinity' bash "$dir/holder" >"$out" 2>&1 </dev/null &
    pid=$!
    for _ in $(seq 1 100); do
        [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$mine" ] && [ -n "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" ] &&
            { echo "$pid"; return 0; }
        sleep 0.05
    done
    die "unshare -n -u failed: $(cat "$out")"
}

up_hosts() {
    host=h1
    hub_pid=$(holder "$dir/hub.out")
    echo "hub_pid=$hub_pid" >>"$dir/cluster.vars"
    echo "$(readlink "/proc/$hub_pid/ns/net") $hub_pid" >"$dir/hosts.ns"
    nsenter -t "$hub_pid" -n ip link add zvbr0 type bridge
    nsenter -t "$hub_pid" -n ip link set zvbr0 up
    wire_up
    : >"$dir/hosts.list"
    local i h pid addr region hb_interval=${ZV_CLUSTER_HEARTBEAT_INTERVAL:-1} hb_missed=${ZV_CLUSTER_HEARTBEAT_MISSED:-3}
    local stanzas=$dir/machines.cfg
    : >"$stanzas"
    for i in $(seq 1 "$hosts"); do
        h=h$i
        pid=$(holder "$dir/holder.$h.out")
        addr=10.213.0.$i
        echo "$(readlink "/proc/$pid/ns/net") $pid" >>"$dir/hosts.ns"
        echo "$h $pid $addr" >>"$dir/hosts.list"
        printf 'link add zvh%d type veth peer name eth0 netns %d\nlink set zvh%d master %s up\n' "$i" "$pid" "$i" \
            "$(bridge_of "$i")" | nsenter -t "$hub_pid" -n ip -batch -
        printf 'link set lo up\naddr add %s/24 dev eth0\nlink set eth0 up\n' "$addr" | nsenter -t "$pid" -n ip -batch -
        nsenter -t "$pid" -u hostname "$h"
        region=r$(( (i - 1) / per_region + 1 ))
        if [ "$failover" = 1 ] && [ "$i" -le 2 ]; then
            if [ "$i" = 1 ]; then
                printf '[machine h1]\nADDRESS = %s\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n' "$addr"
            else
                printf '[machine h2]\nADDRESS = %s\nCENTRAL_MANAGER = alternate\nRESOURCE_MANAGER = alternate\nSCHEDD_HOST = true\nSTARTD = true\n' "$addr"
            fi
        elif [ "$i" = 1 ]; then
            printf '[machine h1]\nADDRESS = %s\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = true\nSTARTD = true\n' "$addr"
        else
            printf '[machine %s]\nADDRESS = %s\nSTARTD = true\n' "$h" "$addr"
        fi >>"$stanzas"
        printf 'REGION = %s\nADAPTERS = eth0/%s/255.255.255.0\n' "$region" "$addr" >>"$stanzas"
    done
    # One region per $per_region hosts, its region manager on its first host.
    local regions=$dir/regions.cfg
    : >"$regions"
    for i in $(seq 1 $(( (hosts + per_region - 1) / per_region ))); do
        local list="h$(( (i - 1) * per_region + 1 ))"
        [ "$failover" = 0 ] || [ "$i" != 1 ] || list="h1 h2"
        printf '[region r%d]\nREGION_MGR_LIST = %s\nHEARTBEAT_PORT = 9690\nHEARTBEAT_INTERVAL = %s\nHEARTBEAT_MISSED = %s\n' \
            "$i" "$list" "$hb_interval" "$hb_missed" >>"$regions"
    done
    # One configuration per machine, the same but for the machine's own directories
    # and segment; every machine has its own network stack, so the default ports do.
    mkdir -p -m 0755 "$dir/hosts"
    for i in $(seq 1 "$hosts"); do
        h=h$i
        make_own_dirs "$dir/hosts/$h"
        printf 'ZorvUserid = zvadmin\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = 0x%x\n' \
            $(( keybase + i * 0x100 )) >"$dir/hosts/$h/Zorv.cfg"
        { common_settings "$dir/hosts/$h"
          [ "$failover" = 0 ] || printf 'FAILOVER_HEARTBEAT_INTERVAL = 1\nFAILOVER_HEARTBEAT_RETRIES = 2\n'
          cat "$regions" "$stanzas"; } >"$dir/hosts/$h/Zorv_config"
        configure "$dir/hosts/$h/Zorv.cfg" "$h"
    done
    echo "keybase=$keybase" >>"$dir/cluster.vars"
    echo "sp=9605" >>"$dir/cluster.vars"
    local sched=h1 first_rest=2
    [ "$failover" = 0 ] || { sched=h2; first_rest=3; }
    echo "host=$sched" >>"$dir/cluster.vars"
    echo "failover=$failover" >>"$dir/cluster.vars"
    # The managers' host (and its alternate) first, then the others a few at a time.
    start_master h1
    [ "$failover" = 0 ] || start_master h2
    local starts=() names=() n=0
    for i in $(seq "$first_rest" "$hosts"); do
        start_master "h$i" &
        starts+=("$!"); names+=("h$i")
        n=$((n + 1))
        if [ $((n % 16)) = 0 ] || [ "$i" = "$hosts" ]; then
            for j in "${!starts[@]}"; do wait "${starts[$j]}" || die "the master of ${names[$j]} did not start"; done
            starts=(); names=()
        fi
    done
    waitfor "$dir/hosts/$sched/log/SchedLog" "ready: stream port" 30 || die "the scheduler did not start on $sched"
    wait_ready
}

# The hub's bridge of host i: with a delay the even hosts are on the far side.
bridge_of() { if [ -n "$delay" ] && [ $(( $1 % 2 )) = 0 ]; then echo zvbr1; else echo zvbr0; fi; }

# The faults on the wire, in the hub: the nftables table of cut hosts and loss, and
# with a delay the second bridge behind the wirefilter.
wire_up() {
    echo "delay=$delay" >>"$dir/cluster.vars"
    echo "loss=$loss" >>"$dir/cluster.vars"
    if command -v nft >/dev/null; then
        local rule=""
        if [ -n "$loss" ]; then
            local permille=$(( 10#${loss%.*} * 10 ))
            [ "$loss" = "${loss%.*}" ] || permille=$(( permille + ${loss#*.} ))
            rule="iifname \"zvh*\" numgen random mod 1000 < $permille counter drop"
        fi
        printf 'table bridge zvwire {\n  set cut { type ifname; }\n  chain forward {\n    type filter hook forward priority 0; policy accept;\n    iifname @cut drop\n    oifname @cut drop\n    %s\n  }\n}\n' \
            "$rule" | nsenter -t "$hub_pid" -n nft -f - || die "cannot load the wire's nftables rules"
        echo "nft=1" >>"$dir/cluster.vars"
    else
        [ -z "$loss" ] || die "--loss needs nftables (nft), which is not installed"
    fi
    [ -n "$delay" ] || return 0
    command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
        die "--delay needs VDE's vde_switch and wirefilter (package vde2), which are not installed"
    [ -c /dev/net/tun ] || die "--delay needs /dev/net/tun for the VDE switches' tap devices"
    mkdir -p "$dir/wire"
    local b
    for b in 0 1; do
        nsenter -t "$hub_pid" -n vde_switch --daemon --pidfile "$dir/wire/switch$b.pid" -s "$dir/wire/switch$b" \
            -t "zvtap$b" >>"$dir/wire/switch.log" 2>&1 </dev/null || die "vde_switch did not start: $(cat "$dir/wire/switch.log")"
    done
    for b in 0 1; do
        for _ in $(seq 1 100); do [ -S "$dir/wire/switch$b/ctl" ] && break; sleep 0.05; done
        [ -S "$dir/wire/switch$b/ctl" ] || die "vde_switch $b made no control socket: $(cat "$dir/wire/switch.log")"
    done
    nsenter -t "$hub_pid" -n ip link add zvbr1 type bridge
    nsenter -t "$hub_pid" -n ip link set zvbr1 up
    nsenter -t "$hub_pid" -n ip link set zvtap0 master zvbr0 up
    nsenter -t "$hub_pid" -n ip link set zvtap1 master zvbr1 up
    nsenter -t "$hub_pid" -n wirefilter --daemon --pidfile "$dir/wire/wirefilter.pid" -M "$dir/wire/wirefilter.mgmt" \
        -v "$dir/wire/switch0:$dir/wire/switch1" -d "$delay" >>"$dir/wire/wirefilter.log" 2>&1 </dev/null ||
        die "wirefilter did not start: $(cat "$dir/wire/wirefilter.log")"
}

# cut|heal [HOST|rN]...: hosts off the wire or back on (heal without names: all).
cut_heal() {
    load_state
    [ "$hosts" -gt 0 ] || die "$action works on namespace hosts (up --hosts N)"
    [ "${nft:-0}" = 1 ] || die "$action needs nftables (nft), which was not installed at up"
    [ "$action" = heal ] || [ ${#names[@]} -gt 0 ] || die "cut needs hosts (hN) or regions (rN)"
    local n i ifs=()
    for n in "${names[@]}"; do
        case "$n" in
            h[0-9]*)
                i=${n#h}
                [[ "$i" =~ ^[0-9]+$ ]] && [ "$i" -ge 1 ] && [ "$i" -le "$hosts" ] || die "no host $n (h1..h$hosts)"
                ifs+=("\"zvh$i\"") ;;
            r[0-9]*)
                i=${n#r}
                [[ "$i" =~ ^[0-9]+$ ]] && [ "$i" -ge 1 ] && [ $(( (i - 1) * per_region + 1 )) -le "$hosts" ] ||
                    die "no region $n (r1..r$(( (hosts + per_region - 1) / per_region )))"
                local k
                for k in $(seq $(( (i - 1) * per_region + 1 )) $(( i * per_region < hosts ? i * per_region : hosts ))); do
                    ifs+=("\"zvh$k\"")
                done ;;
            *) die "$action: '$n' is neither a host (hN) nor a region (rN)" ;;
        esac
    done
    local set
    set=$(IFS=,; echo "${ifs[*]}")
    if [ "$action" = cut ]; then
        nsenter -t "$hub_pid" -n nft add element bridge zvwire cut "{ $set }"
    elif [ ${#ifs[@]} = 0 ]; then
        nsenter -t "$hub_pid" -n nft flush set bridge zvwire cut
    else
        nsenter -t "$hub_pid" -n nft delete element bridge zvwire cut "{ $set }" 2>/dev/null || {
            # Some were not cut: put back one at a time those that are.
            for n in "${ifs[@]}"; do nsenter -t "$hub_pid" -n nft delete element bridge zvwire cut "{ $n }" 2>/dev/null || true; done
        }
    fi
    echo "$action: ${names[*]:-every host}"
}

# Waits until the central manager knows every machine and the resource manager
# lists every node daemon up, then says how long "up" took.
wait_ready() {
    local limit=$(( ${ZV_CLUSTER_READY_SECONDS:-60} + hosts )) cm=0 rm=0 t nodes=$hosts first=1
    # With --failover the managers' host runs no node daemon.
    [ "${failover:-0}" = 0 ] || { nodes=$((hosts - 1)); first=2; }
    local deadline=$(( $(date +%s) + limit ))
    while :; do
        cm=$( { grep -o '20 StartdInfo from h[0-9]*' "$dir/cm.rec" 2>/dev/null || true; } | sort -u | wc -l)
        if [ "$cm" -ge "$nodes" ]; then
            # shellcheck disable=SC2046
            rm=$( { inhost h1 env $(hostenv h1) "$dir/bin/zv_outsched" -h 10.213.0.1 -p 9618 query machines 2>/dev/null ||
                true; } | awk '/^machine h[0-9]+ / && !/ startd=Down /' | wc -l)
            [ "$rm" -lt "$nodes" ] || break
        fi
        if [ "$(date +%s)" -ge "$deadline" ]; then
            local missing="" i
            for i in $(seq "$first" "$hosts"); do
                grep -q "20 StartdInfo from h$i\b" "$dir/cm.rec" 2>/dev/null || missing+=" h$i"
            done
            die "not ready after $limit s: the central manager knows $cm of $nodes machines${missing:+ (not:$missing)}, the resource manager lists $rm up"
        fi
        sleep 0.5
    done
    t=$(( ($(date +%s%N) - up_t0) / 1000000 ))
    echo "ready_ms=$t" >>"$dir/cluster.vars"
    printf 'ready in %d.%d s: %d machines at the central manager, up at the resource manager\n' \
        $((t / 1000)) $((t % 1000 / 100)) "$nodes"
}

case "$action" in
    up) up ;;
    __up) up_work ;;
    down) down ;;
    status) status ;;
    run) run "$@" ;;
    cut|heal) cut_heal ;;
    *) usage ;;
esac
