#!/usr/bin/env bash
# Firmware benchmark: the agent's check of an image alone, and a whole upgrade
# (check, erase, write, read back, block) on the simulated flash, next to
# sha256sum, cmp and cat of the same bytes in the same run. Run with --help.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/../lib.sh"

usage() {
    cat <<'EOF_USAGE'
usage: bench/firmware/run_firmware.sh [options] [BUILD_DIR]

Builds, in a temporary directory, a simulated device whose partition mtd1 is
large enough and an image (ovekfw pack) with one entry of -s MiB of random
data for mtd1 and a boot-loader block, all in the page cache. Then, within
every run:
  check          ovek_fw_bench check: the agent's phase-1 check of the image
                 (header, product, lengths, every checksum)
  upgrade        ovek_fw_bench upgrade: the whole upgrade as tag 52 runs it:
                 check, erase mtd1, write it, read it back and compare,
                 rewrite the block (the restart is simulated and returns)
  cat            cat IMAGE > /dev/null: reading the image once
  sha256sum      sha256sum IMAGE
  cmp            cmp IMAGE COPY: two files read and compared
Prints the median of each in ms and MB/s (10^6 bytes), and the run-by-run
ratios of check to cat, sha256sum and cmp.

  BUILD_DIR      build directory with ovekfw and ovek_fw_bench (default: build/)
  -B DIR         the same, as an option
  -s MIB         size of the image's entry (default 16)
  -r RUNS        runs of every figure (default 5)
  --quick        a short check: -s 2 -r 1
  -h, --help     this text

This script builds nothing. Build first (Release, for figures worth quoting):
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  ninja -C build ovekfw ovek_fw_bench
EOF_USAGE
}

build=
size=16
runs=5
while [ $# -gt 0 ]; do
    case $1 in
        -B) build=$2; shift 2 ;;
        -s) size=$2; shift 2 ;;
        -r) runs=$2; shift 2 ;;
        --quick) size=2; runs=1; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) unknown_option "$1" ;;
        *) build=$1; shift ;;
    esac
done
resolve_build
ovekfw=$build/firmware/ovekfw
bench_bin=$build/bench/firmware/ovek_fw_bench
need_bins "ovekfw ovek_fw_bench" "$ovekfw" "$bench_bin"
note_build_type
make_tmp ovek-fw-bench

root=$tmp/root
mkdir -p "$root/dev" "$root/sim" "$root/mnt/ramdisk"
: >"$root/sim/commands.log"
# mtd1 holds the entry, rounded up to whole 64 KiB erase blocks; erased.
blocks=$(( (size * 1024 * 1024 + 65535) / 65536 ))
head -c $((blocks * 65536)) /dev/zero | tr '\0' '\377' >"$root/dev/mtd1"
head -c 65536 /dev/zero | tr '\0' '\377' >"$root/dev/mtd4"
"$ovekfw" block new "$tmp/block" >/dev/null
dd if="$tmp/block" of="$root/dev/mtd4" conv=notrunc status=none
"$ovekfw" block add "$root/dev/mtd4" kernel_ver ip 1.0.0.0 >/dev/null
"$ovekfw" block add "$tmp/block" kernel_ver ip 2.6.0.1 >/dev/null
head -c $((size * 1024 * 1024)) /dev/urandom >"$tmp/kernel"
image=$root/mnt/ramdisk/fw.img
"$ovekfw" pack -o "$image" --product QM-905 --config "$tmp/block" "kernel:1:$tmp/kernel" >/dev/null
cp "$image" "$tmp/copy"
bytes=$(stat -c %s "$image")
cat "$image" "$tmp/copy" "$root/dev/mtd1" >/dev/null  # into the page cache

ms_of() {  # ms_of COMMAND...: wall time of one run in ms
    local t0 t1
    t0=$(now_ns)
    "$@" >/dev/null
    t1=$(now_ns)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'
}

check=() upgrade=() catt=() sha=() cmpt=()
for ((i = 0; i < runs; i++)); do
    check+=("$("$bench_bin" "$root" /mnt/ramdisk/fw.img check 1)")
    upgrade+=("$("$bench_bin" "$root" /mnt/ramdisk/fw.img upgrade 1)")
    catt+=("$(ms_of cat "$image")")
    sha+=("$(ms_of sha256sum "$image")")
    cmpt+=("$(ms_of cmp "$image" "$tmp/copy")")
done
# The upgrade wrote the entry and the new version.
cmp -n $((size * 1024 * 1024)) "$tmp/kernel" "$root/dev/mtd1" || fail "mtd1 does not hold the image's data"
"$ovekfw" block show "$root/dev/mtd4" | grep -q 'kernel_ver = 2.6.0.1' || fail "the block did not take the new version"

row() {  # row NAME TIMES...: median ms and MB/s
    local name=$1 m
    shift
    m=$(median "$@")
    awk -v n="$name" -v m="$m" -v b="$bytes" 'BEGIN { printf "%-36s %10.2f ms %9.0f MB/s\n", n, m, (m > 0 ? b / 1e6 / (m / 1e3) : 0) }'
}
echo "image: $bytes bytes ($size MiB entry), $runs runs, medians"
row "agent check (phase 1)" "${check[@]}"
row "agent check and flash (whole upgrade)" "${upgrade[@]}"
row "cat (reading the image once)" "${catt[@]}"
row "sha256sum" "${sha[@]}"
row "cmp (image and a copy)" "${cmpt[@]}"
echo "check / cat:       $(ratio_median "${check[*]}" "${catt[*]}")"
echo "check / sha256sum: $(ratio_median "${check[*]}" "${sha[*]}")"
echo "check / cmp:       $(ratio_median "${check[*]}" "${cmpt[*]}")"
