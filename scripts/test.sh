#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with ctest's
# summary, then the reason each skipped test gave.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
cd "${OVEK_BUILD_DIR:-build}"
status=0
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
# ctest lists a skipped test without its reason; GoogleTest prints the
# reason on the line after "FILE:LINE: Skipped".
log=Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
       want { print "skipped " name ": " $0; want = 0 }
       /: Skipped$/ { want = 1 }' "$log"
fi
exit $status
