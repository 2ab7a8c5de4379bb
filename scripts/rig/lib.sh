# Helpers shared by the rig scripts (sourced, not run).

# free_ports N: N distinct TCP ports on 127.0.0.1 that are free right now,
# held open together while choosing so that they differ.
free_ports() {
    python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# alive PID: running and not a zombie (an orphan's zombie may linger until
# PID 1 reaps it)
alive() {
    local s
    s=$(ps -o stat= -p "$1" 2>/dev/null) && [ -n "$s" ] && [ "${s#Z}" = "$s" ]
}

# stop_pid PID: TERM, wait until gone, KILL after about 10 seconds
stop_pid() {
    local pid=$1 i
    [ -n "$pid" ] || return 0
    alive "$pid" || return 0
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 1 500); do
        alive "$pid" || return 0
        sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do
        alive "$pid" || return 0
        sleep 0.02
    done
}

# open_path DIR: every directory from DIR up searchable by other accounts
# (the database servers' account, the test accounts), adding o+x where it
# is missing and saying so
open_path() {
    local d=$1 perm
    while [ "$d" != / ]; do
        perm=$(stat -c %A "$d") || break
        if [ "${perm:9:1}" != x ] && [ "${perm:9:1}" != t ]; then
            chmod o+x "$d"
            echo "rig: made $d searchable for the rig's accounts (o+x)"
        fi
        d=$(dirname "$d")
    done
}

# rig_layout RIGDIR: where a rig's gateway is installed, as the CMake cache
# settings of the build that the rig's shell comes from (one NAME=VALUE a
# line). The rig is an installation like any gateway's, in its own prefix.
rig_layout() {
    printf '%s\n' "CMAKE_INSTALL_PREFIX=$1/inst" "KRSH_CONF_DIR=$1/etc" "KRSH_LOG_DIR=$1/log" \
        "KRSH_SSHD_DIR=$1/inst/etc/ssh/sshd_config.d" "KRSH_SENDMAIL=$1/bin/sendmail"
}

# rig_setting RIGDIR NAME: one value of rig_layout
rig_setting() { rig_layout "$1" | sed -n "s/^$2=//p"; }

# gateway_sshd_config DIR ALLOWUSERS DROPIN: DIR/sshd_config of a private
# gateway daemon. It includes the installed drop-in first, as Debian's
# sshd_config does, and adds only what a private daemon needs; the sftp
# and AcceptEnv lines are the ones Debian's sshd_config has (the client's
# language reaches krsh, as on an installation).
gateway_sshd_config() {
    cat >"$1/sshd_config" <<EOC
Include $3
ListenAddress 127.0.0.1
HostKey $1/host_ed25519
PidFile $1/sshd.pid
AuthorizedKeysFile $1/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin no
AllowUsers $2
Subsystem sftp /usr/lib/openssh/sftp-server
AcceptEnv LANG LC_*
PrintMotd no
PrintLastLog no
MaxStartups 100:30:200
LogLevel VERBOSE
EOC
}

# gateway_keys DIR: the daemon's host key and the key pair that clients
# log in with (every account trusts it through DIR/authorized_keys)
gateway_keys() {
    [ -f "$1/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C krg-host -f "$1/host_ed25519"
    [ -f "$1/client_key" ] || ssh-keygen -q -t ed25519 -N '' -C krg-client -f "$1/client_key"
    chmod 600 "$1/client_key"
    install -m 644 "$1/client_key.pub" "$1/authorized_keys"
}

# start_gateway_sshd DIR [FROM:TO ...]: starts the daemon of DIR/sshd_config
# on a free port of 127.0.0.1 and prints the port; 1 when it does not come
# up. With FROM:TO pairs the daemon runs in a mount namespace of its own in
# which each directory FROM is mounted over TO.
start_gateway_sshd() {
    local G=$1 port try
    shift
    local run=()
    # the pairs and the daemon's command line reach the namespace's shell as
    # arguments, never as part of its script
    [ $# -eq 0 ] || run=(unshare --mount --propagation private sh -c '
        while [ "$1" != -- ]; do mount --bind "${1%%:*}" "${1#*:}" || exit 1; shift; done
        shift; exec "$@"' sh "$@" --)
    mkdir -p /run/sshd
    for try in 1 2 3; do
        port=$(free_ports 1)
        rm -f "$G/sshd.pid"
        "${run[@]}" /usr/sbin/sshd -f "$G/sshd_config" -p "$port" -E "$G/sshd.log" || continue
        for _ in $(seq 1 200); do
            if [ -s "$G/sshd.pid" ] && port_open "$port"; then
                echo "$port"
                return 0
            fi
            sleep 0.02
        done
        [ -s "$G/sshd.pid" ] && stop_pid "$(cat "$G/sshd.pid")"
    done
    echo "sshd of $G failed to start:" >&2
    tail -n 20 "$G/sshd.log" >&2
    return 1
}

# gateway_daemon RIGDIR DIR ALLOWUSERS ACCOUNT PIDNAME [FROM:TO ...]: the
# gateway sshd kept in DIR, with the rig's installed drop-in first, checked
# for ACCOUNT against the gateway's rules and recorded among the rig's
# processes as PIDNAME; prints its port. FROM:TO as for start_gateway_sshd.
gateway_daemon() {
    local R=$1 G=$2 name=$5 port
    mkdir -p "$G"
    chmod 755 "$G"
    gateway_keys "$G"
    gateway_sshd_config "$G" "$3" "$(rig_setting "$R" KRSH_SSHD_DIR)/00-krsh.conf"
    KRSH_BUILD_DIR=${KRSH_BUILD_DIR:-$(dirname "$R")} \
        "$(dirname "${BASH_SOURCE[0]}")/../install" --check-sshd "$G/sshd_config" "$4" >/dev/null ||
        { echo "sshd would not run with the gateway's settings" >&2; return 1; }
    port=$(start_gateway_sshd "$G" "${@:6}") || return 1
    mkdir -p "$R/pids"
    cp "$G/sshd.pid" "$R/pids/$name"
    echo "$port"
}

# lines_drop and lines_add: line edits of /etc/shells and /etc/hosts, which
# several rigs may change at once
# shellcheck source=../lines.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lines.sh"

port_open() {
    python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
s.settimeout(1)
try:
    s.connect(("127.0.0.1", int(sys.argv[1])))
    sys.exit(0)
except OSError:
    sys.exit(1)
PY
}

# shells_remove PATH: drops PATH from /etc/shells, where scripts/install
# put it (under the same lock: several rigs may change the file at once)
shells_remove() { lines_drop /etc/shells -xF "$1"; }
