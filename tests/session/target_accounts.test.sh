#!/usr/bin/env bash
# The rig's target accounts: their passwords are this machine's own, kept
# in a file only root reads and nowhere in the checkout, and only the rig's
# target daemons take them. An sshd on the machine's own PAM stack (as the
# machine's sshd on port 22 is) refuses each of them; krt_su is left out,
# as su checks its password in the system's files.
set -euo pipefail

src=${KRSH_SOURCE_DIR:?}
R=${KRSH_RIG_DIR:?}
# shellcheck source=../support/checks.sh
. "$src/tests/support/checks.sh"
# shellcheck source=../../scripts/rig/lib.sh
. "$src/scripts/rig/lib.sh"

env_file=$R/targets.env
[ -f "$env_file" ] || { echo "no $env_file: scripts/rig/targets start first" >&2; exit 1; }
val() { sed -n "s/^$1=//p" "$2"; }
secrets=$(val TARGET_SECRETS "$env_file")

check "targets.env names the passwords file" test -n "$secrets"
same "the passwords file is root's alone" "$(stat -c '%U:%G %a' "$secrets" 2>&1)" "root:root 600"
same "its directory is root's alone" "$(stat -c '%U:%G %a' "$(dirname "$secrets")" 2>&1)" "root:root 700"
check "targets.env, which anyone reads, holds no password" bash -c "! grep -q '_PW=' '$env_file'"
# an account's password, wherever the rig keeps it
pw_of() {
    local v=
    [ -f "$secrets" ] && v=$(val "$1" "$secrets")
    [ -n "$v" ] || v=$(val "$1" "$env_file")
    printf '%s' "$v"
}
for key in TARGET_USER_PW TARGET_SU_PW TARGET_SUDO_PW TARGET_NODE_PW TARGET_ENABLE_PW TARGET_NOKEY_PW; do
    pw=$(pw_of "$key")
    check "$key is set" test -n "$pw"
    check "$key is not in the checkout" \
        bash -c "! grep -rqF --exclude-dir='build*' --exclude-dir=.git -- \"\$1\" '$src'" _ "$pw"
done

T=$(mktemp -d)
sshd_pid=
cleanup() {
    [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT

# the same daemon as the rig's, but as plain sshd: PAM service "sshd"
port=$(free_ports 1)
/usr/sbin/sshd -f "$(val TARGET_SSHD_CONFIG "$env_file")" -p "$port" -o PidFile="$T/sshd.pid" -E "$T/sshd.log"
for _ in $(seq 1 200); do [ -s "$T/sshd.pid" ] && break; sleep 0.02; done
sshd_pid=$(cat "$T/sshd.pid")

printf '#!/bin/sh\nprintf "%%s\\n" "$KRT_PW"\n' >"$T/askpass"
chmod 700 "$T/askpass"
# login PORT USER PASSWORD: "in" or "refused", by password alone
login() {
    if KRT_PW=$3 SSH_ASKPASS=$T/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0 \
        ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
        -o PubkeyAuthentication=no -o PreferredAuthentications=password,keyboard-interactive \
        -o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 -p "$1" "$2@127.0.0.1" true </dev/null >/dev/null 2>&1; then
        echo in
    else
        echo refused
    fi
}

rig_port=$(val TARGET_PW_PORT "$env_file")
# account | password key | the rig's daemon | the machine's PAM stack
cases=(
    "krt_user|TARGET_USER_PW|in|refused"
    "krt_sudo|TARGET_SUDO_PW|in|refused"
    "krt_node|TARGET_NODE_PW|in|refused"
    "krt_enable|TARGET_ENABLE_PW|in|refused"
    "krt_nokey|TARGET_NOKEY_PW|in|refused"
    "krt_user|TARGET_SUDO_PW|refused|refused"
)
i=0
for c in "${cases[@]}"; do
    IFS='|' read -r user key _ _ <<<"$c"
    pw=$(pw_of "$key")
    # each refusal costs the PAM stack's delay: side by side
    login "$rig_port" "$user" "$pw" >"$T/rig.$i" &
    login "$port" "$user" "$pw" >"$T/machine.$i" &
    i=$((i + 1))
done
wait
i=0
for c in "${cases[@]}"; do
    IFS='|' read -r user key on_rig on_machine <<<"$c"
    same "$user with $key, the rig's daemon" "$(cat "$T/rig.$i")" "$on_rig"
    same "$user with $key, the machine's PAM stack" "$(cat "$T/machine.$i")" "$on_machine"
    i=$((i + 1))
done
exit "$failed"
