#!/usr/bin/env bash
# Configures and builds into build/ (or $OVEK_BUILD_DIR); extra arguments go to cmake.
# OVEK_JOBS limits the parallel jobs, as in scripts/build-arm.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${OVEK_BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir" ${OVEK_JOBS:+-j "$OVEK_JOBS"}
