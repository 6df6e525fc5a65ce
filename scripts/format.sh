#!/usr/bin/env bash
# Formats the C++ sources by the root .clang-format, or checks that they are.
#   scripts/format.sh          rewrite every source that differs
#   scripts/format.sh --check  list the sources that differ; exit 1 when any does
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
fi
if [ "${1:-}" = --check ]; then
  out=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    'clang-format --dry-run -Werror "$1" >/dev/null 2>&1 || echo "format: $1 differs from .clang-format (scripts/format.sh rewrites it)"' _ {})
  [ -z "$out" ] || { echo "$out"; exit 1; }
  exit 0
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 20 clang-format -i
