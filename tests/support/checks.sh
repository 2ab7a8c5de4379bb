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

# given_gateway RIGENV: sets gw_port, gw_users, gw_key, gw_homes, gw_lock and
# gw_dir to the rig's gateway that ctest gave this test (the resource
# "gateway": CTEST_RESOURCE_GROUP_<i> "gateway", its value "id:N,slots:1"),
# the first outside ctest. A test that calls it is given one by ctest, as the
# gateway tests of the test programs are, and never waits for another's.
given_gateway() {
    local slot=1 i group value key
    for ((i = 0; i < ${CTEST_RESOURCE_GROUP_COUNT:-0}; i++)); do
        group=CTEST_RESOURCE_GROUP_$i
        [ "${!group:-}" = gateway ] || continue
        value=${group}_GATEWAY
        value=${!value:-}
        case $value in id:[1-8],*) slot=${value:3:1} ;; esac
    done
    # shellcheck disable=SC1090
    . "$1"
    if [ "$slot" = 1 ]; then key=GATEWAY_; else key=GATEWAY${slot}_; fi
    value=${key}PORT; gw_port=${!value:-}
    value=${key}USERS; gw_users=${!value:-}
    value=${key}KEY; gw_key=${!value:-}
    value=${key}HOMES; gw_homes=${!value:-}
    value=${key}LOCK; gw_lock=${!value:-}
    value=${key}DIR; gw_dir=${!value:-}
}
