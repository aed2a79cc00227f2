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
. "$root/scripts/lib/common.sh"
build="${1:-$root/build}"
minutes="${2:-30}"
window="${WINDOW:-60}"  # seconds per window (shorter only for a trial run)
binary="$build/cmd/vellimar/vellimar"
[ -x "$binary" ] || { echo "soak: no $binary; build first" >&2; exit 1; }
for tool in h2load nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing (bash scripts/setup)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/vellimar-soak.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "soak: nothing listens on port $1" >&2; exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

ks_port="$(free_port)"
token_json='{"token": {"methods": ["password"], "user": {"domain": {"id": "default", "name": "Default"}, "id": "0123456789abcdef0123456789abcdef", "name": "bench"}, "project": {"domain": {"id": "default", "name": "Default"}, "id": "fedcba9876543210fedcba9876543210", "name": "bench"}, "roles": [{"id": "r1", "name": "member"}, {"id": "r2", "name": "reader"}], "expires_at": "2099-01-01T00:00:00.000000Z"}}'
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
    location = /v3/auth/tokens { default_type application/json; add_header X-Subject-Token bench-token; return 200 '$token_json'; }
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

cat >"$work/sar.json" <<'JSON'
{"apiVersion":"authorization.k8s.io/v1beta1","kind":"SubjectAccessReview","metadata":{"creationTimestamp":null},"spec":{"resourceAttributes":{"namespace":"team-a","verb":"get","version":"v1","resource":"pods"},"user":"alice","group":["4c0f3ad2a1b24e7c9d5e8f6a7b3c2d1f","system:authenticated"],"extra":{"alpha.kubernetes.io/identity/project/id":["4c0f3ad2a1b24e7c9d5e8f6a7b3c2d1f"],"alpha.kubernetes.io/identity/project/name":["demo"],"alpha.kubernetes.io/identity/roles":["reader"]},"uid":"9f1c"},"status":{"allowed":false}}
JSON
printf '{"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":"bench-token"}}' \
  >"$work/tr.json"

rps() { sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' "$1"; }
status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$vpid/status"; }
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
