# Sourced by the namespace-cluster benchmarks after their arguments:
#   . bench/cluster_work.sh <prefix>
# makes the benchmark user (user), a work directory /tmp/<prefix>.XXXXXX of mode 0711
# (work) with the cluster's directory in it (dir), and at exit brings the cluster down
# (when it came up) and removes the work directory.
user=zvbench
id -u "$user" >/dev/null 2>&1 || useradd -M -s /bin/sh "$user"
work=$(mktemp -d "/tmp/$1.XXXXXX")
chmod 0711 "$work"
dir=$work/c
cleanup() {
    [ ! -e "$dir/cluster.vars" ] || scripts/cluster.sh down --dir "$dir" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
