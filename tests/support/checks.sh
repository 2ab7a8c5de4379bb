# The checks of the shell tests (sourced): each prints "ok   WHAT" or
# "FAIL WHAT"; a failure sets $failed to 1, the test's exit status.
failed=0

check() {  # description, command...
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failed=1; fi
}

same() {  # description, actual, expected
    if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: '$2', expected '$3'"; failed=1; fi
}
