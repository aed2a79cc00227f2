#!/usr/bin/env bash
# Load on the webhook: a SubjectAccessReview posted over and over to /webhook
# with 64 connections, under HTTP/1.1 and under HTTP/2 (h2load, one request at
# a time per connection), against vellimar with an empty policy list and with
# the ten-policy sample, and the same load against nginx answering a fixed
# ~300-byte JSON document over TLS: the practical ceiling for an HTTPS answer
# on this machine. Prints req/s, p50 and p99 latency for each run, and
# vellimar's peak RSS.
#
#   bench/webhook_load.sh [BUILD_DIR] [SECONDS]     (defaults: build, 10)
#
# Everything runs on 127.0.0.1 on free ports, with files in a temporary
# directory; the servers started here are stopped by their pids at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-10}"
connections=64
threads=4
binary="$build/cmd/vellimar/vellimar"
[ -x "$binary" ] || { echo "webhook_load: no $binary; build first" >&2; exit 1; }
for tool in h2load nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "webhook_load: $tool is missing (bash scripts/setup)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/vellimar-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {  # wait_port PORT: until a TLS server answers there
  for _ in $(seq 200); do
    curl -sk -o /dev/null --noproxy '*' "https://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "webhook_load: nothing answers on port $1" >&2; exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# A review that the ten-policy sample allows only at its last policy, so the
# whole list is walked.
cat > "$work/sar.json" <<'EOF'
{"apiVersion":"authorization.k8s.io/v1beta1","kind":"SubjectAccessReview","metadata":{"creationTimestamp":null},"spec":{"resourceAttributes":{"namespace":"team-a","verb":"get","version":"v1","resource":"pods"},"user":"alice","group":["4c0f3ad2a1b24e7c9d5e8f6a7b3c2d1f","system:authenticated"],"extra":{"alpha.kubernetes.io/identity/project/id":["4c0f3ad2a1b24e7c9d5e8f6a7b3c2d1f"],"alpha.kubernetes.io/identity/project/name":["demo"],"alpha.kubernetes.io/identity/roles":["reader"]},"uid":"9f1c"},"status":{"allowed":false}}
EOF
answer='{"apiVersion":"authorization.k8s.io/v1beta1","kind":"SubjectAccessReview","metadata":{"creationTimestamp":null},"status":{"allowed":true},"spec":{"user":"alice","group":["system:authenticated"],"resourceAttributes":{"namespace":"team-a","verb":"get","resource":"pods"}},"x":"padding to about three hundred bytes"}'

nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
    location / {
      default_type application/json;
      return 200 '$answer';
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_port"

# load NAME PROTO PORT: one h2load run; prints a result line.
load() {
  local name="$1" proto="$2" port="$3" log="$work/$1-$2.log" out
  local args=(-c "$connections" -t "$threads" -m 1 -D "$seconds" --warm-up-time=2s -d "$work/sar.json"
              -H 'Content-Type: application/json' --log-file="$log")
  [ "$proto" = h1 ] && args+=(--h1)
  out="$(h2load "${args[@]}" "https://127.0.0.1:$port/webhook" 2>&1)"
  local rps fails
  rps="$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")"
  fails="$(sed -n 's/^requests: .* \([0-9]*\) failed,.*/\1/p' <<<"$out")"
  python3 - "$log" "$name" "$proto" "$rps" "$fails" <<'PY'
import sys
path, name, proto, rps, fails = sys.argv[1:]
d = sorted(int(l.split("\t")[2]) for l in open(path) if l.strip() and l.split("\t")[1] != "-1")
pct = lambda p: d[min(len(d) - 1, int(len(d) * p))] / 1000.0
print(f"{name:<24} {proto:<4} {float(rps or 0):>10.0f} req/s   p50 {pct(0.50):6.2f} ms   p99 {pct(0.99):6.2f} ms   failed {fails or '?'}")
PY
}

# vellimar NAME [POLICY_FILE]: serves, takes both loads, reports its peak RSS.
vellimar() {
  local name="$1" policy="${2:-}" port pid
  port="$(free_port)"
  local flags=(--listen="127.0.0.1:$port" --tls-cert-file="$work/cert.pem" --tls-private-key-file="$work/key.pem"
               --keystone-url=http://127.0.0.1:9/v3)
  [ -n "$policy" ] && flags+=(--keystone-policy-file="$policy")
  "$binary" "${flags[@]}" 2>"$work/$name.stderr" &
  pid=$!
  pids+=("$pid")
  wait_port "$port"
  load "$name" h1 "$port"
  load "$name" h2 "$port"
  echo "$name peak RSS: $(awk '/VmHWM/ {printf "%.1f MB", $2/1024}' "/proc/$pid/status")"
  kill "$pid"
}

echo "webhook_load: $connections connections, $threads load threads, ${seconds}s per run (after 2s warm-up), $(nproc) cores"
load "nginx (fixed answer)" h1 "$nginx_port"
load "nginx (fixed answer)" h2 "$nginx_port"
vellimar "vellimar, no policies"
vellimar "vellimar, 10 policies" "$root/bench/policies-10.json"
