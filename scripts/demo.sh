#!/usr/bin/env bash
# Runs the demo from a build directory: the scheduler on a one-machine configuration
# with the central manager stand-in and the fake resource manager, all in a temporary directory
# with a private munged and a private configuration segment. Shows the scheduler's
# start-up banner and the transactions the peers received, then stops it with SIGTERM.
set -euo pipefail
# The programs the demo runs (scripts/setup.sh demo builds only these).
targets="Zorv_schedd Zorv_startd Zorv_configurator Zorv_negotiator zv_fakeresmgr"
[ "${1:-}" = --targets ] && { echo "$targets"; exit 0; }
build=$(cd "${1:-build/release}" && pwd)
echo "Zorvane demo: build in $build"
echo "--- version lines ---"
for p in schedd/Zorv_schedd startd/Zorv_startd platform/negotiator/Zorv_negotiator configurator/Zorv_configurator; do "$build/$p" -v | sed 's/^/  /'; done
[ "$(id -u)" = 0 ] || { echo "the scheduler runs as root; run the demo as root" >&2; exit 1; }

dir=$(mktemp -d /tmp/zvdemo.XXXXXX)
chmod 0711 "$dir"
pids=()
cleanup() {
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

cm=$(freeport); rm_=$(freeport); sp=$(freeport); st=$(freeport); np=$(freeport); nd=$(freeport)
keybase=$(printf '0x7d%02x%02x00' $(( $$ & 0xff )) $(( RANDOM & 0xff )))
cat >"$dir/Zorv.cfg" <<CFG
ZorvUserid = root
ZorvConfig = Zorv_config
ZorvConfigShmKeyBase = $keybase
CFG
cat >"$dir/Zorv_config" <<CFG
ADMINISTRATORS = root
SPOOL = $dir/spool
LOG = $dir/log
SCHEDD_INTERVAL = 2
SCHEDD_STREAM_PORT = $sp
SCHEDD_STATUS_PORT = $st
CENTRAL_MANAGER_PORT = $cm
RESOURCE_MGR_PORT = $rm_
COLLECTOR_PORT = $cm
STARTD_STREAM_PORT = $np
STARTD_DGRAM_PORT = $nd
EXECUTE = $dir/execute
STARTER_PROGRAM = /bin/true
POLLING_FREQUENCY = 1
[machine localhost]
CENTRAL_MANAGER = true
RESOURCE_MANAGER = true
SCHEDD_HOST = true
CFG
export ZORV_CONFIG="$dir/Zorv.cfg"
"$build/configurator/Zorv_configurator" >"$dir/configurator.out" 2>&1

"$build/platform/negotiator/Zorv_negotiator" -f -c "$dir" -o "$dir/cm.rec" 2>"$dir/cm.log" & pids+=($!)
"$build/platform/fakeresmgr/zv_fakeresmgr" -f -p "$rm_" -o "$dir/resmgr.rec" 2>"$dir/resmgr.log" & pids+=($!)
waitfor "$dir/cm.log" "ready" 10; waitfor "$dir/resmgr.log" "ready" 10

"$build/schedd/Zorv_schedd" -f -c "$dir" 2>"$dir/schedd.err" & schedd=$!
waitfor "$dir/log/SchedLog" "ready: stream port" 20
echo "--- scheduler log (banner) ---"
grep -A3 -B1 "ZORV_SCHEDD STARTING UP" "$dir/log/SchedLog" | sed 's/^/  /'
waitfor "$dir/resmgr.rec" "19 ScheddInfo" 10
echo "--- central manager received ---";  sed 's/^/  /' "$dir/cm.rec"
echo "--- resource manager received ---"; sed 's/^/  /' "$dir/resmgr.rec"
grep "Setting job key range\|job key" "$dir/log/SchedLog" | sed 's/^/  /' || true

# The node daemon beside the scheduler: it reports its machine to the central
# manager stand-in, which decodes the record and shows it on its control socket.
"$build/startd/Zorv_startd" -f -c "$dir" 2>"$dir/startd.err" & startd=$!
waitfor "$dir/log/StartLog" "ready: stream port" 20
echo "--- node daemon log (banner) ---"
grep -A3 -B1 "ZORV_STARTD STARTING UP" "$dir/log/StartLog" | sed 's/^/  /'
waitfor "$dir/cm.rec" "20 StartdInfo" 20
echo "--- central manager: the node's machine record (control socket \"machine\") ---"
python3 - "$dir/negotiator.ctl" <<'PY' | tr ' ' '\n' | sed -n '1,60p' | sed 's/^/  /'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"machine\n")
out = b""
while not out.endswith(b".\n"):
    b = s.recv(65536)
    if not b: break
    out += b
print(out.decode().split("\n")[0])
PY
kill -TERM "$startd"
rc=0; wait "$startd" || rc=$?
echo "--- node daemon shutdown (exit status $rc) ---"
grep "shutting down\|Shutdown completed" "$dir/log/StartLog" | sed 's/^/  /'
kill -TERM "$schedd"
rc=0; wait "$schedd" || rc=$?
echo "--- shutdown (exit status $rc) ---"
grep "shutting down\|Shutdown completed" "$dir/log/SchedLog" | sed 's/^/  /'
