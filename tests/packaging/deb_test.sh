#!/bin/sh
# The Debian packages: cpack builds them from the build tree BUILD, lintian
# finds no error in them, dpkg-deb unpacks them into a scratch root (nothing is
# installed on this machine), and what they hold must be complete and work
# from there: the runtime package ovekagent holds the programs, their man pages
# (compressed) and docs, every doc its README links among them; the manager
# library, its headers and pkg-config file are in libovekmanager-dev alone;
# each has a machine-readable copyright and a changelog of its version; the
# agent and ovekctl print their version, ovekweb serves its installed pages,
# the man pages render, and a program builds against the manager library
# through its pkg-config file.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/ovekagent_*.deb)
dev=$(ls "$scratch"/out/libovekmanager-dev_*.deb)
[ "$(ls "$scratch"/out/*.deb | wc -l)" -eq 2 ] || fail "packages: $(ls "$scratch"/out/*.deb)"
[ "$(dpkg-deb -f "$deb" Package)" = ovekagent ] || fail "package name"
[ "$(dpkg-deb -f "$dev" Package)" = libovekmanager-dev ] || fail "dev package name"
case $(dpkg-deb -f "$deb" Depends) in *libssl3*libcrypt1*) ;; *) fail "Depends: $(dpkg-deb -f "$deb" Depends)" ;; esac
case $(dpkg-deb -f "$dev" Depends) in *libssl-dev*) ;; *) fail "dev Depends: $(dpkg-deb -f "$dev" Depends)" ;; esac

command -v lintian >/dev/null || fail "no lintian here (scripts/deps.sh installs it)"
# Status 1 is a package with errors, anything above that lintian's own failure.
lint=0
lintian --tag-display-limit 0 "$deb" "$dev" >"$scratch/lintian.log" 2>&1 || lint=$?
[ $lint -le 1 ] || { cat "$scratch/lintian.log"; fail "lintian could not check the packages (status $lint)"; }
if [ $lint -ne 0 ] || grep -q '^E: ' "$scratch/lintian.log"; then
  grep '^E: ' "$scratch/lintian.log" || cat "$scratch/lintian.log"
  fail "lintian finds errors"
fi

dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "no executable $script"
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done
root=$scratch/root
dpkg-deb -x "$deb" "$root"

for f in usr/sbin/ovekagent usr/bin/ovekctl usr/share/man/man8/ovekagent.8.gz usr/share/man/man1/ovekctl.1.gz \
         usr/share/bash-completion/completions/ovekctl usr/lib/systemd/system/ovekagent.service \
         usr/share/doc/ovekagent/README.Debian; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
dpkg-deb -c "$deb" | grep -E 'usr/include/|\.a$|\.pc$' && fail "the runtime package holds the library's files"
dpkg-deb -c "$deb" | grep -E 'usr/share/man/.*[0-9]$' && fail "a man page is not compressed"
# Every relative link of the shipped docs leads to a file the package ships.
docs=$root/usr/share/doc/ovekagent
for md in $(find "$docs" -name '*.md'); do
  for link in $(grep -o '](\([^)#]*\)' "$md" | sed 's/^](//' | grep -v '^[a-z]*:'); do
    [ -e "$(dirname "$md")/$link" ] || fail "${md#"$docs"/} links $link, which the package does not ship"
  done
done
grep -q '](docs/simulated-device.md)' "$docs/README.md" || fail "the README's links were not checked"

dpkg-deb -x "$dev" "$root"
version=$(dpkg-deb -f "$deb" Version)
for package in ovekagent libovekmanager-dev; do
  d=$root/usr/share/doc/$package
  [ "$(head -n 1 "$d/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "$package: copyright is not machine-readable"
  grep -q '^Files: \*$' "$d/copyright" || fail "$package: copyright names no files"
  top=$(gzip -dc "$d/changelog.gz" | head -n 1)
  [ "$top" = "ovekagent ($version) unstable; urgency=medium" ] || fail "$package: changelog's last entry: $top"
done
case $("$root/usr/sbin/ovekagent" --version) in "ovekagent "[0-9]*) ;; *) fail "ovekagent --version" ;; esac
case $("$root/usr/bin/ovekctl" --version) in "ovekctl "[0-9]*) ;; *) fail "ovekctl --version" ;; esac
if [ -e "$build/web/ovekweb" ]; then
  for f in usr/bin/ovekweb usr/share/man/man1/ovekweb.1.gz usr/share/ovekagent/web/index.html; do
    [ -e "$root/$f" ] || fail "missing /$f"
  done
  case $(dpkg-deb -f "$deb" Depends) in *libcpp-httplib*) ;; *) fail "Depends lacks ovekweb's libcpp-httplib" ;; esac
  # From the unpacked tree it must find the pages installed beside it (not the source tree's).
  "$root/usr/bin/ovekweb" --listen 127.0.0.1:0 --device 127.0.0.1:1 >"$scratch/web.out" 2>"$scratch/web.err" &
  web=$!
  for _ in $(seq 1 50); do
    grep -q "serving" "$scratch/web.out" && break
    kill -0 "$web" 2>/dev/null || break
    sleep 0.1
  done
  kill "$web" 2>/dev/null || true
  wait "$web" 2>/dev/null || true
  grep -q "^ovekweb: serving http://127.0.0.1:" "$scratch/web.out" || fail "ovekweb from the package: $(cat "$scratch/web.err")"
fi
for page in "$root"/usr/share/man/man*/*; do
  w=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man $page"
  [ -z "$w" ] || fail "man $page: $w"
done

pc=$(find "$root" -name ovekmanager.pc)
[ -n "$pc" ] || fail "no ovekmanager.pc"
cat >"$scratch/use.cpp" <<'CPP'
#include <cstdio>
#include "manager/network.h"
int main() { return manager::is_ipv4("10.1.2.3") && !manager::is_netmask("255.0.255.0") ? 0 : 1; }
CPP
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs ovekmanager) || fail "pkg-config"
g++ -o "$scratch/use" "$scratch/use.cpp" $flags || fail "build against the library ($flags)"
"$scratch/use" || fail "program built against the library"
echo "ok: $(basename "$deb") $(du -k "$deb" | cut -f1) KiB, $(basename "$dev") $(du -k "$dev" | cut -f1) KiB;" \
  "lintian: $(grep -c '^W: ' "$scratch/lintian.log" || true) warnings, no errors"
