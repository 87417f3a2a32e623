#!/usr/bin/env bash
# Cross-builds ovekagent and ovekctl for the device (ARM EABI, static,
# stripped) into build-arm/ (or $OVEK_BUILD_DIR) and prints their sizes with
# that of the stripped x86-64 agent. Needs `scripts/deps.sh --arm` once.
# The armel libraries are downloaded as packages and unpacked into
# build-arm/sysroot, never installed. OVEK_JOBS limits the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${OVEK_BUILD_DIR:-build-arm}
mkdir -p "$dir"
sysroot=$(realpath "$dir")/sysroot
mkdir -p "$dir/debs" "$sysroot"
# Every library the agent and ovekctl link, with its headers (zlib: the
# firmware image's checks and the platform layer; sqlite: ovekctl's rollout
# state). The marker holds the list, so that a sysroot unpacked from a
# shorter list is made again.
packages="libssl-dev:armel libssl3:armel libcrypt-dev:armel libcrypt1:armel
          libiniparser-dev:armel libiniparser1:armel zlib1g-dev:armel zlib1g:armel
          libsqlite3-dev:armel libsqlite3-0:armel"
packages=$(echo $packages)
if [ "$(cat "$sysroot/.unpacked" 2>/dev/null)" != "$packages" ]; then
  rm -rf "$dir/debs" "$sysroot"
  mkdir -p "$dir/debs" "$sysroot"
  (cd "$dir/debs" && apt-get download $packages)
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Shared objects go, so that every library links statically.
  find "$sysroot" \( -name '*.so' -o -name '*.so.*' \) -delete
  echo "$packages" > "$sysroot/.unpacked"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake -DOVEK_ARM_SYSROOT="$sysroot" \
      -DCMAKE_BUILD_TYPE=MinSizeRel -DOVEK_TESTS=OFF "$@" >/dev/null
ninja -C "$dir" ${OVEK_JOBS:+-j "$OVEK_JOBS"} ovekagent ovekctl
file "$dir/ovekagent" | sed "s|^$dir/||"
size_of() { stat -c %s "$1"; }
printf '%-34s %9s bytes\n' "ARM ovekagent (static, stripped)" "$(size_of "$dir/ovekagent")"
printf '%-34s %9s bytes\n' "ARM ovekctl (static, stripped)" "$(size_of "$dir/manager/ovekctl")"
host=${OVEK_HOST_BUILD_DIR:-build}
if [ -x "$host/ovekagent" ]; then
  tmp=$(mktemp)
  strip -o "$tmp" "$host/ovekagent"
  printf '%-34s %9s bytes\n' "x86-64 ovekagent (stripped)" "$(size_of "$tmp")"
  rm -f "$tmp"
fi
