#!/usr/bin/env bash
# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in its own build folder: build-asan (or $OVEK_BUILD_DIR). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
export OVEK_BUILD_DIR=${OVEK_BUILD_DIR:-build-asan}
scripts/build.sh -DOVEK_SANITIZE=ON
cd "$OVEK_BUILD_DIR"
# Any sanitizer report fails the test that caused it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$(nproc)" "$@"
