#!/usr/bin/env bash
# Times the one-machine demo (scripts/demo.sh) after the build: the whole run and the
# time from the start to the job's output on screen (the demo's own stage clock).
#   bench/cluster_demo.sh [build dir] [runs]     (as root; default build/release, 5)
# Prints each run and the median with the spread (min..max).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
total=(); output=()
for i in $(seq 1 "$runs"); do
    s=$(date +%s.%N)
    out=$(scripts/demo.sh "$build" 2>&1)
    e=$(date +%s.%N)
    t=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$s" "$e")
    o=$(sed -n "s/^=== the job's output file (\([0-9.]*\) s)$/\1/p" <<<"$out")
    total+=("$t"); output+=("${o:-nan}")
    echo "run $i: demo $t s, output stage at ${o:-?} s, $(grep -c 'NOT YET' <<<"$out") stage(s) not there yet"
done
python3 - "${total[@]}" -- "${output[@]}" <<'PY'
import sys, statistics
a = sys.argv[1:]; k = a.index("--"); tot = [float(x) for x in a[:k]]; out = [float(x) for x in a[k+1:] if x != "nan"]
def show(name, v):
    if v: print("%s: median %.2f s (min %.2f, max %.2f, %d runs)" % (name, statistics.median(v), min(v), max(v), len(v)))
show("whole demo", tot); show("start to the output stage", out)
PY
