#!/usr/bin/env bash
# Memory over time under a mixed load: SubjectAccessReviews over HTTP/2 at 64
# connections (the ten-policy sample) and TokenReviews over HTTP/1.1 at 16
# connections, at once, against one vellimar, with nginx standing in for
# Keystone (every validation answered with a fixed token document). The load
# runs in windows of one minute (so that no per-request log grows without
# end); after each window the script prints the requests per second of both
# loads and vellimar's RSS and thread count, and at the end the RSS growth
# from the first minute. Target: within 1 MB of the minute-1 value.
#
#   bench/soak.sh [BUILD_DIR] [MINUTES]   (defaults: build, 30)
#
# Runs on 127.0.0.1 on free ports; the processes started here are stopped by
# their pids at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
build="${1:-$root/build}"
minutes="${2:-30}"
window="${WINDOW:-60}"  # seconds per window (shorter only for a trial run)
binary="$build/cmd/vellimar/vellimar"
need_binary "$binary"
need_tools h2load nginx openssl python3
bench_workdir vellimar-soak
wait_port() { wait_tcp "$1" || bench_die "nothing listens on port $1"; }

bench_cert "$work"

ks_port="$(free_port)"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$ks_port;
    keepalive_requests 1000000;
    location = /v3/auth/tokens { default_type application/json; add_header X-Subject-Token bench-token; return 200 '$bench_token_json'; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$ks_port"

port="$(free_port)"
"$binary" --listen="127.0.0.1:$port" --tls-cert-file="$work/cert.pem" --tls-private-key-file="$work/key.pem" \
  --keystone-url="http://127.0.0.1:$ks_port/v3" --keystone-policy-file="$root/bench/policies-10.json" \
  2>"$work/vellimar.log" &
vpid=$!
pids+=("$vpid")
wait_port "$port"

write_sar "$work/sar.json"
write_tr "$work/tr.json"

rps() { sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' "$1"; }
status() { proc_status "$vpid" "$1"; }
echo "soak: $minutes windows of ${window} s, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%6s %14s %14s %10s %8s\n' minute "SAR h2 req/s" "TR h1 req/s" "RSS MB" threads
first=""
for m in $(seq "$minutes"); do
  h2load -c 64 -t 4 -m 1 -D "$window" -d "$work/sar.json" -H 'Content-Type: application/json' \
    "https://127.0.0.1:$port/webhook" >"$work/sar.out" 2>&1 &
  a=$!
  h2load --h1 -c 16 -t 2 -m 1 -D "$window" -d "$work/tr.json" -H 'Content-Type: application/json' \
    "https://127.0.0.1:$port/webhook" >"$work/tr.out" 2>&1 &
  b=$!
  wait "$a" "$b" || true
  kill -0 "$vpid" 2>/dev/null || { echo "soak: vellimar has ended" >&2; tail "$work/vellimar.log" >&2; exit 1; }
  rss="$(status VmRSS)"
  [ -z "$first" ] && first="$rss"
  printf '%6d %14.0f %14.0f %10.1f %8d\n' "$m" "$(rps "$work/sar.out")" "$(rps "$work/tr.out")" \
    "$(echo "$rss / 1024" | bc -l)" "$(status Threads)"
done
python3 -c "import sys; a, b = int(sys.argv[1]), int(sys.argv[2]); print(f'RSS minute 1 {a/1024:.1f} MB, minute $minutes {b/1024:.1f} MB, growth {(b-a)/1024:+.2f} MB (target: within 1 MB)')" "$first" "$rss"
echo "vellimar's log: $(wc -l <"$work/vellimar.log") lines"
