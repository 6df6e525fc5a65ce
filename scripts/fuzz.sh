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
if [ -d tests/lib/golden ]; then cp -f tests/lib/golden/* "$corpus"/ 2>/dev/null || true; fi
build/fuzz/tests/fuzz/fuzz_records -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix=build/fuzz/ "$corpus" 2>&1 | tail -15
