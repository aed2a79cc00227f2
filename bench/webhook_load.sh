#!/usr/bin/env bash
# Load on the webhook: a SubjectAccessReview posted over and over to /webhook
# with 64 connections, under HTTP/1.1 and under HTTP/2 (h2load, one request at
# a time per connection), against vellimar with an empty policy list and with
# the ten-policy sample, and the same load against nginx answering a fixed
# ~300-byte JSON document over TLS: the practical ceiling for an HTTPS answer
# on this machine. The three servers run side by side and take turns, round
# after round, so that a busy moment of a shared machine does not fall on one
# of them alone; for each server and protocol the script prints the median
# round (req/s, p50 and p99 latency) and the share of nginx's req/s, then
# vellimar's peak RSS.
#
#   bench/webhook_load.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (defaults: build, 10, 3)
#
# Everything runs on 127.0.0.1 on free ports, with files in a temporary
# directory; the servers started here are stopped by their pids at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-10}"
rounds="${3:-3}"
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

# load KEY PROTO PORT: one h2load run; appends "rps p50 p99 failed" to KEY-PROTO.runs.
load() {
  local key="$1" proto="$2" port="$3" log="$work/$1-$2.log" out
  local args=(-c "$connections" -t "$threads" -m 1 -D "$seconds" --warm-up-time=2s -d "$work/sar.json"
              -H 'Content-Type: application/json' --log-file="$log")
  [ "$proto" = h1 ] && args+=(--h1)
  out="$(h2load "${args[@]}" "https://127.0.0.1:$port/webhook" 2>&1)"
  local rps fails
  rps="$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")"
  fails="$(sed -n 's/^requests: .* \([0-9]*\) failed,.*/\1/p' <<<"$out")"
  python3 - "$log" "${rps:-0}" "${fails:-?}" >>"$work/$key-$proto.runs" <<'PY'
import sys
path, rps, fails = sys.argv[1:]
d = sorted(int(l.split("\t")[2]) for l in open(path) if l.strip() and l.split("\t")[1] != "-1")
pct = lambda p: d[min(len(d) - 1, int(len(d) * p))] / 1000.0 if d else 0.0
print(rps, pct(0.50), pct(0.99), fails)
PY
}

# start_vellimar KEY [POLICY_FILE]: serves in the background; sets the port in KEY.port.
start_vellimar() {
  local key="$1" policy="${2:-}" port
  port="$(free_port)"
  local flags=(--listen="127.0.0.1:$port" --tls-cert-file="$work/cert.pem" --tls-private-key-file="$work/key.pem"
               --keystone-url=http://127.0.0.1:9/v3)
  [ -n "$policy" ] && flags+=(--keystone-policy-file="$policy")
  "$binary" "${flags[@]}" 2>"$work/$key.stderr" &
  pids+=($!)
  echo "$!" >"$work/$key.pid"
  echo "$port" >"$work/$key.port"
  wait_port "$port"
}

start_vellimar empty
start_vellimar ten "$root/bench/policies-10.json"
echo "$nginx_port" >"$work/nginx.port"

echo "webhook_load: $connections connections, $threads load threads, ${seconds}s per run after 2s warm-up," \
  "$rounds rounds, $(nproc) cores"
for r in $(seq "$rounds"); do
  for key in nginx empty ten; do
    for proto in h1 h2; do load "$key" "$proto" "$(cat "$work/$key.port")"; done
  done
done

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
names = {"nginx": "nginx (fixed answer)", "empty": "vellimar, no policies", "ten": "vellimar, 10 policies"}
def median_run(key, proto):
    runs = [l.split() for l in open(f"{work}/{key}-{proto}.runs")]
    runs.sort(key=lambda r: float(r[0]))
    return runs[len(runs) // 2]
for key in ("nginx", "empty", "ten"):
    for proto in ("h1", "h2"):
        rps, p50, p99, failed = median_run(key, proto)
        share = float(rps) / float(median_run("nginx", proto)[0]) * 100
        print(f"{names[key]:<24} {proto}  {float(rps):>9.0f} req/s  ({share:3.0f}% of nginx)"
              f"   p50 {float(p50):5.2f} ms   p99 {float(p99):5.2f} ms   failed {failed}")
PY
for key in empty ten; do
  echo "vellimar ($key) peak RSS: $(awk '/VmHWM/ {printf "%.1f MB", $2/1024}' "/proc/$(cat "$work/$key.pid")/status")"
done
