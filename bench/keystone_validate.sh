#!/usr/bin/env bash
# Token validation cost, in one run:
#   1. p50 of 1,000 direct validation calls to the real Keystone (AuthenticateToken,
#      as the webhook makes them) against p50 of 1,000 TokenReviews through vellimar
#      to the same Keystone; target: vellimar at most 1.15 times the direct call;
#   2. TokenReview requests per second through vellimar at 64 connections, with
#      nginx standing in for Keystone (a fixed token answer), so that vellimar's
#      own cost shows.
# Usage: bench/keystone_validate.sh [BUILD_DIR]   (default: build)
# Uses the Keystone of VELLIMAR_TEST_KEYSTONE_* when set, else starts one with
# scripts/peer-keystone. Parts whose binary is not built yet are skipped with a note.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
build="$(cd "${1:-$root/build}" && pwd)"
bench="$build/bench/keystone_validate_bench"
vellimar="$build/cmd/vellimar/vellimar"
calls="${CALLS:-1000}"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build)" >&2; exit 1; }

bench_workdir vellimar-bench-ks
bench_cleanup_more() {
  stop_pid_file "$work/nginx.pid"
  [ -n "${own_keystone:-}" ] && "$root/scripts/peer-keystone" stop "$work" || true
}

wait_port() { wait_tcp "$1" 300 0.1; }  # wait_port PORT: until something accepts there (30 s)

if [ -z "${VELLIMAR_TEST_KEYSTONE_URL:-}" ]; then
  echo "== starting a Keystone (scripts/peer-keystone)"
  "$root/scripts/peer-keystone" start "$work" >/dev/null
  own_keystone=1
  set -a; . "$work/env"; set +a
fi
ks="$VELLIMAR_TEST_KEYSTONE_URL"

# A project-scoped token of the admin, the kind a user presents.
auth=$(printf '{"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"%s","domain":{"name":"%s"},"password":"%s"}}},"scope":{"project":{"name":"%s","domain":{"name":"%s"}}}}}' \
  "${VELLIMAR_TEST_KEYSTONE_ADMIN_USER:-admin}" "${VELLIMAR_TEST_KEYSTONE_DOMAIN:-Default}" \
  "$VELLIMAR_TEST_KEYSTONE_ADMIN_PASSWORD" "${VELLIMAR_TEST_KEYSTONE_ADMIN_PROJECT:-admin}" \
  "${VELLIMAR_TEST_KEYSTONE_DOMAIN:-Default}")
VELLIMAR_BENCH_TOKEN="$(curl -s --noproxy '*' -D - -o /dev/null -H 'Content-Type: application/json' -d "$auth" \
  "$ks/auth/tokens" | tr -d '\r' | awk 'tolower($1)=="x-subject-token:"{print $2}')"
[ -n "$VELLIMAR_BENCH_TOKEN" ] || { echo "no token from $ks" >&2; exit 1; }
export VELLIMAR_BENCH_TOKEN

p50() { sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p'; }

echo "== direct validation: $calls calls to $ks"
direct="$("$bench" direct "$ks" "$calls")"
echo "$direct"

# The webhook's serving certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null

# Runs in this shell, not in a command substitution, so that the pid it records
# reaches the cleanup; the port it listens on is left in $started_port.
start_vellimar() {  # start_vellimar KEYSTONE_URL
  local port; port="$(free_port)"
  env -u OS_AUTH_URL "$vellimar" --listen "127.0.0.1:$port" --tls-cert-file "$work/tls.crt" \
    --tls-private-key-file "$work/tls.key" --keystone-url "$1" >"$work/vellimar-$port.log" 2>&1 &
  pids+=("$!")
  wait_port "$port" || { cat "$work/vellimar-$port.log" >&2; return 1; }
  started_port="$port"
}

if [ ! -x "$vellimar" ]; then
  echo "== TokenReview through vellimar: skipped, $vellimar is not built yet"
  exit 0
fi

start_vellimar "$ks"; port="$started_port"
echo "== TokenReview through vellimar: $calls calls to https://127.0.0.1:$port/webhook"
review="$("$bench" tokenreview "https://127.0.0.1:$port/webhook" "$work/tls.crt" "$calls")"
echo "$review"
python3 - "$(echo "$direct" | p50)" "$(echo "$review" | p50)" <<'EOF'
import sys
d, r = float(sys.argv[1]), float(sys.argv[2])
ratio = r / d
print(f"ratio p50 vellimar/direct = {ratio:.3f} (target <= 1.15: {'met' if ratio <= 1.15 else 'NOT met'})")
EOF

# nginx answering every validation with a fixed token document.
nport="$(free_port)"
nginx_conf "$work/nginx.conf" 4 4096
cat >>"$work/nginx.conf" <<EOF
  server {
    listen 127.0.0.1:$nport;
    location = /v3/auth/tokens { default_type application/json; return 200 '$bench_token_json'; }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")
wait_port "$nport"
start_vellimar "http://127.0.0.1:$nport/v3"; vport="$started_port"
printf '{"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":"%s"}}' "bench-token" \
  >"$work/review.json"
echo "== TokenReview req/s through vellimar with nginx as Keystone, 64 connections"
for proto in h2 h1; do
  flag=""; [ "$proto" = h1 ] && flag="--h1"
  out="$(h2load $flag -c 64 -n 20000 -d "$work/review.json" -H 'content-type: application/json' \
    "https://127.0.0.1:$vport/webhook" 2>&1)"
  echo "$proto: $(echo "$out" | grep -E '^finished in')  $(echo "$out" | grep -E '^requests:')"
  echo "$proto: $(echo "$out" | grep -E '^status codes:')"
done
