#!/usr/bin/env bash
# Runs the demo from a build directory.
set -euo pipefail
build=${1:-build/release}
echo "Zorvane demo: build in $build"
