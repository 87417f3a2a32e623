#!/usr/bin/env bash
# Installs what is missing, builds, starts a gateway agent and two simulated
# devices, and ovekweb as the gateway's local manager, and prints the URL to
# open. Everything stays on loopback; Ctrl-C stops all four.
#
#   gateway   127.0.0.10, TCP 7100, UDP 7110 (announces to both devices)
#   device 1  127.0.0.11, TCP 7101, UDP 7111
#   device 2  127.0.0.12, TCP 7102, UDP 7112
#
# The devices find the gateway through its announcements (its gateways file
# names them), connect to it and report; ovekweb shows what the gateway's
# registry lists and logs in to a device directly, at its address and TCP
# port (an agent listens on every address, so devices sharing this machine
# each need a port of their own). The device roots live in sim/demo/ of the
# checkout (kept between runs).
# OVEKWEB_PORT chooses ovekweb's port (default 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
web_port=${OVEKWEB_PORT:-8080}
gw_addr=127.0.0.10 gw_tcp=7100 gw_udp=7110

pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# start NAME ADDRESS TCP UDP [TARGET...]: one agent on its own address.
start() {
  local name=$1 addr=$2 tcp=$3 udp=$4 dir=sim/demo/$1
  shift 4
  mkdir -p "$dir/root" "$dir/conf"
  printf 'log_target stderr\nserver_udp_port %s\n' "$udp" > "$dir/conf/config"
  : > "$dir/conf/gateways"
  for t in "$@"; do echo "${t%:*} ${t##*:}" >> "$dir/conf/gateways"; done
  build/ovekagent -r "$dir/root" -c "$dir/conf" -l "$addr" -p "$tcp" >"$dir/agent.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/$addr/$tcp") 2>/dev/null; then return 0; fi
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$name did not start; see $dir/agent.log" >&2
  tail -n 5 "$dir/agent.log" >&2
  exit 1
}

# A new device of the demo gets a host name and MAC addresses of its own (the
# simulator's defaults are the same for every device).
. scripts/sim-identity.sh
seed() { sim_identity "sim/demo/dev$1/root" "ovek-dev$1" "$1"; }
seed 1
seed 2
start dev1 127.0.0.11 7101 7111
start dev2 127.0.0.12 7102 7112
start gateway "$gw_addr" "$gw_tcp" "$gw_udp" 127.0.0.11:7111 127.0.0.12:7112
for n in 1 2; do
  echo "device $n: 127.0.0.1$n:710$n, device root $PWD/sim/demo/dev$n/root, log sim/demo/dev$n/agent.log"
done
echo "gateway: $gw_addr:$gw_tcp, log sim/demo/gateway/agent.log"

echo "log in on a device page as admin with password ovek (a new simulated device's administrator)"
echo "open the URL below in a browser; stop everything with Ctrl-C"
build/web/ovekweb --listen "127.0.0.1:$web_port" --gateway "$gw_addr:$gw_tcp" \
  --device-port 127.0.0.11=7101 --device-port 127.0.0.12=7102 &
pids+=($!)
wait "${pids[-1]}"
