#!/usr/bin/env bash
# Wall time and peak resident memory of one corbisk run (the environment road,
# stdin from /dev/null) against a local stub Keystone on loopback, as the
# median of N runs (default 50). Targets: under 10 ms and under 16 MB.
# nginx stands in for Keystone (a fixed 201 answer with X-Subject-Token), so
# that what is measured is corbisk and not the stub.
#   bench/corbisk_run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
build="${1:-$root/build}"
runs="${2:-50}"
corbisk="$build/cmd/corbisk/corbisk"
need_binary "$corbisk"
bench_workdir corbisk-run

port="$(free_port)"
nginx_conf "$work/nginx.conf" 1 256
cat >>"$work/nginx.conf" <<EOF
  server {
    listen 127.0.0.1:$port;
    location = /v3/auth/tokens {
      default_type application/json;
      add_header X-Subject-Token gAAAAABm-bench-token-0123456789abcdefghijklmnopqrstuvwxyz always;
      return 201 '{"token": {"methods": ["password"], "expires_at": "2099-01-02T03:04:05.000000Z"}}';
    }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")
wait_url "http://127.0.0.1:$port/" 100 || true

python3 - "$corbisk" "$runs" "http://127.0.0.1:$port/v3" "$work/rss" <<'PY'
import os, statistics, sys, time

corbisk, runs, url, report = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
env = {
    "PATH": "/usr/bin:/bin", "OS_AUTH_URL": url,
    "OS_USERNAME": "bench", "OS_PASSWORD": "pw", "OS_DOMAIN_NAME": "Default", "OS_PROJECT_NAME": "bench",
}

def spawn(argv):
    # posix_spawn does not copy this interpreter's page tables, so the time is
    # corbisk's own from start to exit.
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("corbisk_run: %s failed with status %d" % (argv[0], status))
    return wall * 1000.0

def once():
    # Wall time straight from spawn to exit. The peak RSS comes from GNU time
    # in a second run: the resident size of a child of this interpreter would
    # count the interpreter's own pages, while time's child starts small.
    wall = spawn([corbisk])
    spawn(["/usr/bin/time", "-f", "%M", "-o", report, corbisk])
    with open(report) as f:
        rss_kib = int(f.read().split()[-1])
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
PY
