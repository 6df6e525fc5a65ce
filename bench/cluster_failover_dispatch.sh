#!/usr/bin/env bash
# The first dispatch by a central manager that took over, with queued jobs, as root:
#   bench/cluster_failover_dispatch.sh [build dir] [jobs]   (default build/release, 1000)
# A 4-host failover cluster (scripts/cluster.sh up --failover: h1 the managers' host,
# h2 the alternate and the scheduler); h1's central manager stand-in is paused while
# <jobs> jobs are queued. Raw reference first: h1's stand-in killed, so its master
# starts a fresh one without any failover; timed from the fresh stand-in's
# announcement to its first JobStart. Then h1's stand-in is paused again, <jobs>
# more jobs are queued, and h1 dies (cut off, every process killed): timed from the
# fault to h2's takeover line, and from h2's stand-in's announcement to its first
# JobStart. Needs tests/scale's zv_submit_many in the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=${2:-1000}
. bench/cluster_failover.sh zvbench_fodispatch "$build"
python3 - "$d" "$build" "$jobs" <<'PY'
import os, subprocess, sys, time
sys.path.insert(0, "bench")
from cluster_failover import Failover
d, build, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
fo = Failover(d, build)
rec = fo.rec
ctl, submit = fo.ctl, fo.submit

def size():
    return os.path.getsize(rec)

def wait_record(start, text, limit=120):
    return fo.wait_text(rec, start, text, limit)

def netns(host):
    for line in open(d + "/hosts.list"):
        name, pid, _ = line.split()
        if name == host: return os.readlink("/proc/%s/ns/net" % pid)

def pids_in(ns):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit(): continue
        try:
            if os.readlink("/proc/%s/ns/net" % p) == ns: out.append((int(p), open("/proc/%s/comm" % p).read().strip()))
        except OSError: pass
    return out

ctl("h1", "pause")
submit(jobs)
ns1 = netns("h1")
# Raw: a fresh stand-in on h1, started by its master, without failover.
standin = [p for p, c in pids_in(ns1) if c == "Zorv_negotiator"]
start = size()
for p in standin: os.kill(p, 9)
ann = wait_record(start, "67 CMnotify to master")
first = wait_record(start, "3 JobStart")
raw = (first - ann) * 1000
ctl("h1", "pause")
time.sleep(2)
submit(jobs)
# The fault: h1 cut off and every process of it killed.
start = size()
t0 = time.monotonic()
subprocess.run(["scripts/cluster.sh", "cut", "--dir", d, "h1"], check=True, stdout=subprocess.DEVNULL)
for p, c in pids_in(ns1):
    if c != "sleep" and c != "holder":
        try: os.kill(p, 9)
        except OSError: pass
log = d + "/hosts/h2/log/MasterLog"
base = os.path.getsize(log)
take = None
while take is None and time.monotonic() < t0 + 60:
    with open(log, "rb") as f:
        f.seek(base)
        if b"will become an active central manager" in f.read(): take = time.monotonic()
    time.sleep(0.002)
ann = wait_record(start, "67 CMnotify to master")
first = wait_record(start, "3 JobStart")
print("queued jobs: %d, then %d more" % (jobs, jobs))
print("raw: fresh stand-in without failover, announcement to first JobStart: %.0f ms" % raw)
print("failover: fault to takeover line %.0f ms, fault to announcement %.0f ms" % ((take - t0) * 1000, (ann - t0) * 1000))
print("failover: new stand-in's announcement to first JobStart: %.0f ms (target under 2000 ms)" % ((first - ann) * 1000))
print("load:", open("/proc/loadavg").read().strip())
PY
