#!/usr/bin/env bash
# Installs what is missing, builds, starts two simulated devices and ovekweb
# over them, and prints the URL to open. Everything stays on loopback; Ctrl-C
# stops all three. The devices live in sim/demo/dev1 and sim/demo/dev2 of the
# checkout (kept between runs) and listen on ports 7101 and 7102; ovekweb
# reaches them as 127.0.0.2:7101 and 127.0.0.3:7102.
# OVEKWEB_PORT chooses ovekweb's port (default 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
web_port=${OVEKWEB_PORT:-8080}

pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

devices=()
for n in 1 2; do
  dir=sim/demo/dev$n
  port=$((7100 + n))
  mkdir -p "$dir/root" "$dir/conf"
  [ -f "$dir/conf/config" ] || printf 'log_target stderr\n' > "$dir/conf/config"
  build/agent/ovekagent -r "$dir/root" -c "$dir/conf" -p "$port" >"$dir/agent.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then
      echo "device $n did not start; see $dir/agent.log" >&2
      tail -n 5 "$dir/agent.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  devices+=(--device "127.0.0.$((n + 1)):$port")
  echo "device $n: 127.0.0.$((n + 1)):$port, device root $PWD/$dir/root, log $dir/agent.log"
done

echo "log in on a device page as admin with password ovek (a new simulated device's administrator)"
echo "open the URL below in a browser; stop everything with Ctrl-C"
build/web/ovekweb --listen "127.0.0.1:$web_port" "${devices[@]}" &
pids+=($!)
wait "${pids[-1]}"
