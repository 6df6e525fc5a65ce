#!/usr/bin/env bash
# Runs the demo from a build directory: the master starts the machine's daemons (the
# central manager stand-in and the scheduler) on a one-machine configuration, with the
# fake resource manager on "localhost", all in a temporary directory with a private
# munged and a private configuration segment. Shows the master's start-up, the
# scheduler's banner and the transactions the managers received, then stops the master
# with SIGTERM, which stops its daemons.
set -euo pipefail
# The programs the demo runs (scripts/setup.sh demo builds only these).
targets="Zorv_master Zorv_schedd Zorv_startd Zorv_negotiator Zorv_configurator zv_fakeresmgr zvsubmit"
[ "${1:-}" = --targets ] && { echo "$targets"; exit 0; }
build=$(cd "${1:-build/release}" && pwd)
echo "Zorvane demo: build in $build"
echo "--- version lines ---"
for p in master/Zorv_master schedd/Zorv_schedd startd/Zorv_startd platform/negotiator/Zorv_negotiator configurator/Zorv_configurator; do
    "$build/$p" -v | sed 's/^/  /'
done
[ "$(id -u)" = 0 ] || { echo "the master runs as root; run the demo as root" >&2; exit 1; }

dir=$(mktemp -d /tmp/zvdemo.XXXXXX)
chmod 0711 "$dir"
pids=()
cleanup() {
    master=$(sed -n 's/.*Zorv_master: process id \([0-9]*\).*/\1/p' "$dir/log/MasterLog" 2>/dev/null | tail -1)
    [ -n "$master" ] && kill -TERM "$master" 2>/dev/null && for _ in $(seq 1 50); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ZORV_CONFIG="$dir/Zorv.cfg" "$build/configurator/Zorv_configurator" -d >/dev/null 2>&1 || true
    [ -n "${ZV_DEMO_KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitfor() {  # waitfor <file> <text> <seconds>
    for _ in $(seq 1 $(( $3 * 10 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1" >&2; return 1
}

# Private munged.
head -c 1024 /dev/urandom >"$dir/munge.key"; chmod 0400 "$dir/munge.key"
munged=$(command -v munged || echo /usr/sbin/munged)
"$munged" -F --force --socket="$dir/munge.sock" --key-file="$dir/munge.key" --log-file="$dir/munged.log" \
    --pid-file="$dir/munged.pid" --seed-file="$dir/munged.seed" >>"$dir/munged.log" 2>&1 &
pids+=($!)
export ZORV_MUNGE_SOCKET="$dir/munge.sock"
for _ in $(seq 1 50); do [ -S "$dir/munge.sock" ] && break; sleep 0.1; done

cm=$(freeport); rm_=$(freeport); sp=$(freeport); st=$(freeport)
mp=$(freeport); md=$(freeport); np=$(freeport); nd=$(freeport)
host=$(hostname)
mkdir -m 1777 "$dir/comm"; chmod 1777 "$dir/comm"
keybase=$(printf '0x7d%02x%02x00' $(( $$ & 0xff )) $(( RANDOM & 0xff )))
cat >"$dir/Zorv.cfg" <<CFG
ZorvUserid = root
ZorvConfig = Zorv_config
ZorvConfigShmKeyBase = $keybase
CFG
# This machine runs the central manager stand-in, the scheduler and the node daemon, all
# started by the master; the fake resource manager answers on "localhost". The master starts the
# stand-in through a small script that adds its record file.
printf '#!/bin/sh\nexec "%s" "$@" -o "%s"\n' "$build/platform/negotiator/Zorv_negotiator" "$dir/cm.rec" >"$dir/negotiator"
chmod 0755 "$dir/negotiator"
cat >"$dir/Zorv_config" <<CFG
ADMINISTRATORS = root
BIN = $build/master
SPOOL = $dir/spool
LOG = $dir/log
COMM = $dir/comm
SCHEDD_PROGRAM = $build/schedd/Zorv_schedd
STARTD_PROGRAM = $build/startd/Zorv_startd
STARTER_PROGRAM = /bin/true
EXECUTE = $dir/execute
POLLING_FREQUENCY = 1
COLLECTOR_PORT = $cm
NEGOTIATOR_PROGRAM = $dir/negotiator
SCHEDD_INTERVAL = 2
SCHEDD_STREAM_PORT = $sp
SCHEDD_STATUS_PORT = $st
CENTRAL_MANAGER_PORT = $cm
RESOURCE_MGR_PORT = $rm_
MASTER_STREAM_PORT = $mp
MASTER_DGRAM_PORT = $md
STARTD_STREAM_PORT = $np
STARTD_DGRAM_PORT = $nd
[machine localhost]
RESOURCE_MANAGER = true
STARTD = false
[machine $host]
CENTRAL_MANAGER = true
SCHEDD_HOST = true
STARTD = true
CFG
export ZORV_CONFIG="$dir/Zorv.cfg"
export ZORV_MAIL_DIR="$dir/mail"; mkdir -p "$ZORV_MAIL_DIR"
"$build/configurator/Zorv_configurator" >"$dir/configurator.out" 2>&1

"$build/platform/fakeresmgr/zv_fakeresmgr" -f -p "$rm_" -o "$dir/resmgr.rec" 2>"$dir/resmgr.log" & pids+=($!)
waitfor "$dir/resmgr.log" "ready" 10

# The master checks that the daemon ports are free, prints its banner and returns once
# its start-up gate has passed (the waiting parent ends by SIGKILL).
echo "--- Zorv_master (start-up gate) ---"
rc=$(sh -c '"$1" >"$2" 2>&1; echo $?' sh "$build/master/Zorv_master" "$dir/master.out")
sed '/^Killed$/d; s/^/  /' "$dir/master.out"
echo "  (status $rc: the waiting starter was released with SIGKILL once the gate passed)"
[ "$rc" = 137 ] || { echo "the master did not start (status $rc)" >&2; exit 1; }
waitfor "$dir/log/SchedLog" "ready: stream port" 20
echo "--- master log ---"
grep "process id\|started, pid" "$dir/log/MasterLog" | sed 's/^/  /'
echo "--- scheduler log (banner) ---"
grep -A3 -B1 "ZORV_SCHEDD STARTING UP" "$dir/log/SchedLog" | sed 's/^/  /'

waitfor "$dir/resmgr.rec" "19 ScheddInfo" 20
waitfor "$dir/cm.rec" "19 ScheddInfo" 20
echo "--- central manager received ---";  sed 's/^/  /' "$dir/cm.rec"
echo "--- resource manager received ---"; sed 's/^/  /' "$dir/resmgr.rec"
grep "Setting job key range\|job key" "$dir/log/SchedLog" | sed 's/^/  /' || true

# The node daemon reports its machine to the central manager stand-in, which decodes
# the record and shows it on its control socket.
waitfor "$dir/log/StartLog" "ready: stream port" 20
echo "--- node daemon log (banner) ---"
grep -A3 -B1 "ZORV_STARTD STARTING UP" "$dir/log/StartLog" | sed 's/^/  /'
waitfor "$dir/cm.rec" "20 StartdInfo" 20
echo "--- central manager: the node's machine record (control socket \"machine\") ---"
python3 - "$dir/comm/negotiator.ctl" <<'PY' | tr ' ' '\n' | sed 's/^/  /'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"machine\n")
out = b""
while not out.endswith(b".\n"):
    b = s.recv(65536)
    if not b: break
    out += b
print(out.decode().split("\n")[0])
PY
# A job submitted with zvsubmit: its files in the spool, the job at the central
# manager stand-in, which matches it and sends it to the node (JobStart).
printf '#!/bin/sh\necho hello from the demo job\n' >"$dir/hello.sh"; chmod 0755 "$dir/hello.sh"
cat >"$dir/hello.cmd" <<JCF
[job]
name = hello
notification = never
[step one]
executable = $dir/hello.sh
output = $dir/hello.out
JCF
echo "--- zvsubmit ---"
"$build/platform/submit/zvsubmit" -h localhost -p "$sp" "$dir/hello.cmd" | sed 's/^/  /'
echo "--- spool files of the job ---"
ls "$dir/spool" | grep '^job[0-9]' | sed 's/^/  /'
if waitfor "$dir/cm.rec" "JobArrived" 10 2>/dev/null; then
    waitfor "$dir/cm.rec" "JobStart" 10 2>/dev/null || true
    echo "--- central manager: the job arrived, was matched and sent ---"
    grep "JobArrived\|JobStart" "$dir/cm.rec" | sed 's/^/  /'
fi
master=$(sed -n 's/.*Zorv_master: process id \([0-9]*\).*/\1/p' "$dir/log/MasterLog" | tail -1)
kill -TERM "$master"
for _ in $(seq 1 100); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
echo "--- shutdown ---"
grep "Received SIGTERM\|all daemons have ended" "$dir/log/MasterLog" | sed 's/^/  /'
grep "shutting down\|Shutdown completed" "$dir/log/SchedLog" | sed 's/^/  /'
grep "shutting down\|Shutdown completed" "$dir/log/StartLog" | sed 's/^/  /'
