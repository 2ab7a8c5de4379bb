# Helpers shared by the rig scripts (sourced, not run).

# free_ports N: N distinct TCP ports on 127.0.0.1 that are free right now,
# held open together while choosing so that they differ.
free_ports() {
    python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# alive PID: running and not a zombie (an orphan's zombie may linger until
# PID 1 reaps it)
alive() {
    local s
    s=$(ps -o stat= -p "$1" 2>/dev/null) && [ -n "$s" ] && [ "${s#Z}" = "$s" ]
}

# stop_pid PID: TERM, wait until gone, KILL after about 10 seconds
stop_pid() {
    local pid=$1 i
    [ -n "$pid" ] || return 0
    alive "$pid" || return 0
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 1 500); do
        alive "$pid" || return 0
        sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do
        alive "$pid" || return 0
        sleep 0.02
    done
}
