#!/usr/bin/env bash
# Connection benchmark: complete logins per second against the agent on a
# throw-away simulated device, and against an OpenSSH server doing a
# key-based login, on this machine in the same run, with ratios. Run with --help.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/../lib.sh"

usage() {
    cat <<'EOF'
usage: bench/login/run_login.sh [options] [BUILD_DIR]

Starts, each on a free port of 127.0.0.1 and from a temporary directory:
  - the agent (ovekagent) on a new simulated device, account admin/ovek;
  - the same agent with TCP_NODELAY preloaded on its accepted sockets (a
    measuring aid, ovek_nodelay_probe; see README.md);
  - an OpenSSH server (sshd) with its own host key, authorized key and
    configuration, unprivileged (as nobody when run as root).
Dropbear is looked at too and reported when it cannot be measured.

Measures, in turn within every run so that drift hits all alike:
  agent, library client    ovek_login_bench: connect, key agreement, login up to
                           the menu and the clock report, close; in one process
  agent, ovekctl login     one ovekctl process per login
  sshd, ssh true           one ssh process per login: key exchange, public-key
                           authentication, a session running the account's shell
  sshd, ssh auth only      one ssh process per login, ended right after the
                           authentication (no session)
Each with 1 client and with the other counts of -c side by side.

  BUILD_DIR      build directory with ovekagent, manager/ovekctl and
                 bench/login/ovek_login_bench (default: build/ of the checkout)
  -B DIR         the same, as an option
  -n N           sessions per measurement for the library client (default 300)
  -k N           logins per measurement for ovekctl and ssh (default 50)
  -r RUNS        runs of every figure; medians are printed (default 5)
  -c "LIST"      client counts (default "1 8")
  --agent-only   the agent's rows only (no ssh servers needed)
  --no-probe     leave out the TCP_NODELAY rows
  --quick        a short check: -n 50 -k 5 -r 1 -c "1 2"
  -h, --help     this text

This script builds nothing. Build first (Release, for figures worth quoting):
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  ninja -C build ovekagent ovekctl ovek_login_bench ovek_nodelay_probe
OpenSSH comes from the Debian packages openssh-server and openssh-client. The
system's own sshd service and configuration are neither used nor changed.
EOF
}

build=""
sessions=300
logins=50
runs=5
counts="1 8"
with_ssh=1
with_probe=1
while [ $# -gt 0 ]; do
    case "$1" in
        -B) build=$2; shift 2 ;;
        -n) sessions=$2; shift 2 ;;
        -k) logins=$2; shift 2 ;;
        -r) runs=$2; shift 2 ;;
        -c) counts=$2; shift 2 ;;
        --agent-only) with_ssh=0; shift ;;
        --no-probe) with_probe=0; shift ;;
        --quick) sessions=50; logins=5; runs=1; counts="1 2"; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) unknown_option "$1" ;;
        *) build=$1; shift ;;
    esac
done

resolve_build
agent_bin=$build/ovekagent
ctl_bin=$build/manager/ovekctl
bench_bin=$build/bench/login/ovek_login_bench
probe_lib=$build/bench/login/libovek_nodelay_probe.so
port_tool=$bench_bin
need_bins "ovekagent ovekctl ovek_login_bench ovek_nodelay_probe" "$agent_bin" "$ctl_bin" "$bench_bin"
note_build_type
probe_note=""
if [ "$with_probe" = 1 ]; then
    if [ ! -f "$probe_lib" ]; then
        probe_note="TCP_NODELAY rows left out: $probe_lib is not built"
        with_probe=0
    elif grep -qs '^OVEK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
        # A preloaded library would come before the sanitizer's runtime.
        probe_note="TCP_NODELAY rows left out: not with a sanitizer build"
        with_probe=0
    fi
fi
for c in $counts; do
    [ "$c" -ge 1 ] 2>/dev/null || fail "-c wants client counts of 1 or more, not \"$c\""
    [ "$c" -le 100 ] || fail "at most 100 clients side by side"
done

make_tmp ovek-login
hz=$(getconf CLK_TCK)
ssh_client_env

# ---------------------------------------------------------------- the agent
# start_agent NAME [PRELOAD]: a new simulated device under $tmp/NAME; sets
# agent_port and agent_pid. A free port can be taken by someone else before
# the agent binds it, so a start that does not answer our login is retried.
start_agent() {
    local name=$1 preload=${2:-}
    mkdir -p "$tmp/$name/conf"
    cat >"$tmp/$name/conf/config" <<'EOF'
# Benchmark settings: unidentified connections never time out, no UDP discovery, no log.
login_timeout -1
server_udp_port 0
log_target none
user_initial_password ovek
EOF
    for _ in 1 2 3; do
        agent_port=$(free_port)
        env -u OVEK_ADMIN_PASSWORD ${preload:+LD_PRELOAD=$preload} \
            "$agent_bin" -r "$tmp/$name/root" -c "$tmp/$name/conf" -p "$agent_port" >>"$tmp/$name/agent.log" 2>&1 &
        agent_pid=$!
        pids+=("$agent_pid")
        if "$bench_bin" -p "$agent_port" --wait 10 && kill -0 "$agent_pid" 2>/dev/null &&
            OVEK_PASSWORD=ovek "$ctl_bin" -H 127.0.0.1 -p "$agent_port" -u admin login >"$tmp/$name/login.txt" 2>&1 &&
            [ -s "$tmp/$name/login.txt" ]; then
            return 0
        fi
        kill -TERM "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    done
    fail "the agent ($name) did not start or refused the login; its output:$(echo; tail -20 "$tmp/$name/agent.log" "$tmp/$name/login.txt" 2>/dev/null)"
}

# --------------------------------------------------------------- OpenSSH
start_sshd() {
    local d=$tmp/sshd
    have_openssh ssh || return 1
    mkdir -p "$d"
    ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$d/user_ed25519"
    sshd_prepare "$d" "$d/user_ed25519.pub" || return 1
    [ "$(id -u)" != 0 ] || chmod 711 "$tmp"
    sshd_start "$d" "MaxStartups 200" "MaxSessions 200" || return 1
    ssh_opts=(-F /dev/null -i "$d/user_ed25519" -o IdentitiesOnly=yes -o IdentityAgent=none
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -p "$sshd_port")
    ssh_dest=$ssh_user@127.0.0.1
    ssh_kex=$(ssh "${ssh_opts[@]}" -o LogLevel=DEBUG1 "$ssh_dest" true </dev/null 2>&1 |
        sed -n 's/^debug1: kex: algorithm: //p' | head -1)
    [ "$(accepted)" -ge 1 ] && return 0
    ssh_note="OpenSSH not measured: the key-based login was refused; sshd said:$(echo; tail -5 "$d/sshd.log")"
    return 1
}
# Logins sshd accepted so far. Not anchored at the line start: the processes
# of several connections share the log, and a message written in pieces (the
# PAM session's shell errors) can have another one in its middle.
accepted() { { grep -o "Accepted publickey for" "$tmp/sshd/sshd.log" || true; } | wc -l; }

dropbear_note() {
    local v
    if ! command -v dropbear >/dev/null; then
        echo "Dropbear not measured: not installed (Debian package dropbear-bin)"
        return
    fi
    v=$(dropbear -V 2>&1 | sed -n 's/^Dropbear[^v]*v\([0-9.]*\).*/\1/p' | head -1)
    # Releases before the -D option read authorized_keys only from
    # ~/.ssh of the account's home directory in the passwd file; HOME
    # plays no part. A key-based login would mean writing into a real home.
    if dropbear -h 2>&1 | grep -q '^-D'; then
        echo "Dropbear ${v:-?} has -D (authorized_keys directory) but this script does not drive it yet"
    else
        echo "Dropbear ${v:-?} not measured: it reads authorized_keys only from the account's home directory" \
            "(~/.ssh of the passwd entry, not \$HOME) and this benchmark writes nothing outside its temporary directory"
    fi
}

# ---------------------------------------------------------- measurements
# Every measure_* prints "RATE SERVER_CPU_MS_PER_LOGIN".

# measure_lib PORT PID CLIENTS: ovek_login_bench, about $sessions sessions in all.
measure_lib() {
    local per=$(( (sessions + $3 - 1) / $3 )) line
    line=$("$bench_bin" -p "$1" -n "$per" -c "$3" -w 10 --pid "$2" --kv) ||
        fail "ovek_login_bench failed against port $1 with $3 client(s)"
    echo "$(kv "$line" rate) $(kv "$line" server_cpu_ms)"
}

# loop_logins CLIENTS COMMAND...: $logins runs of COMMAND in all, CLIENTS
# loops side by side; prints "SECONDS SERVER_TICKS" for server $server_pid.
# Each loop writes its failures to a file of its own.
loop_logins() {
    local clients=$1 per c t0 t1 c0 c1 loops=()
    shift
    per=$(( (logins + clients - 1) / clients ))
    rm -f "$tmp"/loop.*.fail "$tmp"/loop.*.err
    c0=$(cpu_ticks "$server_pid" children) t0=$(now_ns)
    for ((c = 0; c < clients; c++)); do
        # The loop's own stderr as well: bash reports there a command ended by a signal.
        (
            for ((i = 0; i < per; i++)); do
                "$@" </dev/null >/dev/null || echo $? >>"$tmp/loop.$c.fail"
            done
        ) 2>>"$tmp/loop.$c.err" &
        loops+=($!)
    done
    for c in "${loops[@]}"; do wait "$c"; done
    t1=$(now_ns) c1=$(cpu_ticks "$server_pid" children)
    echo "$(( per * clients )) $(( t1 - t0 )) $(( c1 - c0 ))"
}
# rate_of "COUNT NS TICKS": "RATE SERVER_CPU_MS".
rate_of() {
    local n ns t
    read -r n ns t <<<"$1"
    awk -v n="$n" -v ns="$ns" -v t="$t" -v hz="$hz" \
        'BEGIN { printf "%.1f %.3f\n", n / (ns / 1e9), t / hz * 1000 / n }'
}

measure_ctl() {
    local out
    server_pid=$2
    out=$(loop_logins "$3" env OVEK_PASSWORD=ovek "$ctl_bin" -H 127.0.0.1 -p "$1" -u admin login)
    ! ls "$tmp"/loop.*.fail >/dev/null 2>&1 ||
        fail "ovekctl login failed against port $1:$(echo; cat "$tmp"/loop.*.err | tail -3)"
    rate_of "$out"
}

# measure_ssh CLIENTS MODE [KEX]: MODE "session" runs the account's shell with
# the command true (nobody's shell, nologin, ends the session at once with
# status 1); "auth" ends ssh from LocalCommand, which ssh runs once
# authenticated. KEX: a key exchange other than ssh's default.
measure_ssh() {
    local before after out n kex=()
    server_pid=$sshd_pid
    [ -z "${3:-}" ] || kex=(-o "KexAlgorithms=$3")
    before=$(accepted)
    if [ "$2" = session ]; then
        out=$(loop_logins "$1" ssh "${ssh_opts[@]}" "${kex[@]}" -o LogLevel=ERROR "$ssh_dest" true)
    else
        # shellcheck disable=SC2016
        out=$(loop_logins "$1" ssh "${ssh_opts[@]}" "${kex[@]}" -o LogLevel=ERROR -N -o PermitLocalCommand=yes \
            -o 'LocalCommand=kill $PPID' "$ssh_dest")
    fi
    after=$(accepted)
    n=${out%% *}
    [ $((after - before)) = "$n" ] ||
        fail "sshd accepted $((after - before)) of $n logins ($2); ssh said:$(echo; cat "$tmp"/loop.*.err | grep -v Terminated | tail -5)"
    rate_of "$out"
}

# ------------------------------------------------------------------ run
ssh_version=$(ssh -V 2>&1 | head -1 || true)
start_agent agent
plain_port=$agent_port plain_pid=$agent_pid
if [ "$with_probe" = 1 ]; then
    start_agent probe "$probe_lib"
    probe_port=$agent_port probe_pid=$agent_pid
fi
if [ "$with_ssh" = 1 ]; then
    start_sshd || with_ssh=0
fi

echo "connection benchmark: $(nproc) CPUs, $(uname -r), ${build_type:-unknown} build in $build"
# shellcheck disable=SC2016
case $(awk -F: '$1 == "admin" { print substr($2, 1, 3) }' "$tmp/agent/root/etc/shadow") in
    '$6$') scheme=SHA-512 ;; '$5$') scheme=SHA-256 ;; '$y$') scheme=yescrypt ;; '$1$') scheme=MD5 ;; *) scheme="DES or other" ;;
esac
echo "agent: account admin, $scheme shadow hash; library client $sessions sessions, ovekctl $logins logins per figure; $runs run(s), medians"
if [ "$with_ssh" = 1 ]; then
    echo "OpenSSH: ${ssh_version:-?}, key exchange ${ssh_kex:-?}, ed25519 host and user keys, sshd as $ssh_user; $logins logins per figure"
fi
echo

# The key exchange OpenSSH used by default before its post-quantum hybrid:
# much cheaper, so the hardest yardstick.
classic_kex=curve25519-sha256
rows=()  # "KEY|LABEL": figures are kept in RATE_<KEY>_<C>, CPU_<KEY>_<C>
add_row() { rows+=("$1|$2"); }
add_row lib "agent, manager library client"
add_row ctl "agent, ovekctl login (a process each)"
if [ "$with_probe" = 1 ]; then
    add_row plib "agent + TCP_NODELAY probe, library client"
    add_row pctl "agent + TCP_NODELAY probe, ovekctl login"
fi
if [ "$with_ssh" = 1 ]; then
    add_row ssh "sshd, ssh true (a process each)"
    add_row ssh25519 "sshd, ssh true, $classic_kex"
    add_row auth25519 "sshd, ssh ending after auth, $classic_kex"
fi
declare -A RATES CPUS
measure() {  # measure KEY CLIENTS
    case "$1" in
        lib) measure_lib "$plain_port" "$plain_pid" "$2" ;;
        ctl) measure_ctl "$plain_port" "$plain_pid" "$2" ;;
        plib) measure_lib "$probe_port" "$probe_pid" "$2" ;;
        pctl) measure_ctl "$probe_port" "$probe_pid" "$2" ;;
        ssh) measure_ssh "$2" session ;;
        ssh25519) measure_ssh "$2" session "$classic_kex" ;;
        auth25519) measure_ssh "$2" auth "$classic_kex" ;;
    esac
}

for ((r = 1; r <= runs; r++)); do
    for c in $counts; do
        line="  run $r, $c client(s):"
        for row in "${rows[@]}"; do
            key=${row%%|*}
            out=$(measure "$key" "$c")
            read -r rate cpu <<<"$out"
            RATES[$key,$c]="${RATES[$key,$c]:-} $rate"
            CPUS[$key,$c]="${CPUS[$key,$c]:-} $cpu"
            line+=" $key $rate/s"
        done
        echo "$line"
    done
done
echo

printf '%-46s %7s %12s %14s\n' "logins per second (median)" clients "logins/s" "server CPU ms"
for row in "${rows[@]}"; do
    key=${row%%|*} label=${row#*|}
    for c in $counts; do
        # shellcheck disable=SC2086
        printf '%-46s %7s %12.1f %14.3f\n' "$label" "$c" "$(median ${RATES[$key,$c]})" "$(median ${CPUS[$key,$c]})"
    done
done
echo "(server CPU: the server's own CPU time per login, for sshd with its per-connection processes)"
echo

# pair_ratio KEY_A KEY_B CLIENTS: ratios run by run, then their median.
pair_ratio() { ratio_median "${RATES[$1,$3]}" "${RATES[$2,$3]}"; }
if [ "$with_ssh" = 1 ]; then
    echo "ratios (agent / OpenSSH, logins per second; above 1: the agent is ahead)"
    for c in $counts; do
        printf '  %3s client(s): ovekctl login vs ssh true %6.2f, vs ssh true %s %6.2f, vs ssh auth only %s %6.2f\n' \
            "$c" "$(pair_ratio ctl ssh "$c")" "$classic_kex" "$(pair_ratio ctl ssh25519 "$c")" \
            "$classic_kex" "$(pair_ratio ctl auth25519 "$c")"
        printf '  %3s client(s): library client vs ssh true %6.2f (one process against a process per login)\n' \
            "$c" "$(pair_ratio lib ssh "$c")"
        figure "login_ctl_per_ssh_$c" "$(pair_ratio ctl ssh "$c")"
        figure "login_ctl_per_ssh_curve25519_$c" "$(pair_ratio ctl ssh25519 "$c")"
        figure "login_library_per_ssh_$c" "$(pair_ratio lib ssh "$c")"
        if [ "$with_probe" = 1 ]; then
            printf '  %3s client(s): with TCP_NODELAY: ovekctl login vs ssh true %6.2f, vs ssh auth only %s %6.2f\n' \
                "$c" "$(pair_ratio pctl ssh "$c")" "$classic_kex" "$(pair_ratio pctl auth25519 "$c")"
        fi
    done
fi
if [ "$with_probe" = 1 ]; then
    echo "TCP_NODELAY probe / agent as built:"
    for c in $counts; do
        printf '  %3s client(s): library client %6.2f   ovekctl %6.2f\n' "$c" "$(pair_ratio plib lib "$c")" "$(pair_ratio pctl ctl "$c")"
    done
fi
[ -z "$probe_note" ] || echo "$probe_note"
[ -z "$ssh_note" ] || echo "$ssh_note"
dropbear_note

for name in agent probe; do
    [ "$name" = agent ] && p=$plain_pid || p=${probe_pid:-}
    [ -n "$p" ] || continue
    stop_agent_checked "$name" "$p"
done
