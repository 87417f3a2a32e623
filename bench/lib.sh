# shellcheck shell=bash disable=SC2034,SC2154
# Shell helpers the benchmark scripts share; sourced, never run. The scripts
# set what a helper names before calling it: repo, build, tmp, pids,
# port_tool (a built bench client that has --free-port), bench_bin.

# The calling script's name, for its messages.
bench_name=${0##*/}

# fail TEXT...: the script's message on stderr, exit status 1.
fail() { echo "$bench_name: $*" >&2; exit 1; }

# unknown_option OPT: the usage error, exit status 2.
unknown_option() { echo "$bench_name: unknown option $1 (see --help)" >&2; exit 2; }

# resolve_build: build defaults to build/ of the checkout; must exist; made absolute.
resolve_build() {
    [ -n "$build" ] || build=$repo/build
    [ -d "$build" ] || fail "no build directory $build"
    build=$(cd "$build" && pwd)
}

# need_bins "TARGETS" BIN...: every BIN is built, else how to build TARGETS.
need_bins() {
    local targets=$1 b
    shift
    for b in "$@"; do
        [ -x "$b" ] || fail "$b is missing; build it first:
  cmake -S $repo -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release
  ninja -C $build $targets"
    done
}

# note_build_type: sets build_type; a note on stderr when it is not Release.
note_build_type() {
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    [ "$build_type" = Release ] || echo "note: $build is not a Release build (build type ${build_type:-not set}); quote figures from a Release build" >&2
}

# make_tmp PREFIX: tmp, a new directory /tmp/PREFIX.XXXXXX, removed at exit
# after the children in pids are stopped.
make_tmp() {
    tmp=$(mktemp -d "/tmp/$1.XXXXXX")
    pids=()
    trap stop_children EXIT
    trap 'exit 130' INT TERM
}
stop_children() {
    local p
    # Only the script itself, never a subshell of it, stops the servers.
    [ "$BASHPID" = "$$" ] || return 0
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}

# free_port: a loopback port free at the moment (another program may take it before we bind).
free_port() { "$port_tool" --free-port; }

# wait_log FILE TEXT PID: until FILE holds TEXT, or PID has ended (5 s at most).
wait_log() {
    local i
    for ((i = 0; i < 100; i++)); do
        grep -qs "$2" "$1" && return 0
        kill -0 "$3" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# median X...: the median of the numbers.
median() {
    printf '%s\n' "$@" | sort -g |
        awk '{ a[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
# ratio A B: A / B with two decimals, "-" when B is not above 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# ratio_median A_LIST B_LIST: median of the run-by-run ratios, so that a drift
# of the machine's speed during the run cancels out.
ratio_median() {
    local -a xs ys q=()
    local i
    read -r -a xs <<<"$1"
    read -r -a ys <<<"$2"
    for i in "${!xs[@]}"; do q+=("$(ratio "${xs[$i]}" "${ys[$i]}")"); done
    median "${q[@]}"
}

# kv LINE KEY: the value of KEY=... in one line of a bench client's --kv output.
kv() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
now_ns() { date +%s%N; }

# cpu_ticks PID [children]: user plus system CPU time of PID in clock ticks;
# with "children", that of its reaped children too (sshd forks a process tree
# per connection).
cpu_ticks() {
    local stat with_children=${2:-}
    read -r stat <"/proc/$1/stat"
    # Fields resume after the command name's last ')'; utime, stime, cutime and cstime are the 12th to 15th of the rest.
    # shellcheck disable=SC2086
    set -- ${stat##*) }
    if [ "$with_children" = children ]; then
        echo $((${12} + ${13} + ${14} + ${15}))
    else
        echo $((${12} + ${13}))
    fi
}

# ssh_client_env: ssh runs LocalCommand with $SHELL; no agent of the caller's may offer keys.
ssh_client_env() {
    export SHELL=/bin/sh
    unset SSH_AUTH_SOCK
}

# ---------------------------------------------------------------- sshd
# An OpenSSH server of our own: host key, authorized key and configuration
# in a directory below $tmp, a child of the script on a free loopback port.
# The system's own sshd and its configuration are neither used nor changed.
sshd_bin=/usr/sbin/sshd
ssh_note=""
ssh_user=""
sshd_run_as=()

# have_openssh CLIENT: sshd, CLIENT and ssh-keygen are there; else fails with ssh_note set.
have_openssh() {
    if [ ! -x "$sshd_bin" ] || ! command -v "$1" >/dev/null || ! command -v ssh-keygen >/dev/null; then
        ssh_note="OpenSSH not measured: install the Debian packages openssh-server and openssh-client"
        return 1
    fi
}

# sshd_prepare DIR PUBKEY: makes DIR with a host key and PUBKEY as the
# authorized key, and picks the account (ssh_user, sshd_run_as). Fails with
# ssh_note set.
sshd_prepare() {
    local d=$1
    mkdir -p "$d"
    ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$d/host_ed25519"
    cp "$2" "$d/authorized_keys"
    if [ "$(id -u)" = 0 ]; then
        # Unprivileged: sshd then needs no /run/sshd, writes no login records,
        # and can only let in the account it runs as.
        if ! id nobody >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
            ssh_note="OpenSSH not measured: needs the account nobody and setpriv to run sshd unprivileged"
            return 1
        fi
        ssh_user=nobody
        sshd_run_as=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
        chown -R nobody "$d"
    else
        ssh_user=$(id -un)
    fi
}

# sshd_start DIR [CONFIG_LINE...]: starts sshd from DIR (after sshd_prepare)
# with the common configuration and the extra lines; sets sshd_port and
# sshd_pid once it listens. A free port can be taken by someone else before
# sshd binds it, so a start is retried. Fails with ssh_note set.
sshd_start() {
    local d=$1
    shift
    for _ in 1 2 3; do
        sshd_port=$(free_port)
        # UsePAM: without it sshd takes an account whose shadow password is
        # "*" or "!" (nobody, a key-only root) for locked and refuses it.
        {
            cat <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $d/host_ed25519
AuthorizedKeysFile $d/authorized_keys
PidFile $d/sshd.pid
UsePAM yes
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PrintMotd no
PrintLastLog no
EOF
            [ $# = 0 ] || printf '%s\n' "$@"
        } >"$d/sshd_config"
        : >"$d/sshd.log"
        "${sshd_run_as[@]}" "$sshd_bin" -f "$d/sshd_config" -D -e 2>>"$d/sshd.log" &
        sshd_pid=$!
        pids+=("$sshd_pid")
        if wait_log "$d/sshd.log" "Server listening on 127.0.0.1 port $sshd_port" "$sshd_pid" &&
            kill -0 "$sshd_pid" 2>/dev/null; then
            return 0
        fi
        kill -TERM "$sshd_pid" 2>/dev/null || true
        wait "$sshd_pid" 2>/dev/null || true
    done
    ssh_note="OpenSSH not measured: sshd did not start; it said:$(echo; tail -5 "$d/sshd.log")"
    return 1
}

# ---------------------------------------------------------------- the agent
# stop_agent_checked NAME PID: stops the agent NAME (output in $tmp/NAME/agent.log)
# and fails when it ended early, with a status other than 0, or reported a
# fault: a crashed agent makes the figures worthless, and under the
# sanitizers a report ends the agent with another status than 0.
stop_agent_checked() {
    local name=$1 p=$2 rc=0
    kill -0 "$p" 2>/dev/null || fail "the agent ($name) ended during the run; its output:$(echo; tail -20 "$tmp/$name/agent.log")"
    kill -TERM "$p"
    wait "$p" || rc=$?
    [ "$rc" = 0 ] || fail "the agent ($name) ended with status $rc; its output:$(echo; tail -20 "$tmp/$name/agent.log")"
    if grep -qE 'runtime error|ERROR: [A-Za-z]+Sanitizer' "$tmp/$name/agent.log"; then
        fail "the agent ($name) reported a fault:$(echo; grep -m5 -E 'runtime error|Sanitizer' "$tmp/$name/agent.log")"
    fi
}

# figure NAME VALUE: when OVEK_BENCH_FIGURES names a file (bench/compare.sh
# sets it), appends "NAME VALUE" to it; the script's own output is unchanged.
figure() {
    [ -n "${OVEK_BENCH_FIGURES:-}" ] || return 0
    echo "$1 $2" >>"$OVEK_BENCH_FIGURES"
}
