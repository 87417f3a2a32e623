#!/usr/bin/env bash
# Every comparison of the agent with its yardsticks in one run, and one table
# of the figures, their ratios and the goals beside them. Run with --help.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

usage() {
    cat <<'EOF_USAGE'
usage: bench/compare.sh [--quick] [-B BUILD_DIR] [--arm-build DIR] [-v]

Runs, one after the other on this machine, and prints one table at the end:
  loop        bench/run_spine.sh: ping-pong frames/s at 100 and 10,000
              connections against Redis PING under the same client (ovek_load)
  record      the record layer (seal, open) against raw libcrypto doing the
              same cipher and digest work (bench_record)
  transfers   bench/files/run_files.sh: direct fetch and upload against the
              record layer's limits, ovekctl get/put against the library, and
              against scp through OpenSSH and Dropbear
  login       bench/login/run_login.sh: key agreement plus login against an
              OpenSSH key login
  lean        a fresh agent's idle resident memory against Dropbear's idle
              server, and the stripped ovekagent against Dropbear's binary
  relay       bench/gateway/run_gateway.sh: the gateway's relay of 1,108-byte
              frames between two devices against the same stream through socat
A part whose peer is not installed is skipped with a note (scripts/deps.sh
--bench installs them). Figures drift on a shared machine; the ratios are
taken within one run, side by side.

  -B DIR         build directory (default: build/ of the checkout); a Release
                 build for figures worth quoting, with the targets ovekagent
                 ovekagent_bench ovek_load ovekctl ovek_files_bench
                 ovek_login_bench ovek_nodelay_probe bench_record
                 ovek_gateway_bench
  --arm-build D  a cross build for ARM: its stripped ovekagent's size is shown
  --quick        short runs of every part (about a minute), a check that all works
  -v             show each part's own output as it runs (else only on failure)
  -h, --help     this text

It is a benchmark, not a test: CI does not run it.
EOF_USAGE
}

build=""
arm_build=""
quick=0
verbose=0
while [ $# -gt 0 ]; do
    case "$1" in
        -B) build=$2; shift 2 ;;
        --arm-build) arm_build=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        -v) verbose=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) unknown_option "$1" ;;
    esac
done
resolve_build
port_tool=$build/bench/files/ovek_files_bench
need_bins "ovekagent ovekagent_bench ovek_load ovekctl ovek_files_bench ovek_login_bench ovek_nodelay_probe bench_record" \
    "$build/ovekagent" "$build/bench/ovekagent_bench" "$build/bench/ovek_load" "$build/manager/ovekctl" \
    "$port_tool" "$build/bench/login/ovek_login_bench" "$build/tests/unit/channel/bench_record"
note_build_type

make_tmp ovek-compare
export OVEK_BENCH_FIGURES=$tmp/figures
: >"$OVEK_BENCH_FIGURES"
notes=()

# part NAME COMMAND...: runs one benchmark script, its output kept in
# $tmp/NAME.log (shown when it fails or with -v).
part() {
    local name=$1 rc=0
    shift
    echo "== $name: $*" >&2
    if [ "$verbose" = 1 ]; then
        "$@" 2>&1 | tee "$tmp/$name.log" >&2 || rc=$?
    else
        "$@" >"$tmp/$name.log" 2>&1 || rc=$?
    fi
    if [ "$rc" != 0 ]; then
        [ "$verbose" = 1 ] || tail -15 "$tmp/$name.log" >&2
        notes+=("$name: the benchmark failed (status $rc); its figures are missing")
    fi
    # The scripts' own notes on what they left out.
    while IFS= read -r line; do notes+=("$name: $line"); done < <(grep -E 'not measured' "$tmp/$name.log" || true)
}

# ------------------------------------------------------------------ loop
if command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null; then
    if [ "$quick" = 1 ]; then
        part loop "$here/run_spine.sh" -B "$build" -N "100 10000" -d 1 -r 1 -i 1000
    else
        part loop "$here/run_spine.sh" -B "$build" -N "100 10000"
    fi
else
    notes+=("loop: Redis not installed (scripts/deps.sh --bench): the loop is not compared")
fi

# ---------------------------------------------------------------- record
record_csv=$("$build/tests/unit/channel/bench_record" \
    --benchmark_filter='^(Seal|Open|LibcryptoCbcThenMd5|LibcryptoMd5ThenCbcDecrypt)$' \
    --benchmark_min_time="$([ "$quick" = 1 ] && echo 0.1 || echo 0.5)" --benchmark_format=csv 2>/dev/null || true)
# CSV: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
bps() { printf '%s\n' "$record_csv" | awk -F, -v n="\"$1\"" '$1 == n { print $6 }'; }
if [ -n "$(bps Seal)" ] && [ -n "$(bps LibcryptoCbcThenMd5)" ]; then
    figure record_seal_per_libcrypto "$(ratio "$(bps Seal)" "$(bps LibcryptoCbcThenMd5)")"
    figure record_open_per_libcrypto "$(ratio "$(bps Open)" "$(bps LibcryptoMd5ThenCbcDecrypt)")"
else
    notes+=("record: bench_record gave no figures")
fi

# ------------------------------------------------------------- transfers
if [ "$quick" = 1 ]; then
    part transfers "$here/files/run_files.sh" --quick -s 64 -B "$build"
else
    part transfers "$here/files/run_files.sh" -B "$build"
fi

# ----------------------------------------------------------------- login
if [ "$quick" = 1 ]; then
    part login "$here/login/run_login.sh" --quick -c 1 "$build"
else
    part login "$here/login/run_login.sh" "$build"
fi

# ------------------------------------------------------------------ lean
# Three fresh starts of each server, side by side; each figure is the median.
# mem_of PID: "VmRSS RssAnon Pss" in kB (Pss: the process's share of the
# pages it shares, from smaps_rollup).
mem_of() {
    awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } END { printf "%s %s ", r, a }' "/proc/$1/status"
    awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"
}
# listening PORT PID: until PORT is listened on (5 s at most), without connecting to it.
listening() {
    local i
    for ((i = 0; i < 100; i++)); do
        ss -Hltn "sport = :$1" 2>/dev/null | grep -q . && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
# idle_sample NAME COMMAND...: starts the server (COMMAND holds PORT, replaced
# by a free port; tried three times, for a port taken meanwhile), waits until
# it listens and has settled, appends "VmRSS RssAnon Pss" to $tmp/lean/NAME.mem,
# and stops it.
idle_sample() {
    local name=$1 try pid a
    local -a args
    shift
    for try in 1 2 3; do
        local port
        port=$(free_port)
        args=()
        for a in "$@"; do args+=("${a//PORT/$port}"); done
        "${args[@]}" >>"$tmp/lean/$name.log" 2>&1 &
        pid=$!
        pids+=("$pid")
        if listening "$port" "$pid"; then
            sleep 0.3
            mem_of "$pid" >>"$tmp/lean/$name.mem" || true
            kill -TERM "$pid"
            wait "$pid" || true
            return 0
        fi
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    return 1
}
# median_of NAME COLUMN: the median of one column of the samples, or empty.
median_of() {
    [ -s "$tmp/lean/$1.mem" ] || return 0
    # shellcheck disable=SC2046
    median $(awk -v c="$2" '{ print $c }' "$tmp/lean/$1.mem")
}

mkdir -p "$tmp/lean/conf"
cat >"$tmp/lean/conf/config" <<'EOF_CONF'
server_udp_port 0
log_target none
user_initial_password ovek
EOF_CONF
dropbear_bin=$(command -v dropbear || true)
have_dropbear=0
if [ -n "$dropbear_bin" ] && command -v dropbearkey >/dev/null; then
    dropbearkey -t ed25519 -f "$tmp/lean/dropbear_host" >/dev/null 2>&1 && have_dropbear=1
else
    notes+=("lean: Dropbear not installed (Debian package dropbear-bin): no yardstick for memory and size")
fi
for run in 1 2 3; do
    # A fresh device root each time: what a new agent holds, seeding included.
    idle_sample agent env -u OVEK_ADMIN_PASSWORD "$build/ovekagent" -r "$tmp/lean/root$run" -c "$tmp/lean/conf" -p PORT ||
        true
    [ "$have_dropbear" = 0 ] ||
        idle_sample dropbear "$dropbear_bin" -F -E -s -p 127.0.0.1:PORT -r "$tmp/lean/dropbear_host" \
            -P "$tmp/lean/dropbear.pid" || true
done
agent_rss=$(median_of agent 1)
dropbear_rss=$(median_of dropbear 1)
[ -n "$agent_rss" ] || notes+=("lean: the agent did not start; idle memory not measured")
[ "$have_dropbear" = 0 ] || [ -n "$dropbear_rss" ] || notes+=("lean: Dropbear did not start; its idle memory is not measured")
if [ -n "$agent_rss" ]; then
    figure lean_agent_rss_kb "$agent_rss"
    figure lean_agent_anon_kb "$(median_of agent 2)"
    figure lean_agent_pss_kb "$(median_of agent 3)"
fi
if [ -n "$dropbear_rss" ]; then
    figure lean_dropbear_rss_kb "$dropbear_rss"
    figure lean_dropbear_anon_kb "$(median_of dropbear 2)"
    figure lean_dropbear_pss_kb "$(median_of dropbear 3)"
    if [ -n "$agent_rss" ]; then
        figure lean_rss_per_dropbear "$(ratio "$agent_rss" "$dropbear_rss")"
        figure lean_pss_per_dropbear "$(ratio "$(median_of agent 3)" "$(median_of dropbear 3)")"
    fi
fi

strip -o "$tmp/lean/ovekagent" "$build/ovekagent"
agent_size=$(stat -c %s "$tmp/lean/ovekagent")
figure lean_agent_stripped_bytes "$agent_size"
if [ -n "$dropbear_bin" ]; then
    dropbear_real=$(readlink -f "$dropbear_bin")
    # The packaged binary is stripped already; stripping a copy makes sure.
    strip -o "$tmp/lean/dropbear" "$dropbear_real" 2>/dev/null || cp "$dropbear_real" "$tmp/lean/dropbear"
    dropbear_size=$(stat -c %s "$tmp/lean/dropbear")
    figure lean_dropbear_stripped_bytes "$dropbear_size"
    figure lean_size_per_dropbear "$(ratio "$agent_size" "$dropbear_size")"
fi
if [ -n "$arm_build" ]; then
    arm_strip=$(command -v arm-linux-gnueabi-strip || command -v arm-linux-gnueabihf-strip || command -v llvm-strip || true)
    if [ -x "$arm_build/ovekagent" ] && [ -n "$arm_strip" ]; then
        "$arm_strip" -o "$tmp/lean/ovekagent.arm" "$arm_build/ovekagent"
        figure lean_arm_stripped_bytes "$(stat -c %s "$tmp/lean/ovekagent.arm")"
        # A dynamic build (scripts/build-arm.sh --dynamic) runs on the device's libraries.
        if file "$arm_build/ovekagent" | grep -q 'dynamically linked'; then
            crypto=$(ls "$arm_build"/sysroot/usr/lib/arm-linux-gnueabi/libcrypto.so.[0-9]* 2>/dev/null | head -1)
            notes+=("lean: the ARM agent is dynamic; the device's ${crypto:+${crypto##*/} ($(stat -Lc %s "$crypto") bytes) and }C library are not counted")
        fi
    else
        notes+=("lean: no ARM ovekagent in $arm_build, or no strip for it")
    fi
else
    notes+=("lean: the ARM build's size is shown with --arm-build DIR (a cross build)")
fi

# ----------------------------------------------------------------- relay
if [ -x "$here/gateway/run_gateway.sh" ]; then
    part relay "$here/gateway/run_gateway.sh" $([ "$quick" = 1 ] && echo --quick) -B "$build"
else
    notes+=("relay: the gateway relay has no benchmark in this checkout yet")
fi

# ----------------------------------------------------------------- table
# get NAME: the figure, or empty.
get() { awk -v n="$1" '$1 == n { v = $2 } END { if (v != "") print v }' "$OVEK_BENCH_FIGURES"; }
# row LABEL VALUE GOAL: GOAL is ">= X", "<= X" or "" (shown for information).
row() {
    local label=$1 value=$2 goal=$3 verdict=""
    if [ -z "$value" ]; then
        value="-"
        [ -z "$goal" ] || verdict="not measured"
    elif [ -n "$goal" ]; then
        verdict=$(awk -v v="$value" -v op="${goal%% *}" -v g="${goal#* }" \
            'BEGIN { ok = (op == ">=") ? (v >= g) : (v <= g); print ok ? "met" : "NOT met" }')
    fi
    printf '%-58s %12s %10s  %s\n' "$label" "$value" "$goal" "$verdict"
}
kb_to_mb() { [ -z "$1" ] || awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
kb_of() { [ -z "$1" ] || awk -v b="$1" 'BEGIN { printf "%.0f", b / 1024 }'; }
mb_of() { [ -z "$1" ] || awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }

echo
echo "ovekagent comparison: $(nproc) CPUs, $(uname -r), ${build_type:-unknown} build in $build$([ "$quick" = 1 ] && echo ', --quick')"
printf '%-58s %12s %10s  %s\n' "figure" "measured" "goal" ""
row "direct fetch / AES-128-CBC then MD5 through libcrypto, one core" "$(get files_fetch_per_serial_crypto)" ">= 0.90"
row "upload / AES-128-CBC then MD5 through libcrypto, one core" "$(get files_upload_per_serial_crypto)" ">= 0.90"
row "ovekctl get / the library's fetch" "$(get files_ctl_get_per_library)" ">= 0.97"
row "ovekctl put / the library's upload" "$(get files_ctl_put_per_library)" ">= 0.97"
row "frames/s at 100 connections / Redis PING (ovek_load)" "$(get spine_ratio_ovek_load_100)" ">= 1.15"
row "frames/s at 10,000 connections / Redis PING (ovek_load)" "$(get spine_ratio_ovek_load_10000)" ">= 1.15"
row "gateway relay frames/s / socat, 1,108-byte frames" "$(get gateway_ratio_gateway_to_socat)" ">= 0.45"
row "idle Pss / Dropbear's idle server" "$(get lean_pss_per_dropbear)" "<= 0.8"
row "idle VmRSS / Dropbear's idle server" "$(get lean_rss_per_dropbear)" "<= 1.5"
row "stripped ovekagent / Dropbear's server binary" "$(get lean_size_per_dropbear)" "<= 1.5"
row "stripped ovekagent for ARM, MB (2^20 bytes)" "$(mb_of "$(get lean_arm_stripped_bytes)")" "<= 1.5"
echo
echo "for information:"
row "  record seal / raw libcrypto, same work" "$(get record_seal_per_libcrypto)" ""
row "  record open / raw libcrypto, same work" "$(get record_open_per_libcrypto)" ""
row "  frames/s at 100 / redis-benchmark PING_INLINE" "$(get spine_ratio_redis_benchmark_100)" ""
row "  agent frames/s at 100 connections" "$(get spine_agent_rate_100)" ""
row "  agent frames/s at 10,000 connections" "$(get spine_agent_rate_10000)" ""
row "  bytes per idle connection (after one echo)" "$(get spine_bytes_per_idle_connection)" ""
row "  another client's worst reply during a full-speed fetch, ms" "$(get files_fair_worst_ms)" ""
row "  gateway relay frames/s" "$(get gateway_relay_frames_per_s)" ""
row "  gateway CPU per relayed frame, us" "$(get gateway_relay_gateway_cpu_us_per_frame)" ""
row "  socat frames/s, same stream" "$(get gateway_socat_frames_per_s)" ""
row "  direct fetch / the record layer's own seal (interleaved)" "$(get files_fetch_per_seal_limit)" ""
row "  upload / the record layer's own seal (interleaved)" "$(get files_upload_per_seal_limit)" ""
row "  direct fetch MB/s" "$(get files_fetch_mbps)" ""
row "  upload MB/s (synced)" "$(get files_upload_mbps)" ""
row "  upload, synced / record-layer open limit" "$(get files_upload_per_open_limit)" ""
for other in openssh dropbear; do
    row "  fetch / scp through $other" "$(get "files_fetch_per_scp_$other")" ""
    row "  upload, synced / scp through $other, synced" "$(get "files_upload_synced_per_scp_$other")" ""
done
row "  ovekctl login / ssh true (logins/s, 1 client)" "$(get login_ctl_per_ssh_1)" ""
row "  ovekctl login / ssh true, curve25519 (1 client)" "$(get login_ctl_per_ssh_curve25519_1)" ""
row "  idle agent VmRSS MB (anonymous)" "$(kb_to_mb "$(get lean_agent_rss_kb)") ($(kb_to_mb "$(get lean_agent_anon_kb)"))" ""
row "  idle Dropbear VmRSS MB (anonymous)" "$(kb_to_mb "$(get lean_dropbear_rss_kb)") ($(kb_to_mb "$(get lean_dropbear_anon_kb)"))" ""
row "  stripped ovekagent KB" "$(kb_of "$(get lean_agent_stripped_bytes)")" ""
row "  stripped Dropbear KB" "$(kb_of "$(get lean_dropbear_stripped_bytes)")" ""
row "  stripped ovekagent for ARM KB" "$(kb_of "$(get lean_arm_stripped_bytes)")" ""
if [ ${#notes[@]} -gt 0 ]; then
    echo
    printf 'note: %s\n' "${notes[@]}"
fi
echo "(each part's own table: rerun its script, or -v; logs are removed at the end)"
