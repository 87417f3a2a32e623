#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent on the simulated device
# kept in sim/ of the checkout (sim/root is the device root, sim/config the
# agent's settings folder). Extra arguments go to ovekagent, e.g. -p 7100.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
mkdir -p sim/config
if [ ! -f sim/config/config ]; then
  cat > sim/config/config <<'CONF'
# Settings of the agent that runs the simulated device (name value per line).
log_target stderr
CONF
fi
ports=()
for a in "$@"; do ports+=("$a"); done
echo "device root: $PWD/sim/root   settings: $PWD/sim/config/config"
port=7000
prev=""
for a in "$@"; do [ "$prev" = "-p" ] && port=$a; prev=$a; done
echo "ovekagent listens on TCP port $port (all addresses); stop it with Ctrl-C"
exec build/ovekagent -r sim/root -c sim/config "$@"
