#!/bin/sh
# The Debian package: cpack builds it from the build tree BUILD, dpkg-deb
# unpacks it into a scratch root (nothing is installed on this machine), and
# what it holds must be complete and work from there: the agent and ovekctl
# print their version, ovekweb serves its installed pages, the man pages
# render, and a program builds against the manager library through its
# pkg-config file.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = ovekagent ] || fail "package name"
case $(dpkg-deb -f "$deb" Depends) in *libssl3*libcrypt1*) ;; *) fail "Depends: $(dpkg-deb -f "$deb" Depends)" ;; esac
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "no executable $script"
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done
root=$scratch/root
dpkg-deb -x "$deb" "$root"

for f in usr/sbin/ovekagent usr/bin/ovekctl usr/share/man/man8/ovekagent.8 usr/share/man/man1/ovekctl.1 \
         usr/share/bash-completion/completions/ovekctl usr/lib/systemd/system/ovekagent.service \
         usr/include/ovekagent/manager/session.h usr/share/doc/ovekagent/README.Debian; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
case $("$root/usr/sbin/ovekagent" --version) in "ovekagent "[0-9]*) ;; *) fail "ovekagent --version" ;; esac
case $("$root/usr/bin/ovekctl" --version) in "ovekctl "[0-9]*) ;; *) fail "ovekctl --version" ;; esac
if [ -e "$build/web/ovekweb" ]; then
  for f in usr/bin/ovekweb usr/share/man/man1/ovekweb.1 usr/share/ovekagent/web/index.html; do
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
echo "ok: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
