#!/usr/bin/env bash
# Start-up benchmark of the scheduler: a spool of N one-step jobs (default
# 100000), then Zorv_schedd from start to "ready", with its peak memory.
# Runs as root from a build directory: bench/schedd_startup.sh build/release [N]
# (ZV_BENCH_WRAP="perf record -g -o <file>" profiles the start; the memory figure is then the wrapper's.)
# ZV_BENCH_SCHEDDS="old new" ZV_BENCH_ROUNDS=3 starts each scheduler in turn on the same spool.
# ZV_BENCH_DIR=<dir> keeps the spool there: a later run with the same directory and N starts on it.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
jobs=${2:-100000}
[ "$(id -u)" = 0 ] || { echo "the scheduler runs as root; run as root" >&2; exit 1; }
keep=${ZV_BENCH_DIR:-}
if [ -n "$keep" ]; then mkdir -p "$keep"; dir=$(cd "$keep" && pwd); else dir=$(mktemp -d /tmp/zvbench.XXXXXX); fi
chmod 0711 "$dir"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ZORV_CONFIG="$dir/Zorv.cfg" "$build/configurator/Zorv_configurator" -d >/dev/null 2>&1 || true
    [ -n "$keep" ] || rm -rf "$dir"
}
trap cleanup EXIT
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

head -c 1024 /dev/urandom >"$dir/munge.key"; chmod 0400 "$dir/munge.key"
munged=$(command -v munged || echo /usr/sbin/munged)
"$munged" -F --force --socket="$dir/munge.sock" --key-file="$dir/munge.key" --log-file="$dir/munged.log" \
    --pid-file="$dir/munged.pid" --seed-file="$dir/munged.seed" >>"$dir/munged.log" 2>&1 &
pids+=($!)
export ZORV_MUNGE_SOCKET="$dir/munge.sock"
for _ in $(seq 1 50); do [ -S "$dir/munge.sock" ] && break; sleep 0.1; done

keybase=$(printf '0x7e%02x%02x00' $(( $$ & 0xff )) $(( RANDOM & 0xff )))
printf 'ZorvUserid = root\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = %s\n' "$keybase" >"$dir/Zorv.cfg"
cat >"$dir/Zorv_config" <<CFG
ADMINISTRATORS = root
SPOOL = $dir/spool
LOG = $dir/log
SCHEDD_STREAM_PORT = $(freeport)
SCHEDD_STATUS_PORT = $(freeport)
CENTRAL_MANAGER_PORT = $(freeport)
RESOURCE_MGR_PORT = $(freeport)
[machine localhost]
CENTRAL_MANAGER = true
RESOURCE_MANAGER = true
SCHEDD_HOST = true
CFG
export ZORV_CONFIG="$dir/Zorv.cfg"
"$build/configurator/Zorv_configurator" >"$dir/configurator.out" 2>&1

if [ -n "$keep" ] && [ "$(cat "$dir/jobs" 2>/dev/null)" = "$jobs" ]; then
    echo "spool of $jobs jobs kept in $dir"
else
    rm -rf "$dir/spool" "$dir/jobs"
    "$build/bench/bench_schedd_startup" "$dir/spool" "$jobs"
    [ -z "$keep" ] || echo "$jobs" >"$dir/jobs"
fi
echo "spool: $(du -sh "$dir/spool" | cut -f1)"

# ZV_BENCH_SCHEDDS names the schedulers to start in turn (default this build's),
# ZV_BENCH_ROUNDS how many times each (default 1), on the same spool.
schedds=${ZV_BENCH_SCHEDDS:-$build/schedd/Zorv_schedd}
for round in $(seq 1 "${ZV_BENCH_ROUNDS:-1}"); do
for bin in $schedds; do
rm -f "$dir/log/SchedLog"
t0=$(date +%s.%N)
${ZV_BENCH_WRAP:-} "$bin" -f -c "$dir" 2>"$dir/schedd.err" & schedd=$!
pids+=($schedd)
peak=0
while ! grep -q "ready: stream port" "$dir/log/SchedLog" 2>/dev/null; do
    kill -0 "$schedd" 2>/dev/null || { echo "scheduler ended:"; tail "$dir/log/SchedLog"; exit 1; }
    sleep 0.01
done
t1=$(date +%s.%N)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$schedd/status")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$schedd/status")
# CPU time of all its threads so far (user + system), which load does not stretch.
cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$schedd/stat")
# The main thread's alone: the load of the jobs into the trees runs there, after the readers.
main_cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$schedd/task/$schedd/stat")
echo "start to ready: $(echo "$t1 - $t0" | bc) s, cpu $cpu s (main thread $main_cpu s), peak memory $(( peak / 1024 )) MB, resident $rss KB, jobs $jobs ($bin, load $(cut -d' ' -f1 /proc/loadavg))"
grep "Done reading job queue\|Done requeuing" "$dir/log/SchedLog" | sed 's/^/  /'
kill -TERM "$schedd"; wait "$schedd" || true
done
done
