#!/usr/bin/env bash
# The launcher stand-in's start of a wide parallel step (as root):
#   bench/cluster_launcher.sh [build dir] [hosts] [tasks per host] [runs]
# (defaults build/release, 8, 8, 3). A namespace cluster of scripts/cluster.sh runs a
# parallel step of hosts x tasks per host whose master task notes the time and runs
# zvdrx in one mode (task: 76 per task; node: 130 per host and the node agent); each
# task notes its start time. The figure is the time from the master task's start (it
# follows InitiateExecutable at once) to the last task's start, per run and mode,
# printed with the median and spread (min..max), beside the raw reference of the same
# run: as many fork+exec of "/bin/sh -c" at once (a task is one), until the last ran.
# Mode mpich runs the same tasks as an MPICH step (zvdrx: 167 per task): besides the
# start, the time from the last task's start (each ends at once) until the master
# starter has counted every task's end (its own, and SendTaskStatus 168 from the
# other hosts' starters), by the millisecond stamps of its log; raw reference: as
# many one-shot loopback TCP exchanges (connect, 16 bytes each way, close).
set -euo pipefail
cd "$(dirname "$0")/.."
# Millisecond stamps in the daemons' and starters' logs.
export ZV_LOG_MSEC=1
build=$(cd "${1:-build/release}" && pwd)
hosts=${2:-8}
per=${3:-8}
runs=${4:-3}
[ "$(id -u)" = 0 ] || { echo "cluster_launcher.sh: run as root (namespace hosts)" >&2; exit 1; }
. bench/cluster_work.sh zvlauncher-bench
job=$work/job
mkdir -m 0755 "$job"
chown "$user" "$job"
total=$((hosts * per))
cat >"$job/rank.sh" <<EOF
#!/bin/sh
date +%s%N > $job/run/task.\$ZVDRX_TASK_ID
EOF
cat >"$job/drx.sh" <<EOF
#!/bin/sh
date +%s%N > $job/run/master
exec $dir/bin/zvdrx -m "\$1" $job/rank.sh
EOF
chmod 0755 "$job/rank.sh" "$job/drx.sh"
# The starters log their job lines (the master's count of task ends).
ZV_DEMO_CONFIG="STARTER_DEBUG = 0x100001" scripts/cluster.sh up --hosts "$hosts" --dir "$dir" --build "$build" >/dev/null
printf '# %s hosts x %s tasks; load %s\n' "$hosts" "$per" "$(cut -d' ' -f1-3 /proc/loadavg)"
counts=()
for mode in task node mpich; do
    values=()
    type=parallel
    [ "$mode" = mpich ] && type=mpich
    for r in $(seq 1 "$runs"); do
        rm -rf "$job/run"
        mkdir -m 0755 "$job/run"
        chown "$user" "$job/run"
        printf '[job]\nname = drx\nnotification = never\n[step one]\nexecutable = %s/drx.sh\narguments = %s\n' \
            "$job" "$mode" >"$job/drx.cmd"
        printf 'initial directory = %s\njob type = %s\nnodes = %s\ntasks per node = %s\n' "$job" "$type" \
            "$hosts" "$per" >>"$job/drx.cmd"
        printf 'environment = ZORV_CONFIG; ZORV_MUNGE_SOCKET\n' >>"$job/drx.cmd"
        chmod 0644 "$job/drx.cmd"
        before=$(cat "$dir"/hosts/h*/log/StarterLog 2>/dev/null | grep -c "All $total tasks of the step have reported their end." || true)
        scripts/cluster.sh run --dir "$dir" --user "$user" -- zvsubmit "$job/drx.cmd" >/dev/null
        for _ in $(seq 1 600); do
            [ "$(find "$job/run" -name 'task.*' | wc -l)" -ge "$total" ] && break
            sleep 0.1
        done
        v=$(python3 - "$job/run" "$total" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
t0 = int(open(os.path.join(d, "master")).read())
ts = [int(open(os.path.join(d, f)).read()) for f in os.listdir(d) if f.startswith("task.")]
print("%.1f" % ((max(ts) - t0) / 1e6) if len(ts) == n else "missing")
PY
)
        echo "$mode run $r: $v ms"
        values+=("$v")
        if [ "$mode" = mpich ]; then
            line=""
            for _ in $(seq 1 100); do
                if [ "$(cat "$dir"/hosts/h*/log/StarterLog | grep -c "All $total tasks of the step have reported their end.")" -gt "$before" ]; then
                    line=$(cat "$dir"/hosts/h*/log/StarterLog | grep "All $total tasks of the step have reported their end." | sort | tail -n 1)
                    break
                fi
                sleep 0.1
            done
            c=$(python3 - "$job/run" "$line" <<'PY'
import datetime, os, sys
d, line = sys.argv[1], sys.argv[2]
if not line:
    print("missing"); sys.exit()
t = datetime.datetime.strptime(" ".join(line.split()[:2]), "%Y-%m-%d %H:%M:%S.%f").timestamp() * 1e3
last = max(int(open(os.path.join(d, f)).read()) for f in os.listdir(d) if f.startswith("task.")) / 1e6
print("%.1f" % (t - last))
PY
)
            echo "mpich run $r: every end counted $c ms after the last task's start"
            counts+=("$c")
        fi
        sleep 2
    done
    python3 - "$mode" "${values[@]}" <<'PY'
import statistics, sys
v = sorted(float(x) for x in sys.argv[2:] if x != "missing")
if v: print("%s: median %.1f ms (%.1f..%.1f) over %d runs" % (sys.argv[1], statistics.median(v), v[0], v[-1], len(v)))
PY
done
python3 - "${counts[@]}" <<'PY'
import statistics, sys
v = sorted(float(x) for x in sys.argv[1:] if x != "missing")
if v: print("mpich: every status counted by the master: median %.1f ms (%.1f..%.1f) over %d runs" % (statistics.median(v), v[0], v[-1], len(v)))
PY
echo "raw reference, same run: $total one-shot loopback TCP exchanges, one after the other:"
python3 - "$total" <<'PY'
import socket, statistics, sys, threading, time
n = int(sys.argv[1])
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(256)
def serve():
    for _ in range(5 * n):
        c, _ = srv.accept()
        c.recv(16)
        c.sendall(b"x" * 16)
        c.close()
threading.Thread(target=serve, daemon=True).start()
v = []
for _ in range(5):
    t = time.perf_counter()
    for _ in range(n):
        s = socket.create_connection(srv.getsockname())
        s.sendall(b"y" * 16)
        s.recv(16)
        s.close()
    v.append((time.perf_counter() - t) * 1000)
v.sort()
print("  median %.1f ms (%.1f..%.1f) over %d runs" % (statistics.median(v), v[0], v[-1], len(v)))
PY
echo "raw reference, same run: $total fork+exec of /bin/sh -c at once, until the last has run:"
python3 - "$total" <<'PY'
import os, sys, time, statistics
n = int(sys.argv[1])
v = []
for _ in range(5):
    r, w = os.pipe()
    t = time.perf_counter()
    pids = []
    for _ in range(n):
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.set_inheritable(w, True)
            os.execv("/bin/sh", ["sh", "-c", "printf x >&%d" % w])
        pids.append(pid)
    os.close(w)
    got = 0
    while got < n:
        got += len(os.read(r, n))
    v.append((time.perf_counter() - t) * 1000)
    for p in pids:
        os.waitpid(p, 0)
    os.close(r)
v.sort()
print("  median %.1f ms (%.1f..%.1f) over %d runs" % (statistics.median(v), v[0], v[-1], len(v)))
PY
