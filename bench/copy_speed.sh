#!/usr/bin/env bash
# Copy speed of the copy keys (the session engine's SCP upload and
# download) against a direct `scp -O` of the same file, in one run, on a
# loopback target daemon of the test rig; login included on both sides.
# Prints the rates and the ratios.
#
# usage: bench/copy_speed.sh [--mb N] [--runs N]
exec "$(dirname "$0")/run_bench.sh" copy_speed_bench "$@"
