#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan (build-fuzz/,
# or $OVEK_BUILD_DIR) and runs every one for SECONDS, at most $OVEK_FUZZ_JOBS
# (default 6) at once. Each starts from its committed corpus (fuzz/corpus/NAME)
# and keeps what it finds new in build-fuzz/fuzz-work/NAME; a crash, leak or
# undefined behaviour is saved in build-fuzz/fuzz-findings/NAME and fails the
# run. A finding, once fixed, goes into fuzz/corpus/NAME so that the ordinary
# build replays it. Prints the executions of each target.
#   fuzz/run.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
scripts/deps.sh --fuzz
dir=${OVEK_BUILD_DIR:-build-fuzz}
jobs=${OVEK_FUZZ_JOBS:-6}
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DOVEK_FUZZ=ON >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  read -r -a targets <<<"$(sed -n 's/^set(OVEK_FUZZ_TARGETS \(.*\))/\1/p' fuzz/CMakeLists.txt)"
fi
ninja -C "$dir" "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_one() {
  local name=$1 work=$dir/fuzz-work/$1 found=$dir/fuzz-findings/$1
  mkdir -p "$work" "$found"
  # -rss_limit_mb: the agent's buffers are small; more is a leak or a runaway.
  "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$found/" "$work" "fuzz/corpus/$name" >"$dir/fuzz-$name.log" 2>&1
}

pids=()
names=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FINDING; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz-$name.log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/fuzz-$name.log" | tail -1)
  corpus=$(find "$dir/fuzz-work/$name" -type f | wc -l)
  printf '%-10s %-8s %12s runs in %s s, %s new corpus inputs\n' "$name" "$status" "${runs:-?}" "${secs:-?}" "$corpus"
  if [ $status != ok ]; then
    ls "$dir/fuzz-findings/$name" | sed 's/^/    finding: /'
    echo "    log: $dir/fuzz-$name.log"
  fi
done
exit $failed
