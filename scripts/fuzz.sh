#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a share of a bounded time.
#   scripts/fuzz.sh [SECONDS]    total time (default $ZV_FUZZ_SECONDS, else 60), split
#                                between the targets; a long campaign is one command.
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-${ZV_FUZZ_SECONDS:-60}}
command -v clang++ >/dev/null || { echo "clang++ missing: fuzzing skipped"; exit 0; }
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DZV_FUZZ=ON \
  -DZV_SANITIZE=address,undefined >/dev/null
targets="fuzz_records fuzz_handshake fuzz_config fuzz_spool fuzz_answers"
cmake --build build/fuzz -j"$(nproc)" --target $targets
# The record decoders get half the time, the four others an eighth each.
share() { case $1 in fuzz_records) echo $(( total / 2 > 1 ? total / 2 : 1 ));; *) echo $(( total / 8 > 1 ? total / 8 : 1 ));; esac; }
for t in $targets; do
  corpus=build/fuzz/corpus/$t
  mkdir -p "$corpus"
  case $t in
    fuzz_records|fuzz_spool) for g in tests/*/golden; do cp -f "$g"/* "$corpus"/ 2>/dev/null || true; done ;;
    fuzz_answers) cp -f tests/commands/answers/* "$corpus"/ 2>/dev/null || true ;;
    fuzz_config) cp -f docs/configuration.md "$corpus"/ 2>/dev/null || true ;;
  esac
  fuzzer=build/fuzz/tests/fuzz/$t
  echo "== $t: $(share $t) s"
  # Explore with leak checks off (a leak check per input would scan the whole heap each
  # time), then replay every input kept in the corpus once with leak checks on.
  $fuzzer -max_total_time="$(share $t)" -detect_leaks=0 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix=build/fuzz/$t- "$corpus" 2>&1 | tail -6
  $fuzzer -runs=0 -detect_leaks=1 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=8192 \
    -artifact_prefix=build/fuzz/$t- "$corpus" 2>&1 | tail -3
done
