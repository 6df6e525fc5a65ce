# Sourced by the failover benchmarks after their arguments:
#   . bench/cluster_failover.sh <prefix> <build dir>
# brings up a 4-host failover cluster (scripts/cluster.sh up --failover: h1 the
# managers' host, h2 the alternate and the scheduler) in /tmp/<prefix>.XXXXXX (d),
# down again at exit (ZV_BENCH_KEEP=1 leaves it up, its directory printed), and writes
# the job file $d/jobs/j.cmd: one /bin/true step. Their Python side imports
# bench/cluster_failover.py.
d=$(mktemp -d "/tmp/$1.XXXXXX")
rmdir "$d"
[ -n "${ZV_BENCH_KEEP:-}" ] && echo "cluster in $d" ||
    trap 'scripts/cluster.sh down --dir "$d" >/dev/null 2>&1 || true' EXIT
scripts/cluster.sh up --hosts 4 --failover --dir "$d" --build "$2" >/dev/null
mkdir -m 0777 "$d/jobs"
printf '[job]\nname = queued\nnotification = never\n[step one]\nexecutable = /bin/true\ninitial directory = %s/jobs\noutput = /dev/null\nerror = /dev/null\n' \
    "$d" >"$d/jobs/j.cmd"
chmod 0644 "$d/jobs/j.cmd"
