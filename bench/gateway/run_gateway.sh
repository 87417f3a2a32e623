#!/usr/bin/env bash
# Gateway benchmark: a gateway agent on a throw-away simulated device, 1,000
# devices played by ovek_gateway_bench from 127.1.x.y, and the relay of 1 KiB
# application messages next to the same stream through socat. See README.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/../lib.sh"

usage() {
    cat <<USAGE
usage: $bench_name [--quick] [-n DEVICES] [--frames N] [-B BUILD_DIR | BUILD_DIR]
  -B DIR       build directory, as the other benchmark scripts take it
  -n DEVICES   devices at the gateway (default 1000)
  --frames N   relayed messages per figure (default 20000)
  --quick      20 devices, 640 messages, one report round: a check, not a figure
  BUILD_DIR    default build/ of the checkout; a Release build for figures
Without socat (scripts/deps.sh --bench) the forwarder row is left out.
USAGE
}

devices=1000 frames=20000 report=15 build=""
while [ $# -gt 0 ]; do
    case $1 in
        -B) build=$2; shift 2 ;;
        -n) devices=$2; shift 2 ;;
        --frames) frames=$2; shift 2 ;;
        --quick) devices=20 frames=640 report=5; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) unknown_option "$1" ;;
        *) build=$1; shift ;;
    esac
done
resolve_build
note_build_type
agent_bin=$build/ovekagent
bench_bin=$build/bench/gateway/ovek_gateway_bench
port_tool=$bench_bin
need_bins "ovekagent ovek_gateway_bench" "$agent_bin" "$bench_bin"
make_tmp ovek-gateway

mkdir -p "$tmp/conf"
cat >"$tmp/conf/config" <<'CONF'
# Benchmark settings: no idle timeout, no UDP discovery, log on stderr (start-up only).
login_timeout -1
server_udp_port 0
log_target stderr
CONF
# A port free when picked may be taken before the agent binds it: try again.
for attempt in 1 2 3; do
    gw_port=$(free_port)
    env -u OVEK_ADMIN_PASSWORD "$agent_bin" -r "$tmp/root" -c "$tmp/conf" -l 127.0.0.10 -p "$gw_port" \
        >"$tmp/agent.log" 2>&1 &
    gw_pid=$!
    pids+=("$gw_pid")
    wait_log "$tmp/agent.log" "listening on 127.0.0.10 port" "$gw_pid" && break
    [ "$attempt" != 3 ] || fail "the gateway did not start:$(echo; tail -5 "$tmp/agent.log")"
done

fwd_args=()
if command -v socat >/dev/null; then
    fwd_port=$(free_port) sink_port=$(free_port)
    # fork: each connection its own forwarding process, as socat forwarders run.
    socat "TCP-LISTEN:$fwd_port,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$sink_port,nodelay" 2>"$tmp/socat.log" &
    pids+=($!)
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$fwd_port") 2>/dev/null && break; sleep 0.05; done
    fwd_args=(--forward "$fwd_port" --sink "$sink_port")
else
    echo "note: socat is not installed (scripts/deps.sh --bench): no forwarder figure" >&2
fi

echo "gateway benchmark: $(nproc) CPUs, $(uname -r), ${build_type:-unknown} build in $build"
"$bench_bin" -H 127.0.0.10 -p "$gw_port" --pid "$gw_pid" -n "$devices" --frames "$frames" \
    --report-seconds "$report" "${fwd_args[@]}" >"$tmp/figures" ||
    { cat "$tmp/figures"; fail "the benchmark failed; gateway log:$(echo; grep -v "errno 104" "$tmp/agent.log" | tail -8)"; }
cat "$tmp/figures"
kill -0 "$gw_pid" 2>/dev/null || fail "the gateway is gone"
# For bench/compare.sh (OVEK_BENCH_FIGURES): the relay figures under gateway_ names.
while read -r name value; do
    case $name in
        relay_frames_per_s | relay_gateway_cpu_us_per_frame | socat_frames_per_s | ratio_gateway_to_socat | \
            memory_per_device_kib | report_cpu_us_per_device) figure "gateway_$name" "$value" ;;
    esac
done <"$tmp/figures"
