#!/usr/bin/env bash
# Wall time and peak resident memory of one corbisk run (the environment road,
# stdin from /dev/null) against a local stub Keystone on loopback, as the
# median of N runs (default 50). Targets: under 10 ms and under 16 MB.
#   bench/corbisk_run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-50}"
corbisk="$build/cmd/corbisk/corbisk"
[ -x "$corbisk" ] || { echo "corbisk_run: no $corbisk (build first)" >&2; exit 1; }

exec python3 - "$corbisk" "$runs" <<'PY'
import http.server, os, statistics, sys, threading, time

corbisk, runs = sys.argv[1], int(sys.argv[2])

class Keystone(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body = b'{"token": {"methods": ["password"], "expires_at": "2099-01-02T03:04:05.000000Z"}}'
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("X-Subject-Token", "gAAAAABm-bench-token-0123456789abcdefghijklmnopqrstuvwxyz")
        self.send_header("Content-Length", str(len(self.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(self.body)
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Keystone)
threading.Thread(target=server.serve_forever, daemon=True).start()
env = {
    "PATH": "/usr/bin:/bin",
    "OS_AUTH_URL": "http://127.0.0.1:%d/v3" % server.server_port,
    "OS_USERNAME": "bench", "OS_PASSWORD": "pw", "OS_DOMAIN_NAME": "Default", "OS_PROJECT_NAME": "bench",
}

def spawn(argv):
    null_in = os.open("/dev/null", os.O_RDONLY)
    null_out = os.open("/dev/null", os.O_WRONLY)
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.dup2(null_in, 0)
        os.dup2(null_out, 1)
        os.execve(argv[0], argv, env)
    _, status, _ = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(null_in)
    os.close(null_out)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("corbisk_run: %s failed with status %d" % (argv[0], status))
    return wall * 1000.0

def once():
    # Wall time straight from fork to exit. The peak RSS comes from GNU time
    # in a second run: a child forked from this interpreter would report the
    # interpreter's own resident size, while time's child starts small.
    wall = spawn([corbisk])
    report = "/tmp/corbisk-run.%d.rss" % os.getpid()
    spawn(["/usr/bin/time", "-f", "%M", "-o", report, corbisk])
    with open(report) as f:
        rss_kib = int(f.read().split()[-1])
    os.unlink(report)
    return wall, rss_kib / 1024.0  # ms, MB

once()  # warm the page cache
samples = [once() for _ in range(runs)]
walls = sorted(s[0] for s in samples)
rss = sorted(s[1] for s in samples)
print("corbisk runs: %d" % runs)
print("wall time  median %.2f ms  (min %.2f, max %.2f)  target < 10 ms" %
      (statistics.median(walls), walls[0], walls[-1]))
print("peak RSS   median %.2f MB  (min %.2f, max %.2f)  target < 16 MB" %
      (statistics.median(rss), rss[0], rss[-1]))
server.shutdown()
PY
