#!/usr/bin/env bash
# Installs what Zorvane needs on Debian, builds it, and runs the demo or the tests.
#   scripts/setup.sh demo   install, build (Release) and run the one-machine demo
#   scripts/setup.sh test   install, build (Debug + sanitizers) and run every test
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-test}

PKGS="build-essential cmake pkg-config ccache clang libclang-rt-dev libgtest-dev libgmock-dev googletest clang-format
libbenchmark-dev libtirpc-dev munge libmunge-dev libsqlite3-dev sqlite3 unixodbc-dev libsqliteodbc
libx11-dev libxss-dev libssl-dev openssl xvfb xdotool python3 util-linux iproute2 nftables vde2
postgresql-15 odbc-postgresql mpich libmpich-dev"
mkdir -p build
log=$(pwd)/build/setup.log
: >"$log"
echo "setup: package and build output goes to $log"
# One progress line per stage; a failed stage shows the end of the log.
stage() {
  local what=$1; shift
  printf 'setup: %s ... ' "$what"
  if "$@" >>"$log" 2>&1; then
    echo done
  else
    echo failed
    echo "setup: the errors and the end of $log:" >&2
    grep -m 20 -E "error|Error|E: " "$log" >&2 || true
    echo "..." >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

missing=""
for p in $PKGS; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  stage "apt-get update" sh -c "$SUDO apt-get update -qq || true"
  stage "installing$missing" env DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
else
  echo "setup: the Debian packages are installed"
fi

jobs=$(nproc)
case "$mode" in
  demo)
    # Only what the demo runs; the tests and benchmarks are built by "test".
    stage "configuring build/release" cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_WERROR=ON
    stage "building the demo's programs" cmake --build build/release -j"$jobs" --target $(scripts/demo.sh --targets build/release)
    exec scripts/demo.sh build/release
    ;;
  test)
    stage "checking the sources against .clang-format" scripts/format.sh --check
    stage "configuring build/debug" cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=address,undefined -DZV_WERROR=ON
    stage "building build/debug" cmake --build build/debug -j"$jobs"
    # The scale test's hundred hosts run the cluster's programs of a Release build.
    stage "configuring build/release" cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_WERROR=ON
    stage "building the cluster's programs in build/release" \
      cmake --build build/release -j"$jobs" --target $(scripts/cluster.sh --targets build/release)
    (cd build/debug && ctest --output-on-failure -j"$jobs" --timeout 600)
    stage "configuring build/tsan" cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=thread -DZV_WERROR=ON
    stage "building build/tsan" cmake --build build/tsan -j"$jobs"
    (cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j"$jobs" -L concurrency --timeout 600)
    if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh; fi
    echo "All tests passed."
    ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac
