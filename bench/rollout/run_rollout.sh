#!/usr/bin/env bash
# A rollout of a 1 MiB image to played devices (ovek_rollout_player): wall time
# and devices per minute at several --parallel values, the stop of the error
# threshold, and a rollout killed mid-wave (SIGKILL) and resumed; with --ovekweb
# also one on ovekweb's Rollouts interface, ovekweb killed mid-wave and started
# again on its data folder (--ovekweb-only: that run alone).
#   bench/rollout/run_rollout.sh [--quick] [-n DEVICES] [--ovekweb|--ovekweb-only] BUILD
set -euo pipefail
n=1000 quick=no web=no ctl=yes
here=$(cd "$(dirname "$0")" && pwd)
while [ $# -gt 1 ]; do
  case $1 in
    --quick) quick=yes; n=60; shift ;;
    -n) n=$2; shift 2 ;;
    --ovekweb) web=yes; shift ;;
    --ovekweb-only) web=yes; ctl=no; shift ;;
    *) break ;;
  esac
done
build=${1:?usage: run_rollout.sh [--quick] [-n DEVICES] BUILD}
ovekctl=$build/manager/ovekctl ovekfw=$build/firmware/ovekfw player=$build/bench/rollout/ovek_rollout_player
tmp=$(mktemp -d)
player_pid=
cleanup() { [ -n "$player_pid" ] && kill "$player_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
port=$((20000 + RANDOM % 20000))

# The image: a kernel entry that makes it 1 MiB, and a block with kernel_ver 2.6.0.1.
head -c $((1048576 - 8192 - 2 * 148 - 20)) /dev/urandom > "$tmp/kernel.bin"
$ovekfw block new "$tmp/cfg.bin" >/dev/null
$ovekfw block add "$tmp/cfg.bin" kernel_ver ip 2.6.0.1 >/dev/null
$ovekfw pack -o "$tmp/fw.img" --product QM-905 --config "$tmp/cfg.bin" "kernel:1:$tmp/kernel.bin" >/dev/null
echo "image_bytes $(stat -c %s "$tmp/fw.img")"

start_player() {
  "$player" --devices "$n" --port "$port" --delay 300 --fail-percent 3 --list "$tmp/devices" > "$tmp/player.out" &
  player_pid=$!
  for _ in $(seq 100); do grep -q ready "$tmp/player.out" 2>/dev/null && return 0; sleep 0.1; done
  echo "player did not start" >&2; exit 1
}
stop_player() {
  kill -TERM "$player_pid"; wait "$player_pid" || true; player_pid=
  grep -E '^(flashes|devices_flashed_twice)' "$tmp/player.out" | sed "s/^/$1 /"
}
rollout() {  # STATE-DIR ARGS...: runs ovekctl rollout, prints its status
  local state=$1; shift
  set +e
  OVEK_PASSWORD=x "$ovekctl" -u admin -t 10 rollout "$tmp/fw.img" --devices "$tmp/devices" --state "$state" "$@" \
    > "$tmp/rollout.out" 2>&1
  local rc=$?
  set -e
  echo "$rc"
}
now() { date +%s.%N; }
count() { grep -cE " wave [^ ]+ +$1 " "$tmp/show.out" || true; }

ks="8 32 128"
[ $quick = yes ] && ks="8 32"
[ $ctl = no ] && ks=
for k in $ks; do
  start_player
  t0=$(now)
  rc=$(rollout "$tmp/state-$k" --canary 10 --wave 10% --success 80% --max-fail 5% --parallel "$k" --retries 0)
  t1=$(now)
  OVEK_PASSWORD=x "$ovekctl" -u admin rollout --state "$tmp/state-$k" --show 1 > "$tmp/show.out"
  ok=$(count succeeded) failed=$(count failed)
  echo "parallel $k: exit $rc, wall $(echo "$t1 - $t0" | bc) s, upgraded $ok, failed $failed, devices_per_minute $(echo "scale=0; ($ok + $failed) * 60 / ($t1 - $t0)" | bc)"
  stop_player "parallel $k"
done

# The error threshold: 3 % fail, 2 % tolerated (floor(2 % of N)); the rollout
# must stop once one more has failed, and start nothing after.
if [ $ctl = yes ]; then
start_player
rc=$(rollout "$tmp/state-stop" --canary 10 --wave 10% --success 80% --max-fail 2% --parallel 32 --retries 0)
OVEK_PASSWORD=x "$ovekctl" -u admin rollout --state "$tmp/state-stop" --show 1 > "$tmp/show.out"
tolerated=$((n * 2 / 100))
echo "threshold: exit $rc (4 = stopped), tolerated $tolerated, failed $(count failed), upgraded $(count succeeded), never started $(count pending)"
grep -E "^rollout 1 stopped" "$tmp/rollout.out" || true
stop_player threshold

# Killed mid-wave, then resumed: no device flashed twice.
start_player
OVEK_PASSWORD=x "$ovekctl" -u admin -t 10 rollout "$tmp/fw.img" --devices "$tmp/devices" --state "$tmp/state-kill" \
  --canary 10 --wave 10% --success 80% --max-fail 5% --parallel 32 --retries 0 > "$tmp/first.out" 2>&1 &
child=$!
t0=$(now)
while kill -0 "$child" 2>/dev/null; do
  OVEK_PASSWORD=x "$ovekctl" -u admin rollout --state "$tmp/state-kill" --show 1 > "$tmp/show.out" 2>/dev/null || true
  [ "$(count succeeded)" -ge $((n * 4 / 10)) ] && break
  sleep 0.2
done
kill -KILL "$child" 2>/dev/null || true
wait "$child" 2>/dev/null || true
t1=$(now)
OVEK_PASSWORD=x "$ovekctl" -u admin rollout --state "$tmp/state-kill" --show 1 > "$tmp/show.out"
echo "killed after $(echo "$t1 - $t0" | bc) s: upgraded $(count succeeded), flashing $(count flashing), active $(count active), pending $(count pending)"
set +e
OVEK_PASSWORD=x "$ovekctl" -u admin -t 10 rollout --state "$tmp/state-kill" --resume 1 > "$tmp/resume.out" 2>&1
rc=$?
set -e
t2=$(now)
OVEK_PASSWORD=x "$ovekctl" -u admin rollout --state "$tmp/state-kill" --show 1 > "$tmp/show.out"
echo "resumed: exit $rc, wall $(echo "$t2 - $t1" | bc) s, upgraded $(count succeeded), failed $(count failed), checked $(grep -c 'checked after a restart' "$tmp/show.out" || true)"
stop_player resume
fi

# The same on ovekweb: its Rollouts interface over the played devices (each
# given with --device), ovekweb SIGKILLed once 40 % are upgraded, started
# again on its data folder, the rollout resumed with the password again.
if [ $web = yes ]; then
  start_player
  python3 "$here/ovekweb_kill.py" --ovekweb "$build/web/ovekweb" --pages "$here/../../web/pages" \
    --devices "$tmp/devices" --image "$tmp/fw.img" --data "$tmp/web-data" --parallel 32 | sed 's/^/ovekweb /'
  stop_player "ovekweb"
fi
