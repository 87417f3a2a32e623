#!/usr/bin/env bash
# File transfer benchmark: a direct fetch and upload of one file with the
# agent over loopback, next to scp of the same file through OpenSSH and
# Dropbear on this machine in the same run, and the agent's peak memory while
# it sends a large file. Run with --help.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/../lib.sh"

usage() {
    cat <<'EOF_USAGE'
usage: bench/files/run_files.sh [options] [BUILD_DIR]

Starts, each on a free port of 127.0.0.1 and from a temporary directory:
  - the agent (ovekagent) on a new simulated device, account admin/ovek;
  - an OpenSSH server (sshd) with its own host key, authorized key and
    configuration, unprivileged (as nobody when run as root), serving SFTP
    from within sshd (internal-sftp);
  - a Dropbear server with its own host key (as root only, see below).
Then, in turn within every run so that drift hits all alike:
  agent, library         ovek_files_bench: one direct fetch (the data dropped)
                         and one upload (written, synced, renamed and checked by
                         a listing) over the protected channel
  agent, local manager   the same from 127.0.0.1 as the local manager: no
                         records, so the rest of the path alone
  agent, ovekctl         ovekctl get and put, whole processes (login, the local
                         file synced and renamed), byte-compared once
  OpenSSH, scp           scp (SFTP protocol) of the same file; the upload also
                         with the written file synced afterwards (sync FILE),
                         as the agent syncs what it receives
  Dropbear, scp          the same through Dropbear
Fairness: during the library fetch a second logged-in manager asks for the
clock (430) every 5 ms; its worst and median reply time, and the fetch's
speed meanwhile beside the fetch alone.
Memory: a fresh agent sends a sparse file of -m MiB (a fetch); its VmHWM from
/proc/PID/status before and after is the sender's peak resident memory.
The record layer's own limit (bench_record: the seal alone, the open alone,
and AES-128-CBC then MD5 of the same bytes through libcrypto) is measured too
when tests/unit/channel/bench_record is built.

  BUILD_DIR      build directory with ovekagent, manager/ovekctl and
                 bench/files/ovek_files_bench (default: build/ of the checkout)
  -B DIR         the same, as an option
  -s MIB         size of the transferred file (default 256)
  -m MIB         size of the file of the memory measurement (default 1024)
  -r RUNS        runs of every figure; medians are printed (default 3)
  --agent-only   the agent's rows only (no ssh servers needed)
  --quick        a short check: -s 8 -m 32 -r 1
  -h, --help     this text

This script builds nothing. Build first (Release, for figures worth quoting):
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  ninja -C build ovekagent ovekctl ovek_files_bench bench_record
OpenSSH comes from the Debian packages openssh-server and openssh-client,
Dropbear from dropbear-bin. The system's own servers, configuration and home
directories are neither used nor changed. Dropbear reads authorized keys only
from the home directory in the account's passwd entry; so, when run as root,
it runs in a private mount namespace (unshare -m) in which a copy of
/etc/passwd with one more account, whose home is in the temporary directory,
is mounted over /etc/passwd. The namespace and its mount end with Dropbear;
nothing outside it sees them. Without root, Dropbear is left out.
EOF_USAGE
}

build=""
size_mib=256
mem_mib=1024
runs=3
with_ssh=1
while [ $# -gt 0 ]; do
    case "$1" in
        -B) build=$2; shift 2 ;;
        -s) size_mib=$2; shift 2 ;;
        -m) mem_mib=$2; shift 2 ;;
        -r) runs=$2; shift 2 ;;
        --agent-only) with_ssh=0; shift ;;
        --quick) size_mib=8; mem_mib=32; runs=1; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) unknown_option "$1" ;;
        *) build=$1; shift ;;
    esac
done

for n in "$size_mib" "$mem_mib" "$runs"; do
    [ "$n" -ge 1 ] 2>/dev/null || fail "sizes and runs are whole numbers of 1 or more, not \"$n\""
done
# A transfer carries at most 4 GiB - 1 bytes (32-bit sizes).
[ "$size_mib" -lt 4096 ] && [ "$mem_mib" -lt 4096 ] || fail "sizes must stay below 4096 MiB"
resolve_build
agent_bin=$build/ovekagent
ctl_bin=$build/manager/ovekctl
bench_bin=$build/bench/files/ovek_files_bench
record_bin=$build/tests/unit/channel/bench_record
port_tool=$bench_bin
need_bins "ovekagent ovekctl ovek_files_bench bench_record" "$agent_bin" "$ctl_bin" "$bench_bin"
note_build_type

make_tmp ovek-files
# The ssh servers run as nobody and must reach their files below $tmp.
chmod 711 "$tmp"

bytes=$((size_mib << 20))
# mbps_of NS: the file's bytes over NS nanoseconds, in MB/s (10^6 bytes).
mbps_of() { awk -v b="$bytes" -v ns="$1" 'BEGIN { printf "%.1f", b / (ns / 1e9) / 1e6 }'; }
# timed COMMAND...: runs it, prints its wall time in nanoseconds.
timed() {
    local t0 t1
    t0=$(now_ns)
    "$@" </dev/null >/dev/null || fail "failed: $*"
    t1=$(now_ns)
    echo $((t1 - t0))
}
ssh_client_env

mkdir -p "$tmp/data" "$tmp/out"
head -c "$bytes" /dev/urandom >"$tmp/data/src.bin"
chmod 644 "$tmp/data/src.bin"

# ---------------------------------------------------------------- the agent
# start_agent NAME: a new simulated device under $tmp/NAME; sets agent_port
# and agent_pid. A free port can be taken by someone else before the agent
# binds it, so a start that does not answer our login is retried.
start_agent() {
    local name=$1
    mkdir -p "$tmp/$name/conf"
    cat >"$tmp/$name/conf/config" <<'EOF_CONF'
# Benchmark settings: no UDP discovery, no log.
server_udp_port 0
log_target none
user_initial_password ovek
EOF_CONF
    for _ in 1 2 3; do
        agent_port=$(free_port)
        env -u OVEK_ADMIN_PASSWORD "$agent_bin" -r "$tmp/$name/root" -c "$tmp/$name/conf" -p "$agent_port" \
            >>"$tmp/$name/agent.log" 2>&1 &
        agent_pid=$!
        pids+=("$agent_pid")
        if "$bench_bin" -p "$agent_port" --wait 10 && kill -0 "$agent_pid" 2>/dev/null &&
            OVEK_PASSWORD=ovek "$ctl_bin" -p "$agent_port" -u admin login >"$tmp/$name/login.txt" 2>&1; then
            return 0
        fi
        kill -TERM "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    done
    fail "the agent ($name) did not start or refused the login; its output:$(echo; tail -20 "$tmp/$name/agent.log" "$tmp/$name/login.txt" 2>/dev/null)"
}

# ------------------------------------------------------------- ssh servers
dropbear_note=""
keys_made=0
make_keys() {
    [ "$keys_made" = 1 ] && return 0
    ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$tmp/user_ed25519"
    keys_made=1
}
start_sshd() {
    local d=$tmp/sshd
    have_openssh scp || return 1
    make_keys
    mkdir -p "$d/files"
    sshd_prepare "$d" "$tmp/user_ed25519.pub" || return 1
    # nobody's shell refuses every command: SFTP runs inside sshd instead.
    sshd_start "$d" "Subsystem sftp internal-sftp" "ForceCommand internal-sftp" || return 1
    sshd_dest=$ssh_user@127.0.0.1
}
start_dropbear() {
    local d=$tmp/dropbear
    if ! command -v dropbear >/dev/null || ! command -v dropbearkey >/dev/null; then
        dropbear_note="Dropbear not measured: install the Debian package dropbear-bin"
        return 1
    fi
    if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! id nobody >/dev/null 2>&1; then
        dropbear_note="Dropbear not measured: it needs root, unshare and the account nobody (see --help)"
        return 1
    fi
    make_keys
    mkdir -p "$d/home/.ssh" "$d/home/files"
    cp "$tmp/user_ed25519.pub" "$d/home/.ssh/authorized_keys"
    chown -R nobody "$d/home"
    chmod 700 "$d/home" "$d/home/.ssh"
    chmod 600 "$d/home/.ssh/authorized_keys"
    dropbearkey -t ed25519 -f "$d/host_ed25519" >/dev/null 2>&1
    cp /etc/passwd "$d/passwd"
    echo "ovekbench:x:$(id -u nobody):$(id -g nobody):file benchmark:$d/home:/bin/sh" >>"$d/passwd"
    for _ in 1 2 3; do
        dropbear_port=$(free_port)
        : >"$d/dropbear.log"
        # unshare execs the shell, which execs dropbear: one process, our child.
        unshare -m --propagation private sh -c \
            'mount --bind "$1" /etc/passwd && exec dropbear -F -E -s -p "127.0.0.1:$2" -r "$3" -P "$4"' \
            sh "$d/passwd" "$dropbear_port" "$d/host_ed25519" "$d/dropbear.pid" 2>>"$d/dropbear.log" &
        dropbear_pid=$!
        pids+=("$dropbear_pid")
        if wait_log "$d/dropbear.log" "Not backgrounding" "$dropbear_pid"; then
            dropbear_dest=ovekbench@127.0.0.1
            return 0
        fi
        kill -TERM "$dropbear_pid" 2>/dev/null || true
        wait "$dropbear_pid" 2>/dev/null || true
    done
    dropbear_note="Dropbear not measured: it did not start; it said:$(echo; tail -5 "$d/dropbear.log")"
    return 1
}
scp_opts() {  # scp_opts PORT
    echo "-q -F /dev/null -i $tmp/user_ed25519 -o IdentitiesOnly=yes -o IdentityAgent=none -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -P $1"
}
# cipher_of PORT DEST: the cipher ssh negotiates with that server.
cipher_of() {
    # shellcheck disable=SC2046
    scp $(scp_opts "$1") -v "$2:$tmp/data/probe" "$tmp/out/probe" 2>&1 </dev/null |
        sed -n 's/^debug1: kex: server->client cipher: \([^ ]*\).*/\1/p' | head -1
}

# ---------------------------------------------------------- measurements
agent_fetch() {  # agent_fetch [--local]: prints MB/s
    local line
    line=$("$bench_bin" -p "$agent_port" --fetch /tmp/src.bin --pid "$agent_pid" --kv "$@") ||
        fail "ovek_files_bench --fetch $* failed"
    kv "$line" mbps
}
agent_upload() {
    local line
    line=$("$bench_bin" -p "$agent_port" --upload "$tmp/data/src.bin" /tmp/up.bin --pid "$agent_pid" --kv "$@") ||
        fail "ovek_files_bench --upload $* failed"
    rm -f "$tmp/agent/root/tmp/up.bin"
    kv "$line" mbps
}
ctl_get() {
    local ns
    ns=$(timed env OVEK_PASSWORD=ovek "$ctl_bin" -p "$agent_port" -u admin get /tmp/src.bin "$tmp/out/ctl.bin")
    if [ "$checked_ctl" = 0 ]; then
        cmp -s "$tmp/data/src.bin" "$tmp/out/ctl.bin" || fail "ovekctl get brought other bytes than the file's"
    fi
    rm -f "$tmp/out/ctl.bin"
    mbps_of "$ns"
}
ctl_put() {
    local ns
    ns=$(timed env OVEK_PASSWORD=ovek "$ctl_bin" -p "$agent_port" -u admin put "$tmp/data/src.bin" /tmp/put.bin)
    if [ "$checked_ctl" = 0 ]; then
        cmp -s "$tmp/data/src.bin" "$tmp/agent/root/tmp/put.bin" || fail "ovekctl put stored other bytes than the file's"
        checked_ctl=1
    fi
    rm -f "$tmp/agent/root/tmp/put.bin"
    mbps_of "$ns"
}
scp_fetch() {  # scp_fetch PORT DEST
    local ns
    # shellcheck disable=SC2046
    ns=$(timed scp $(scp_opts "$1") "$2:$tmp/data/src.bin" "$tmp/out/scp.bin")
    rm -f "$tmp/out/scp.bin"
    mbps_of "$ns"
}
scp_upload() {  # scp_upload PORT DEST DIR [sync]: DIR is writable by the server's account
    local ns t0 t1
    t0=$(now_ns)
    # shellcheck disable=SC2046
    scp $(scp_opts "$1") "$tmp/data/src.bin" "$2:$3/up.bin" </dev/null >/dev/null || fail "scp upload to $2 failed"
    [ "${4:-}" != sync ] || sync "$3/up.bin"
    t1=$(now_ns)
    rm -f "$3/up.bin"
    ns=$((t1 - t0))
    mbps_of "$ns"
}

# ------------------------------------------------------------------ run
start_agent agent
main_agent_pid=$agent_pid
cp "$tmp/data/src.bin" "$tmp/agent/root/tmp/src.bin"
with_sshd=0
with_dropbear=0
if [ "$with_ssh" = 1 ]; then
    echo probe >"$tmp/data/probe"
    chmod 644 "$tmp/data/probe"
    start_sshd && with_sshd=1
    start_dropbear && with_dropbear=1
fi
checked_ctl=0

echo "file transfer benchmark: $(nproc) CPUs, $(uname -r), ${build_type:-unknown} build in $build"
echo "one file of $size_mib MiB ($bytes bytes) of random data over 127.0.0.1; $runs run(s), medians; MB = 10^6 bytes"
if [ "$with_sshd" = 1 ]; then
    echo "OpenSSH: $(ssh -V 2>&1 | head -1), scp over SFTP, cipher $(cipher_of "$sshd_port" "$sshd_dest"), sshd as $ssh_user"
fi
if [ "$with_dropbear" = 1 ]; then
    echo "Dropbear: $(dropbear -V 2>&1 | head -1), scp over SFTP, cipher $(cipher_of "$dropbear_port" "$dropbear_dest")"
fi
echo

rows=(lib local ctl)
[ "$with_sshd" = 1 ] && rows+=(openssh)
[ "$with_dropbear" = 1 ] && rows+=(dropbear)
declare -A FETCH UPLOAD SYNCED
label() {
    case "$1" in
        lib) echo "agent, library (protected channel)" ;;
        local) echo "agent, local manager (no records)" ;;
        ctl) echo "agent, ovekctl get/put (whole process)" ;;
        openssh) echo "scp, OpenSSH sshd" ;;
        dropbear) echo "scp, Dropbear" ;;
    esac
}
for ((r = 1; r <= runs; r++)); do
    line="  run $r:"
    for row in "${rows[@]}"; do
        case "$row" in
            lib) f=$(agent_fetch) u=$(agent_upload) s=$u ;;
            local) f=$(agent_fetch --local) u=$(agent_upload --local) s=$u ;;
            ctl) f=$(ctl_get) u=$(ctl_put) s=$u ;;
            openssh)
                f=$(scp_fetch "$sshd_port" "$sshd_dest")
                u=$(scp_upload "$sshd_port" "$sshd_dest" "$tmp/sshd/files")
                s=$(scp_upload "$sshd_port" "$sshd_dest" "$tmp/sshd/files" sync)
                ;;
            dropbear)
                f=$(scp_fetch "$dropbear_port" "$dropbear_dest")
                u=$(scp_upload "$dropbear_port" "$dropbear_dest" "$tmp/dropbear/home/files")
                s=$(scp_upload "$dropbear_port" "$dropbear_dest" "$tmp/dropbear/home/files" sync)
                ;;
        esac
        FETCH[$row]="${FETCH[$row]:-} $f"
        UPLOAD[$row]="${UPLOAD[$row]:-} $u"
        SYNCED[$row]="${SYNCED[$row]:-} $s"
        line+=" $row $f/$u"
    done
    echo "$line"
done
echo

printf '%-42s %12s %12s %16s\n' "MB/s (median)" fetch upload "upload, synced"
for row in "${rows[@]}"; do
    # shellcheck disable=SC2086
    printf '%-42s %12.1f %12.1f %16.1f\n' "$(label "$row")" "$(median ${FETCH[$row]})" "$(median ${UPLOAD[$row]})" \
        "$(median ${SYNCED[$row]})"
done
echo "(the agent syncs every file it receives before it replaces the old one, so its uploads are synced;"
echo " for scp the synced column adds sync FILE after the copy; ovekctl times include the login and, for get,"
echo " syncing and renaming the local file)"

record_mbps=""
open_mbps=""
serial_mbps=""
if [ -x "$record_bin" ]; then
    record_csv=$("$record_bin" --benchmark_filter='^(Seal|Open|LibcryptoCbcThenMd5)$' --benchmark_min_time=0.5 \
        --benchmark_format=csv 2>/dev/null || true)
    # CSV: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
    row_mbps() {
        printf '%s\n' "$record_csv" | awk -F, -v n="\"$1\"" '$1 == n && $6 != "" { printf "%.1f", $6 / 1e6 }'
    }
    record_mbps=$(row_mbps Seal)
    open_mbps=$(row_mbps Open)
    serial_mbps=$(row_mbps LibcryptoCbcThenMd5)
fi
echo
if [ -n "$record_mbps" ]; then
    echo "record layer, seal only (bench_record, one core): $record_mbps MB/s"
    [ -z "$open_mbps" ] || echo "record layer, open only (bench_record, one core): $open_mbps MB/s"
    [ -z "$serial_mbps" ] ||
        echo "AES-128-CBC, then MD5, of the same bytes through libcrypto (bench_record, one core): $serial_mbps MB/s"
else
    echo "record layer limit not measured: $record_bin is not built"
fi
echo "ratios (run by run, then the median; above 1: the agent is ahead)"
# Either way the sender seals every chunk on one core (the agent for a fetch,
# the library for an upload): the seal limit is the yardstick of both. The
# seal overlaps its encryption and digest; the same two one after the other
# through libcrypto are the other yardstick.
# shellcheck disable=SC2086
if [ -n "$record_mbps" ]; then
    printf '  agent library fetch / record seal limit   %6.2f\n' "$(ratio "$(median ${FETCH[lib]})" "$record_mbps")"
    printf '  agent library upload / record seal limit  %6.2f\n' "$(ratio "$(median ${UPLOAD[lib]})" "$record_mbps")"
    figure files_fetch_per_seal_limit "$(ratio "$(median ${FETCH[lib]})" "$record_mbps")"
    figure files_upload_per_seal_limit "$(ratio "$(median ${UPLOAD[lib]})" "$record_mbps")"
fi
if [ -n "$serial_mbps" ]; then
    printf '  agent library fetch / AES then MD5        %6.2f\n' "$(ratio "$(median ${FETCH[lib]})" "$serial_mbps")"
    printf '  agent library upload / AES then MD5       %6.2f\n' "$(ratio "$(median ${UPLOAD[lib]})" "$serial_mbps")"
    figure files_fetch_per_serial_crypto "$(ratio "$(median ${FETCH[lib]})" "$serial_mbps")"
    figure files_upload_per_serial_crypto "$(ratio "$(median ${UPLOAD[lib]})" "$serial_mbps")"
fi
if [ -n "$open_mbps" ]; then
    printf '  agent library upload / record open limit  %6.2f\n' "$(ratio "$(median ${UPLOAD[lib]})" "$open_mbps")"
    figure files_upload_per_open_limit "$(ratio "$(median ${UPLOAD[lib]})" "$open_mbps")"
fi
figure files_fetch_mbps "$(median ${FETCH[lib]})"
figure files_upload_mbps "$(median ${UPLOAD[lib]})"
figure files_ctl_get_per_library "$(ratio_median "${FETCH[ctl]}" "${FETCH[lib]}")"
figure files_ctl_put_per_library "$(ratio_median "${UPLOAD[ctl]}" "${UPLOAD[lib]}")"
for other in openssh dropbear; do
    [ -n "${FETCH[$other]:-}" ] || continue
    printf '  agent library / scp %-9s fetch %6.2f   upload, both synced %6.2f   ovekctl get / scp %6.2f\n' \
        "$other" "$(ratio_median "${FETCH[lib]}" "${FETCH[$other]}")" \
        "$(ratio_median "${SYNCED[lib]}" "${SYNCED[$other]}")" "$(ratio_median "${FETCH[ctl]}" "${FETCH[$other]}")"
    figure "files_fetch_per_scp_$other" "$(ratio_median "${FETCH[lib]}" "${FETCH[$other]}")"
    figure "files_upload_synced_per_scp_$other" "$(ratio_median "${SYNCED[lib]}" "${SYNCED[$other]}")"
done
[ -z "$ssh_note" ] || echo "$ssh_note"
[ -z "$dropbear_note" ] || echo "$dropbear_note"

# Fairness: while one manager fetches at full speed, a second one's short
# request (430, the clock) must still be answered within a few milliseconds.
fair_worst="" fair_median="" fair_idle="" fair_mbps=""
for ((r = 1; r <= runs; r++)); do
    fair_line=$("$bench_bin" -p "$agent_port" --fetch /tmp/src.bin --probe 5 --kv) ||
        fail "ovek_files_bench --fetch --probe failed"
    fair_worst+=" $(kv "$fair_line" probe_max_ms)"
    fair_median+=" $(kv "$fair_line" probe_median_ms)"
    fair_idle+=" $(kv "$fair_line" probe_idle_median_ms)"
    fair_mbps+=" $(kv "$fair_line" mbps)"
done
echo
# shellcheck disable=SC2086
{
    printf 'fairness: a second manager asks for the clock (430) every 5 ms during the library fetch\n'
    printf '  its reply: worst %.2f ms, median %.3f ms (idle agent: median %.3f ms)\n' "$(median $fair_worst)" \
        "$(median $fair_median)" "$(median $fair_idle)"
    printf '  the fetch meanwhile: %.1f MB/s, %.2f of the fetch alone\n' "$(median $fair_mbps)" \
        "$(ratio_median "$fair_mbps" "${FETCH[lib]}")"
    figure files_fair_worst_ms "$(median $fair_worst)"
    figure files_fair_median_ms "$(median $fair_median)"
    figure files_fair_fetch_per_alone "$(ratio_median "$fair_mbps" "${FETCH[lib]}")"
}

# The sender's memory: a fresh agent sends a large sparse file.
start_agent memory
truncate -s "${mem_mib}M" "$tmp/memory/root/tmp/large.bin"
mem_line=$("$bench_bin" -p "$agent_port" --fetch /tmp/large.bin --pid "$agent_pid" --kv) ||
    fail "the memory measurement's fetch failed"
echo
printf 'sender memory, %s MiB fetch from a fresh agent: VmHWM %s kB before, %s kB after (+%s kB); %s MB/s\n' \
    "$mem_mib" "$(kv "$mem_line" agent_hwm_before_kb)" "$(kv "$mem_line" agent_hwm_kb)" \
    "$(( $(kv "$mem_line" agent_hwm_kb) - $(kv "$mem_line" agent_hwm_before_kb) ))" "$(kv "$mem_line" mbps)"

for name in agent memory; do
    [ "$name" = agent ] && p=$main_agent_pid || p=$agent_pid
    stop_agent_checked "$name" "$p"
done
