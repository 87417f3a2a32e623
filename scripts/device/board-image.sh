#!/usr/bin/env bash
# board-image.sh DIR ARM_BUILD HOST_BUILD -- what the emulated board boots
# from, into DIR (which holds kernel.env from board-kernel.sh):
#   initramfs.gz   BusyBox, /init, the ARM ovekagent and ovekctl (and, for a
#                  dynamic build, the shared libraries they run on), the modules
#   etc.img        the /etc disk of a new device (ext4): one administrator
#                  account (admin, password ovek), the agent's settings file
#   nor.img        a 64 MiB erased NOR bank with a factory boot-loader block
#                  at the start of the configuration partition (mtd4)
#   board.env      the paths above, for the tests
set -euo pipefail
dir=$(realpath "$1") arm=$(realpath "$2") host=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
. "$dir/kernel.env"
stage=$(mktemp -d "$dir/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# Partitions of the NOR bank (physmap on the second pflash bank at 64 MiB):
# boot loader, kernel, root disk, user disk, boot-loader configuration.
mtdparts='0.flash:256k@64m(boot),1m(kernel),1m(rootdisk),256k(user),256k(config)'
# nandsim's stand-in: a 128 MiB NAND chip with 16 KiB erase blocks, cut into
# five partitions (sizes in erase blocks), in RAM, without unlock.
nandparams='first_id_byte=0x98 second_id_byte=0x73 parts=8,64,64,16,4'

r=$stage/root
mkdir -p "$r"/{bin,sbin,usr/bin,usr/sbin,etc/rc.d,proc,sys,dev,tmp,root,lib/modules,mnt/ramdisk,var/run,home}
cp "$BUSYBOX" "$r/bin/busybox"
ln -s busybox "$r/bin/sh"
cp "$here/init" "$r/init"
cp "$arm/ovekagent" "$r/usr/sbin/ovekagent"
cp "$arm/manager/ovekctl" "$r/usr/bin/ovekctl"
# A device's BusyBox has addgroup; Debian's build does not.
cp "$here/addgroup" "$r/usr/sbin/addgroup"
# A dynamic build (scripts/build-arm.sh --dynamic) runs on the device's own
# shared libraries: its loader, the libraries the programs name, and the
# libcrypto the agent loads at its first key agreement. A static build needs none.
interp=$(arm-linux-gnueabi-readelf -l "$arm/ovekagent" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')
if [ -n "$interp" ]; then
  libs=$r/lib  # searched without an ld.so.cache
  mkdir -p "$libs" "$r$(dirname "$interp")"
  cp -L "/usr/arm-linux-gnueabi/lib/$(basename "$interp")" "$r$interp"
  crypto=$(ls "$arm"/sysroot/usr/lib/arm-linux-gnueabi/libcrypto.so.[0-9]* | head -1)
  cp -L "$crypto" "$libs/"
  for lib in $(arm-linux-gnueabi-readelf -d "$arm/ovekagent" "$arm/manager/ovekctl" "$crypto" |
               sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort -u); do
    [ -e "$libs/$lib" ] || [ "$lib" = "$(basename "$interp")" ] && continue
    from=/usr/arm-linux-gnueabi/lib/$lib
    [ -e "$from" ] || from=$arm/sysroot/usr/lib/arm-linux-gnueabi/$lib
    [ -e "$from" ] || { echo "board-image: no $lib for the dynamic agent" >&2; exit 1; }
    cp -L "$from" "$libs/"
  done
fi

# module LIST NAME [PARAMS]: adds NAME to the load list LIST after checking
# that every module it depends on is listed before it.
loaded=" "
module() {
  local list=$1 m=$2 f deps d
  shift 2
  f=$(find "$EXTRA_KO" "$MODULES" -name "$m.ko" | head -1)
  [ -n "$f" ] || { echo "board-image: no module $m in $MODULES or $EXTRA_KO" >&2; exit 1; }
  deps=$(strings "$f" | sed -n 's/^depends=//p' | tr ',-' ' _')
  for d in $deps; do
    [[ $loaded == *" $d "* ]] || { echo "board-image: $m needs $d first" >&2; exit 1; }
  done
  cp "$f" "$r/lib/modules/"
  echo "$m $*" >> "$r/lib/modules/$list"
  loaded+="$m "
}
for m in virtio_mmio failover net_failover virtio_net virtio_blk crc16 crc32c_generic mbcache jbd2 ext4; do module common $m; done
for m in cfi_util gen_probe cfi_probe cfi_cmdset_0001; do module nor $m; done
module nor cmdlinepart "mtdparts=$mtdparts"
module nor physmap
module nand nandsim $nandparams
(cd "$r" && find . | cpio -o -H newc --quiet -R 0:0) | gzip -1 > "$dir/initramfs.gz.tmp"
mv "$dir/initramfs.gz.tmp" "$dir/initramfs.gz"

# The /etc of a new device.
e=$stage/etc
mkdir -p "$e/rc.d"
hash=$(openssl passwd -6 -salt ovekboard ovek)
printf 'root:x:0:0:root:/root:/bin/sh\nadmin:x:0:0:admin:/home/admin:/bin/sh\n' > "$e/passwd"
printf 'root:%s:19000:0:99999:7:::\nadmin:%s:19000:0:99999:7:::\n' "$hash" "$hash" > "$e/shadow"
chmod 600 "$e/shadow"
printf 'root:x:0:admin\nusers:x:100:\n' > "$e/group"
# Diagnostics on the console, where the test prints them when a board fails.
printf 'log_target stderr\n' > "$e/config"
rm -f "$dir/etc.img"
mke2fs -q -t ext4 -d "$e" -E root_owner=0:0 "$dir/etc.img" 8M >/dev/null

# The factory block, as a device leaves the factory with it.
block=$stage/block.bin
"$host/firmware/ovekfw" block new "$block" >/dev/null
for k in kernel_ver bios_ver rootdisk_ver; do "$host/firmware/ovekfw" block add "$block" $k ip 1.0.0.0 >/dev/null; done
head -c 67108864 /dev/zero | tr '\0' '\377' > "$dir/nor.img"
dd if="$block" of="$dir/nor.img" bs=1k seek=2560 conv=notrunc status=none

cat > "$dir/board.env" <<ENV
$(cat "$dir/kernel.env")
INITRAMFS=$dir/initramfs.gz
ETC_IMG=$dir/etc.img
NOR_IMG=$dir/nor.img
MTDPARTS=$mtdparts
NANDSIM=$nandparams
ENV
ls -l "$dir/initramfs.gz" "$dir/etc.img" "$dir/nor.img" | awk '{ print $5, $9 }'
