#!/usr/bin/env bash
# Cross-builds ovekagent and ovekctl for the device (ARM EABI, stripped) and
# prints their sizes with that of the stripped x86-64 agent. Needs
# `scripts/deps.sh --arm` once. The armel libraries are downloaded as
# packages and unpacked into DIR/sysroot, never installed. OVEK_JOBS limits
# the parallel jobs; other arguments go to cmake.
#
#   scripts/build-arm.sh            static: needs nothing on the device;
#                                   into build-arm/ (or $OVEK_BUILD_DIR)
#   scripts/build-arm.sh --dynamic  against the device's C library; the agent
#                                   loads the device's libcrypto.so.3 at its
#                                   first key agreement; into build-arm-dyn/
set -euo pipefail
cd "$(dirname "$0")/.."
static=ON
if [ "${1:-}" = "--dynamic" ]; then
  static=OFF
  shift
fi
dir=${OVEK_BUILD_DIR:-$([ $static = ON ] && echo build-arm || echo build-arm-dyn)}
mkdir -p "$dir"
sysroot=$(realpath "$dir")/sysroot
mkdir -p "$dir/debs" "$sysroot"
# Every library the agent and ovekctl link, with its headers (zlib: the
# firmware image's checks and the platform layer; sqlite: ovekctl's rollout
# state). The marker holds the list and the linking, so that a sysroot
# unpacked for another is made again.
packages="libssl-dev:armel libssl3:armel libcrypt-dev:armel libcrypt1:armel
          libiniparser-dev:armel libiniparser1:armel zlib1g-dev:armel zlib1g:armel
          libsqlite3-dev:armel libsqlite3-0:armel"
packages=$(echo $packages)
marker="$packages static=$static"
if [ "$(cat "$sysroot/.unpacked" 2>/dev/null)" != "$marker" ]; then
  rm -rf "$dir/debs" "$sysroot"
  mkdir -p "$dir/debs" "$sysroot"
  (cd "$dir/debs" && apt-get download $packages)
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Shared objects go, so that every library links statically; a dynamic
  # build keeps the device's libcrypto (ovekctl links it, the agent loads it).
  keep=$([ $static = ON ] && echo '/nonexistent' || echo '*/libcrypto.so*')
  find "$sysroot" \( -name '*.so' -o -name '*.so.*' \) ! -path "$keep" -delete
  echo "$marker" > "$sysroot/.unpacked"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake -DOVEK_ARM_SYSROOT="$sysroot" \
      -DOVEK_ARM_STATIC=$static \
      -DCMAKE_BUILD_TYPE=MinSizeRel -DOVEK_TESTS=OFF "$@" >/dev/null
ninja -C "$dir" ${OVEK_JOBS:+-j "$OVEK_JOBS"} ovekagent ovekctl
file "$dir/ovekagent" | sed "s|^$dir/||"
size_of() { stat -c %s "$1"; }
linking=$([ $static = ON ] && echo static || echo dynamic)
printf '%-34s %9s bytes\n' "ARM ovekagent ($linking, stripped)" "$(size_of "$dir/ovekagent")"
printf '%-34s %9s bytes\n' "ARM ovekctl ($linking, stripped)" "$(size_of "$dir/manager/ovekctl")"
if [ $static = OFF ]; then
  lib=$(ls "$sysroot"/usr/lib/arm-linux-gnueabi/libcrypto.so.* | head -1)
  printf '%-34s %9s bytes\n' "the device's ${lib##*/}" "$(size_of "$lib")"
  needed() { arm-linux-gnueabi-readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' '; }
  echo "ovekagent needs on the device: $(needed "$dir/ovekagent")and ${lib##*/} (loaded at the first key agreement), which needs $(needed "$lib")"
fi
host=${OVEK_HOST_BUILD_DIR:-build}
if [ -x "$host/ovekagent" ]; then
  tmp=$(mktemp)
  strip -o "$tmp" "$host/ovekagent"
  printf '%-34s %9s bytes\n' "x86-64 ovekagent (stripped)" "$(size_of "$tmp")"
  rm -f "$tmp"
fi
