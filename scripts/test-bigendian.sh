#!/usr/bin/env bash
# Builds the unit tests for a big-endian target (s390x) and runs them under
# qemu-user, so byte-order faults show. The target's libraries come from the
# Debian archive into a private sysroot inside the build folder: a private apt
# state (nothing of the host's package setup changes), apt-get download, dpkg -x.
# Build folder: build-s390x (or $OVEK_BUILD_DIR). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --cross
dir=${OVEK_BUILD_DIR:-build-s390x}
arch=s390x
packages=(libssl-dev libiniparser-dev libcrypt-dev zlib1g-dev libsqlite3-dev libgtest-dev libgmock-dev)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
sysroot=$dir/sysroot
stamp=$sysroot/.packages
if [ "$(cat "$stamp" 2>/dev/null)" != "${packages[*]}" ]; then
  apt=$dir/apt
  rm -rf "$apt" "$sysroot"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs" "$sysroot"
  : > "$apt/status"
  opts=(-o "Dir::State=$apt" -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$apt/status"
        -o "Dir::Cache=$apt/cache" -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
        -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
  echo "fetching the $arch libraries: ${packages[*]}"
  apt-get -qq "${opts[@]}" update
  (cd "$apt/debs" && apt-get -qq "${opts[@]}" download "${packages[@]}")
  for deb in "$apt/debs"/*.deb; do dpkg -x "$deb" "$sysroot"; done
  echo "${packages[*]}" > "$stamp"
fi

export OVEK_SYSROOT=$sysroot
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/scripts/cross/s390x.cmake" >/dev/null
# The unit tests only: the end-to-end tests and benchmarks run the host build.
targets=$(sed -n 's/^add_executable(\([a-z_]*_unit_tests\).*/\1/p' tests/unit/*/CMakeLists.txt)
ninja -C "$dir" $targets
ctest --test-dir "$dir/tests/unit" --output-on-failure -j "$(nproc)" "$@"
