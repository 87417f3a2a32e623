#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, when they are missing.
# As root it runs apt-get; otherwise it prints the command to run and stops.
set -euo pipefail

# man-db and groff-base check the man pages; dpkg-deb (dpkg) and cpack
# (cmake) build and unpack the Debian package in the tests.
packages=(g++ cmake ninja-build pkg-config libssl-dev libiniparser-dev libcrypt-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev man-db groff-base dpkg
          libcpp-httplib-dev nlohmann-json3-dev chromium chromium-driver python3-selenium)
arm=no
for opt in "$@"; do
  case $opt in
    --bench)
      # The benchmarks' yardsticks (bench/compare.sh); never needed to build or test.
      packages+=(redis-server redis-tools socat openssh-server openssh-client dropbear-bin) ;;
    # The big-endian build (scripts/test-bigendian.sh) and the fuzz targets.
    --cross) packages+=(g++-s390x-linux-gnu qemu-user) ;;
    --fuzz) packages+=(clang) ;;
    # The device's cross build (scripts/build-arm.sh): the compiler here, and the
    # armel architecture known to apt so that its libraries can be downloaded
    # (they are unpacked into the build tree, not installed).
    --arm) packages+=(g++-arm-linux-gnueabi); arm=yes ;;
  esac
done
if [ $arm = yes ] && ! dpkg --print-foreign-architectures | grep -qx armel; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root:  dpkg --add-architecture armel && apt-get update" >&2
    exit 1
  fi
  dpkg --add-architecture armel
  apt-get update -qq
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
