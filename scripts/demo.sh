#!/usr/bin/env bash
# The demo: in a temporary directory, a private credential daemon, a test daemon on
# loopback and a client that exchanges real, authenticated transactions with it.
set -euo pipefail
build=${1:-build/release}
bin="$build/platform/testdaemon"
work=$(mktemp -d /tmp/zvdemo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # wait_for <seconds> <test...>
  local n=$(( $1 * 20 )); shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.05; done
  echo "demo: timed out waiting for: $*" >&2; return 1
}

echo "== version lines"
"$bin/zv_testdaemon" -v
"$build/configurator/Zorv_configurator" -v

echo "== private credential daemon"
chmod 0711 "$work"
dd if=/dev/urandom of="$work/munge.key" bs=1 count=1024 status=none
chmod 0400 "$work/munge.key"
/usr/sbin/munged -F --force --socket="$work/munge.sock" --key-file="$work/munge.key" \
  --log-file="$work/munged.log" --pid-file="$work/munged.pid" --seed-file="$work/munged.seed" \
  >"$work/munged.out" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/munge.sock"
export ZORV_MUNGE_SOCKET="$work/munge.sock"

port=$(( 20000 + RANDOM % 20000 ))
echo "== test daemon on 127.0.0.1:$port"
mkdir -p "$work/comm"
"$bin/zv_testdaemon" -f -c "$work/comm" -p "$port" -u "$port" -m 127.0.0.1 >"$work/daemon.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q "ready" "$work/daemon.log"

echo "== client: echo, central-manager-only command, slow command over one authenticated connection"
"$bin/zv_testclient" -h 127.0.0.1 -p "$port" echo:7 echo:42 cm:1 slow:50
echo "== client over UDP (a datagram carries no answer: the daemon log shows it arrived)"
"$bin/zv_testclient" -h 127.0.0.1 -p "$port" -u echo:5
echo "== daemon log"
sed 's/^/  /' "$work/daemon.log" | tail -20
echo "Demo finished."
