#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, when they are missing.
# As root it runs apt-get; otherwise it prints the command to run and stops.
set -euo pipefail

# man-db and groff-base check the man pages; dpkg-deb (dpkg) and cpack
# (cmake) build and unpack the Debian package in the tests, lintian checks it.
# prometheus scrapes ovekweb's /metrics in tests/web (a server on 127.0.0.1 of its own).
packages=(g++ cmake ninja-build pkg-config libssl-dev libiniparser-dev libcrypt-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev man-db groff-base dpkg lintian
          libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev chromium chromium-driver python3-selenium
          libjs-chart.js prometheus)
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
# Another apt or dpkg (unattended-upgrades, a second shell) may hold the
# package lock: apt-get waits for it up to this long instead of failing.
lock_wait=(-o DPkg::Lock::Timeout=600)
# apt-get update takes the lists lock, which it does not wait for: it is tried
# again every 10 seconds (up to 10 minutes) while another process holds it.
apt_update() {
  local err try
  err=$(mktemp)
  for try in $(seq 1 60); do
    if apt-get "${lock_wait[@]}" update -qq 2>"$err"; then
      cat "$err" >&2
      rm -f "$err"
      return 0
    fi
    if ! grep -q 'Could not get lock' "$err" || [ "$try" -eq 60 ]; then
      cat "$err" >&2
      rm -f "$err"
      return 1
    fi
    echo "waiting for the apt lock: $(grep -m1 'Could not get lock' "$err")" >&2
    sleep 10
  done
}

[ $arm = yes ] && foreign+=(armel)
for a in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$a" && continue
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root:  dpkg --add-architecture $a && apt-get update" >&2
    exit 1
  fi
  dpkg --add-architecture "$a"
  apt_update
done

# Installed means configured: "triggers-pending" and "triggers-awaited" are
# configured packages whose triggers have not run yet. One line per
# architecture a package is known in; any configured one counts.
installed() {
  local states
  states=$(dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null) || true
  grep -qxE 'installed|triggers-pending|triggers-awaited' <<<"$states"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_update
  apt-get "${lock_wait[@]}" install -y -qq "${missing[@]}"
else
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
