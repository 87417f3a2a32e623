#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent on the simulated device
# kept in sim/ of the checkout: sim/root is the device root, sim/config holds
# the agent's settings file. Extra arguments go to ovekagent (e.g. -p 7100).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
mkdir -p sim/config
if [ ! -f sim/config/config ]; then
  cat > sim/config/config <<'CONF'
# Settings of the agent that runs the simulated device: one "name value" per line.
log_target stderr
CONF
fi
echo "device root: $PWD/sim/root"
echo "settings:    $PWD/sim/config/config"
# The agent says itself when it listens ("args: listening on ..."), or why it cannot.
echo "stop it with Ctrl-C"
exec build/ovekagent -r sim/root -c sim/config "$@"
