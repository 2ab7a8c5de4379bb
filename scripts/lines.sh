# Line edits of shared system files such as /etc/shells and /etc/hosts
# (sourced by scripts/install and scripts/rig/lib.sh). The new content is
# written beside the file, checked, and renamed into its place with the
# file's owner and mode: the file is never empty or half written, and a
# failed write (a full file system) leaves it as it was. Several scripts may
# change a file at once: each edit holds a lock on it.

# lines_lock FILE: descriptor 9 holds an exclusive flock on the file that
# FILE names. An edit replaces the file: a lock that was waited for on the
# file it replaced is taken again on the new one.
lines_lock() {
    while :; do
        exec 9>>"$1" || return 1
        flock 9 || return 1
        [ "$1" -ef /dev/fd/9 ] && return 0
    done
}

# lines_replace FILE NEW COUNT: NEW takes the place of FILE once it holds
# COUNT lines; 1 (and FILE as it was) otherwise.
lines_replace() {
    local file=$1 new=$2 n
    n=$(grep -c '' "$new") || true
    if [ "$n" != "$3" ]; then
        echo "$file: the new copy holds $n lines, not $3; $file is left as it was" >&2
        rm -f "$new"
        return 1
    fi
    if ! chown --reference="$file" "$new" || ! chmod --reference="$file" "$new" || ! sync "$new"; then
        echo "$file: could not prepare its new copy; $file is left as it was" >&2
        rm -f "$new"
        return 1
    fi
    if mountpoint -q "$file"; then
        # a file mounted from elsewhere (a container's /etc/hosts) cannot be
        # renamed over: it is rewritten from the checked copy
        if ! cat "$new" >"$file"; then
            echo "$file: could not be rewritten" >&2
            rm -f "$new"
            return 1
        fi
        rm -f "$new"
    elif ! mv -f "$new" "$file"; then
        echo "$file: could not be replaced; it is left as it was" >&2
        rm -f "$new"
        return 1
    fi
}

# lines_drop FILE GREP-OPTIONS PATTERN: FILE without the lines that grep
# matches
lines_drop() {
    (
        lines_lock "$1" || exit 1
        drop=$(grep -c "$2" -- "$3" "$1") || exit 0
        all=$(grep -c '' "$1") || true
        new=$1.krsh-new
        rm -f "$new"
        rc=0
        grep -v "$2" -- "$3" "$1" >"$new" || rc=$?
        if [ "$rc" -gt 1 ]; then
            echo "$1: could not write its new copy; $1 is left as it was" >&2
            rm -f "$new"
            exit 1
        fi
        lines_replace "$1" "$new" $((all - drop))
    )
}

# lines_add FILE LINE: LINE at the end of FILE, unless FILE holds it
lines_add() {
    (
        lines_lock "$1" || exit 1
        grep -qxF -- "$2" "$1" && exit 0
        all=$(grep -c '' "$1") || true
        new=$1.krsh-new
        rm -f "$new"
        # (a last line without its line end gets one)
        if ! sed '$a\' "$1" >"$new" || ! printf '%s\n' "$2" >>"$new"; then
            echo "$1: could not write its new copy; $1 is left as it was" >&2
            rm -f "$new"
            exit 1
        fi
        lines_replace "$1" "$new" $((all + 1))
    )
}
