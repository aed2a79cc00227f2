#!/usr/bin/env bash
# Load on the webhook: a SubjectAccessReview posted over and over to /webhook
# (h2load), against vellimar with an empty policy list and with the
# ten-policy sample, and the same load against nginx answering a fixed
# ~300-byte JSON document over TLS: the practical ceiling for an HTTPS answer
# on this machine. Then TokenReviews through vellimar with nginx standing in
# for Keystone. The servers run side by side and take turns, round after
# round, so that a busy moment of a shared machine does not fall on one of
# them alone.
#
# Shapes (protocol:connections:streams per connection), by default:
#   h1:64:1 h2:64:1      64 connections, one request at a time each
#   h2:4:16 h1:4:1       the API server's shape: few connections, many streams
#   h1:1000:1 h2:1000:1  1,000 connections
# For each server and shape the script prints the median round (req/s, p50
# and p99 latency, failed requests including 5xx answers) with the share of
# nginx's req/s in the same run, and for vellimar the peak RSS (each
# SubjectAccessReview run on a process of its own, started fresh) and the most
# threads seen during that shape's runs.
#
#   bench/webhook_load.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (defaults: build, 10, 3)
#   SHAPES="h2:4:16" bench/webhook_load.sh                 (only some shapes)
#   TOKEN_SHAPES="h1:64:1 h2:64:1"                         (TokenReview shapes; "" for none)
#   BASELINE_BUILD=DIR                                     (another build's TokenReview beside this one's)
#
# Everything runs on 127.0.0.1 on free ports, with files in a temporary
# directory; the servers started here are stopped by their pids at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
build="${1:-$root/build}"
seconds="${2:-10}"
rounds="${3:-3}"
shapes="${SHAPES:-h1:64:1 h2:64:1 h2:4:16 h1:4:1 h1:1000:1 h2:1000:1}"
token_shapes="${TOKEN_SHAPES-h1:64:1 h2:64:1}"
binary="$build/cmd/vellimar/vellimar"
need_binary "$binary"
need_tools h2load nginx openssl python3
bench_workdir vellimar-bench
# wait_port PORT: until a TLS server answers there.
wait_port() { wait_url "https://127.0.0.1:$1/" || bench_die "nothing answers on port $1"; }

bench_cert "$work"
write_sar "$work/sar.json"
answer='{"apiVersion":"authorization.k8s.io/v1beta1","kind":"SubjectAccessReview","metadata":{"creationTimestamp":null},"status":{"allowed":true},"spec":{"user":"alice","group":["system:authenticated"],"resourceAttributes":{"namespace":"team-a","verb":"get","resource":"pods"}},"x":"padding to about three hundred bytes"}'

nginx_port="$(free_port)"
keystone_port="$(free_port)"
write_tr "$work/tr.json"
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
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
  # The Keystone stand-in of the TokenReview runs: every validation answered
  # with a fixed token document.
  server {
    listen 127.0.0.1:$keystone_port;
    keepalive_requests 1000000;
    location = /v3/auth/tokens {
      default_type application/json;
      add_header X-Subject-Token bench-token;
      return 200 '$bench_token_json';
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_port"

# load KEY SHAPE PORT BODY: one h2load run; appends "rps p50 p99 failed" to KEY-SHAPE.runs, and
# for a vellimar its peak RSS (kB) and most threads to KEY-SHAPE.mem.
load() {
  local key="$1" shape="$2" port="$3" body="$4" out proto conns streams
  IFS=: read -r proto conns streams <<<"$shape"
  local log="$work/$key-$shape.log" threads=4
  [ "$conns" -lt 4 ] && threads="$conns"
  local args=(-c "$conns" -t "$threads" -m "$streams" -D "$seconds" --warm-up-time=2s -d "$body"
              -H 'Content-Type: application/json' --log-file="$log")
  [ "$proto" = h1 ] && args+=(--h1)
  local pid="" sampler=""
  if [ -f "$work/$key.pid" ]; then
    pid="$(cat "$work/$key.pid")"
    echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true  # restarts the peak-RSS count
    (most=0; while kill -0 "$pid" 2>/dev/null; do
       t="$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)"
       [ "${t:-0}" -gt "$most" ] && most="$t" && echo "$most" >"$work/$key.threads"
       sleep 0.2
     done) &
    sampler=$!
    echo 0 >"$work/$key.threads"
  fi
  out="$(ulimit -n 16384 2>/dev/null; h2load "${args[@]}" "https://127.0.0.1:$port/webhook" 2>&1)"
  if [ -n "$sampler" ]; then
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    echo "$(awk '/VmHWM/ {print $2}' "/proc/$pid/status") $(cat "$work/$key.threads")" >>"$work/$key-$shape.mem"
  fi
  local rps fails
  rps="$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")"
  fails="$(sed -n 's/^requests: .* \([0-9]*\) failed,.*/\1/p' <<<"$out")"
  # Refusals (503 over the bound on work in flight) count as failures.
  local refused
  refused="$(sed -n 's/^status codes: .* \([0-9]*\) 5xx.*/\1/p' <<<"$out")"
  [ -n "$fails" ] && [ -n "$refused" ] && fails=$((fails + refused))
  python3 - "$log" "${rps:-0}" "${fails:-?}" >>"$work/$key-$shape.runs" <<'PY'
import sys
path, rps, fails = sys.argv[1:]
d = sorted(int(l.split("\t")[2]) for l in open(path) if l.strip() and l.split("\t")[1] != "-1")
pct = lambda p: d[min(len(d) - 1, int(len(d) * p))] / 1000.0 if d else 0.0
print(rps, pct(0.50), pct(0.99), fails)
PY
  rm -f "$log"
}

# start_vellimar KEY BINARY [POLICY_FILE] [KEYSTONE_URL]: serves in the background; sets the port in KEY.port.
start_vellimar() {
  local key="$1" bin="$2" policy="${3:-}" keystone="${4:-http://127.0.0.1:9/v3}" port
  port="$(free_port)"
  local flags=(--listen="127.0.0.1:$port" --tls-cert-file="$work/cert.pem" --tls-private-key-file="$work/key.pem"
               --keystone-url="$keystone")
  [ -n "$policy" ] && flags+=(--keystone-policy-file="$policy")
  (ulimit -n 65536 2>/dev/null || true; exec "$bin" "${flags[@]}" 2>>"$work/$key.stderr") &
  pids+=($!)
  echo "$!" >"$work/$key.pid"
  echo "$port" >"$work/$key.port"
  printf '%s\n' "$bin" "$policy" "$keystone" >"$work/$key.args"
  wait_port "$port"
}

# fresh KEY: a new process for KEY before a run, so that its peak RSS is that run's alone (a
# 1,000-connection run leaves memory behind in a process that a later 64-connection run would
# count).
fresh() {
  local key="$1" a
  [ -f "$work/$key.args" ] || return 0
  mapfile -t a <"$work/$key.args"
  stop_pid "$(cat "$work/$key.pid")"
  start_vellimar "$key" "${a[0]}" "${a[1]}" "${a[2]}"
}

start_vellimar empty "$binary"
start_vellimar ten "$binary" "$root/bench/policies-10.json"
token_keys=()
if [ -n "$token_shapes" ]; then
  start_vellimar tr "$binary" "" "http://127.0.0.1:$keystone_port/v3"
  token_keys+=(tr)
  # BASELINE_BUILD: another build's vellimar takes the same TokenReview runs, alternating.
  if [ -n "${BASELINE_BUILD:-}" ]; then
    need_binary "$BASELINE_BUILD/cmd/vellimar/vellimar"
    start_vellimar tr-base "$BASELINE_BUILD/cmd/vellimar/vellimar" "" "http://127.0.0.1:$keystone_port/v3"
    token_keys+=(tr-base)
  fi
fi
echo "$nginx_port" >"$work/nginx.port"

echo "webhook_load: shapes $shapes; TokenReview shapes ${token_shapes:-none}; ${seconds}s per run after 2s" \
  "warm-up, $rounds rounds, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  for shape in $shapes; do
    for key in nginx empty ten; do
      fresh "$key"
      load "$key" "$shape" "$(cat "$work/$key.port")" "$work/sar.json"
    done
  done
  for shape in $token_shapes; do
    for key in "${token_keys[@]}"; do load "$key" "$shape" "$(cat "$work/$key.port")" "$work/tr.json"; done
  done
done

python3 - "$work" "$shapes" "$token_shapes" <<'PY'
import os, sys
work, shapes, token_shapes = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
names = {"nginx": "nginx (fixed answer)", "empty": "vellimar, no policies", "ten": "vellimar, 10 policies",
         "tr": "vellimar TokenReview", "tr-base": "baseline TokenReview"}
def median_run(key, shape):
    runs = [l.split() for l in open(f"{work}/{key}-{shape}.runs")]
    runs.sort(key=lambda r: float(r[0]))
    return runs[len(runs) // 2]
def mem(key, shape):
    path = f"{work}/{key}-{shape}.mem"
    if not os.path.exists(path):
        return ""
    rows = [l.split() for l in open(path) if len(l.split()) == 2]
    return f"   peak RSS {max(int(r[0]) for r in rows) / 1024:5.1f} MB   threads {max(int(r[1]) for r in rows)}"
for shape in shapes:
    proto, conns, streams = shape.split(":")
    print(f"-- SubjectAccessReview, {proto}, {conns} connections x {streams} streams")
    base = float(median_run("nginx", shape)[0]) or 1.0
    for key in ("nginx", "empty", "ten"):
        rps, p50, p99, failed = median_run(key, shape)
        print(f"{names[key]:<24} {float(rps):>9.0f} req/s  ({float(rps) / base * 100:3.0f}% of nginx)"
              f"   p50 {float(p50):5.2f} ms   p99 {float(p99):5.2f} ms   failed {failed}{mem(key, shape)}")
for shape in token_shapes:
    proto, conns, streams = shape.split(":")
    print(f"-- TokenReview (nginx as Keystone), {proto}, {conns} connections x {streams} streams")
    base = None
    if os.path.exists(f"{work}/tr-base-{shape}.runs"):
        base = float(median_run("tr-base", shape)[0]) or 1.0
    for key in ("tr-base", "tr"):
        if not os.path.exists(f"{work}/{key}-{shape}.runs"):
            continue
        rps, p50, p99, failed = median_run(key, shape)
        share = f"  ({float(rps) / base * 100:3.0f}% of baseline)" if base else ""
        print(f"{names[key]:<24} {float(rps):>9.0f} req/s{share}   p50 {float(p50):5.2f} ms   p99 {float(p99):5.2f} ms"
              f"   failed {failed}{mem(key, shape)}")
PY
