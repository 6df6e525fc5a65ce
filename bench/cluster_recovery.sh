#!/usr/bin/env bash
# The scheduler's recovery on the one-machine cluster (scripts/demo.sh), as root:
#   bench/cluster_recovery.sh [build dir] [runs] [queued] [running]
# (defaults build/release, 3, 100, 8). Each run: a machine of <running> starters runs
# that many jobs and holds <queued> short ones in the queue; the scheduler gets
# SIGKILL and the running jobs are let go at once; the master restarts the scheduler.
# The demo fails unless every job runs exactly once. Prints each run and the median
# with the spread of the times from the kill to the first new dispatch and until the
# queue is empty, beside the raw reference of the same run (fork+exec of /bin/true).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-3}
queued=${3:-100}
running=${4:-8}
dispatch=(); empty=()
for i in $(seq 1 "$runs"); do
    out=$(ZV_LOG_MSEC=1 ZV_DEMO_MACHINE_CONFIG="MAX_STARTERS = $running" ZV_DEMO_BENCH_RECOVERY="$queued $running" \
          scripts/demo.sh "$build" 2>&1) || { echo "$out" | tail -30; exit 1; }
    line=$(grep "after the kill:" <<<"$out")
    echo "run $i:$(sed 's/^ *after the kill://' <<<"$line"); $(grep "steps ran" <<<"$out" | sed 's/^ *//')"
    dispatch+=("$(sed -n 's/.*first new dispatch \([0-9]*\) ms.*/\1/p' <<<"$line")")
    empty+=("$(sed -n 's/.*queue empty \([0-9]*\) ms.*/\1/p' <<<"$line")")
done
python3 - "${dispatch[@]}" -- "${empty[@]}" <<'PY'
import sys, statistics, os, time
a = sys.argv[1:]; k = a.index("--")
def show(name, v):
    v = [float(x) for x in v if x]
    if v: print("%s: median %.0f ms (min %.0f, max %.0f, %d runs)" % (name, statistics.median(v), min(v), max(v), len(v)))
show("kill to the first new dispatch", a[:k]); show("kill to an empty queue", a[k+1:])
r = []
for _ in range(200):
    t = time.perf_counter(); pid = os.fork()
    if pid == 0: os.execv("/bin/true", ["true"])
    os.waitpid(pid, 0); r.append((time.perf_counter() - t) * 1000)
r.sort(); print("raw reference: fork+exec+wait of /bin/true median %.2f ms (min %.2f, max %.2f)" % (r[100], r[0], r[-1]))
PY
