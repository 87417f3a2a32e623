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
foreign=()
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
    # The emulated board (scripts/test-device.sh): qemu and the user-space
    # hub, what building kernel modules takes, what makes the initramfs and
    # the /etc disk; the armhf architecture known to apt for the kernel and
    # BusyBox, which are downloaded and unpacked, never installed.
    --device) packages+=(g++-arm-linux-gnueabi qemu-system-arm vde2 make flex bison libelf-dev bc xz-utils
                         cpio e2fsprogs python3)
              arm=yes; foreign+=(armhf) ;;
  esac
done
[ $arm = yes ] && foreign+=(armel)
for a in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$a" && continue
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root:  dpkg --add-architecture $a && apt-get update" >&2
    exit 1
  fi
  dpkg --add-architecture "$a"
  apt-get update -qq
done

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
