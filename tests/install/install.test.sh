#!/usr/bin/env bash
# scripts/install as an operator and a packager use it: a new installation
# into a temporary prefix, checked path by path; a second run that keeps
# what the operator wrote and mends what is wrong; its removal, which
# removes nothing that it cannot tell is the installation's; DESTDIR
# staging of this build's shell, which changes nothing of the system, and
# `cmake --install`, which lays out the same files. Then the rig's own
# installation, which every end-to-end test logs in through: the same
# layout, the repository's sshd drop-in in force, a login through it as a
# gateway account, and a binary built hardened.
set -euo pipefail

src=${KRSH_SOURCE_DIR:?}
build=${KRSH_BUILD_DIR:?}
rig=${KRSH_RIG_DIR:?}
T=$(mktemp -d /tmp/krsh-install.XXXXXX)
chmod 755 "$T"
# shellcheck source=../../scripts/rig/lib.sh
. "$src/scripts/rig/lib.sh"
cleanup() {
    shells_remove "$T/usr/bin/krsh"
    rm -rf "$T"
}
trap cleanup EXIT

# shellcheck source=../support/checks.sh
. "$src/tests/support/checks.sh"

# layout PREFIX CONF LOG SSHD: every installed path with owner, group, mode
# and kind
layout() {
    local p=$1 c=$2 l=$3 s=$4 path want
    while read -r path want; do
        same "$path" "$(stat -c '%U:%G %a %F' "$path" 2>&1)" "$want"
    done <<EOF
$p/bin/krsh root:krsh 2755 regular file
$p/share/man/man8/krsh.8 root:root 644 regular file
$c root:krsh 750 directory
$c/kr.conf root:krsh 640 regular file
$c/kr.keys root:krsh 640 regular file
$c/id_key root:krsh 640 regular file
$c/id_key.pub root:krsh 644 regular file
$c/field_pub.pem root:krsh 644 regular file
$l root:krsh 750 directory
$l/input root:krsh 1770 directory
$l/full root:krsh 1770 directory
$l/output root:krsh 1770 directory
$l/copy root:krsh 1770 directory
$s/00-krsh.conf root:root 644 regular file
EOF
}

item() { sed -n "s/^$2 //p" "$1/kr.keys"; }

# ---- a new installation ------------------------------------------------------------
shells_owner=$(stat -c '%U:%G %a' /etc/shells)
P=$T/usr C=$T/etc/korvessa L=$T/log S=$T/etc/ssh/sshd_config.d
# The scratch installation's build, as the script finds one: its settings
# name the scratch paths, and its shell is a small program with those paths
# compiled in, as the real shell has its build's (the uninstallation checks
# the directories it is given against both). N is no build at all.
B=$T/build N=$T/nobuild
mkdir -p "$B" "$N"
{
    printf '%s\n' "CMAKE_INSTALL_PREFIX:PATH=$P" "KRSH_CONF_DIR:PATH=$C" "KRSH_LOG_DIR:PATH=$L" "KRSH_SSHD_DIR:PATH=$S"
    grep -E '^KRSH_(GROUP|SFTP_SERVERS):' "$build/CMakeCache.txt"
} >"$B/CMakeCache.txt"
printf '#include <stdio.h>\nint main(void) { puts("%s/kr.keys"); puts("%s"); return 0; }\n' "$C" "$L" |
    cc -g -x c -o "$B/krsh" -
base_args=(--no-build --build-dir "$B" --prefix "$P" --conf-dir "$C" --log-dir "$L")
install_args=("${base_args[@]}" --sshd-dir "$S")
"$src/scripts/install" "${install_args[@]}" --node-name t1 >"$T/first.out" 2>&1 || { cat "$T/first.out"; exit 1; }
layout "$P" "$C" "$L" "$S"
check "the public field key is printed" grep -q "BEGIN PUBLIC KEY" "$T/first.out"
check "id_key.pub is printed" grep -qF "$(cat "$C/id_key.pub")" "$T/first.out"
check "the shell is a login shell of the system" grep -qxF "$P/bin/krsh" /etc/shells
same "/etc/shells keeps its owner and mode" "$(stat -c '%U:%G %a' /etc/shells)" "$shells_owner"
check "the drop-in is the repository's" cmp -s "$src/etc/sshd_config.d/00-krsh.conf" "$S/00-krsh.conf"
check "the man page names the installation's paths" grep -qF "$C/kr.conf" "$P/share/man/man8/krsh.8"
check "the man page has no placeholder left" bash -c "! grep -q '@KRSH_' '$P/share/man/man8/krsh.8'"
check "kr.conf is the template" grep -q '^#db_user ' "$C/kr.conf"
check "the binary is installed without debugging information and symbol table" \
    bash -c "! readelf -SW '$P/bin/krsh' | grep -qE '[.](debug_[a-z]+|symtab) '"

same "kr.keys has its six items" "$(grep -v '^#' "$C/kr.keys" | cut -d' ' -f1 | sort | tr '\n' ' ')" \
    "config_key field_key_passphrase field_private_key log_passphrase log_salt node_name "
same "node name" "$(item "$C" node_name)" t1
check "log pass phrase fits its field" test "$(item "$C" log_passphrase | wc -c)" -le 40 -a \
    "$(item "$C" log_passphrase | wc -c)" -gt 16
check "log salt is 8 random bytes in hex" bash -c "[[ '$(item "$C" log_salt)' =~ ^[0-9a-f]{16}$ ]]"
same "config key is 16 bytes" "$(item "$C" config_key | base64 -d | wc -c)" 16
item "$C" field_private_key | base64 -d >"$T/field.pem"
field_pass=$(item "$C" field_key_passphrase)
same "the field key opens with its pass phrase and is the public key's half" \
    "$(KP=$field_pass openssl rsa -in "$T/field.pem" -passin env:KP -pubout 2>/dev/null)" "$(cat "$C/field_pub.pem")"
check "the field key is RSA 2048" bash -c "KP='$field_pass' openssl rsa -in '$T/field.pem' -passin env:KP -noout \
    -text 2>/dev/null | grep -q 'Private-Key: (2048 bit'"
check "the field key is stored encrypted" grep -q "ENCRYPTED" "$T/field.pem"
# (ssh-keygen reads no private key that others than its owner may read)
install -m 600 "$C/id_key" "$T/id_key"
same "id_key.pub is the gateway key's public half" "$(ssh-keygen -y -f "$T/id_key" | cut -d' ' -f1-2)" \
    "$(cut -d' ' -f1-2 "$C/id_key.pub")"
check "the gateway key is ed25519" grep -q '^ssh-ed25519 ' "$C/id_key.pub"

# ---- run again: what the operator wrote stays, modes are mended -------------------------
echo "db_user operator" >>"$C/kr.conf"
chmod 644 "$C/kr.conf"
chmod 777 "$L/copy"
chgrp root "$C"
sums=$(sha1sum "$C/kr.keys" "$C/id_key")
pub=$(cut -d' ' -f1-2 "$C/id_key.pub")
rm "$C/id_key.pub"
"$src/scripts/install" "${install_args[@]}" --node-name other >"$T/second.out" 2>&1 || { cat "$T/second.out"; exit 1; }
layout "$P" "$C" "$L" "$S"
check "kr.conf keeps the operator's line" grep -qx "db_user operator" "$C/kr.conf"
same "key material and gateway key unchanged" "$(sha1sum "$C/kr.keys" "$C/id_key")" "$sums"
same "a lost id_key.pub is made again from id_key" "$(cut -d' ' -f1-2 "$C/id_key.pub")" "$pub"
check "a node name that differs is reported, not written" grep -q "node_name differs" "$T/second.out"
same "/etc/shells names the shell once" "$(grep -cxF "$P/bin/krsh" /etc/shells)" 1

rm -rf "$L/full"
ln -s /tmp "$L/full"
check "a link in the log tree is refused" bash -c "! '$src/scripts/install' ${install_args[*]} >'$T/link.out' 2>&1"
check "and named" grep -q "$L/full is a symbolic link" "$T/link.out"
same "the link's target is left alone" "$(stat -c %a /tmp)" 1777
rm -f "$L/full"

# ---- a system's sshd: tried with the drop-in, then checked ----------------------------------
# name | main sshd_config after its HostKey line ({d}: the drop-in directory)
# | exit status | what the output says | drop-in in place
ssh-keygen -q -t ed25519 -N '' -f "$T/hostkey"
while IFS='|' read -r name main status says placed; do
    d=$T/sys/$name
    mkdir -p "$d/sshd_config.d"
    printf 'HostKey %s\n%b\n' "$T/hostkey" "${main//\{d\}/$d/sshd_config.d}" >"$d/sshd_config"
    rc=0
    "$src/scripts/install" "${base_args[@]}" --sshd-dir "$d/sshd_config.d" >"$T/sshd-$name.out" 2>&1 || rc=$?
    same "sshd $name: status" "$rc" "$status"
    check "sshd $name: says '$says'" grep -qF -- "$says" "$T/sshd-$name.out"
    same "sshd $name: drop-in in place" "$([ -e "$d/sshd_config.d/00-krsh.conf" ] && echo yes || echo no)" "$placed"
done <<'EOF'
debian|Include {d}/*.conf\nX11Forwarding yes\nSubsystem sftp /usr/lib/openssh/sftp-server|0|Reload sshd|yes
internal_sftp|Include {d}/*.conf\nSubsystem sftp internal-sftp|1|runs sftp as 'internal-sftp'|yes
not_included|Subsystem sftp /usr/lib/openssh/sftp-server|1|has no 'Include|yes
inside_match|Subsystem sftp /usr/lib/openssh/sftp-server\nMatch User nobody\nInclude {d}/*.conf|1|left as it was|no
EOF

# ---- removing the installation -------------------------------------------------------------
echo "db_pass kept" >>"$C/kr.conf"
touch "$L/full/a-recording"
sums=$(sha1sum "$C/kr.conf" "$C/kr.keys" "$C/id_key" "$L/full/a-recording")
"$src/scripts/install" --uninstall "${install_args[@]}" >"$T/uninstall.out" 2>&1 ||
    { cat "$T/uninstall.out"; exit 1; }
for f in "$P/bin/krsh" "$P/share/man/man8/krsh.8" "$S/00-krsh.conf"; do
    check "uninstall removes $f" test ! -e "$f"
    check "and says so" grep -qF "removed $f" "$T/uninstall.out"
done
same "uninstall takes the shell out of /etc/shells" "$(grep -cxF "$P/bin/krsh" /etc/shells || true)" 0
same "uninstall keeps the configuration, the keys and the recordings" \
    "$(sha1sum "$C/kr.conf" "$C/kr.keys" "$C/id_key" "$L/full/a-recording" 2>&1)" "$sums"
check "and says what it kept: the configuration" grep -qF "kept the configuration $C" "$T/uninstall.out"
check "the recordings" grep -qF "kept the recordings and logs $L" "$T/uninstall.out"
check "the group" grep -qF "kept the group krsh" "$T/uninstall.out"
check "uninstall removes the man page directory the installation made" test ! -e "$P/share/man/man8"
rc=0
"$src/scripts/install" --uninstall "${install_args[@]}" >"$T/uninstall2.out" 2>&1 || rc=$?
same "uninstall again: nothing to do, no error" "$rc" 0
check "and says so" grep -q "nothing of an installation" "$T/uninstall2.out"
"$src/scripts/install" "${install_args[@]}" >"$T/reinstall.out" 2>&1 || { cat "$T/reinstall.out"; exit 1; }
same "an installation after it takes up the kept configuration and keys" \
    "$(sha1sum "$C/kr.conf" "$C/kr.keys" "$C/id_key" "$L/full/a-recording" 2>&1)" "$sums"
layout "$P" "$C" "$L" "$S"

# /etc on a full file system, as one process alone sees it (a copy of /etc
# on a small tmpfs, filled up): the new /etc/shells cannot be written
if unshare -m true 2>/dev/null; then
    unshare -m --propagation private bash -c '
        m=$1/full-etc
        shift
        mkdir "$m"
        mount -t tmpfs -o size=16m krsh-full-etc "$m" && cp -a /etc/. "$m/" && mount --bind "$m" /etc || exit 99
        dd if=/dev/zero of=/etc/filler bs=4k >/dev/null 2>&1
        cp /etc/shells "$m.before"
        rc=0
        "$@" >"$m.out" 2>&1 || rc=$?
        echo "$rc" >"$m.status"
        cp /etc/shells "$m.after"' \
        sh "$T" "$src/scripts/install" --uninstall "${install_args[@]}"
    check "with /etc full: uninstall fails" test "$(cat "$T/full-etc.status")" -ne 0
    check "and leaves /etc/shells as it was" cmp "$T/full-etc.before" "$T/full-etc.after"
    check "and says so" grep -q "^/etc/shells: .*left as it was" "$T/full-etc.out"
    check "the shell's line was there to take out" grep -qxF "$P/bin/krsh" "$T/full-etc.before"
    check "and nothing else was removed" test -e "$P/bin/krsh" -a -e "$S/00-krsh.conf"
fi

# --uninstall removes nothing unless all it is told is the installation's:
# the prefix is the build's or holds the installation's shell, man page or
# /etc/shells line; --purge's two directories are each as the installation
# made it, the one its shell reads, never reached through a link. Other
# directories, one of them behind links, that look like it, and copies of
# the real ones, as an operator keeps them:
mkdir -p "$T/shared-log" "$T/shared-conf" "$T/notconf" "$T/other"
for k in input full output copy; do mkdir "$T/shared-log/$k"; done
touch "$T/shared-log/precious" "$T/shared-conf/precious" "$T/shared-conf/kr.conf" "$T/shared-conf/kr.keys" \
    "$T/notconf/kr.conf" "$T/other/precious"
chown -R root:krsh "$T/shared-log" "$T/shared-conf" "$T/notconf"
ln -s "$T/shared-log" "$T/loglink"
ln -s "$T/shared-conf" "$T/conflink"
cp -a "$C" "$C.bak"
cp -a "$L" "$L.bak"
everything() { find "$T" ! -name '*.out' -printf '%p %y\n' | sort; }
sub() {
    local v=${1//\{T\}/$T}
    v=${v//\{P\}/$P}; v=${v//\{C\}/$C}; v=${v//\{L\}/$L}; v=${v//\{B\}/$B}
    echo "${v//\{N\}/$N}"
}
# uninstall_with PURGE BUILD PREFIX CONF LOG: the uninstallation with those
# options ('-': left out; {T}, {P}, {C}, {L}, the scratch build {B}, no
# build {N}), its output in $T/uninstall-with.out
uninstall_with() {
    local opts=(--uninstall --no-build --sshd-dir "$S")
    [ "$1" = - ] || opts+=(--purge)
    [ "$2" = - ] || opts+=(--build-dir "$(sub "$2")")
    [ "$3" = - ] || opts+=(--prefix "$(sub "$3")")
    [ "$4" = - ] || opts+=(--conf-dir "$(sub "$4")")
    [ "$5" = - ] || opts+=(--log-dir "$(sub "$5")")
    "$src/scripts/install" "${opts[@]}" >"$T/uninstall-with.out" 2>&1
}
before=$(everything)
# what | --purge | --build-dir | --prefix | --conf-dir | --log-dir | what the refusal says
while IFS='|' read -r what purge by prefix conf log says; do
    rc=0
    uninstall_with "$purge" "$by" "$prefix" "$conf" "$log" || rc=$?
    check "$what: refused" test "$rc" -ne 0
    check "$what: says '$(sub "$says")'" grep -qF -- "$(sub "$says")" "$T/uninstall-with.out"
    same "$what: nothing removed" "$(diff <(echo "$before") <(everything) | grep '^[<>]' | tr '\n' ' ')" ""
done <<'EOF'
a mistyped prefix|-|{B}|{T}/usr/locl|-|-|--prefix {T}/usr/locl: no installation of krsh there
a mistyped prefix: the build's named|-|{B}|{T}/usr/locl|-|-|the build {B} was made for {P}
a mistyped prefix, no build known|-|{N}|{T}/usr/locl|{C}|{L}|--prefix {T}/usr/locl: no installation of krsh there
a mistyped prefix, with --purge|Y|{B}|{T}/usr/locl|-|-|--prefix {T}/usr/locl: no installation of krsh there
--purge, a copy of the configuration directory|Y|{B}|{P}|{C}.bak|{L}|--conf-dir {C}.bak: {P}/bin/krsh reads its configuration from {C}
--purge, a copy of the configuration directory, no build known|Y|{N}|{P}|{C}.bak|{L}|--conf-dir {C}.bak: {P}/bin/krsh reads its configuration from {C}
--purge, a copy of the log tree|Y|{B}|{P}|{C}|{L}.bak|--log-dir {L}.bak: {P}/bin/krsh does not record into {L}.bak
--purge, the log tree through a link, with a trailing slash|Y|{B}|{P}|{C}|{T}/loglink/|--log-dir {T}/loglink/: {T}/loglink is a symbolic link
--purge, the log tree through a link, spelled with /.|Y|{B}|{P}|{C}|{T}/loglink/.|{T}/loglink is a symbolic link
--purge, the configuration through a link, with a trailing slash|Y|{B}|{P}|{T}/conflink/|{L}|--conf-dir {T}/conflink/: {T}/conflink is a symbolic link
--purge, a mistyped log tree|Y|{B}|{P}|{C}|{T}/lgo|--log-dir {T}/lgo: {T}/lgo does not exist
--purge, a mistyped configuration directory|Y|{B}|{P}|{T}/etc/korvesa|{L}|--conf-dir {T}/etc/korvesa: {T}/etc/korvesa does not exist
--purge, a directory that merely holds a kr.conf|Y|{B}|{P}|{T}/notconf|{L}|{T}/notconf holds no kr.keys
--purge, a directory that is not the installation's|Y|{B}|{P}|{T}/other|{L}|{T}/other belongs to root:root, not root:krsh
--purge, the log tree's parent|Y|{B}|{P}|{C}|{T}|{T} belongs to root:root, not root:krsh
--purge, a path through ..|Y|{B}|{P}|{C}|{L}/../log|--log-dir {L}/../log: give the path without '..'
EOF
check "--purge keeps a directory that is not the installation's" test -e "$T/other/precious"
check "--purge removes nothing else of the installation when it refuses" test -e "$P/bin/krsh" -a -e "$S/00-krsh.conf"
rm -rf "$C.bak" "$L.bak"

# The real shell names the directories it reads: with no build known and
# the rig's shell in the prefix, the scratch directories are not its own.
cp -p "$P/bin/krsh" "$T/scratch-krsh"
install -o root -g krsh -m 2755 "$build/krsh" "$P/bin/krsh"
rc=0
uninstall_with Y {N} {P} {C} {L} || rc=$?
check "the rig's shell in the prefix, no build known: --purge refused" test "$rc" -ne 0
check "and names the directory that shell reads" \
    grep -qF -- "--conf-dir $C: $P/bin/krsh reads its configuration from $rig/etc" "$T/uninstall-with.out"
check "and the log tree it does not record into" \
    grep -qF -- "--log-dir $L: $P/bin/krsh does not record into $L" "$T/uninstall-with.out"
cp -p "$T/scratch-krsh" "$P/bin/krsh"

"$src/scripts/install" --uninstall --purge "${install_args[@]}" >"$T/purge.out" 2>&1 || { cat "$T/purge.out"; exit 1; }
check "uninstall --purge removes the configuration" test ! -e "$C"
check "and the log tree" test ! -e "$L"
check "and says so" grep -qF "removed $C" "$T/purge.out"
check "and the man page directory the installation made" test ! -e "$P/share/man/man8"
same "--purge without --uninstall is refused" \
    "$("$src/scripts/install" --purge "${install_args[@]}" >/dev/null 2>&1 && echo ran || echo refused)" refused

# what the installation did not make stays, and with it its directory (the
# installation's directories and files as it lays them out, made here)
purge_keeping() {
    install -d -o root -g krsh -m 750 "$C" "$L"
    for k in input full output copy; do install -d -o root -g krsh -m 1770 "$L/$k"; done
    (cd "$C" && touch kr.conf kr.keys id_key id_key.pub field_pub.pem cacert.pem)
    touch "$L/notes" "$L/full/a-recording"
    "$src/scripts/install" --uninstall --purge "${install_args[@]}" >"$T/purge-kept.out" 2>&1 ||
        { cat "$T/purge-kept.out"; exit 1; }
}
purge_keeping
same "--purge removes the installation's files, the recordings among them, and keeps the others" \
    "$(cd "$T" && find etc/korvessa log | sort | tr '\n' ' ')" "etc/korvessa etc/korvessa/cacert.pem log log/notes "
check "and names them: in the configuration" \
    grep -qF "kept $C: it holds what the installation did not make: cacert.pem" "$T/purge-kept.out"
check "in the log tree" grep -qF "kept $L: it holds what the installation did not make: notes" "$T/purge-kept.out"

# Once the operator has taken away what was not the installation's, a
# second purge finishes what the first left, also when it knows no build.
# how | --build-dir | what the operator removes (below $T) | what the purge
# says | the empty man page directory that an earlier version left is removed
while IFS='|' read -r how by removes says man_gone; do
    [ -e "$C" ] || purge_keeping
    # shellcheck disable=SC2086
    (cd "$T" && rm -rf $removes)
    mkdir -p "$P/share/man/man8"
    rc=0
    uninstall_with Y "$by" {P} {C} {L} || rc=$?
    same "a second purge, $how: status" "$rc" 0
    check "a second purge, $how: removes both directories" test ! -e "$C" -a ! -e "$L"
    check "a second purge, $how: says '$(sub "$says")'" grep -qF -- "$(sub "$says")" "$T/uninstall-with.out"
    same "a second purge, $how: the empty man page directory that an earlier version left is removed: $man_gone" \
        "$([ -e "$P/share/man/man8" ] && echo no || echo yes)" "$man_gone"
done <<'EOF'
the build known|{B}|etc/korvessa/cacert.pem log/notes|removed {C}|yes
no build known|{N}|etc/korvessa/cacert.pem log/notes|removed {L}|no
the log tree removed by the first|{B}|etc/korvessa/cacert.pem log|removed {C}|yes
EOF
# a copy of what the first purge left is not the installation's
purge_keeping
rm -f "$C/cacert.pem" "$L/notes"
cp -a "$C" "$C.bak"
rc=0
uninstall_with Y {B} {P} {C}.bak {L} || rc=$?
check "a second purge of a copy of what the first left: refused" test "$rc" -ne 0
check "and names the directory the build reads" \
    grep -qF -- "--conf-dir $C.bak: the build $B was made to read its configuration from $C" "$T/uninstall-with.out"
check "and removes nothing" test -e "$C.bak" -a -e "$C" -a -e "$L"
rm -rf "$C" "$C.bak" "$L" "$P/share/man/man8"

# ---- staging for a package ---------------------------------------------------------------
# paths from the build, as cmake --install takes them
shells_before=$(grep -cxF /usr/bin/krsh /etc/shells || true)
DESTDIR=$T/stage "$src/scripts/install" --no-build --build-dir "$build" --prefix /usr >"$T/stage.out" 2>&1 ||
    { cat "$T/stage.out"; exit 1; }
DESTDIR=$T/stage-cmake cmake --install "$build" --prefix /usr >"$T/cmake.out" 2>&1 || { cat "$T/cmake.out"; exit 1; }
listing() { (cd "$1" && find . -printf '%p %u:%g %m %y\n' | sort); }
same "cmake --install stages the same files, owners and modes" "$(listing "$T/stage-cmake")" "$(listing "$T/stage")"
conf=$(sed -n 's/^KRSH_CONF_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
same "staged binary" "$(stat -c '%U:%G %a' "$T/stage/usr/bin/krsh")" "root:krsh 2755"
check "the staged shell is the build's without debugging information and symbol table" \
    bash -c "! readelf -SW '$T/stage/usr/bin/krsh' | grep -qE '[.](debug_[a-z]+|symtab) '"
check "staging makes no key material" test ! -e "$T/stage$conf/kr.keys" -a ! -e "$T/stage$conf/id_key"
same "staging adds no login shell" "$(grep -cxF /usr/bin/krsh /etc/shells || true)" "$shells_before"

# ---- the rig's installation ------------------------------------------------------------------
layout "$rig/inst" "$rig/etc" "$rig/log" "$rig/inst/etc/ssh/sshd_config.d"
check "the rig's shell is the build's" cmp -s "$build/krsh" "$rig/inst/bin/krsh"
check "the rig's drop-in is the repository's" \
    cmp -s "$src/etc/sshd_config.d/00-krsh.conf" "$rig/inst/etc/ssh/sshd_config.d/00-krsh.conf"
same "the build reads the rig's installation" \
    "$(sed -n 's/^KRSH_\(CONF\|LOG\)_DIR:[A-Z]*=//p' "$build/CMakeCache.txt" | tr '\n' ' ')" "$rig/etc $rig/log "

# the gateway's sshd: the installed drop-in first, and in force (the
# gateway that ctest gave this test)
given_gateway "$rig/rig.env"
if [ -z "$gw_port" ]; then
    # (the start of every gateway, as the gateway tests make it)
    flock "$rig/gateway-start.lock" sh -c "grep -q '^GATEWAY_PORT=' '$rig/rig.env' ||
        '$src/scripts/rig/gateway' start '$rig' >/dev/null"
    given_gateway "$rig/rig.env"
fi
same "the gateway's sshd_config includes the installed drop-in first" "$(head -n 1 "$gw_dir/sshd_config")" \
    "Include $rig/inst/etc/ssh/sshd_config.d/00-krsh.conf"
account=${gw_users%% *}
same "sshd uses the drop-in's settings and the external sftp server" \
    "$("$src/scripts/install" --check-sshd "$gw_dir/sshd_config" "$account" 2>&1)" OK
# An operator's check, run without the test build's environment, judges
# sshd against the installation's build (build-release), not a test build
# that may sit beside it with another list of sftp servers.
mkdir -p "$T/top/scripts" "$T/top/build" "$T/top/build-release"
cp "$src/scripts/install" "$src/scripts/lines.sh" "$T/top/scripts/"
printf '%s\n' "KRSH_SFTP_SERVERS:STRING=/usr/lib/openssh/sftp-server" >"$T/top/build/CMakeCache.txt"
printf '%s\n' "KRSH_SFTP_SERVERS:STRING=/opt/site/sftp-server" >"$T/top/build-release/CMakeCache.txt"
rc=0
out=$(env -u KRSH_BUILD_DIR "$T/top/scripts/install" --check-sshd "$gw_dir/sshd_config" "$account" 2>&1) || rc=$?
same "the operator's check fails against the installation's build" "$rc" 1
check "the operator's check names the installation's sftp server" grep -qF /opt/site/sftp-server <<<"$out"
# A login as a gateway account reaches the installed shell, which reads its
# configuration through its group (no users row: it then refuses).
home=$gw_homes/$account
flock "$gw_lock" bash -c "rm -f '$home/krsh.log'; ssh -F /dev/null -i '$gw_key' -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -p '$gw_port' '$account@127.0.0.1' \
    </dev/null >'$T/login.out' 2>&1; echo \$? >'$T/login.status'; cp '$home/krsh.log' '$T/login.log' 2>/dev/null || true"
same "the login ends in krsh's refusal" "$(cat "$T/login.status")" 1
check "krsh started from the installation and read its configuration" \
    grep -q "New session started from 127.0.0.1:" "$T/login.log"

# the binary as built: hardened
bin=$rig/inst/bin/krsh
check "position-independent executable" bash -c "readelf -h '$bin' | grep -q 'Type:.*DYN'"
check "relocations read-only after start (relro)" bash -c "readelf -lW '$bin' | grep -q GNU_RELRO"
check "symbols bound at start (now)" bash -c "readelf -dW '$bin' | grep -qE 'BIND_NOW|FLAGS_1.*NOW'"
check "stack canaries" bash -c "readelf -sW --dyn-syms '$bin' | grep -q __stack_chk_fail"
# (a sanitizer build checks the libc calls itself, without fortified ones)
if [ -z "$(sed -n 's/^KRSH_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")" ]; then
    check "bounds-checked libc calls (fortify)" bash -c "readelf -sW --dyn-syms '$bin' | grep -qE '__[a-z]+_chk@'"
fi

exit $failed
