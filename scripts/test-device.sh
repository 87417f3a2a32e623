#!/usr/bin/env bash
# The agent on an emulated ARM board: installs what is missing (as root),
# fetches Debian's armmp kernel and BusyBox (unpacked, never installed), builds
# the NOR-flash modules that kernel lacks (cached per kernel version), the
# static ARM agent and ovekctl (scripts/build-arm.sh), the host tools, the
# initramfs and the flash and /etc images, then runs the board tests (ctest
# label device) and prints a table of the time each phase took.
# Everything lives in build-device/ (OVEK_BUILD_DIR chooses another folder);
# arguments go to ctest (for example -R functions). OVEK_ARM_LINK=dynamic
# boots the dynamic ARM build (scripts/build-arm.sh --dynamic) with the
# device's shared libraries instead.
set -euo pipefail
cd "$(dirname "$0")/.."
top=${OVEK_BUILD_DIR:-build-device}
mkdir -p "$top"
top=$(realpath "$top")
jobs=${OVEK_JOBS:-4}
phases=$top/host/tests/device/phases.tsv
t=$SECONDS
declare -a table=()
phase() { table+=("$(printf '%-52s %7d s' "$1" $((SECONDS - t)))"); t=$SECONDS; }
print_table() {
  echo "== phases (wall time)"
  printf '%s\n' "${table[@]}"
  [ -f "$phases" ] && awk -F'\t' '{ printf "  %-50s %7.2f %s\n", $1, $2, ($1 ~ /\(x\)$/ ? "" : "s") }' "$phases"
  return 0
}
trap print_table EXIT

scripts/deps.sh --device
phase "packages"
scripts/device/board-kernel.sh "$top/board" >/dev/null
phase "kernel, BusyBox, NOR modules (cached per version)"
if [ "${OVEK_ARM_LINK:-static}" = dynamic ]; then
  arm=$top/arm-dyn
  OVEK_JOBS=$jobs OVEK_BUILD_DIR="$arm" OVEK_HOST_BUILD_DIR="$top/host" scripts/build-arm.sh --dynamic >/dev/null
else
  arm=$top/arm
  OVEK_JOBS=$jobs OVEK_BUILD_DIR="$arm" OVEK_HOST_BUILD_DIR="$top/host" scripts/build-arm.sh >/dev/null
fi
phase "ARM agent and ovekctl (scripts/build-arm.sh)"
cmake -S . -B "$top/host" -G Ninja -DOVEK_TESTS=OFF -DOVEK_DEVICE_TESTS=ON \
      -DOVEK_BOARD_ENV="$top/board/board.env" >/dev/null
ninja -C "$top/host" -j "$jobs" ovekagent ovekctl ovekfw >/dev/null
phase "host ovekagent, ovekctl, ovekfw"
scripts/device/board-image.sh "$top/board" "$arm" "$top/host" >/dev/null
phase "initramfs, /etc disk, NOR image"
rm -f "$phases"
cd "$top/host"
status=0
ctest -L device --output-on-failure -j "${OVEK_DEVICE_JOBS:-2}" "$@" || status=$?
phase "board tests (ctest -L device)"
exit $status
