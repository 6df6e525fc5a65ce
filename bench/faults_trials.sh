#!/usr/bin/env bash
# Trials of the fault tests, as root: bench/faults_trials.sh [build dir] [trials]
# (defaults build/debug, 3). Each test drives real daemons and injects its fault from
# outside (a full spool file system, SIGKILL of the scheduler, a starter or the master,
# a damaged job record, a cut connection, a job every starter rejects). Run against a
# build of an earlier commit for the figures before the mends. Prints per case the
# trials passed and the median time of a trial with its spread, beside the raw
# reference of the same run (fork+exec of /bin/true).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
trials=${2:-3}
cases=(
  "full spool, completed steps run once|schedd_test_schedd_faults|*SpoolFull*"
  "rejected jobs held, good job runs|schedd_test_schedd_faults|RejectLoop.*"
  "no answer after the files: may be queued|schedd_test_schedd_submit|*NoAnswerAfterTheFiles*"
  "damaged job record moved aside|schedd_test_schedd_spool|*DamagedJobIsMovedAside*"
  "order at the time of a rejection here is new|startd_test_startd_steps|*OrderAtTheTimeOfAnEndHere*"
  "killed starter: runs never overlap|startd_test_startd_end_to_end|*KilledStarter*"
  "restarts back off|master_test_master_supervision|*KeepsFailingBackOff*"
  "killed master: daemons end, new master|master_test_master_supervision|*KilledMaster*"
  "killed master under a job: every job once|cluster_test_cluster_job|*KilledMaster*"
  "child removed before its parent: no forced fan-in|startd_test_startd_tree|*AChildRemovedBefore*"
  "peer that stays away: bounded attempts, none lost|net_test_queue|*PeerThatStaysAway*"
  "job list during a burst of arrivals (TSan build)|schedd_test_schedd_job_list|*JobListTaken*"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name prog filter <<<"$c"
    ok=0; times=()
    for i in $(seq 1 "$trials"); do
        t0=$(date +%s%N)
        if "$build/tests/$prog" --gtest_filter="$filter" >/tmp/faults_trial.$$ 2>&1; then ok=$((ok + 1)); fi
        times+=($(( ($(date +%s%N) - t0) / 1000000 )))
    done
    python3 - "$name" "$ok" "$trials" "${times[@]}" <<'PY'
import sys, statistics
name, ok, n = sys.argv[1], sys.argv[2], sys.argv[3]
t = [float(x) for x in sys.argv[4:]]
print("%-48s passed %s/%s  trial median %.0f ms (min %.0f, max %.0f)" % (name, ok, n, statistics.median(t), min(t), max(t)))
PY
done
rm -f /tmp/faults_trial.$$
python3 - <<'PY'
import os, time
r = []
for _ in range(200):
    t = time.perf_counter(); pid = os.fork()
    if pid == 0: os.execv("/bin/true", ["true"])
    os.waitpid(pid, 0); r.append((time.perf_counter() - t) * 1000)
r.sort(); print("raw reference: fork+exec+wait of /bin/true median %.2f ms (min %.2f, max %.2f)" % (r[100], r[0], r[-1]))
PY
