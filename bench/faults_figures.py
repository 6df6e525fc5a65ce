#!/usr/bin/env python3
"""Figures of the fault trials, as root: bench/faults_figures.py [build dir] [trials]
(defaults build/debug, 3).

Each case runs the test that injects its fault from outside into real daemons (a
full spool file system, jobs every starter rejects, SIGKILL of a starter, of the
master or of a failing daemon, a damaged job record) with ZV_KEEP_TEST_DIRS set, and
counts from the daemons' own logs in the kept directory what the fault did: runs per
job, rejections and start orders per minute, the overlap of a step's runs, restarts
per second, daemons left serving. The submission burst cut by a killed scheduler
("not submitted" answers of queued jobs) is bench_submit's BM_KillDuringBurst. Prints
per case the figure of each trial and the median with its spread, beside the raw
reference of the same run (fork+exec of /bin/true); the kept directories are removed.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from datetime import datetime

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
build = os.path.abspath(os.path.join(root, sys.argv[1] if len(sys.argv) > 1 else "build/debug"))
trials = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def run(prog, filt):
    """Runs one test; (passed, kept directories, seconds)."""
    env = dict(os.environ, ZV_KEEP_TEST_DIRS="1", ZV_LOG_MSEC="1")
    t0 = time.time()
    p = subprocess.run([os.path.join(build, "tests", prog), "--gtest_filter=" + filt], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    dirs = re.findall(r"kept test directory: (\S+)", p.stdout)
    return p.returncode == 0, dirs, time.time() - t0


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def stamp(line):
    m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})", line)
    return datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp() if m else None


def lines(text, what):
    return [l for l in text.splitlines() if what in l]


def spread(v):
    v = [x for x in v if x is not None]
    if not v:
        return "no trial measured"
    return "median %.4g (min %.4g, max %.4g, %d trials)" % (statistics.median(v), min(v), max(v), len(v))


def with_dir(dirs, name):
    for d in dirs:
        if os.path.exists(os.path.join(d, name)):
            return d
    return None


# ---- the cases: each returns (figures text, {name: number}) from the kept directories


def spool_full(dirs):
    d = with_dir(dirs, "n1/fakestarter.log")
    runs = {}
    for l in lines(read(d + "/n1/fakestarter.log"), " start uid="):
        m = re.search(r" -s (\S+)", l)
        if m:
            runs[m.group(1)] = runs.get(m.group(1), 0) + 1
    twice = sum(1 for n in runs.values() if n > 1)
    completed = len(lines(read(d + "/cm.rec"), "10 Completed "))
    log = read(d + "/log/SchedLog")
    failed = len(lines(log, "Cannot store updated step"))
    rollback = len(lines(log, "cannot rollback"))
    return ("%d jobs, %d ran twice, %d Completed reports at the CM; %d final stores failed; "
            "%d \"cannot rollback\" lines" % (len(runs), twice, completed, failed, rollback),
            {"ran twice": twice, "Completed reports": completed})


def reject_loop(dirs):
    d = with_dir(dirs, "bad1.cmd")
    log = read(d + "/log/SchedLog")
    rejections = lines(log, "reject_count=")
    holds = lines(log, "put on hold because it has been rejected")
    starts = lines(read(d + "/log/StartLog"), "JOB_START: Received start order")
    times = [stamp(l) for l in rejections + holds]
    window = max(times) - min(times) if times else 0
    per_min = len(rejections) * 60 / window if window > 0 else None
    # The good job: from its queueing to its Completed.
    good = re.findall(r"JOB_NEW: Job (\S+) queued to CM", log)[-1]
    new = stamp(lines(log, "JOB_NEW: Job %s queued" % good)[0])
    done = [stamp(l) for l in lines(log, "Step %s.0 receiving status Completed" % good)]
    wait_ms = (done[0] - new) * 1000 if done else None
    return ("%d rejections and %d start orders in %.1f s (%.0f rejections/min), %d of 2 bad jobs held, "
            "the good job ran %s ms after it was queued" %
            (len(rejections), len(starts), window, per_min or 0, len(holds),
             "%.0f" % wait_ms if wait_ms is not None else "never"),
            {"rejections": len(rejections), "start orders": len(starts), "rejections/min": per_min,
             "good job wait ms": wait_ms})


def killed_starter(dirs):
    d = with_dir(dirs, "work/lines")
    runs = []
    for l in read(d + "/work/lines").splitlines():
        f = l.split()
        if len(f) < 3:
            continue
        t = int(f[2]) / 1e6
        if not runs or runs[-1][0] != f[0]:
            runs.append([f[0], t, t])
        runs[-1][2] = t
    if len(runs) < 2:
        return "the step did not run again", {"overlap ms": None}
    overlap = runs[0][2] - runs[1][1]  # the first run's last line after the second's first
    log = read(d + "/log/StartLog")
    return ("%d runs; the first run's last line %.0f ms %s the second's first; %d \"core file generated\"" %
            (len(runs), abs(overlap), "after" if overlap > 0 else "before", len(lines(log, "core file generated"))),
            {"overlap ms": overlap})


def killed_master(dirs):
    d = with_dir(dirs, "job/first.runs")
    first = len(read(d + "/job/first.runs").split())
    second = len(read(d + "/job/second.runs").split())
    ends = []  # each daemon's first end: the one the master's kill brought (the last is zvrctl stop's)
    for log in ("SchedLog", "StartLog", "ResourceMgrLog"):
        got = [stamp(l) for l in lines(read(d + "/log/" + log), "Killed by SIGTERM")]
        if len(got) > 1:
            ends.append(got[0])
    sched = read(d + "/log/SchedLog")
    # The master is killed as soon as the first job runs.
    running = [stamp(l) for l in sched.splitlines() if "->Running(new)" in l]
    masters = len(lines(read(d + "/log/MasterLog"), "Zorv_master: process id"))
    after = (max(ends) - running[0]) if ends and running else None
    route = len(lines(sched, "Failed to route"))
    return ("first job ran %d times, second %d; %d daemons ended on SIGTERM within %.1f s of the job's "
            "start; %d masters; %d \"Failed to route\" lines" %
            (first, second, len(ends), after or 0, masters, route),
            {"first job runs": first, "daemons ended": len(ends), "end s": after})


def back_off(dirs):
    d = with_dir(dirs, "log/MasterLog")
    log = read(d + "/log/MasterLog")
    starts = [stamp(l) for l in lines(log, "Zorv_schedd started, pid =")]
    first = starts[0] if starts else 0
    deaths = [stamp(l) for l in lines(log, "exited with status 3")]
    in_first_second = sum(1 for t in starts[1:] if deaths and t - deaths[0] <= 1.0)
    gaps = [round(b - a, 2) for a, b in zip(deaths, starts[1:])]
    mails = sum(1 for f in os.listdir(d + "/mail") if "HELP!" in read(os.path.join(d, "mail", f)))
    return ("%d starts in %.1f s, %d restarts within 1 s of the first death, death-to-restart %s s, "
            "%d HELP mails" % (len(starts), (starts[-1] - first) if starts else 0, in_first_second, gaps, mails),
            {"restarts in the first second": in_first_second})


def damaged_record(dirs):
    d = with_dir(dirs, "spool")
    mails = [f for f in os.listdir(d + "/mail") if "damaged job" in read(os.path.join(d, "mail", f))]
    aside = os.listdir(d + "/spool/damaged") if os.path.isdir(d + "/spool/damaged") else []
    log = read(d + "/log/SchedLog")
    return ("%d records moved aside, %d administrator mails, %d scheduler starts ready" %
            (len(aside), len(mails), len(lines(log, "ready: stream port"))),
            {"moved aside": len(aside), "mails": len(mails)})


cases = [
    ("1 full spool, killed at once", "schedd_test_schedd_faults", "*SpoolFull*/0", spool_full),
    ("1 full spool, killed after recovery", "schedd_test_schedd_faults", "*SpoolFull*/1", spool_full),
    ("2 rejected jobs and a good one", "schedd_test_schedd_faults", "RejectLoop.*", reject_loop),
    ("3 killed starter", "startd_test_startd_end_to_end", "*KilledStarter*/0", killed_starter),
    ("3 killed starter, tracking", "startd_test_startd_end_to_end", "*KilledStarter*/1", killed_starter),
    ("4 killed master under a job", "cluster_test_cluster_job", "*KilledMaster*", killed_master),
    ("5 daemon that keeps failing", "master_test_master_supervision", "*KeepsFailingBackOff*", back_off),
    ("5 damaged job record", "schedd_test_schedd_spool", "*DamagedJobIsMovedAside*", damaged_record),
]

only = os.environ.get("ZV_FAULTS_CASES")
for name, prog, filt, figures in cases:
    if only and not any(c in name for c in only.split(",")):
        continue
    values = {}
    passed = 0
    for i in range(trials):
        ok, dirs, secs = run(prog, filt)
        passed += ok
        try:
            text, nums = figures(dirs)
        except Exception as e:  # a trial that left no logs to count
            text, nums = "no figures (%s)" % e, {}
        for k, v in nums.items():
            values.setdefault(k, []).append(v)
        print("%-36s trial %d: %s; %s (%.0f s)" % (name, i + 1, "passed" if ok else "FAILED", text, secs))
        for d in dirs:
            shutil.rmtree(d, ignore_errors=True)
    for k, v in values.items():
        print("%-36s %s: %s" % (name, k, spread(v)))
    print("%-36s passed %d/%d" % (name, passed, trials))

r = []
for _ in range(200):
    t = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.execv("/bin/true", ["true"])
    os.waitpid(pid, 0)
    r.append((time.perf_counter() - t) * 1000)
r.sort()
print("raw reference: fork+exec+wait of /bin/true median %.2f ms (min %.2f, max %.2f); load %s" %
      (r[100], r[0], r[-1], open("/proc/loadavg").read().split()[0]))
