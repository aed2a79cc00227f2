# Helpers shared by the scripts: failing with a message, free loopback ports,
# and stopping a process by its pid or its pid file. Source it; it sets no
# shell options and starts nothing.

# die MESSAGE...: print "SCRIPT: MESSAGE" on stderr and exit 1.
die() { echo "${0##*/}: $*" >&2; exit 1; }

# free_ports N: N distinct loopback ports that are free right now, on one line.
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

# free_port: one loopback port that is free right now.
free_port() { free_ports 1; }

# stop_pid PID: TERM the process, KILL it when it is still there after 10 s,
# and reap it when it is a child of this shell. Nothing for an empty or
# ended PID.
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

# stop_pid_file FILE: stop_pid for the pid that FILE holds, and remove FILE.
# Nothing when there is no FILE.
stop_pid_file() {
  local f="$1" pid
  [ -f "$f" ] || return 0
  pid="$(cat "$f")"
  rm -f "$f"
  stop_pid "$pid"
}
