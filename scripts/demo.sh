#!/usr/bin/env bash
# The one-machine cluster demo, from a build directory, as root:
#   scripts/demo.sh <build dir>          run it
#   scripts/demo.sh --targets <build>    the programs it needs that the build has
# Creates the administrator (zvadmin) and a demo user (zvdemo) when absent and brings
# up a one-machine cluster in a temporary directory with scripts/cluster.sh (a private
# munged, a configuration with job accounting, "zvrctl start": the master starts the
# central manager stand-in, the resource manager, the region manager of a one-machine
# region, the scheduler and the node daemon). Then it shows the node's machine at the
# central manager, the region and the machine's adapter at the resource manager (with
# attribute names), submits a job as the demo user, waits until the job has left the
# queue, shows its output file, its history record and the owner's mailbox, and takes
# the cluster down ("zvrctl stop", every daemon ended). A stage the system cannot do yet is reported as "NOT YET" with the reason,
# and the demo goes on to the stop (exit 0); a failure of a stage that is there ends
# it with status 1. Benchmarks add settings with ZV_DEMO_CONFIG (global lines) and
# ZV_DEMO_MACHINE_CONFIG (lines of the machine's stanza).
set -euo pipefail
programs="Zorv_master Zorv_schedd Zorv_startd Zorv_starter Zorv_negotiator Zorv_configurator Zorv_resource_mgr
Zorv_region_mgr zv_fakeresmgr zv_outsched zvsubmit zvcancel zvhold zvrelease zvmodify zvrctl zv_rsh zvq zvrq zvrstatus
zvhist zvcheckpriv zvspawn zvspawn.stdio"
if [ "${1:-}" = --targets ]; then
    help=$(cmake --build "${2:-build/release}" --target help 2>/dev/null || true)
    for p in $programs; do
        grep -qE "^\.\.\. $p( |$)" <<<"$help" && printf '%s ' "$p"
    done
    echo
    exit 0
fi
build=$(cd "${1:-build/release}" && pwd)
t0=$(date +%s%N)
elapsed() { local ms=$(( ($(date +%s%N) - t0) / 1000000 )); printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100)); }
say() { printf '\n=== %s (%s)\n' "$1" "$(elapsed)"; }
notyet() { printf '  NOT YET: %s\n' "$1"; notyet_count=$((notyet_count + 1)); }
indent() { sed 's/^/  /'; }
notyet_count=0
[ "$(id -u)" = 0 ] || { echo "the master runs as root; run the demo as root" >&2; exit 1; }

# Where each program is in the build (empty when it is not built).
find_prog() { find "$build" -maxdepth 3 -type f -name "$1" -perm -u+x 2>/dev/null | head -1; }
declare -A prog
for p in $programs; do prog[$p]=$(find_prog "$p"); done
for p in Zorv_master Zorv_schedd Zorv_startd Zorv_negotiator Zorv_configurator zvsubmit zvrctl zvq zvhist; do
    [ -n "${prog[$p]}" ] || { echo "demo: $p is not built in $build" >&2; exit 1; }
done

say "Zorvane demo: build in $build"
for p in Zorv_master Zorv_schedd Zorv_startd Zorv_negotiator zvrctl; do "${prog[$p]}" -v | indent; done

# Users: the administrator and the job's owner.
for u in zvadmin zvdemo; do
    id -u "$u" >/dev/null 2>&1 || useradd -M -s /bin/sh "$u" 2>/dev/null || id -u "$u" >/dev/null
done

here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/zvdemo.XXXXXX)
chmod 0711 "$dir"
up=0
cleanup() {
    if [ "$up" = 1 ]; then "$here/cluster.sh" down --keep --dir "$dir" >/dev/null 2>&1 || true; fi
    [ -n "${ZV_DEMO_KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT

waitfor() {  # waitfor <file> <text> <seconds>
    for _ in $(seq 1 $(( $3 * 20 ))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    return 1
}
# Attribute names for the field numbers of the records shown ("25003=" becomes
# "machine_adapters="), from the table beside the encodings.
names() {
    python3 -c '
import re, sys
table = {}
for line in open(sys.argv[1]):
    m = re.match(r"ZV_SPEC\(SPEC_(\w+), (\d+)\)", line)
    if m: table.setdefault(m.group(2), m.group(1).lower())
sub = lambda m: table.get(m.group(1), m.group(1)) + "="
for line in sys.stdin: sys.stdout.write(re.sub(r"\b(\d{4,6})=", sub, line))
' "$here/../foundation/route/SpecNumbers.def"
}

say "scripts/cluster.sh up: a one-machine cluster with a private munged"
"$here/cluster.sh" up --dir "$dir" --build "$build" >"$dir.up" 2>&1 || { cat "$dir.up"; rm -f "$dir.up"; exit 1; }
up=1
indent <"$dir.up"; rm -f "$dir.up"
# shellcheck disable=SC1091
. "$dir/cluster.vars"
# shellcheck disable=SC1091
. "$dir/env"
master=$(sed -n 's/.*Zorv_master: process id \([0-9]*\).*/\1/p' "$dir/log/MasterLog" | tail -1)
grep "started, pid" "$dir/log/MasterLog" | sed 's/.*: //; s/^[0-9-]* [0-9:]* //' | indent
[ -z "${prog[Zorv_resource_mgr]}" ] && notyet "the resource manager Zorv_resource_mgr is not built: the stand-in (platform/fakeresmgr) serves on localhost"

say "the node's machine at the central manager"
if waitfor "$dir/cm.rec" "StartdInfo" 20; then
    python3 - "$dir/comm/negotiator.ctl" <<'PY' | names | tr ' ' '\n' | head -12 | indent
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"machine\n")
out = b""
while not out.endswith(b".\n"):
    b = s.recv(65536)
    if not b: break
    out += b
print(out.decode().split("\n")[0])
PY
else
    echo "the node daemon's machine did not reach the central manager" >&2; exit 1
fi

say "the region at the resource manager"
if [ -z "${prog[Zorv_region_mgr]}" ]; then
    notyet "the region manager Zorv_region_mgr is not built"
elif [ -z "${prog[Zorv_resource_mgr]}" ] || [ -z "${prog[zv_outsched]}" ]; then
    notyet "the region is shown by the real resource manager with zv_outsched, which are not both built"
elif waitfor "$dir/log/RegionMgrLog" "Heartbeat Listening Thread" 20; then
    rmq() { "${prog[zv_outsched]}" -h "$host" -p "$rm_" query "$@" 2>&1; }
    shown=""
    for _ in $(seq 1 200); do
        shown=$(rmq machines | grep "^machine $host " || true)
        grep -q ",1]" <<<"$shown" && break
        sleep 0.1
    done
    rmq regions | grep "^record" | sed 's/^record 201 /region /' | names | indent
    if grep -q ",1]" <<<"$shown"; then
        sed 's/ flags=[^ ]*//; s/ schedd_state=[^ ]*//; s/ resources=.*//' <<<"$shown" | names | indent
    else
        notyet "no adapter of $host is HB_UP at the resource manager: ${shown:-the machine is not shown}"
    fi
else
    notyet "the region manager did not start"
fi

say "zvsubmit as zvdemo"
mkdir -m 0755 "$dir/demo"
cat >"$dir/demo/hello.sh" <<'SH'
#!/bin/sh
echo "hello from $(id -un) (uid $(id -u), groups $(id -G)), step $ZORV_STEP_ID on $(hostname)"
SH
chmod 0755 "$dir/demo/hello.sh"
cat >"$dir/demo/hello.cmd" <<JCF
[job]
name = hello
notification = complete
[step one]
executable = $dir/demo/hello.sh
initial directory = $dir/demo
output = hello.out
error = hello.err
JCF
chown -R zvdemo "$dir/demo"
(cd "$dir/demo" && runuser -u zvdemo -- "${prog[zvsubmit]}" -h "$host" -p "$sp" hello.cmd) >"$dir/submit.out" 2>&1 ||
    { cat "$dir/submit.out"; exit 1; }
indent <"$dir/submit.out"
job=$(sed -n 's/.*The job "\([^"]*\)".*/\1/p' "$dir/submit.out")
step="$job.0"
t_submit=$(date +%s.%N)

say "the job and the machine at the resource manager (zvrq, zvrstatus)"
if [ -n "${prog[zvrq]}" ] && [ -n "${prog[zvrstatus]}" ]; then
    rq=""
    for _ in $(seq 1 50); do
        rq=$(runuser -u zvdemo -- "${prog[zvrq]}" 2>&1 || true)
        grep -q "job step(s) in queue" <<<"$rq" && break
        sleep 0.02
    done
    indent <<<"$rq"
    runuser -u zvdemo -- "${prog[zvrstatus]}" 2>&1 | indent || true
else
    notyet "zvrq and zvrstatus are not built in $build"
fi

say "the job queued, matched and sent to a node"
# Queued: the scheduler holds the step Idle and told the central manager stand-in.
q=$("${prog[zvq]}" -h "$host" -p "$sp" 2>&1 | grep -F "$job." || true)
[ -n "$q" ] && echo "  zvq right after the submission: $q"
if waitfor "$dir/cm.rec" "7 JobArrived $job " 10; then
    echo "  queued at the central manager: $(grep -m1 "7 JobArrived $job " "$dir/cm.rec")"
else
    notyet "the central manager stand-in did not hear of $job"
fi
# Matched: the stand-in matched the step to the machine and started it through the scheduler.
if waitfor "$dir/cm.rec" "3 JobStart $step " 10; then
    echo "  matched: $(grep -m1 "3 JobStart $step " "$dir/cm.rec")"
else
    notyet "the central manager stand-in did not match $step"
fi
# Sent to a node: the scheduler's start order reached the node daemon.
if waitfor "$dir/log/StartLog" "Received start order" 10; then
    echo "  sent to the node: $(grep -m1 "Received start order" "$dir/log/StartLog" | sed 's/^[^A-Z]*//')"
else
    notyet "the node daemon got no start order for $step"
fi

say "waiting until the job has left the queue (zvq)"
last=""; left=0; state=""
deadline=$(( $(date +%s) + ${ZV_DEMO_WAIT:-30} ))
while [ "$(date +%s)" -lt "$deadline" ]; do
    if ! q=$("${prog[zvq]}" -h "$host" -p "$sp" 2>&1); then
        [ "$q" != "$last" ] && { echo "$q" | indent; last=$q; }
        sleep 0.1; continue
    fi
    line=$(grep -F "$job." <<<"$q" || true)
    if [ -z "$line" ]; then left=1; break; fi
    [ "$line" != "$last" ] && { echo "$line" | indent; last=$line; state=$(awk '{print $3}' <<<"$line"); }
    sleep 0.1
done
if [ "$left" = 1 ]; then
    echo "  $job has left the queue"
else
    case "$state" in
        Idle) why="the central manager stand-in did not start the step" ;;
        Pending)
            if grep -q "$step" "$dir/log/StartLog" 2>/dev/null; then
                why="the node daemon took the start order but reported no start"
            else
                why="the node daemon does not take start orders yet (node step execution)"
            fi ;;
        Starting|Running) why="the step's starter or task did not end" ;;
        *) why="its last state is ${state:-unknown}" ;;
    esac
    notyet "the job did not run to its end within ${ZV_DEMO_WAIT:-30} s: its step stays ${state:-unknown}: $why"
    grep -h "$step" "$dir/log/StartLog" "$dir/log"/StarterLog* 2>/dev/null | tail -5 | indent || true
fi

say "the job's output file"
if [ -s "$dir/demo/hello.out" ]; then
    ls -l "$dir/demo/hello.out" | awk '{print "  owner " $3 ", " $5 " bytes"}'
    indent <"$dir/demo/hello.out"
else
    notyet "no output file $dir/demo/hello.out: the task did not run"
fi

say "the history record of $step"
# zvhist, the administrator's reader, fetches the history from the scheduler.
if "${prog[zvhist]}" >"$dir/hist.out" 2>&1 && grep -q "$step" "$dir/hist.out"; then
    indent <"$dir/hist.out"
else
    notyet "no history record for $step"
fi

say "the mail zvdemo got (its mailbox $dir/mail/zvdemo)"
if grep -q "$step" "$dir/mail/zvdemo" 2>/dev/null; then
    ls -l "$dir/mail/zvdemo" | awk '{print "  owner " $3 ", mode " $1}'
    tail -n +1 "$dir/mail/zvdemo" | head -40 | indent
else
    notyet "no mail naming $job in $dir/mail/zvdemo"
fi

# The benchmarks below submit as the demo user through the real zvsubmit; the switch
# to that user is setpriv's (real and effective ids, the user's groups), which costs
# about half of a runuser with its PAM session. ZV_DEMO_RUNUSER=1 takes runuser again.
as_demo() {
    if [ -n "${ZV_DEMO_RUNUSER:-}" ] || ! command -v setpriv >/dev/null; then
        runuser -u zvdemo -- "$@"
    else
        setpriv --reuid zvdemo --regid zvdemo --init-groups "$@"
    fi
}

# Optional (ZV_DEMO_BENCH_JOBS=N): N single jobs one after another, each timed from
# its submission to the first line of its output; p50 and p99 with the spread.
if [ -n "${ZV_DEMO_BENCH_JOBS:-}" ] && [ "$left" = 1 ]; then
    say "start latency: ${ZV_DEMO_BENCH_JOBS} jobs one after another, submission to the task's first line"
    cat >"$dir/demo/stamp.sh" <<'SH'
#!/bin/sh
date +%s%N
SH
    chmod 0755 "$dir/demo/stamp.sh"; chown zvdemo "$dir/demo/stamp.sh"
    : >"$dir/latency.txt"
    for i in $(seq 1 "$ZV_DEMO_BENCH_JOBS"); do
        printf '[job]\nnotification = never\n[step one]\nexecutable = %s\ninitial directory = %s\noutput = lat%d.out\n' \
            "$dir/demo/stamp.sh" "$dir/demo" "$i" >"$dir/demo/lat.cmd"
        s=$(date +%s%N)
        (cd "$dir/demo" && as_demo "${prog[zvsubmit]}" -h "$host" -p "$sp" lat.cmd) >"$dir/lat.sub" 2>&1 || { echo "  job $i not submitted"; break; }
        # Each job's submission start, for the stage split (bench/cluster_stages.py).
        echo "$(sed -n 's/.*The job "\([^"]*\)".*/\1/p' "$dir/lat.sub") $s" >>"$dir/submitted.txt"
        first=""; until_ns=$(( s + 15000000000 ))
        while [ "$(date +%s%N)" -lt "$until_ns" ]; do
            [ -s "$dir/demo/lat$i.out" ] && { read -r first <"$dir/demo/lat$i.out" || true; }
            [ -n "$first" ] && break
            sleep 0.002
        done
        [ -n "$first" ] || { echo "  job $i: no output within the wait"; break; }
        echo $(( (first - s) / 1000 )) >>"$dir/latency.txt"
    done
    python3 - "$dir/latency.txt" <<'PY'
import sys, statistics
v = sorted(int(x) / 1000.0 for x in open(sys.argv[1]) if x.strip())
if v:
    p = lambda q: v[min(len(v) - 1, int(round(q * (len(v) - 1))))]
    print("  %d jobs: p50 %.1f ms, p99 %.1f ms (min %.1f, max %.1f, mean %.1f)" % (len(v), p(0.5), p(0.99), v[0], v[-1], statistics.mean(v)))
PY
fi

# Optional (ZV_DEMO_BENCH_THROUGHPUT="N P"): N /bin/true jobs from P parallel submitters
# into an empty queue, timed from the first submission until the queue is empty again.
if [ -n "${ZV_DEMO_BENCH_THROUGHPUT:-}" ] && [ "$left" = 1 ]; then
    read -r tn tp <<<"$ZV_DEMO_BENCH_THROUGHPUT"
    say "throughput: $tn /bin/true jobs from $tp parallel submitters"
    printf '[job]\nnotification = never\n[step one]\nexecutable = /bin/true\ninitial directory = %s\n' \
        "$dir/demo" >"$dir/demo/true.cmd"
    chown zvdemo "$dir/demo/true.cmd"
    per=$(( tn / tp ))
    s=$(date +%s%N)
    submitters=()
    for w in $(seq 1 "$tp"); do
        ( cd "$dir/demo" && for _ in $(seq 1 "$per"); do
              as_demo "${prog[zvsubmit]}" -h "$host" -p "$sp" true.cmd >/dev/null 2>&1 || echo "  a submission failed"
          done ) &
        submitters+=($!)
    done
    wait "${submitters[@]}"   # only the submitters: munged is a child too
    sub=$(date +%s%N)
    until_ns=$(( sub + 600000000000 ))
    while [ "$(date +%s%N)" -lt "$until_ns" ]; do
        q=$("${prog[zvq]}" -h "$host" -p "$sp" 2>/dev/null) || { sleep 0.05; continue; }
        [ -z "$(tr -d "[:space:]" <<<"$q")" ] && break
        sleep 0.05
    done
    e=$(date +%s%N)
    python3 - "$s" "$sub" "$e" "$(( per * tp ))" <<'PY'
import sys
s, sub, e, n = (int(x) for x in sys.argv[1:])
print("  %d jobs: submitted in %.2f s (%.0f jobs/s), all ended after %.2f s: %.1f jobs/s end to end"
      % (n, (sub - s) / 1e9, n / ((sub - s) / 1e9), (e - s) / 1e9, n / ((e - s) / 1e9)))
PY
fi

# Optional (ZV_DEMO_BENCH_RECOVERY="Q R"): R jobs running (they wait for a release
# file) and Q short jobs queued behind them on a machine of R starters; then SIGKILL
# to the scheduler and the running jobs released; the master restarts the scheduler.
# Every job must run exactly once and end; prints the times from the kill to the
# scheduler's restart, to its first new dispatch and to the first new task, and until
# the queue is empty.
if [ -n "${ZV_DEMO_BENCH_RECOVERY:-}" ] && [ "$left" = 1 ]; then
    read -r rq rr <<<"$ZV_DEMO_BENCH_RECOVERY"
    say "recovery: kill -9 of the scheduler with $rq jobs queued and $rr running"
    rd="$dir/demo/recovery"
    mkdir -m 0755 "$rd"
    printf '#!/bin/sh\necho "$ZORV_STEP_ID $(date +%%s%%N) $1" >>runs.txt\n[ "$1" = long ] || exit 0\nwhile [ ! -e release ]; do sleep 0.02; done\n' >"$rd/rec.sh"
    chmod 0755 "$rd/rec.sh"
    for kind in long short; do
        printf '[job]\nnotification = never\n[step one]\nexecutable = %s\narguments = %s\ninitial directory = %s\n' \
            "$rd/rec.sh" "$kind" "$rd" >"$rd/$kind.cmd"
    done
    chown -R zvdemo "$rd"
    rsub() { (cd "$rd" && as_demo "${prog[zvsubmit]}" -h "$host" -p "$sp" "$1.cmd") >/dev/null 2>&1; }
    count() { grep -c " $1\$" "$rd/runs.txt" 2>/dev/null || true; }
    for _ in $(seq 1 "$rr"); do rsub long || { echo "  a submission failed"; exit 1; }; done
    for _ in $(seq 1 400); do [ "$(count long)" -ge "$rr" ] && break; sleep 0.05; done
    [ "$(count long)" = "$rr" ] || { echo "  only $(count long) of $rr jobs run" >&2; exit 1; }
    for _ in $(seq 1 "$rq"); do rsub short || { echo "  a submission failed"; exit 1; }; done
    queued=$("${prog[zvq]}" -h "$host" -p "$sp" 2>/dev/null | grep -c . || true)
    echo "  $(count long) running, $((queued - rr)) queued, $(count short) short jobs run before the kill"
    spid=$(sed -n 's/.*[Ss]chedd.* started, pid = \([0-9]*\).*/\1/p' "$dir/log/MasterLog" | tail -1)
    k=$(date +%s%N)
    kill -9 "$spid"
    touch "$rd/release"
    until_ns=$(( k + 300000000000 ))
    while [ "$(date +%s%N)" -lt "$until_ns" ]; do
        q=$("${prog[zvq]}" -h "$host" -p "$sp" 2>/dev/null) || { sleep 0.05; continue; }
        [ -z "$(tr -d "[:space:]" <<<"$q")" ] && break
        sleep 0.05
    done
    e=$(date +%s%N)
    python3 - "$k" "$e" "$rq" "$rr" "$rd/runs.txt" "$dir/log/SchedLog" "$dir/log/MasterLog" <<'PY' ||
import sys, collections, re
from datetime import datetime
k, e, rq, rr = (int(x) for x in sys.argv[1:5])
runs = [l.split() for l in open(sys.argv[5]) if l.strip()]
per = collections.Counter(r[0] for r in runs)
first_task = min((int(r[1]) for r in runs if int(r[1]) > k), default=None)
def stamped(path, text):
    out = []
    for l in open(path, errors="replace"):
        m = re.match(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d{3})?) (.*)$", l)
        if m and text.search(m.group(2)):
            f = "%Y-%m-%d %H:%M:%S.%f" if "." in m.group(1) else "%Y-%m-%d %H:%M:%S"
            out.append(datetime.strptime(m.group(1), f).timestamp() * 1e9)
    return [t for t in out if t > k - 1e6]
ms = lambda t: "%.0f ms" % ((t - k) / 1e6) if t else "never"
restart = stamped(sys.argv[7], re.compile(r"[Ss]chedd.* started, pid"))
dispatch = stamped(sys.argv[6], re.compile(r"JOB_START: Step \S+ on \("))
print("  after the kill: scheduler restarted %s, first new dispatch %s, first new task %s, queue empty %s"
      % (ms(restart[0] if restart else None), ms(dispatch[0] if dispatch else None), ms(first_task), ms(e)))
twice = sorted(s for s, n in per.items() if n > 1)
print("  %d steps ran (%d expected): %d once, %d more than once%s" % (len(per), rq + rr, sum(1 for n in per.values() if n == 1),
      len(twice), (": " + " ".join(twice[:10])) if twice else ""))
sys.exit(0 if len(per) == rq + rr and not twice else 1)
PY
        { echo "  recovery: a job did not run exactly once" >&2; exit 1; }
fi

say "scripts/cluster.sh down: zvrctl stop, and every daemon ends"
"$here/cluster.sh" down --keep --dir "$dir" 2>&1 | indent
up=0
if kill -0 "$master" 2>/dev/null; then echo "the master did not end" >&2; exit 1; fi
grep "stopped with exit status\|stopped by signal\|all daemons have ended" "$dir/log/MasterLog" | sed 's/.*: "/"/' | indent
if grep -q "stopped by signal\|stopped with exit status [1-9]" "$dir/log/MasterLog"; then
    echo "a daemon did not end with status 0" >&2; exit 1
fi
master=""

say "done"
if [ "$notyet_count" -gt 0 ]; then
    echo "  $notyet_count stage(s) not there yet (NOT YET above); the rest ran."
else
    echo "  the job ran end to end."
fi
