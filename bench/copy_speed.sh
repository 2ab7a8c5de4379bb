#!/usr/bin/env bash
# Copy speed of the copy keys (the session engine's SCP upload and
# download) against a direct `scp -O` of the same file, in one run, on a
# loopback target daemon of the test rig; login included on both sides.
# Prints the rates and the ratios. Starts the rig and its targets when
# they are not running, and stops what it started.
#
# usage: bench/copy_speed.sh [--mb N] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../scripts/rig/lib.sh
. scripts/rig/lib.sh
top=$PWD
b=${KRSH_BUILD_DIR:-build}
case $b in /*) ;; *) b=$top/$b ;; esac
rig=$b/rig

[ -f "$b/CMakeCache.txt" ] || scripts/build
cmake --build "$b" -j4 --target copy_speed_bench >/dev/null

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
"$b/bench/copy_speed_bench" "$@"
