#!/usr/bin/env bash
# Reply times of 541 on a simulated device with 16 serial ports and of 421,
# next to one `stty -a` of one of its ptys, all in the same run.
# usage: bench/devconf/run_devconf.sh [BUILD_DIR] [-n REQUESTS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
shift || true
n=200
if [ "${1:-}" = "-n" ]; then n=$2; fi
source "$here/../lib.sh"
port_tool=$build/bench/login/ovek_login_bench
agent_bin=$build/ovekagent
bench_bin=$build/bench/devconf/ovek_devconf_bench
[ -x "$agent_bin" ] && [ -x "$bench_bin" ] || { echo "run_devconf.sh: build $agent_bin and $bench_bin first" >&2; exit 1; }
tmp=$(mktemp -d /tmp/ovek-devconf.XXXXXX)
agent_pid=
cleanup() {
    [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/root/sim" "$tmp/conf"
echo 16 >"$tmp/root/sim/serial_ports"
printf 'server_udp_port 0\nlog_target none\nuser_initial_password ovek\n' >"$tmp/conf/config"
# A port free when picked may be taken before the agent binds it: pick again.
for _ in 1 2 3 4 5; do
    port=$(free_port)
    env -u OVEK_ADMIN_PASSWORD "$agent_bin" -r "$tmp/root" -c "$tmp/conf" -p "$port" >"$tmp/agent.log" 2>&1 &
    agent_pid=$!
    "$port_tool" -p "$port" --wait 10 && kill -0 "$agent_pid" 2>/dev/null && break
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=
done
[ -n "$agent_pid" ] || { echo "run_devconf.sh: the agent did not start; its output:" >&2; cat "$tmp/agent.log" >&2; exit 1; }
OVEK_PASSWORD=ovek "$bench_bin" -p "$port" -n "$n" ||
    { echo "run_devconf.sh: no answers from the agent; its output:" >&2; cat "$tmp/agent.log" >&2; exit 1; }
# One stty -a of a port's pty, the same number of times, for scale.
times=()
for _ in $(seq "$n"); do
    t0=$(date +%s%N)
    stty -a -F "$tmp/root/dev/ttyM0" >/dev/null
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "stty -a of one pty (a process) median %.3f ms   p90 %.3f ms\n", a[int(NR/2)+1]/1000, a[int(NR*0.9)]/1000}'
