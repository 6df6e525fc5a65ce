#!/usr/bin/env bash
# A Zorvane cluster that stays up, as root:
#   scripts/cluster.sh up [--hosts N] [--dir DIR] [--build DIR]
#   scripts/cluster.sh status [--dir DIR]
#   scripts/cluster.sh run [--dir DIR] [--host NAME] [--user USER] -- COMMAND...
#   scripts/cluster.sh down [--dir DIR] [--keep]
# "up" without --hosts brings up a one-machine cluster on this machine: a private
# munged, the configuration with free ports, "zvrctl start" (the master starts the
# central manager stand-in, the resource manager, the region manager, the scheduler
# and the node daemon), and waits until the node's machine is at the central manager.
# With --hosts N it makes N machines h1..hN, each a network and UTS namespace of its
# own with one address (10.213.0.<i>) on a bridge in a private hub namespace: the
# managers and the scheduler on h1, a master and a node daemon on each. It prints
# the line to source (". DIR/env") that sets what the commands need.
# "run" runs a command inside a host of a namespace cluster (default h1) as the user
# (default the one who called sudo), with that environment; on a one-machine cluster
# it runs the command here. "down" stops every master with "zvrctl stop", waits until
# every daemon has ended, removes the configuration segment, munged and the
# namespaces, and then the directory (unless --keep).
# The default directory is "zorvane" in the invoking user's runtime directory
# (/run/user/<uid>) when other users can reach it, else /tmp/zorvane-<user>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
programs="Zorv_master Zorv_schedd Zorv_startd Zorv_starter Zorv_negotiator Zorv_configurator Zorv_resource_mgr
Zorv_region_mgr zv_fakeresmgr zv_outsched zvsubmit zvcancel zvhold zvrelease zvmodify zvrctl zv_rsh zvq zvhist
zvcheckpriv zvspawn zvspawn.stdio"

die() { echo "cluster.sh: $*" >&2; exit 1; }
usage() {
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

action=${1:-}; [ -n "$action" ] || usage; shift
hosts=0; dir=""; build=""; keep=0; runhost=""; runuser=""
while [ $# -gt 0 ]; do
    case "$1" in
        --hosts) [ $# -ge 2 ] || usage; hosts=$2; shift 2 ;;
        --dir) [ $# -ge 2 ] || usage; dir=$2; shift 2 ;;
        --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
        --host) [ $# -ge 2 ] || usage; runhost=$2; shift 2 ;;
        --user) [ $# -ge 2 ] || usage; runuser=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --) shift; break ;;
        *) [ "$action" = run ] && break; usage ;;
    esac
done
case "$hosts" in ''|*[!0-9]*) die "--hosts needs a whole number from 1 to 200" ;; esac
[ "$hosts" -le 200 ] || die "--hosts needs a whole number from 1 to 200"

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
down() {
    load_state
    local h pid left=0
    local pids=()
    for h in $(host_names); do
        pid=$(master_pid "$h")
        if alive "$pid"; then
            # shellcheck disable=SC2046
            inhost "$h" env $(hostenv "$h") "$dir/bin/zvrctl" stop >>"$dir/zvrctl.stop" 2>&1 || true
            pids+=("$pid")
        fi
    done
    # The master ends after its daemons; each daemon's pid is in its master's log.
    for h in $(host_names); do
        for pid in $(sed -n 's/.*started, pid = \([0-9]*\).*/\1/p' "$(logdir "$h")/MasterLog" 2>/dev/null); do
            pids+=("$pid")
        done
    done
    for _ in $(seq 1 400); do
        left=0
        for pid in "${pids[@]}"; do alive "$pid" && left=$((left + 1)); done
        [ "$left" = 0 ] && break
        sleep 0.05
    done
    if [ "$left" != 0 ]; then
        echo "cluster.sh: $left daemon(s) did not end within 20 s; sending SIGKILL" >&2
        for pid in "${pids[@]}"; do alive "$pid" && kill -KILL "$pid" 2>/dev/null || true; done
    fi
    alive "${fakerm:-}" && kill "$fakerm" 2>/dev/null || true
    for h in $(host_names); do
        # shellcheck disable=SC2046
        env $(hostenv "$h") "$dir/bin/Zorv_configurator" -d >/dev/null 2>&1 || true
    done
    alive "${munged_pid:-}" && kill "$munged_pid" 2>/dev/null || true
    if [ "$hosts" -gt 0 ]; then
        while read -r _ pid _; do alive "$pid" && kill "$pid" 2>/dev/null || true; done <"$dir/hosts.list"
        alive "${hub_pid:-}" && kill "$hub_pid" 2>/dev/null || true
    fi
    for _ in $(seq 1 100); do
        alive "${munged_pid:-}" || alive "${hub_pid:-}" || break
        sleep 0.05
    done
    if [ "$keep" = 1 ]; then
        rm -f "$dir/cluster.vars" "$dir/env"
        echo "cluster in $dir is down (files kept)"
    else
        rm -rf "$dir"
        echo "cluster in $dir is down"
    fi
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

up() {
    [ ! -e "$dir/cluster.vars" ] || die "a cluster is already in $dir: 'cluster.sh status' or 'cluster.sh down' first"
    build=$(find_build)
    find_prog() { find "$build" -maxdepth 3 -type f -name "$1" -perm -u+x 2>/dev/null | head -1; }
    declare -A prog
    for p in $programs; do prog[$p]=$(find_prog "$p"); done
    for p in Zorv_master Zorv_schedd Zorv_startd Zorv_negotiator Zorv_configurator zvsubmit zvrctl; do
        [ -n "${prog[$p]}" ] || die "$p is not built in $build"
    done
    for u in zvadmin; do
        id -u "$u" >/dev/null 2>&1 || useradd -M -s /bin/sh "$u" 2>/dev/null || id -u "$u" >/dev/null
    done
    mkdir -p "$dir"
    chmod 0711 "$dir"
    : >"$dir/cluster.vars"
    echo "hosts=$hosts" >>"$dir/cluster.vars"
    # From here on a failure takes down what was brought up.
    trap 'echo "cluster.sh: up failed; taking down what was started" >&2; keep=1; down >/dev/null 2>&1 || true' ERR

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
    trap - ERR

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
    waitfor "$l/MasterLog" "Zorv_master: process id" 10 || die "no master log on $h"
}

up_one() {
    # Ten free ports, held together while they are chosen so that they differ.
    read -r cm rm_ sp st mp md np nd rg hb < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(10)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))')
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
    setsid unshare -n -u -- sleep infinity >"$out" 2>&1 </dev/null &
    pid=$!
    for _ in $(seq 1 100); do
        [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$mine" ] && [ -n "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" ] &&
            { echo "$pid"; return 0; }
        sleep 0.05
    done
    die "unshare -n -u failed: $(cat "$out")"
}

up_hosts() {
    command -v unshare >/dev/null && command -v nsenter >/dev/null && command -v ip >/dev/null ||
        die "namespace hosts need unshare, nsenter and ip (util-linux, iproute2)"
    host=h1
    hub_pid=$(holder "$dir/hub.out")
    echo "hub_pid=$hub_pid" >>"$dir/cluster.vars"
    nsenter -t "$hub_pid" -n ip link add zvbr0 type bridge
    nsenter -t "$hub_pid" -n ip link set zvbr0 up
    : >"$dir/hosts.list"
    local i h pid addr stanzas=""
    for i in $(seq 1 "$hosts"); do
        h=h$i
        pid=$(holder "$dir/holder.$h.out")
        addr=10.213.0.$i
        nsenter -t "$hub_pid" -n ip link add "zvh$i" type veth peer name eth0 netns "$pid"
        nsenter -t "$hub_pid" -n ip link set "zvh$i" master zvbr0 up
        nsenter -t "$pid" -n ip link set lo up
        nsenter -t "$pid" -n ip addr add "$addr/24" dev eth0
        nsenter -t "$pid" -n ip link set eth0 up
        nsenter -t "$pid" -u hostname "$h"
        echo "$h $pid $addr" >>"$dir/hosts.list"
        if [ "$i" = 1 ]; then
            stanzas+=$(printf '\n[machine h1]\nADDRESS = %s\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = true\nSTARTD = true\nREGION = one\nADAPTERS = eth0/%s/255.255.255.0\n' "$addr" "$addr")
        else
            stanzas+=$(printf '\n[machine %s]\nADDRESS = %s\nSTARTD = true\nREGION = one\nADAPTERS = eth0/%s/255.255.255.0\n' "$h" "$addr" "$addr")
        fi
    done
    [ -n "${prog[Zorv_resource_mgr]}" ] || die "namespace hosts need the resource manager Zorv_resource_mgr built"
    # One configuration per machine, the same but for the machine's own directories
    # and segment; every machine has its own network stack, so the default ports do.
    local region=""
    [ -n "${prog[Zorv_region_mgr]}" ] &&
        region=$(printf '[region one]\nREGION_MGR_LIST = h1\nHEARTBEAT_PORT = 9690\nHEARTBEAT_INTERVAL = 1\nHEARTBEAT_MISSED = 3\n')
    mkdir -p -m 0755 "$dir/hosts"
    for i in $(seq 1 "$hosts"); do
        h=h$i
        make_own_dirs "$dir/hosts/$h"
        printf 'ZorvUserid = zvadmin\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = 0x%x\n' \
            $(( keybase + i * 0x100 )) >"$dir/hosts/$h/Zorv.cfg"
        { common_settings "$dir/hosts/$h"; echo "$region"; echo "$stanzas"; } >"$dir/hosts/$h/Zorv_config"
        configure "$dir/hosts/$h/Zorv.cfg" "$h"
    done
    echo "keybase=$keybase" >>"$dir/cluster.vars"
    echo "sp=9605" >>"$dir/cluster.vars"
    echo "host=h1" >>"$dir/cluster.vars"
    for i in $(seq 1 "$hosts"); do start_master "h$i"; done
    waitfor "$dir/hosts/h1/log/SchedLog" "ready: stream port" 20 || die "the scheduler did not start on h1"
    for i in $(seq 1 "$hosts"); do
        waitfor "$dir/cm.rec" "20 StartdInfo from h$i" 30 || die "the node daemon of h$i did not reach the central manager"
    done
}

case "$action" in
    up) up ;;
    down) down ;;
    status) status ;;
    run) run "$@" ;;
    *) usage ;;
esac
