#!/usr/bin/env bash
# Registrations from one peer at a gateway agent: the gateway's loop time and
# resident memory for N registrations (205) from a peer that has only run the
# key agreement, while its local manager reads the registry. See README.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/../lib.sh"

usage() {
    cat <<USAGE
usage: $bench_name [--quick] [-n N] [--rounds R] [--agent BINARY] [-s "NAME VALUE"]... [BUILD_DIR]
  -n N            registrations per round (default 10000)
  --rounds R      rounds, a new peer connection each (default 1)
  --agent BINARY  the ovekagent to measure (default BUILD_DIR/ovekagent), for
                  a figure of another build beside this one
  -s "NAME VALUE" a line of the gateway's settings (for example a limit raised
                  to see what accepted registrations cost)
  --quick         1000 registrations: a check, not a figure
  BUILD_DIR       default build/ of the checkout; a Release build for figures
USAGE
}

count=10000 rounds=1 build="" agent_bin="" settings=()
while [ $# -gt 0 ]; do
    case $1 in
        -n) count=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --agent) agent_bin=$2; shift 2 ;;
        -s) settings+=("$2"); shift 2 ;;
        --quick) count=1000; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) unknown_option "$1" ;;
        *) build=$1; shift ;;
    esac
done
resolve_build
note_build_type
[ -n "$agent_bin" ] || agent_bin=$build/ovekagent
bench_bin=$build/bench/gateway/ovek_registration_bench
port_tool=$build/bench/gateway/ovek_gateway_bench
need_bins "ovekagent ovek_registration_bench ovek_gateway_bench" "$agent_bin" "$bench_bin" "$port_tool"
make_tmp ovek-registrations

mkdir -p "$tmp/conf"
cat >"$tmp/conf/config" <<'CONF'
# Benchmark settings: no idle timeout, no UDP discovery, diagnostics off.
login_timeout -1
server_udp_port 0
CONF
for line in "${settings[@]}"; do printf '%s\n' "$line" >>"$tmp/conf/config"; done
for attempt in 1 2 3; do
    gw_port=$(free_port)
    env -u OVEK_ADMIN_PASSWORD "$agent_bin" -r "$tmp/root" -c "$tmp/conf" -l 127.0.0.10 -p "$gw_port" \
        >"$tmp/agent.log" 2>&1 &
    gw_pid=$!
    pids+=("$gw_pid")
    for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.10/$gw_port") 2>/dev/null && break; sleep 0.05; done
    kill -0 "$gw_pid" 2>/dev/null && break
    [ "$attempt" != 3 ] || fail "the gateway did not start:$(echo; tail -5 "$tmp/agent.log")"
done

echo "registration benchmark: $(nproc) CPUs, $(uname -r), ${build_type:-unknown} build, agent $agent_bin"
"$bench_bin" -H 127.0.0.10 -p "$gw_port" --pid "$gw_pid" -n "$count" --rounds "$rounds" ||
    fail "the benchmark failed; gateway log:$(echo; tail -8 "$tmp/agent.log")"
kill -0 "$gw_pid" 2>/dev/null || fail "the gateway is gone"
