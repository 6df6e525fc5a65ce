#!/usr/bin/env bash
# Builds the record fuzzer with clang and runs it for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${ZV_FUZZ_SECONDS:-60}
command -v clang++ >/dev/null || { echo "clang++ missing: fuzzing skipped"; exit 0; }
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DZV_FUZZ=ON \
  -DZV_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target fuzz_records
corpus=build/fuzz/corpus
mkdir -p "$corpus"
for g in tests/*/golden; do cp -f "$g"/* "$corpus"/ 2>/dev/null || true; done
fuzzer=build/fuzz/tests/fuzz/fuzz_records
# Explore with leak checks off (a leak check per input would scan the whole heap each
# time), then replay every input kept in the corpus once with leak checks on.
$fuzzer -max_total_time="$secs" -detect_leaks=0 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix=build/fuzz/ "$corpus" 2>&1 | tail -6
$fuzzer -runs=0 -detect_leaks=1 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=8192 \
  -artifact_prefix=build/fuzz/ "$corpus" 2>&1 | tail -3
