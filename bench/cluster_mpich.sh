#!/usr/bin/env bash
# MPICH steps on a namespace cluster of scripts/cluster.sh (as root):
#   bench/cluster_mpich.sh [build dir] [runs] [spawns]   (defaults build/release, 5, 40)
# spawn: an MPICH step of <spawns> tasks on one host whose master task runs
#   zvspawn.stdio to its own host once per task, one after the other; each task prints
#   the time at once. Per spawn, from just before zvspawn starts to the task's first
#   output (it was forked and exec'd and its output came back whole). Raw reference
#   of the same run: the same zvspawn for a step the node daemon does not have (167
#   answered at once by the node daemon), from its start to its exit.
# hello: a real MPICH hello world of 2 nodes x 4 ranks (mpiexec with its rsh launcher
#   zvspawn.stdio), from zvsubmit's start to the step's Completed in the history
#   (polled every 50 ms). Raw reference of the same run: mpiexec with its fork
#   launcher, 8 ranks on this machine.
# Each figure: median and spread over the samples; the load at the start.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-5}
spawns=${3:-40}
[ "$(id -u)" = 0 ] || { echo "cluster_mpich.sh: run as root (namespace hosts)" >&2; exit 1; }
command -v mpicc >/dev/null && command -v mpiexec >/dev/null ||
    { echo "cluster_mpich.sh: needs mpich and libmpich-dev" >&2; exit 1; }
. bench/cluster_work.sh zvmpich-bench
job=$work/job
mkdir -m 0755 "$job"
cat >"$job/hello.c" <<'EOF'
#include <mpi.h>
#include <stdio.h>
int main(int argc, char** argv) {
    int rank = 0, size = 0, sum = 0;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    printf("rank %d of %d sum %d\n", rank, size, sum);
    MPI_Finalize();
    return 0;
}
EOF
mpicc -o "$job/hello" "$job/hello.c"
cat >"$job/mpi.sh" <<EOF
#!/bin/sh
exec mpiexec -launcher rsh -launcher-exec $dir/bin/zvspawn.stdio -iface eth0 -f "\$ZORV_HOSTFILE" -n "\$ZORV_TOTAL_TASKS" ./hello
EOF
cat >"$job/spawn.sh" <<EOF
#!/bin/sh
# Real spawns of this step's tasks, then the raw reference.
host=\$(head -n 1 "\$ZORV_HOSTFILE")
i=0
while [ \$i -lt \$ZORV_TOTAL_TASKS ]; do
    t0=\$(date +%s%N)
    t1=\$($dir/bin/zvspawn.stdio "\$host" 'date +%s%N')
    echo "spawn \$t0 \$t1" >> $job/run/times
    i=\$((i + 1))
done
i=0
while [ \$i -lt \$ZORV_TOTAL_TASKS ]; do
    t0=\$(date +%s%N)
    ZORV_STEP_ID=nowhere.1.0 $dir/bin/zvspawn.stdio "\$host" /bin/true >/dev/null 2>&1 || true
    echo "raw \$t0 \$(date +%s%N)" >> $job/run/times
    i=\$((i + 1))
done
EOF
chmod 0755 "$job/hello" "$job/mpi.sh" "$job/spawn.sh"
chown -R "$user" "$job"
scripts/cluster.sh up --hosts 2 --dir "$dir" --build "$build" >/dev/null
printf '# load %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

jobfile() {  # name executable nodes per-node
    printf '[job]\nname = %s\nnotification = never\n[step one]\nexecutable = %s\ninitial directory = %s\n' \
        "$1" "$2" "$job" >"$job/$1.cmd"
    printf 'output = %s.out\nerror = %s.err\njob type = mpich\nnodes = %s\ntasks per node = %s\n' \
        "$1" "$1" "$3" "$4" >>"$job/$1.cmd"
    printf 'environment = ZORV_CONFIG; ZORV_MUNGE_SOCKET\n' >>"$job/$1.cmd"
    chmod 0644 "$job/$1.cmd"
}
# Submits and waits for the step's line in the history: "<ms from submit> <line>".
submit_wait() {
    local t0 out id line
    t0=$(date +%s%N)
    out=$(scripts/cluster.sh run --dir "$dir" --user "$user" -- zvsubmit "$job/$1.cmd")
    id=$(printf '%s' "$out" | sed -n 's/.*"\([^"]*\)".*/\1/p' | head -n 1).0
    for _ in $(seq 1 1200); do
        line=$(scripts/cluster.sh run --dir "$dir" -- zvhist 2>/dev/null | grep "^$id " || true)
        [ -n "$line" ] && break
        sleep 0.05
    done
    echo "$(( ($(date +%s%N) - t0) / 1000000 )) $line"
}
summary() {  # label values...
    python3 - "$@" <<'PY'
import statistics, sys
v = sorted(float(x) for x in sys.argv[2:])
if not v:
    print("%s: no samples" % sys.argv[1])
else:
    q = lambda p: v[min(len(v) - 1, int(p * len(v)))]
    print("%s: median %.1f ms (p10 %.1f, p90 %.1f; %.1f..%.1f) n=%d"
          % (sys.argv[1], statistics.median(v), q(0.1), q(0.9), v[0], v[-1], len(v)))
PY
}

# ---- spawn
mkdir -m 0755 "$job/run"
chown "$user" "$job/run"
jobfile spawn "$job/spawn.sh" 1 "$spawns"
r=$(submit_wait spawn)
echo "spawn step: $r"
spawn=$(awk '$1 == "spawn" && $3 != "" {printf "%.3f ", ($3 - $2) / 1e6}' "$job/run/times")
raw=$(awk '$1 == "raw" {printf "%.3f ", ($3 - $2) / 1e6}' "$job/run/times")
got=$(awk '$1 == "spawn" && $3 != ""' "$job/run/times" | wc -l)
head -n 2 "$job/run/times" | sed 's/^/  sample: /'
echo "spawn outputs back: $got of $spawns"
# shellcheck disable=SC2086
summary "zvspawn start to the task's first output" $spawn
# shellcheck disable=SC2086
summary "raw reference: zvspawn answered not found by the node daemon (167 round trip)" $raw

[ "${ZV_BENCH_SPAWN_ONLY:-}" = 1 ] && exit 0
# ---- hello
jobfile hello "$job/mpi.sh" 2 4
values=()
for i in $(seq 1 "$runs"); do
    r=$(submit_wait hello)
    echo "hello run $i: $r"
    case "$r" in *" Completed exit 0 "*) values+=("${r%% *}") ;; esac
    sleep 1
done
summary "2 nodes x 4 ranks, zvsubmit to Completed" "${values[@]}"
raws=()
for i in $(seq 1 "$runs"); do
    t0=$(date +%s%N)
    (cd "$job" && su "$user" -s /bin/sh -c "mpiexec -launcher fork -n 8 ./hello" >/dev/null)
    raws+=("$(( ($(date +%s%N) - t0) / 1000000 ))")
done
summary "raw reference: mpiexec -launcher fork -n 8 on this machine" "${raws[@]}"
