#!/bin/sh
# scripts/run-sim-node.sh in a scratch copy of the checkout, with deps.sh,
# build.sh and the agent stubbed: every node gets a host name and MACs of its
# own (the simulator's defaults are one for all), an identity it already has is
# kept, and a port that is no port is refused before anything is written.
set -eu
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

co=$scratch/checkout
mkdir -p "$co/scripts" "$co/build"
cp "$src/scripts/run-sim-node.sh" "$src/scripts/sim-identity.sh" "$co/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$co/scripts/deps.sh"
printf '#!/bin/sh\nexit 0\n' > "$co/scripts/build.sh"
# The agent records its arguments instead of running.
printf '#!/bin/sh\necho "$@" > "$(dirname "$0")/../agent-args.$$"\n' > "$co/build/ovekagent"
chmod +x "$co/scripts/"*.sh "$co/build/ovekagent"

node() { "$co/scripts/run-sim-node.sh" "$@" >"$scratch/out" 2>&1 || fail "run-sim-node.sh $*: $(cat "$scratch/out")"; }
node dev1 127.0.0.11 7011 4576
node dev2 127.0.0.12 7012 4577
node gw 127.0.0.10 7010 4578 127.0.0.11:4576 127.0.0.12:4577

mac() { awk -v i="$2" '$1 == i { print $4 }' "$co/sim/$1/root/sim/interfaces"; }
for n in dev1 dev2 gw; do
  [ "$(cat "$co/sim/$n/root/sim/hostname")" = "ovek-$n" ] || fail "$n host name: $(cat "$co/sim/$n/root/sim/hostname")"
  [ "$(mac $n eth0)" != "$(mac $n eth1)" ] || fail "$n: eth0 and eth1 share $(mac $n eth0)"
  case $(mac $n eth0) in 00:90:e8:??:??:01) ;; *) fail "$n eth0 MAC $(mac $n eth0)" ;; esac
done
[ "$(mac dev1 eth0)" = 00:90:e8:1b:63:01 ] || fail "dev1's MAC does not come from its TCP port 7011: $(mac dev1 eth0)"
macs=$(for n in dev1 dev2 gw; do mac $n eth0; mac $n eth1; done | sort -u | wc -l)
[ "$macs" -eq 6 ] || fail "MACs shared between nodes: $(for n in dev1 dev2 gw; do mac $n eth0; done)"
grep -q -- "-r sim/dev1/root -c sim/dev1/config -l 127.0.0.11 -p 7011" "$co"/agent-args.* || fail "agent arguments: $(cat "$co"/agent-args.*)"

# A device that has an identity (its own or one set through the agent) keeps it.
echo lab-7 > "$co/sim/dev1/root/sim/hostname"
cp "$co/sim/dev1/root/sim/interfaces" "$scratch/interfaces"
node dev1 127.0.0.11 7011 4576
[ "$(cat "$co/sim/dev1/root/sim/hostname")" = lab-7 ] || fail "host name overwritten"
cmp -s "$co/sim/dev1/root/sim/interfaces" "$scratch/interfaces" || fail "interfaces overwritten"

for bad in x 0 70000 -1; do
  if "$co/scripts/run-sim-node.sh" bad 127.0.0.13 "$bad" 4579 >"$scratch/out" 2>&1; then fail "TCP port $bad accepted"; fi
  grep -q "is not a port number" "$scratch/out" || fail "TCP port $bad: $(cat "$scratch/out")"
done
[ ! -e "$co/sim/bad" ] || fail "a refused node left sim/bad"
echo "ok: three nodes, six MACs, three host names"
