#!/usr/bin/env bash
# The cost of width: namespace clusters of scripts/cluster.sh (as root).
#   bench/cluster_scale.sh [build dir] [runs]     (default build/release, 3 runs)
# For 25, 50 and 100 hosts: the ready time of "up" (every machine at the central
# manager and up at the resource manager). For 1, 25 and 100 hosts: the end-to-end
# throughput of /bin/true jobs from 8 submitters (ZV_BENCH_JOBS, 10,000; the one-host
# cluster ZV_BENCH_JOBS_ONE, 2,000), with the CPU seconds and the peak and final
# resident memory of the scheduler, the resource manager and the central manager
# stand-in on h1 over the run; and the heartbeat detection time of a host cut off
# the wire (until the resource manager shows its adapter down) and of its return.
# Needs tests/scale/zv_submit_many in the build. Prints each run, the medians with
# their spread (min..max), and the growth from 25 to 100 hosts (the 100-host figure
# over the 25-host one: 4 would be linear in the hosts). The tree start of one step
# over 100 node daemons is bench_startd_tree's (build/release/bench/bench_startd_tree 100).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-3}
jobs=${ZV_BENCH_JOBS:-10000}
jobs_one=${ZV_BENCH_JOBS_ONE:-2000}
[ "$(id -u)" = 0 ] || { echo "cluster_scale.sh: run as root (namespace hosts)" >&2; exit 1; }
submitter=$build/tests/scale/zv_submit_many
[ -x "$submitter" ] || { echo "cluster_scale.sh: no $submitter: cmake --build $build --target zv_submit_many" >&2; exit 1; }
. bench/cluster_work.sh zvscale-bench
mkdir -m 0755 "$work/job"
chown "$user" "$work/job"
printf '[job]\nname = bench\nnotification = never\n[step one]\nexecutable = /bin/true\ninitial directory = %s\n' \
    "$work/job" >"$work/job/true.cmd"
chmod 0644 "$work/job/true.cmd"
results=$work/results
: >"$results"
record() { echo "$*" >>"$results"; }  # record <figure> <hosts> <value>
now() { date +%s%N; }
secs() { python3 -c "import sys; print('%.2f' % ((int(sys.argv[2]) - int(sys.argv[1])) / 1e9))" "$1" "$2"; }

up() {  # up <hosts>: the ready time in seconds
    local out
    out=$(scripts/cluster.sh up --hosts "$1" --dir "$dir" --build "$build" 2>&1) || { echo "$out" >&2; exit 1; }
    sed -n 's/^ready in \([0-9.]*\) s:.*/\1/p' <<<"$out"
}
down() { scripts/cluster.sh down --dir "$dir" >/dev/null; }
in_host() { local h=$1; shift; scripts/cluster.sh run --dir "$dir" --host "$h" --user root -- "$@"; }
# A daemon's pid on h1, by its name in the master's log.
pid_of() { sed -n "s/.* $1 started, pid = \([0-9]*\).*/\1/p" "$dir/hosts/h1/log/MasterLog" | tail -1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mem_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

throughput() {  # throughput <hosts> <jobs>
    local n=$1 j=$2 s step t0 t1 done=0
    local daemons="Zorv_schedd Zorv_resource_mgr Zorv_negotiator" d
    declare -A pid ticks
    for d in $daemons; do pid[$d]=$(pid_of "$d"); ticks[$d]=$(cpu_ticks "${pid[$d]}"); done
    step=$(( n / 8 )); [ "$step" -ge 1 ] || step=1
    t0=$(now)
    local subs=()
    for s in $(seq 0 7); do
        scripts/cluster.sh run --dir "$dir" --host "h$(( 1 + (s * step) % n ))" --user "$user" -- "$submitter" \
            -h 10.213.0.1 -p 9605 -n $(( j / 8 + (s < j % 8 ? 1 : 0) )) "$work/job/true.cmd" >"$work/submit.$s" 2>&1 &
        subs+=("$!")
    done
    wait "${subs[@]}" || { echo "cluster_scale.sh: a submitter failed: $(grep -hv '^h' "$work"/submit.* | head -3)" >&2; exit 1; }
    local submitted; submitted=$(secs "$t0" "$(now)")
    record "submitted(s)" "$n" "$submitted"
    while :; do
        if [ -z "$(in_host h1 "$dir/bin/zvq")" ]; then
            done=$(in_host h1 "$dir/bin/zvhist" | grep -c '^h[0-9]*\.[0-9]*\.0 .* Completed ' || true)
            [ "$done" -lt "$j" ] || break
        fi
        sleep 0.5
    done
    t1=$(now)
    local took; took=$(secs "$t0" "$t1")
    local rate; rate=$(python3 -c "print('%.1f' % ($j / $took))")
    local line="$n hosts: $j jobs in $took s, $rate jobs/s (all submitted after $submitted s)"
    record "throughput(jobs/s)" "$n" "$rate"
    for d in $daemons; do
        local cpu; cpu=$(python3 -c "print('%.2f' % (($(cpu_ticks "${pid[$d]}") - ${ticks[$d]}) / $(getconf CLK_TCK)))")
        local hwm rss; hwm=$(mem_kb "${pid[$d]}" VmHWM); rss=$(mem_kb "${pid[$d]}" VmRSS)
        line+="; $d cpu $cpu s, peak $((hwm / 1024)) MB, now $((rss / 1024)) MB"
        record "$d-cpu(s)" "$n" "$cpu"
        record "$d-peak(MB)" "$n" "$(( hwm / 1024 ))"
    done
    echo "  $line"
}

# heartbeat <hosts>: cuts the last host off, times the resource manager's HB_DOWN for
# its adapter and, after the heal, its HB_UP.
adapter_state() {
    in_host h1 "$dir/bin/zv_outsched" -h 10.213.0.1 -p 9618 query machines 2>/dev/null |
        sed -n "s/^machine h$1 .*,10\.213\.0\.$1,[^,]*,[0-9]*,\[\],\([0-9]\)\].*/\1/p"
}
heartbeat() {
    local n=$1 t0 t1 t2
    scripts/cluster.sh cut --dir "$dir" "h$n" >/dev/null
    t0=$(now)
    until [ "$(adapter_state "$n")" = 2 ]; do sleep 0.1; done
    t1=$(now)
    scripts/cluster.sh heal --dir "$dir" >/dev/null
    t2=$(now)
    until [ "$(adapter_state "$n")" = 1 ]; do sleep 0.1; done
    local down upagain; down=$(secs "$t0" "$t1"); upagain=$(secs "$t2" "$(now)")
    record "heartbeat-down(s)" "$n" "$down"
    record "heartbeat-up(s)" "$n" "$upagain"
    echo "  $n hosts: a cut host down at the resource manager in $down s, up $upagain s after the heal"
}

echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); heartbeat 1 s, 3 missed"
echo "== ready time"
for r in $(seq 1 "$runs"); do
    for n in 25 50 100; do
        t=$(up "$n"); down
        record "ready(s)" "$n" "$t"
        echo "  run $r: $n hosts ready in $t s"
    done
done
echo "== throughput, daemons' CPU and memory over the run, heartbeat detection"
for r in $(seq 1 "$runs"); do
    for n in 1 25 100; do
        up "$n" >/dev/null
        if [ "$n" = 1 ]; then throughput 1 "$jobs_one"; else throughput "$n" "$jobs"; heartbeat "$n"; fi
        down
    done
done
echo "== medians (min..max) and growth from 25 to 100 hosts"
python3 - "$results" <<'PY'
import sys, statistics, collections
v = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f, n, x = line.split()
    v[(f, int(n))].append(float(x))
for f in sorted({k[0] for k in v}):
    cells, med = [], {}
    for n in sorted(k[1] for k in v if k[0] == f):
        xs = v[(f, n)]
        med[n] = statistics.median(xs)
        cells.append("%d hosts %.2f (%.2f..%.2f)" % (n, med[n], min(xs), max(xs)))
    growth = ""
    if 25 in med and 100 in med and med[25] > 0:
        growth = "; 100/25 = %.2f" % (med[100] / med[25])
    print("  %s: %s%s" % (f, ", ".join(cells), growth))
PY
