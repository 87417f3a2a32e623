#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
cd "${OVEK_BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" "$@"
