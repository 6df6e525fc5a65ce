#!/usr/bin/env python3
"""Splits each job's road through a one-machine cluster into stages, from the
millisecond time stamps of the daemons' logs (a demo directory kept with
ZV_DEMO_KEEP, run with ZV_LOG_MSEC and the scheduler's arrival trace).

  bench/cluster_stages.py <demo dir> [--jobs FIRST-LAST] [--submitted FILE]

Points of a step S of job J (each the first line that names it):
  arrived   SchedLog  "@@@ JOB_ARRIVED from zvsubmit jobid N sched H"
  matched   SchedLog  "JOB_START: Step S on"          (JobStart from the central manager)
  started   StartLog  "JOB_START: Step S: Starting."  (the node daemon has its starter)
  starter   StarterLog* first line naming S            (the starter has the step)
  task      StarterLog* "S Main task program started"
  done      StarterLog* "S Sending Completed status"
  ended     SchedLog  "Step S: state change ...->Completed(new)"
Stages: submit (submission start from FILE, lines "<job> <epoch ns>", to arrived),
match (arrived..matched), dispatch (matched..started), node (started..starter),
starter (starter..task), task (task..done), status (done..ended), total.
Prints per stage the median, p10, p90, min and max in milliseconds, and for the
whole run the span from the first arrival to the last end with its rate.
"""
import glob
import os
import re
import statistics
import sys
from datetime import datetime

STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*)$")


def stamp(text):
    return datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f").timestamp()


def lines(path):
    try:
        with open(path, errors="replace") as f:
            for line in f:
                m = STAMP.match(line)
                if m:
                    yield stamp(m.group(1)), m.group(2)
    except FileNotFoundError:
        return


def first(table, key, t):
    if key not in table or t < table[key]:
        table[key] = t


def collect(d):
    pts = {k: {} for k in ("arrived", "matched", "started", "starter", "task", "done", "ended")}
    arrived = re.compile(r"@@@ JOB_ARRIVED from zvsubmit jobid (\d+) sched (\S+)")
    matched = re.compile(r"JOB_START: Step (\S+) on \(")
    ended = re.compile(r"ZV: Step (\S+): state change .*->Completed\(new\)")
    for t, text in lines(os.path.join(d, "log", "SchedLog")):
        m = arrived.search(text)
        if m:
            first(pts["arrived"], "%s.%s.0" % (m.group(2), m.group(1)), t)
            continue
        m = matched.search(text)
        if m:
            first(pts["matched"], m.group(1), t)
            continue
        m = ended.search(text)
        if m:
            first(pts["ended"], m.group(1), t)
    started = re.compile(r"JOB_START: Step (\S+): Starting\.")
    for t, text in lines(os.path.join(d, "log", "StartLog")):
        m = started.search(text)
        if m:
            first(pts["started"], m.group(1), t)
    step_word = re.compile(r"(?:^| )([^ ,]+\.\d+\.\d+)[ ,.]")
    for path in glob.glob(os.path.join(d, "log", "StarterLog*")):
        for t, text in lines(path):
            m = step_word.search(text)
            if not m:
                continue
            s = m.group(1).rstrip(".")
            first(pts["starter"], s, t)
            if "Main task program started" in text:
                first(pts["task"], s, t)
            elif "Sending Completed status" in text:
                first(pts["done"], s, t)
    return pts


def job_number(step):
    try:
        return int(step.split(".")[-2])
    except (IndexError, ValueError):
        return -1


def show(name, v):
    if not v:
        print("  %-9s (no data)" % name)
        return
    v = sorted(v)
    q = lambda p: v[min(len(v) - 1, int(round(p * (len(v) - 1))))]
    print("  %-9s median %8.1f ms  p10 %8.1f  p90 %8.1f  min %8.1f  max %8.1f  (%d steps)"
          % (name, q(0.5), q(0.1), q(0.9), v[0], v[-1], len(v)))


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    d = argv[1]
    lo, hi = 0, 1 << 30
    submitted = {}
    i = 2
    while i < len(argv):
        if argv[i] == "--jobs" and i + 1 < len(argv):
            a, _, b = argv[i + 1].partition("-")
            lo, hi = int(a), int(b or a)
            i += 2
        elif argv[i] == "--submitted" and i + 1 < len(argv):
            with open(argv[i + 1]) as f:
                for line in f:
                    w = line.split()
                    if len(w) == 2:
                        submitted[w[0] + ".0"] = int(w[1]) / 1e9
            i += 2
        else:
            print("unknown argument %s" % argv[i], file=sys.stderr)
            return 2
    pts = collect(d)
    steps = sorted((s for s in pts["ended"] if lo <= job_number(s) <= hi), key=job_number)
    order = ["arrived", "matched", "started", "starter", "task", "done", "ended"]
    names = ["match", "dispatch", "node", "starter", "task", "status"]
    stages = {n: [] for n in ["submit"] + names + ["total"]}
    for s in steps:
        for a, b, n in zip(order, order[1:], names):
            if s in pts[a] and s in pts[b]:
                stages[n].append((pts[b][s] - pts[a][s]) * 1000)
        if s in submitted and s in pts["arrived"]:
            stages["submit"].append((pts["arrived"][s] - submitted[s]) * 1000)
        start = submitted.get(s, pts["arrived"].get(s))
        if start is not None:
            stages["total"].append((pts["ended"][s] - start) * 1000)
    print("stages of %d steps (jobs %d-%d) in %s" % (len(steps), lo, min(hi, max(map(job_number, steps), default=0)), d))
    for n in ["submit"] + names + ["total"]:
        show(n, stages[n])
    arr = [pts["arrived"][s] for s in steps if s in pts["arrived"]]
    end = [pts["ended"][s] for s in steps]
    if arr and end:
        span = max(end) - min(arr)
        print("  run: first arrival to last end %.2f s, %.1f steps/s; arrivals spread over %.2f s"
              % (span, len(end) / span if span > 0 else 0.0, max(arr) - min(arr)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
