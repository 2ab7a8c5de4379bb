#!/usr/bin/env bash
# Builds one benchmark of bench/ and runs it against the test rig's
# database and loopback target daemons. Starts the rig and its targets
# when they are not running, and stops what it started.
#
# usage: bench/run_bench.sh NAME [arguments of the benchmark]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../scripts/rig/lib.sh
. scripts/rig/lib.sh
top=$PWD
b=${KRSH_BUILD_DIR:-build}
case $b in /*) ;; *) b=$top/$b ;; esac
rig=$b/rig

name=$1
shift
[ -f "$b/CMakeCache.txt" ] || scripts/build
cmake --build "$b" -j4 --target "$name" >/dev/null

started=
stop_started() {
    if [ -n "$started" ]; then
        scripts/rig/targets stop "$rig" >/dev/null 2>&1 || true
        scripts/rig/stop "$rig" >/dev/null 2>&1 || true
    fi
}
trap stop_started EXIT
# Running: every daemon that the rig and its targets recorded is alive
# (their env files stay behind when they are stopped).
running() {
    local f
    for f in "$rig"/pids/* "$rig"/targets/sshd.*.pid; do
        [ -f "$f" ] && alive "$(cat "$f")" || return 1
    done
    [ -f "$rig/rig.env" ] && [ -f "$rig/targets.env" ]
}
if ! running; then
    started=1
    scripts/rig/start "$rig" >/dev/null
    scripts/rig/targets start "$rig" >/dev/null
fi
"$b/bench/$name" "$@"
