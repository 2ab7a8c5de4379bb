#!/usr/bin/env bash
# The folder-order check of the build on a small source tree: every way of
# writing an include that reaches a folder above is caught, in a source and
# in a header, and includes of the folder itself, of folders below and of
# the system are let through.
set -euo pipefail

src=${KRSH_SOURCE_DIR:?}
T=$(mktemp -d /tmp/krsh-layers.XXXXXX)
trap 'rm -rf "$T"' EXIT

# shellcheck source=../support/checks.sh
. "$src/tests/support/checks.sh"

# runs the check on src/login of a tree whose login/FILE holds LINE;
# prints the check's output, fails as the check does
check_line() {  # file, line
    rm -rf "$T/src" "$T/stamp"
    mkdir -p "$T/src/common" "$T/src/login" "$T/src/session"
    echo '#pragma once' >"$T/src/common/text.h"
    echo '#pragma once' >"$T/src/session/session.h"
    echo '#pragma once' >"$T/src/login/login_state.h"
    printf '%s\nint x;\n' "$2" >>"$T/src/login/$1"
    cmake -DFOLDER="$T/src/login" -DALLOWED=login,db,config,common -DSTAMP="$T/stamp/login.checked" \
        -P "$src/scripts/check_layers.cmake" 2>&1
}

caught=(
    '#include "session/session.h"'
    '#include <session/session.h>'
    '#include "../session/session.h"'
    '#include "./../session/session.h"'
    '#include "../../src/session/session.h"'
    '#include "common/../session/session.h"'
    '#include <common/../session/session.h>'
    '#  include   <session/session.h>'
    ' # include "../session/session.h" // a comment'
    '#include "../session/not_yet.h"'
    '#include "session/not_yet.h"'
    '#include <session/not_yet.h>'
    '#include_next <session/session.h>'
    '#include SESSION_HEADER'
)
for line in "${caught[@]}"; do
    for file in check.cpp check.h; do
        out=$(check_line "$file" "$line") && rc=0 || rc=$?
        check "caught in $file: $line" test "$rc" -ne 0
        check "named in the message: $file: $line" grep -qF "login/$file: $line" <<<"$out"
        check "no stamp after: $file: $line" test ! -e "$T/stamp/login.checked"
    done
done

allowed=(
    '#include "common/text.h"'
    '#include <common/text.h>'
    '#include "../common/text.h"'
    '#include "login_state.h"'
    '#include "login/login_state.h"'
    '#include "../login/login_state.h"'
    '#include "paths.h"'
    '#include <sys/types.h>'
    '#include <openssl/evp.h>'
    '#include "gnutls/gnutls.h"'
    '#include <string>'
)
for line in "${allowed[@]}"; do
    out=$(check_line check.cpp "$line") && rc=0 || rc=$?
    check "let through: $line" test "$rc" -eq 0
    [ "$rc" -eq 0 ] || echo "$out"
    check "stamp written: $line" test -e "$T/stamp/login.checked"
done

exit $failed
