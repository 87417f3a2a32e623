#!/usr/bin/env bash
# Runs one agent of a gateway set-up on one machine: a simulated device kept in
# sim/NAME of the checkout, on its own loopback address, TCP and UDP port.
# A new node gets the host name ovek-NAME and MAC addresses of its own.
# TARGET arguments (ADDRESS:UDP_PORT) make it a gateway that announces itself to
# those devices once a local manager registers (ovekctl devices, ovekctl --via).
#
#   scripts/run-sim-node.sh NAME ADDRESS TCP_PORT UDP_PORT [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 4 ]; then
  echo "usage: $0 NAME ADDRESS TCP_PORT UDP_PORT [TARGET_ADDRESS:UDP_PORT...]" >&2
  exit 2
fi
name=$1 addr=$2 tcp=$3 udp=$4
shift 4
case $addr in
  127.*) ;;
  *) echo "$0: $addr is not a loopback address (127.x.y.z)" >&2; exit 2 ;;
esac
for port in "$tcp" "$udp"; do
  case $port in
    ''|*[!0-9]*) echo "$0: $port is not a port number (1-65535)" >&2; exit 2 ;;
  esac
  if [ $((10#$port)) -lt 1 ] || [ $((10#$port)) -gt 65535 ]; then
    echo "$0: $port is not a port number (1-65535)" >&2; exit 2
  fi
done
scripts/deps.sh
scripts/build.sh
dir=sim/$name
mkdir -p "$dir/config"
# A host name and MACs of its own; the TCP port, which no two nodes on this
# machine share, numbers them.
. scripts/sim-identity.sh
sim_identity "$dir/root" "ovek-$name" "$tcp"
cat > "$dir/config/config" <<CONF
# Settings of the simulated device $name (written by run-sim-node.sh).
log_target stderr
server_udp_port $udp
CONF
: > "$dir/config/gateways"
for t in "$@"; do
  echo "${t%:*} ${t##*:}" >> "$dir/config/gateways"
done
echo "device root: $PWD/$dir/root"
echo "ovekagent $name: address $addr, TCP port $tcp, UDP port $udp${*:+, announces to $*}; stop it with Ctrl-C"
exec build/ovekagent -r "$dir/root" -c "$dir/config" -l "$addr" -p "$tcp"
