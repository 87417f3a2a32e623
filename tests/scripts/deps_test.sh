#!/bin/bash
# scripts/deps.sh against a fake dpkg-query, apt-get, id and sleep on PATH
# (no apt runs): a configured package whose triggers are pending or awaited
# counts as installed, an unpacked, half-configured, removed or unknown one as
# missing; as root it waits for the apt lock instead of failing, and gives up
# at once on any other error.
set -eu
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

fake=$scratch/bin
mkdir -p "$fake"
# States: one "package state..." line each; a package not listed is installed,
# one listed without a state is unknown to dpkg.
cat > "$fake/dpkg-query" <<'SH'
#!/bin/bash
fmt= pkg=
for a in "$@"; do case $a in -f=*) fmt=${a#-f=} ;; -*) ;; *) pkg=$a ;; esac; done
line=$(grep -m1 "^$pkg\( \|$\)" "$FAKE_STATES" || true)
if [ -z "$line" ]; then states=installed; else states=$(echo "$line" | cut -s -d' ' -f2-); fi
if [ -z "$states" ]; then echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; fi
for st in $states; do
  out=${fmt//'${db:Status-Status}'/$st}
  out=${out//'${Status}'/install ok $st}
  printf "${out//%/%%}"
done
SH
cat > "$fake/apt-get" <<'SH'
#!/bin/bash
echo "$*" >> "$FAKE_APT_LOG"
case " $* " in
  *" update "*)
    n=$(cat "$FAKE_LOCKED" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then
      echo $((n - 1)) > "$FAKE_LOCKED"
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi
    [ -z "${FAKE_UPDATE_ERROR:-}" ] || { echo "E: $FAKE_UPDATE_ERROR" >&2; exit 100; } ;;
esac
exit 0
SH
printf '#!/bin/sh\n[ "$1" = -u ] && echo "$FAKE_UID" || echo "uid=$FAKE_UID"\n' > "$fake/id"
printf '#!/bin/sh\nexit 0\n' > "$fake/sleep"
chmod +x "$fake"/*
export PATH="$fake:$PATH" FAKE_STATES=$scratch/states FAKE_APT_LOG=$scratch/apt.log FAKE_LOCKED=$scratch/locked
[ "$(command -v apt-get)" = "$fake/apt-get" ] || fail "the fake apt-get is not the one on PATH"

# deps UID STATES...: runs deps.sh; its status in $status, its output in $scratch/out.
deps() {
  export FAKE_UID=$1
  shift
  printf '%s\n' "$@" > "$FAKE_STATES"
  : > "$FAKE_APT_LOG"
  status=0
  bash "$src/scripts/deps.sh" >"$scratch/out" 2>&1 || status=$?
}

deps 1000 "cmake triggers-pending" "man-db triggers-awaited" "libssl-dev installed config-files"
[ $status -eq 0 ] || fail "configured packages counted as missing: $(cat "$scratch/out")"
[ ! -s "$FAKE_APT_LOG" ] || fail "apt-get ran with nothing missing: $(cat "$FAKE_APT_LOG")"

deps 1000 "cmake half-configured" "lintian" "dpkg config-files" "g++ unpacked" "ninja-build triggers-pending"
[ $status -eq 1 ] || fail "status $status with packages missing"
grep -qx "missing packages: g++ cmake dpkg lintian" "$scratch/out" || fail "missing list: $(cat "$scratch/out")"
[ ! -s "$FAKE_APT_LOG" ] || fail "apt-get ran without root"

# As root, with the lists lock held for the first two tries.
echo 2 > "$FAKE_LOCKED"
deps 0 "cmake half-configured" "lintian"
[ $status -eq 0 ] || fail "root install with the lock held a while: $(cat "$scratch/out")"
[ "$(grep -c ' update' "$FAKE_APT_LOG")" -eq 3 ] || fail "update tries: $(cat "$FAKE_APT_LOG")"
grep -q "waiting for the apt lock" "$scratch/out" || fail "no word of the wait: $(cat "$scratch/out")"
grep -qx -- "-o DPkg::Lock::Timeout=[1-9][0-9]* install -y -qq cmake lintian" "$FAKE_APT_LOG" ||
  fail "install does not wait for the lock or installs the wrong list: $(cat "$FAKE_APT_LOG")"

# Any other failure of update ends it at once, with apt's message.
echo 0 > "$FAKE_LOCKED"
FAKE_UPDATE_ERROR="The repository is not signed." deps 0 "lintian"
[ $status -ne 0 ] || fail "a failed update was taken for success"
[ "$(grep -c ' update' "$FAKE_APT_LOG")" -eq 1 ] || fail "update retried on another error: $(cat "$FAKE_APT_LOG")"
grep -q "not signed" "$scratch/out" || fail "apt's message lost: $(cat "$scratch/out")"
! grep -q " install " "$FAKE_APT_LOG" || fail "installed after a failed update"
echo "ok"
