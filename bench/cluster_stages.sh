#!/usr/bin/env bash
# The stage split of the one-machine cluster (scripts/demo.sh), as root:
#   bench/cluster_stages.sh [build dir] [sequential jobs] ["N P" throughput] [starters] [prestarted]
# (defaults build/release, 200, "1000 10", 1, the node's default of 1 prestarted
# starter). Runs the demo once with millisecond log
# stamps and the scheduler's arrival trace: the sequential jobs one after another,
# then N /bin/true jobs from P parallel submitters, on a machine of that many
# starters; then splits each run by stage (bench/cluster_stages.py). The demo submits
# as its user through setpriv (ZV_DEMO_RUNUSER=1: through runuser, with PAM).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
seq_jobs=${2:-200}
thr=${3:-1000 10}
starters=${4:-1}
machine="MAX_STARTERS = $starters"
[ -n "${5:-}" ] && machine+=$'\n'"PRESTARTED_STARTERS = $5"
out=$(mktemp /tmp/zvstages.XXXXXX)
trap 'rm -f "$out"' EXIT
ZV_LOG_MSEC=1 ZV_DEMO_KEEP=1 ZV_DEMO_BENCH_JOBS=$seq_jobs ZV_DEMO_BENCH_THROUGHPUT=$thr \
    ZV_DEMO_CONFIG="SCHEDD_DEBUG = 0x2000000000b" ZV_DEMO_MACHINE_CONFIG="$machine" \
    scripts/demo.sh "$build" >"$out" 2>&1 || { cat "$out"; exit 1; }
grep -A1 "^=== start latency\|^=== throughput" "$out" || true
dir=$(sed -n 's/^kept //p' "$out")
[ -d "$dir" ] || { cat "$out"; exit 1; }
read -r tn _ <<<"$thr"
# Job 1 is the demo's own; the sequential jobs follow, then the throughput run's.
[ "$seq_jobs" -gt 0 ] && bench/cluster_stages.py "$dir" --jobs "2-$((seq_jobs + 1))" --submitted "$dir/submitted.txt"
[ "$tn" -gt 0 ] && bench/cluster_stages.py "$dir" --jobs "$((seq_jobs + 2))-$((seq_jobs + 1 + tn))"
echo "raw reference, same run: fork+exec+wait of /bin/true, median of 200:"
python3 - <<'PY'
import os, time, statistics
v = []
for _ in range(200):
    t = time.perf_counter(); pid = os.fork()
    if pid == 0:
        os.execv("/bin/true", ["true"])
    os.waitpid(pid, 0); v.append((time.perf_counter() - t) * 1000)
v.sort(); print("  median %.2f ms, p10 %.2f, p90 %.2f, min %.2f, max %.2f" % (v[100], v[20], v[180], v[0], v[-1]))
PY
ref="$build/bench/bench_fork_setuid_exec"
if [ "$tn" -gt 0 ] && [ -x "$ref" ]; then
    echo "raw reference, same run: $tn jobs' fork, setuid to zvdemo and exec of /bin/true, $starters in parallel:"
    echo "  $("$ref" "$tn" "$starters" "$(id -u zvdemo)" "$(id -g zvdemo)")"
fi
rm -rf "$dir"
