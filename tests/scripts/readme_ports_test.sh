#!/bin/sh
# The README's gateway example runs beside the agent of its first command
# (scripts/run-sim.sh, which keeps the default TCP and UDP ports): no node of
# the example takes a default port, no two nodes share a port, and the
# gateway's targets are the devices' address and UDP port.
set -eu
readme=$1/README.md
fail() { echo "FAIL: $*"; exit 1; }

tcp_default=$(sed -n 's/^| `server_ports` | list | \([0-9][0-9]*\) |.*/\1/p' "$readme")
udp_default=$(sed -n 's/^| `server_udp_port` | integer | \([0-9][0-9]*\) |.*/\1/p' "$readme")
[ -n "$tcp_default" ] && [ -n "$udp_default" ] || fail "no default ports in the settings table"
nodes=$(sed -n 's/^ *scripts\/run-sim-node\.sh //p' "$readme")
[ "$(echo "$nodes" | wc -l)" -ge 2 ] || fail "no gateway example in the README"

echo "$nodes" | while read -r name addr tcp udp targets; do
  [ "$tcp" != "$tcp_default" ] || fail "$name takes TCP port $tcp, which scripts/run-sim.sh's agent holds"
  [ "$udp" != "$udp_default" ] || fail "$name takes UDP port $udp, which scripts/run-sim.sh's agent holds"
  for t in $targets; do
    echo "$nodes" | awk -v t="$t" '$2 ":" $4 == t { found = 1 } END { exit !found }' ||
      fail "$name announces to $t, which is no node of the example"
  done
done
for column in 3 4; do
  dup=$(echo "$nodes" | awk -v c=$column '{ print $c }' | sort | uniq -d)
  [ -z "$dup" ] || fail "port $dup is taken by two nodes"
done
echo "ok: $(echo "$nodes" | wc -l) nodes beside TCP $tcp_default and UDP $udp_default"
