#!/usr/bin/env bash
# The rig scripts on a directory of their own: start gives every key the
# tests read, its database and directory servers let no other account of
# the machine in (nor the application account beyond the rig's databases),
# a second start begins from empty servers, stop leaves no process behind
# and may be repeated, and start refuses a directory that holds something
# else.
set -euo pipefail

src=${KRSH_SOURCE_DIR:?}
R=$(mktemp -d /tmp/krsh-rigtest.XXXXXX)
cleanup() { "$src/scripts/rig/stop" "$R" >/dev/null 2>&1 || true; rm -rf "$R"; }
trap cleanup EXIT

# shellcheck source=../support/checks.sh
. "$src/tests/support/checks.sh"

# no server naming the directory is left (pgrep leaves itself out)
none_left() { ! pgrep -f -- "$R/(my|ldap)/" >/dev/null; }

"$src/scripts/rig/start" "$R" >"$R.out" 2>&1 || { cat "$R.out"; exit 1; }

for key in MYSQL_SOCK MYSQL_PORT MYSQL2_SOCK MYSQL2_PORT MYSQLTLS_SOCK MYSQLTLS_PORT MYSQL_USER MYSQL_PASS \
    MYSQL_TLS_USER CA_PEM CA_KEY SERVER_CERT SERVER_KEY CLIENT_CERT CLIENT_KEY LDAP_PORT LDAPS_PORT LDAP_URI \
    LDAPS_URI LDAP_BASE LDAP_ADMIN_DN LDAP_ADMIN_PW LDAP_ADMIN_PW_FILE MAIL_SPOOL SENDMAIL CONF_DIR LOG_DIR \
    FIELD_PUBKEY FIELD_PRIVKEY FIELD_PASSPHRASE LOG_PASSPHRASE LOG_SALT KRSH_DB KRSH_PREFIX SCHEMA; do
    check "rig.env has $key" grep -q "^$key=." "$R/rig.env"
done
# shellcheck disable=SC1091
. "$R/rig.env"
for f in "$CA_PEM" "$SERVER_CERT" "$CLIENT_CERT" "$CLIENT_KEY" "$FIELD_PUBKEY" "$FIELD_PRIVKEY" "$SCHEMA" \
    "$CONF_DIR/kr.conf" "$CONF_DIR/kr.keys" "$CONF_DIR/cacert.pem"; do
    check "$f exists" test -s "$f"
done
check "sendmail stub is executable" test -x "$SENDMAIL"
check "start installs the build's shell as a login shell" grep -qxF "$R/inst/bin/krsh" /etc/shells
check "mail spool is sticky and world-writable" test "$(stat -c %a "$MAIL_SPOOL")" = 1777
check "log tree is root:krsh, closed to others" test "$(stat -c '%U:%G %a' "$LOG_DIR")" = "root:krsh 750"
for kind in input full output copy; do
    check "log kind $kind is root:krsh, writable by the group only" \
        test "$(stat -c '%U:%G %a' "$LOG_DIR/$kind")" = "root:krsh 1770"
done

root() { mariadb --no-defaults -uroot -S "$1" -N -B -e "$2"; }

# ---- no way in for the machine's other accounts --------------------------------
check "rig.env (database password, pass phrases) is root's alone" test "$(stat -c '%U %a' "$R/rig.env")" = "root 600"
for n in main node2 tls; do
    check "the database server $n runs as an unprivileged account" \
        test "$(ps -o user= -p "$(cat "$R/pids/mariadbd-$n")")" = mysql
done
same "the server writes and reads files only in a directory of the rig" \
    "$(root "$MYSQL_SOCK" 'SELECT @@secure_file_priv')" "$R/my/main/files/"
# SQL as the account nobody, on the main server's socket
as_nobody() {  # user, password, SQL
    runuser -u nobody -- env MYSQL_PWD="$2" mariadb --no-defaults -S "$MYSQL_SOCK" -u"$1" -N -B -e "$3" 2>&1
}
vault=$(mktemp -d /tmp/krsh-rootonly.XXXXXX)
check "the application account reaches the rig's database from any account" \
    test "$(as_nobody "$MYSQL_USER" "$MYSQL_PASS" "SELECT COUNT(*) FROM $KRSH_DB.${KRSH_PREFIX}settings")" = 0
# what | user | password | SQL | the refusal
while IFS='|' read -r what user pass sql refusal; do
    out=$(as_nobody "$user" "${pass//@PASS@/$MYSQL_PASS}" "${sql//@VAULT@/$vault}") && out="accepted: $out"
    check "as nobody: $what is refused ($out)" grep -qF "$refusal" <<<"$out"
done <<EOF
root on the socket|root||SELECT 1|Access denied for user 'root'@'localhost'
the repository's password|kr|Kr-pass1|SELECT 1|Access denied for user 'kr'@'localhost'
the repository's password for the TLS account|krtls|Kr-pass1|SELECT 1|Access denied for user 'krtls'@'localhost'
a file that the server writes|kr|@PASS@|SELECT 'x' INTO OUTFILE '@VAULT@/f'|FILE privilege
a file that the server reads|kr|@PASS@|LOAD DATA INFILE '/etc/shadow' INTO TABLE $KRSH_DB.${KRSH_PREFIX}settings|Access denied for user 'kr'@'localhost'
a server setting|kr|@PASS@|SET GLOBAL general_log_file='@VAULT@/g'|SUPER privilege
a new account|kr|@PASS@|CREATE USER 'x'@'localhost'|CREATE USER privilege
the accounts table|kr|@PASS@|SELECT * FROM mysql.global_priv|SELECT command denied
a database outside the rig's|kr|@PASS@|CREATE DATABASE other|Access denied for user 'kr'@'localhost'
EOF
check "and nothing was written where only root writes" test -z "$(ls -A "$vault")"
rm -rf "$vault"
for sock in "$MYSQL2_SOCK" "$MYSQLTLS_SOCK"; do
    check "as nobody: root on $sock is refused" bash -c "! runuser -u nobody -- mariadb --no-defaults -uroot \
        -S '$sock' -e 'SELECT 1' >/dev/null 2>&1"
done

# The directory server likewise: it runs as the system's account openldap,
# and its administrator's password is made for the rig and kept where only
# root reads it.
check "the directory server runs as an unprivileged account" \
    test "$(ps -o user= -p "$(cat "$R/pids/slapd")")" = openldap
# what | command as nobody | the refusal
while IFS='|' read -r what command refusal; do
    out=$(runuser -u nobody -- bash -c "$command" 2>&1) && out="accepted: $out"
    check "as nobody: $what is refused ($out)" grep -qF "$refusal" <<<"$out"
done <<EOF
binding as the directory's administrator with the repository's password|ldapwhoami -x -H '$LDAP_URI' -D '$LDAP_ADMIN_DN' -w Admin-pw1|Invalid credentials
reading the administrator's password|cat '$LDAP_ADMIN_PW_FILE'|Permission denied
reading the server's configuration (the password's hash)|cat '$R/ldap/slapd.conf'|Permission denied
reading the directory's data|ls '$R/ldap/db'|Permission denied
EOF

for sock in "$MYSQL_SOCK" "$MYSQL2_SOCK" "$MYSQLTLS_SOCK"; do
    root "$sock" "CREATE DATABASE leftover"
done
first_pids=$(cat "$R"/pids/*)

"$src/scripts/rig/start" "$R" >"$R.out" 2>&1 || { cat "$R.out"; exit 1; }
# shellcheck disable=SC1091
. "$R/rig.env"
for sock in "$MYSQL_SOCK" "$MYSQL2_SOCK" "$MYSQLTLS_SOCK"; do
    check "restart begins empty ($sock)" test -z "$(root "$sock" "SHOW DATABASES LIKE 'leftover'")"
done
for pid in $first_pids; do
    check "first run's $pid is gone" bash -c "! kill -0 $pid 2>/dev/null || ps -o stat= -p $pid | grep -q Z"
done
check "product tables are there" test "$(root "$MYSQL_SOCK" "SELECT COUNT(*) FROM information_schema.tables \
    WHERE table_schema='krsh' AND table_name LIKE 'kr\\_%'")" -ge 30

"$src/scripts/rig/stop" "$R" >/dev/null
check "stop leaves no process" none_left
check "stop takes the rig's shell out of /etc/shells" bash -c "! grep -qxF '$R/inst/bin/krsh' /etc/shells"
check "stop again succeeds" "$src/scripts/rig/stop" "$R"

other=$(mktemp -d /tmp/krsh-notrig.XXXXXX)
touch "$other/precious"
check "start refuses a foreign directory" bash -c "! '$src/scripts/rig/start' '$other' 2>/dev/null"
check "and leaves it alone" test -e "$other/precious" -a ! -e "$other/pids"
rm -rf "$other" "$R.out"

exit $failed
