#!/usr/bin/env bash
# Soak: the agent on a new simulated device holds many connections for a long
# time (idle, trickling, garbage) while managers log in and transfer files;
# prints the agent's memory and descriptors before, at the peak and after, and
# how fast a new manager got in throughout. Run with --help.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/../lib.sh"

usage() {
    cat <<'EOF_USAGE'
usage: bench/soak/run_soak.sh [options] [BUILD_DIR]

Starts the agent (ovekagent) on a new simulated device in a temporary
directory, on a free port of 127.0.0.1, with its default settings (so the
login timeout of 60 s closes connections that never log in; the soak opens
them again), and runs ovek_soak against it.

  BUILD_DIR     build directory with ovekagent, manager/ovekctl and
                bench/soak/ovek_soak (default: build/ of the checkout)
  -B DIR        the same, as an option
  -c CONNS      held connections (default 10000)
  -d SECS       duration (default 600)
  -w WORKERS    transferring managers (default 4)
  --rate N      open at most N held connections a second (default: no limit)
  --quick       a short check: -c 500 -d 20 -w 1
  -h, --help    this text

Needs CONNS + 1000 descriptors for the agent and for ovek_soak (ulimit -n).
This script builds nothing:
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  ninja -C build ovekagent ovekctl ovek_soak
EOF_USAGE
}

build=""
conns=10000
secs=600
workers=4
rate=()
while [ $# -gt 0 ]; do
    case "$1" in
        -B) build=$2; shift 2 ;;
        -c) conns=$2; shift 2 ;;
        -d) secs=$2; shift 2 ;;
        -w) workers=$2; shift 2 ;;
        --rate) rate=(--rate "$2"); shift 2 ;;
        --quick) conns=500; secs=20; workers=1; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) unknown_option "$1" ;;
        *) build=$1; shift ;;
    esac
done

resolve_build
agent_bin=$build/ovekagent
ctl_bin=$build/manager/ovekctl
soak_bin=$build/bench/soak/ovek_soak
need_bins "ovekagent ovekctl ovek_soak" "$agent_bin" "$ctl_bin" "$soak_bin"
note_build_type
port_tool=$build/bench/login/ovek_login_bench
need_bins "ovek_login_bench" "$port_tool"

need=$((conns + 1000))
if [ "$(ulimit -n)" -lt "$need" ]; then
    ulimit -n "$need" 2>/dev/null || fail "needs $need descriptors (ulimit -n); the hard limit is $(ulimit -Hn)"
fi

make_tmp ovek-soak
mkdir -p "$tmp/conf"
cat >"$tmp/conf/config" <<'EOF_CONF'
# Soak settings: no UDP discovery, no log; the held connections come from one
# address, so the per-address limit of unidentified ones is lifted (its own
# test is tests/e2e/manager/hostile_test.cpp); the rest as shipped.
server_udp_port 0
log_target none
max_unidentified_per_source 1000000
user_initial_password ovek
EOF_CONF
started=0
for _ in 1 2 3; do
    port=$(free_port)
    env -u OVEK_ADMIN_PASSWORD "$agent_bin" -r "$tmp/root" -c "$tmp/conf" -p "$port" >>"$tmp/agent.log" 2>&1 &
    agent_pid=$!
    pids+=("$agent_pid")
    if "$port_tool" -p "$port" --wait 10 && kill -0 "$agent_pid" 2>/dev/null &&
        OVEK_PASSWORD=ovek "$ctl_bin" -p "$port" -u admin login >"$tmp/login.txt" 2>&1; then
        started=1
        break
    fi
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
done
[ "$started" = 1 ] || fail "the agent did not start or refused the login:$(echo; tail -20 "$tmp/agent.log" "$tmp/login.txt")"

echo "agent pid $agent_pid on 127.0.0.1:$port; $conns connections for $secs s, $workers transferring managers"
status=0
OVEK_PASSWORD=ovek "$soak_bin" -p "$port" --pid "$agent_pid" -c "$conns" -d "$secs" -w "$workers" "${rate[@]}" || status=$?
kill -0 "$agent_pid" 2>/dev/null || { echo "the agent has ended:"; tail -20 "$tmp/agent.log"; status=3; }
exit "$status"
