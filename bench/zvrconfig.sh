#!/usr/bin/env bash
# Times zvrconfig against an SQLite database, as root:
#   bench/zvrconfig.sh [build dir] [runs]     (default build/release, 5)
# -i -q of 1,000 machines with 5,000 keywords, beside the raw reference of the same
# run: the same rows inserted by the sqlite3 program in one transaction; then -d of
# five keywords on 100 machines. Prints each measure's median with its spread.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
cmd=$build/commands/zvrconfig/zvrconfig
[ -x "$cmd" ] || { echo "no $cmd" >&2; exit 2; }
d=$(mktemp -d /tmp/zvrconfig_bench.XXXXXX)
trap 'rm -rf "$d"' EXIT
{
    echo "ADMINISTRATORS = root"
    echo "[machine default]"
    echo "MAX_STARTERS = 1"
    for i in $(seq 1 1000); do
        echo "[machine m$i]"
        echo "MAX_STARTERS = $((i % 7 + 1))"
        echo "SPEED = $((i % 3 + 1))"
        echo "CLASS = batch small"
        echo "FEATURE = f$((i % 10))"
        echo "MACHINE_MODE = general"
    done
} >"$d/Zorv_config"
# The rows zvrconfig stores, for the reference insert.
python3 - "$d/Zorv_config" >"$d/rows.sql" <<'PY'
import sys
rows, t, n = [], "", ""
for line in open(sys.argv[1]):
    line = line.strip()
    if not line or line[0] == "#": continue
    if line[0] == "[":
        t, n = line[1:-1].split(None, 1); rows.append((t, n, "", "")); continue
    k, v = [x.strip() for x in line.split("=", 1)]; rows.append((t, n, k, v))
q = lambda s: "'" + s.replace("'", "''") + "'"
print("BEGIN;")
print("CREATE TABLE IF NOT EXISTS zv_config (seq INTEGER, stanza_type VARCHAR(4096), stanza_name VARCHAR(4096), keyword VARCHAR(4096), value TEXT);")
print("DELETE FROM zv_config;")
for i, r in enumerate(rows, 1): print("INSERT INTO zv_config VALUES (%d, %s, %s, %s, %s);" % ((i,) + tuple(map(q, r))))
print("COMMIT;")
PY
export ZORV_CONFIG=$d/Zorv.cfg ZORV_CFGLOC=$d/cfgloc ZORV_SAMPLE_CONFIG=$d/none
echo "ZorvDB = $d/config.db" >"$d/cfgloc"
ms() { python3 -c 'import sys,time; print(int(time.time()*1000))'; }
init=(); raw=(); show=()
hosts=$(seq -f "m%g" 1 100 | tr '\n' ' ')
for i in $(seq 1 "$runs"); do
    echo "ZorvUserid = root" >"$d/Zorv.cfg"
    rm -f "$d/config.db" "$d/raw.db"
    t0=$(ms); "$cmd" -i -q -f "$d/Zorv_config" >/dev/null; t1=$(ms)
    sqlite3 "$d/raw.db" <"$d/rows.sql"; t2=$(ms)
    # shellcheck disable=SC2086
    "$cmd" -h $hosts -d MAX_STARTERS SPEED CLASS FEATURE MACHINE_MODE >/dev/null; t3=$(ms)
    init+=($((t1 - t0))); raw+=($((t2 - t1))); show+=($((t3 - t2)))
done
python3 - "${init[*]}" "${raw[*]}" "${show[*]}" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import sys, statistics
def show(name, v, target):
    v = [int(x) for x in v.split()]
    print("%-52s median %5d ms (min %d, max %d, %d runs)%s" % (name, statistics.median(v), min(v), max(v), len(v), target))
show("zvrconfig -i, 1,000 machines, 5,000 keywords", sys.argv[1], "  target 3000 ms")
show("raw: the same rows by sqlite3 in one transaction", sys.argv[2], "")
show("zvrconfig -d, five keywords on 100 machines", sys.argv[3], "  target 500 ms")
print("load average:", sys.argv[4])
PY
