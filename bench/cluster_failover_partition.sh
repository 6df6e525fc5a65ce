#!/usr/bin/env bash
# A partition of the central manager's host and its healing, with queued jobs, as root:
#   bench/cluster_failover_partition.sh [build dir] [jobs] [runs]   (default build/release, 200, 3)
# A 4-host failover cluster (scripts/cluster.sh up --failover: h1 the managers' host,
# h2 the alternate and the scheduler). Each run: h1's stand-in is paused while <jobs>
# jobs are queued, then h1 is cut off the wire with every process of it left running
# and its stand-in resumed: timed from the cut to h2's takeover line and to h2's
# stand-in's announcement (bound: T..2T after the last heartbeat, T = 2 s). Once h2 has
# started jobs, h1 is healed: timed from the heal to h2's return to stand-by (bound
# 2H + 1 s = 3 s). Then every queued job must have run exactly once (one dispatch in
# the node daemons' Running reports, at most one JobStart the scheduler accepted). Raw reference of
# the same run: the heartbeat interval H (1 s) and T. Needs tests/scale's
# zv_submit_many in the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=${2:-200}
runs=${3:-3}
. bench/cluster_failover.sh zvbench_fopart "$build"
python3 - "$d" "$build" "$jobs" "$runs" <<'PY'
import os, re, subprocess, sys, time, statistics
sys.path.insert(0, "bench")
from cluster_failover import Failover
d, build, jobs, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
fo = Failover(d, build)
rec = fo.rec
ctl, wait_text, submit = fo.ctl, fo.wait_text, fo.submit

def size(path):
    return os.path.getsize(path)

def cluster(action, *hosts):
    subprocess.run(["scripts/cluster.sh", action, "--dir", d] + list(hosts), check=True,
                   stdout=subprocess.DEVNULL)

def starts(text):
    # Accepted JobStart records per step.
    got = {}
    for m in re.finditer(r"3 JobStart (\S+) to \S+ answer=1", text):
        got[m.group(1)] = got.get(m.group(1), 0) + 1
    return got

def runs_of(text):
    # Distinct dispatches per step that reported running (a step started twice has two;
    # a start whose answer was lost with its manager still runs once).
    got = {}
    for m in re.finditer(r"9 Running (\S+) dispatched=(\d+)", text):
        got.setdefault(m.group(1), set()).add(m.group(2))
    return got

h2log = d + "/hosts/h2/log/MasterLog"
take, ann, back, twice, missing = [], [], [], 0, 0
for r in range(runs):
    ctl("h1", "pause")
    time.sleep(1)
    start = size(rec)
    submit(jobs)
    base = size(h2log)
    t0 = time.monotonic()
    cluster("cut", "h1")
    ctl("h1", "resume")  # its side goes on as the active manager, cut off
    took = wait_text(h2log, base, "will become an active central manager", 60)
    announced = wait_text(rec, start, "67 CMnotify to master", 60)
    # A start the scheduler accepted: while h1 is cut off, only h2's manager reaches it.
    end = time.monotonic() + 60
    while True:
        with open(rec, "rb") as f:
            f.seek(start)
            if starts(f.read().decode(errors="replace")): break
        if time.monotonic() > end:
            with open(rec, "rb") as f:
                f.seek(start)
                lines = [l for l in f.read().decode(errors="replace").splitlines() if not l.startswith(("20 ", "120 ", "7 "))]
            raise SystemExit("h2's manager started no job in 60 s; its records since the jobs:\n" + "\n".join(lines[-40:]))
        time.sleep(0.01)
    base = size(h2log)
    t1 = time.monotonic()
    cluster("heal", "h1")
    retired = wait_text(h2log, base, "will return to stand-by state", 30)
    take.append((took - t0) * 1000)
    ann.append((announced - t0) * 1000)
    back.append((retired - t1) * 1000)
    # Every job of this run started once: wait until each has a start, then a while more.
    end = time.monotonic() + 120
    while time.monotonic() < end:
        with open(rec, "rb") as f:
            f.seek(start)
            got = runs_of(f.read().decode(errors="replace"))
        if len(got) >= jobs: break
        time.sleep(0.2)
    time.sleep(5)
    with open(rec, "rb") as f:
        f.seek(start)
        text = f.read().decode(errors="replace")
    got = runs_of(text)
    dup = sum(1 for n in got.values() if len(n) > 1) + sum(1 for n in starts(text).values() if n > 1)
    twice += dup
    missing += max(0, jobs - len(got))
    print("run %d: cut to takeover line %.0f ms, to announcement %.0f ms; heal to one active %.0f ms; "
          "%d jobs started, %d twice" % (r, take[-1], ann[-1], back[-1], len(got), dup), flush=True)
    time.sleep(3)

def summ(v):
    v = sorted(v)
    return "median %.0f ms (min %.0f, max %.0f, n=%d)" % (statistics.median(v), v[0], v[-1], len(v))
print("queued jobs per run: %d" % jobs)
print("partition: cut to takeover line %s" % summ(take))
print("partition: cut to the new stand-in's announcement %s (target 5000 ms; bound T..2T after the last heartbeat: 2000..4000 ms)" % summ(ann))
print("heal to one active central manager: %s (bound 2H + 1 s = 3000 ms; raw: H = 1000 ms)" % summ(back))
print("jobs started twice: %d, never started: %d" % (twice, missing))
print("load:", open("/proc/loadavg").read().strip())
PY
