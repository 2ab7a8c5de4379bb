#!/usr/bin/env bash
# Paste speed of the interactive relay into a program that reads the
# paste, with the terminal's echo on, off, and raw without echo, on a
# loopback target daemon of the test rig. Prints MB/s per terminal.
#
# usage: bench/paste_speed.sh [--mb N] [--runs N]
exec "$(dirname "$0")/run_bench.sh" paste_speed_bench "$@"
