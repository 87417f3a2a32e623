#!/usr/bin/env bash
# Measures the agent's spine (loop, framing, dispatch, output path) on this
# machine and puts redis beside it: ping-pong rate at several connection
# counts, and agent memory per idle connection. Run with --help.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

usage() {
    cat <<'EOF'
usage: bench/run_spine.sh [options]

Starts ovekagent_bench (the agent plus a benchmark-only echo command) on a
throw-away simulated device, and redis-server, each on a free loopback port;
loads each with N ping-pong clients (one request in flight per client, no
pipelining) and prints requests per second side by side; then the agent's
resident memory per idle connection. Everything lives in a temporary
directory that is removed at the end; both servers are stopped.

  -B DIR         build directory holding ovekagent_bench and ovek_load
                 (default: build-h3 if it has them, else build)
  -N "LIST"      connection counts (default "1 100 10000")
  -d SECS        measuring time of each ping-pong run (default 5)
  -r RUNS        runs of each figure; medians are printed (default 3)
  -i N           idle connections for the memory figure (default 10000)
  -s BYTES       agent request payload (default 16)
  --agent-only   agent figures only (redis is not needed)
  --quick        a short check: N "1 100", 1 s runs, 1 run, 1000 idle connections
  -h, --help     this text

The agent is loaded by ovek_load (16-byte echo frames, every reply checked).
Redis is loaded twice: by redis-benchmark (-t ping_inline: "PING\r\n", reply
"+PONG\r\n"), and by ovek_load --proto redis, the same client as the agent's,
so that a difference between the two clients does not pass for one between
the servers. CPU columns are the server's CPU time over the run's wall time.

Build first (Release, for figures worth quoting):
  cmake -S . -B build-h3 -G Ninja -DCMAKE_BUILD_TYPE=Release
  ninja -C build-h3 ovekagent_bench ovek_load
Redis (redis-server, redis-benchmark) is installed by:  scripts/deps.sh --bench
EOF
}

build=""
counts="1 100 10000"
duration=5
runs=3
idle=10000
size=16
with_redis=1
while [ $# -gt 0 ]; do
    case "$1" in
        -B) build=$2; shift 2 ;;
        -N) counts=$2; shift 2 ;;
        -d) duration=$2; shift 2 ;;
        -r) runs=$2; shift 2 ;;
        -i) idle=$2; shift 2 ;;
        -s) size=$2; shift 2 ;;
        --agent-only) with_redis=0; shift ;;
        --quick) counts="1 100"; duration=1; runs=1; idle=1000; shift ;;
        -h|--help) usage; exit 0 ;;
        *) unknown_option "$1" ;;
    esac
done

if [ -z "$build" ]; then
    build=$repo/build-h3
    [ -x "$build/bench/ovek_load" ] || build=$repo/build
fi
agent_bin=$build/bench/ovekagent_bench
load_bin=$build/bench/ovek_load
port_tool=$load_bin
[ -x "$agent_bin" ] && [ -x "$load_bin" ] ||
    fail "no ovekagent_bench/ovek_load in $build/bench; build them first:
  cmake -S $repo -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C $build ovekagent_bench ovek_load"
if [ "$with_redis" = 1 ]; then
    for t in redis-server redis-benchmark; do
        command -v "$t" >/dev/null ||
            fail "$t is missing: install redis with  scripts/deps.sh --bench  (or pass --agent-only)"
    done
fi
if grep -qs 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
    build_type=Release
else
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    echo "note: $build is a ${build_type:-unknown} build; quote figures from a Release build" >&2
fi

# 10,000 connections need as many descriptors in each process.
ulimit -n "$(ulimit -Hn)"
maxn=$idle
for n in $counts; do [ "$n" -gt "$maxn" ] && maxn=$n; done
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -gt $((maxn + 64)) ] ||
    fail "$maxn connections need more descriptors than the hard limit $(ulimit -Hn)"

tmp=$(mktemp -d /tmp/ovek-bench.XXXXXX)
agent_pid=""
redis_pid=""
cleanup() {
    [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    [ -n "$redis_pid" ] && kill -TERM "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tmp/conf" "$tmp/redis"
cat >"$tmp/conf/config" <<'EOF'
# Benchmark settings: unidentified connections never time out and may all
# come from one address, no UDP discovery.
# The log (only start-up and closed connections on this path) goes to agent.log.
login_timeout -1
max_unidentified_per_source 1000000
server_udp_port 0
log_target stderr
EOF

# wait_listening PID PORT: until PORT accepts connections; fails when PID ends first.
wait_listening() {
    local i
    for ((i = 0; i < 300; i++)); do
        "$load_bin" -p "$2" --wait 0 2>/dev/null && return 0
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
start_agent() {
    local tries rc
    # A free port can be taken by another program before the agent binds it: try another.
    for tries in 1 2 3; do
        agent_port=$(free_port)
        OVEK_ADMIN_PASSWORD=bench-only "$agent_bin" -r "$tmp/root" -c "$tmp/conf" -p "$agent_port" \
            >>"$tmp/agent.log" 2>&1 &
        agent_pid=$!
        wait_listening "$agent_pid" "$agent_port" && return 0
        rc=0
        kill -TERM "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" || rc=$?
        agent_pid=""
        echo "run_spine.sh: the agent did not listen on port $agent_port (status $rc)" >&2
    done
    fail "the agent does not start; its output:$(echo; tail -20 "$tmp/agent.log")"
}
stop_agent() {
    local rc=0
    kill -TERM "$agent_pid"
    wait "$agent_pid" || rc=$?
    agent_pid=""
    [ "$rc" = 0 ] || fail "the agent ended with status $rc; its output:$(echo; tail -20 "$tmp/agent.log")"
}
start_redis() {
    local tries
    for tries in 1 2 3; do
        redis_port=$(free_port)
        redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
            --dir "$tmp/redis" --logfile "$tmp/redis/redis.log" --maxclients $((maxn + 100)) >/dev/null 2>&1 &
        redis_pid=$!
        wait_listening "$redis_pid" "$redis_port" && return 0
        kill -TERM "$redis_pid" 2>/dev/null || true
        wait "$redis_pid" || true
        redis_pid=""
        echo "run_spine.sh: redis-server did not listen on port $redis_port" >&2
    done
    fail "redis-server does not start; its log:$(echo; tail -20 "$tmp/redis/redis.log")"
}
stop_redis() {
    kill -TERM "$redis_pid"
    wait "$redis_pid" || true
    redis_pid=""
}

# ratio3 A B: A / B with three decimals, 0 when B is not above 0 (a median
# of these is taken, so no "-").
ratio3() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# redis_benchmark N COUNT: prints PING_INLINE requests per second and the
# share of one CPU redis used meanwhile (its clients' set-up included).
redis_benchmark() {
    local out rate t0 t1 c0 c1
    t0=$(now_ns) c0=$(cpu_ticks "$redis_pid")
    out=$(redis-benchmark -h 127.0.0.1 -p "$redis_port" -c "$1" -n "$2" -t ping_inline -q 2>&1 | tr '\r' '\n')
    t1=$(now_ns) c1=$(cpu_ticks "$redis_pid")
    rate=$(printf '%s\n' "$out" | sed -n 's/^PING_INLINE: \([0-9.]*\) requests per second.*/\1/p' | tail -1)
    [ -n "$rate" ] || fail "redis-benchmark -c $1 gave no figure:$(echo; printf '%s\n' "$out" | tail -5)"
    awk -v r="$rate" -v c=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v ns=$((t1 - t0)) \
        'BEGIN { print r, c / hz / (ns / 1e9) }'
}

echo "ovekagent spine benchmark: $(nproc) CPUs, $(uname -r), ${build_type:-unknown} build in $build"
echo "ping-pong: each connection has one request in flight; ${duration} s per agent run; ${runs} run(s) per figure"
echo

start_agent
[ "$with_redis" = 1 ] && start_redis

declare -A A_RATE A_CPU RB_RATE RB_CPU RL_RATE RL_CPU RATIO_B RATIO_L
for n in $counts; do
    a_rates=() a_cpus=() rb_rates=() rb_cpus=() rl_rates=() rl_cpus=() r_b=() r_l=()
    for ((r = 1; r <= runs; r++)); do
        line=$("$load_bin" -p "$agent_port" -c "$n" -d "$duration" -s "$size" --pid "$agent_pid" --kv) ||
            fail "ovek_load against the agent failed at $n connections"
        a=$(kv "$line" rate)
        a_rates+=("$a") a_cpus+=("$(kv "$line" server_cpu)")
        printf '  N=%-6s run %d: agent %10.0f frames/s' "$n" "$r" "$a"
        if [ "$with_redis" = 1 ]; then
            # As many requests as the agent answered in its run: both take about as long.
            count=$(awk -v a="$a" -v d="$duration" -v n="$n" \
                'BEGIN { c = int(a * d); if (c < 50 * n) c = 50 * n; if (c < 10000) c = 10000; print c }')
            read -r b bc < <(redis_benchmark "$n" "$count")
            [ -n "${bc:-}" ] || fail "redis-benchmark failed at $n connections"
            line=$("$load_bin" -p "$redis_port" --proto redis -c "$n" -d "$duration" --pid "$redis_pid" --kv) ||
                fail "ovek_load against redis failed at $n connections"
            l=$(kv "$line" rate)
            rb_rates+=("$b") rb_cpus+=("$bc") rl_rates+=("$l") rl_cpus+=("$(kv "$line" server_cpu)")
            r_b+=("$(ratio3 "$a" "$b")") r_l+=("$(ratio3 "$a" "$l")")
            printf ', redis %8.0f PING/s (redis-benchmark), %8.0f (ovek_load)' "$b" "$l"
        fi
        echo
    done
    A_RATE[$n]=$(median "${a_rates[@]}")
    A_CPU[$n]=$(median "${a_cpus[@]}")
    if [ "$with_redis" = 1 ]; then
        RB_RATE[$n]=$(median "${rb_rates[@]}")
        RB_CPU[$n]=$(median "${rb_cpus[@]}")
        RL_RATE[$n]=$(median "${rl_rates[@]}")
        RL_CPU[$n]=$(median "${rl_cpus[@]}")
        RATIO_B[$n]=$(median "${r_b[@]}")
        RATIO_L[$n]=$(median "${r_l[@]}")
    fi
done
stop_agent
[ "$with_redis" = 1 ] && stop_redis

echo
echo "Requests per second, medians of $runs run(s); ratios are medians of the per-run ratios."
echo "agent: ${size}-byte echo frames sent by ovek_load; redis: PING_INLINE sent by redis-benchmark, and"
echo "PING sent by ovek_load (the agent's client, so the last ratio compares the servers under one client)."
if [ "$with_redis" = 1 ]; then
    pct() { awk -v c="$1" 'BEGIN { printf "%.0f%%", c * 100 }'; }
    printf '%7s | %-21s | %-33s | %-33s\n' "" "agent, by ovek_load" "redis, by redis-benchmark" \
        "redis, by ovek_load"
    printf '%7s | %14s %6s | %14s %6s %11s | %14s %6s %11s\n' N "frames/s" CPU "PING/s" CPU "agent/redis" \
        "PING/s" CPU "agent/redis"
    for n in $counts; do
        printf '%7s | %14.0f %6s | %14.0f %6s %11.2f | %14.0f %6s %11.2f\n' "$n" "${A_RATE[$n]}" \
            "$(pct "${A_CPU[$n]}")" "${RB_RATE[$n]}" "$(pct "${RB_CPU[$n]}")" "${RATIO_B[$n]}" \
            "${RL_RATE[$n]}" "$(pct "${RL_CPU[$n]}")" "${RATIO_L[$n]}"
    done
    echo "CPU: the server's CPU time over the run's wall time; near 100% the server is the bottleneck."
else
    printf '%7s %15s %9s\n' N "agent frames/s" "agent CPU"
    for n in $counts; do
        printf '%7s %15.0f %8.0f%%\n' "$n" "${A_RATE[$n]}" "$(awk -v c="${A_CPU[$n]}" 'BEGIN { print c * 100 }')"
    done
fi

for n in $counts; do
    figure "spine_agent_rate_$n" "${A_RATE[$n]}"
    if [ "$with_redis" = 1 ]; then
        figure "spine_redis_rate_$n" "${RL_RATE[$n]}"
        figure "spine_ratio_ovek_load_$n" "${RATIO_L[$n]}"
        figure "spine_ratio_redis_benchmark_$n" "${RATIO_B[$n]}"
    fi
done

# Memory: a fresh server for every run, since a process that has had
# connections before reuses the memory they left.
echo
echo "Memory per idle connection: $idle connections, server VmRSS before and after, fresh server each run"
m_acc=() m_rep=() rm_acc=() rm_rep=()
for ((r = 1; r <= runs; r++)); do
    start_agent
    line=$("$load_bin" -p "$agent_port" -c "$idle" -s "$size" --idle --pid "$agent_pid" --kv) ||
        fail "ovek_load --idle against the agent failed"
    stop_agent
    m_acc+=("$(kv "$line" bytes_per_conn_accepted)") m_rep+=("$(kv "$line" bytes_per_conn_replied)")
    if [ "$with_redis" = 1 ]; then
        start_redis
        line=$("$load_bin" -p "$redis_port" --proto redis -c "$idle" --idle --pid "$redis_pid" --kv) ||
            fail "ovek_load --idle against redis failed"
        stop_redis
        rm_acc+=("$(kv "$line" bytes_per_conn_accepted)") rm_rep+=("$(kv "$line" bytes_per_conn_replied)")
    fi
done
printf '  %-44s %8.0f bytes\n' "agent, accepted, nothing received yet:" "$(median "${m_acc[@]}")"
printf '  %-44s %8.0f bytes\n' "agent, after one ${size}-byte echo each:" "$(median "${m_rep[@]}")"
if [ "$with_redis" = 1 ]; then
    printf '  %-44s %8.0f bytes\n' "redis, accepted, nothing received yet:" "$(median "${rm_acc[@]}")"
    printf '  %-44s %8.0f bytes\n' "redis, after one PING each:" "$(median "${rm_rep[@]}")"
fi
echo "  (user-space memory only: the kernel's socket buffers are not in VmRSS)"
figure spine_bytes_per_idle_connection "$(median "${m_rep[@]}")"

echo
echo "Targets:"
if [ "$with_redis" = 1 ] && [ -n "${RATIO_B[100]:-}" ]; then
    met=$(awk -v r="${RATIO_B[100]}" 'BEGIN { print (r >= 1.0 ? "met" : "NOT met") }')
    echo "  100 connections, agent/redis-benchmark PING_INLINE >= 1.0: ${RATIO_B[100]} ($met)"
fi
mem=$(median "${m_rep[@]}")
met=$(awk -v m="$mem" 'BEGIN { print (m <= 1024 ? "met" : "NOT met") }')
echo "  memory per idle connection (after one echo) <= 1024 bytes: $(printf '%.0f' "$mem") ($met)"
