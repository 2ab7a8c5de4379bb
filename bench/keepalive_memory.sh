#!/usr/bin/env bash
# Heap growth per hour of an idle interactive login on a loopback target
# daemon of the test rig, per `timeout` setting: what the keep-alive
# replies that the SSH library keeps cost a login nobody types in.
#
# usage: bench/keepalive_memory.sh [--seconds N] [--timeouts 30,0]
exec "$(dirname "$0")/run_bench.sh" keepalive_memory_bench "$@"
