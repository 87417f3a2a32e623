#!/usr/bin/env bash
# board-kernel.sh DIR -- the emulated board's kernel: Debian's current armmp
# kernel and BusyBox for armhf, downloaded and unpacked into DIR (never
# installed), and the NOR-flash modules that kernel lacks (CFI probe, Intel
# command set, physmap, command-line partitions), built out of tree from
# linux-source of the same version with the package's Module.symvers.
#
# Everything is keyed on the kernel's release and package version, so a new
# kernel in the archive makes a new set and an unchanged one costs nothing.
# Prints the lines of DIR/kernel.env (KREL, KVER, VMLINUZ, MODULES, EXTRA_KO,
# BUSYBOX) and writes that file.
set -euo pipefail
dir=$(realpath -m "$1")
mkdir -p "$dir/debs"

# The ABI package the meta-package names today (linux-image-6.1.0-NN-armmp)
# and its candidate version; the source must be that same version.
abi=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-armmp\)\(:armhf\)\?$/\1/p' | head -1)
[ -n "$abi" ] || { echo "board-kernel: apt knows no linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)" >&2; exit 1; }
krel=${abi#linux-image-}
kver=$(apt-cache policy "$abi:armhf" | awk '/Candidate:/ { print $2 }')
series=$(echo "$krel" | cut -d. -f1,2)
if ! apt-cache madison "linux-source-$series" | awk -v v="$kver" '$3 == v { found = 1 } END { exit !found }'; then
  echo "board-kernel: the archive has $abi $kver but not linux-source-$series $kver" >&2
  exit 1
fi
key=$krel-$kver

fetch() {  # fetch PACKAGE=VERSION...: into DIR/debs once; prints the .deb paths
  local p name ver f
  for p in "$@"; do
    name=${p%%=*}; ver=${p#*=}; name=${name%:armhf}
    f=$(ls "$dir/debs/${name}_"*"${ver#*:}"_*.deb 2>/dev/null | head -1 || true)
    if [ -z "$f" ]; then
      # apt warns that root downloads unsandboxed; nothing else it says is lost.
      (cd "$dir/debs" && apt-get download -q "$p" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
      f=$(ls "$dir/debs/${name}_"*"${ver#*:}"_*.deb 2>/dev/null | head -1 || true)
      [ -n "$f" ] || { echo "board-kernel: cannot download $p" >&2; exit 1; }
    fi
    echo "$f"
  done
}

kdir=$dir/kernel/$key
if [ ! -f "$kdir/.unpacked" ]; then
  rm -rf "$kdir"; mkdir -p "$kdir"
  dpkg-deb -x "$(fetch "$abi:armhf=$kver")" "$kdir"
  touch "$kdir/.unpacked"
fi

bbver=$(apt-cache policy busybox-static:armhf | awk '/Candidate:/ { print $2 }')
bdir=$dir/busybox/$bbver
if [ ! -f "$bdir/.unpacked" ]; then
  rm -rf "$bdir"; mkdir -p "$bdir"
  dpkg-deb -x "$(fetch "busybox-static:armhf=$bbver")" "$bdir"
  touch "$bdir/.unpacked"
fi

# The six modules, cached; the source tree (about 1.7 GB) goes once they are built.
ko=$dir/ko/$key
if [ ! -f "$ko/.built" ]; then
  t0=$SECONDS
  scratch=$dir/kbuild
  rm -rf "$scratch" "$ko"; mkdir -p "$scratch/x" "$scratch/mod" "$ko"
  for deb in $(fetch "linux-source-$series=$kver" "linux-headers-$krel:armhf=$kver"); do
    dpkg-deb -x "$deb" "$scratch/x"
  done
  tar -xJf "$scratch/x/usr/src/linux-source-$series.tar.xz" -C "$scratch"
  src=$scratch/linux-source-$series
  cp "$scratch/x/usr/src/linux-headers-$krel/.config" "$scratch/x/usr/src/linux-headers-$krel/Module.symvers" "$src/"
  # No signing keys here: the modules are loaded unsigned (the kernel only taints).
  (cd "$src" && scripts/config --disable MODULE_SIG_ALL --set-str SYSTEM_TRUSTED_KEYS "" \
                               --set-str SYSTEM_REVOCATION_KEYS "" --disable DEBUG_INFO_BTF)
  cc=arm-linux-gnueabi-gcc
  command -v arm-linux-gnueabi-gcc-12 >/dev/null && cc=arm-linux-gnueabi-gcc-12
  kmake=(make -C "$src" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi- CC="$cc" KERNELRELEASE="$krel" -j"${OVEK_JOBS:-4}")
  "${kmake[@]}" olddefconfig >/dev/null
  "${kmake[@]}" modules_prepare >/dev/null
  d=$src/drivers/mtd
  cp "$d"/chips/{cfi_probe.c,gen_probe.c,cfi_util.c,cfi_cmdset_0001.c,fwh_lock.h} "$d"/maps/physmap-core.c \
     "$d"/maps/physmap-*.h "$d"/parsers/cmdlinepart.c "$scratch/mod/"
  cat > "$scratch/mod/Makefile" <<'MK'
obj-m := cfi_probe.o gen_probe.o cfi_util.o cfi_cmdset_0001.o physmap.o cmdlinepart.o
physmap-objs := physmap-core.o
ccflags-y := -DCONFIG_MTD_PHYSMAP_OF=1
MK
  "${kmake[@]}" M="$scratch/mod" modules >/dev/null
  for f in "$scratch"/mod/*.ko; do arm-linux-gnueabi-strip --strip-debug -o "$ko/$(basename "$f")" "$f"; done
  rm -rf "$scratch"
  touch "$ko/.built"
  echo "board-kernel: built $(ls "$ko" | wc -l) NOR modules for $krel ($kver) in $((SECONDS - t0)) s" >&2
fi

cat > "$dir/kernel.env" <<ENV
KREL=$krel
KVER=$kver
VMLINUZ=$kdir/boot/vmlinuz-$krel
MODULES=$kdir/lib/modules/$krel
EXTRA_KO=$ko
BUSYBOX=$bdir/bin/busybox
ENV
cat "$dir/kernel.env"
