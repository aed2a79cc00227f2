# Helpers of the bench scripts, on top of scripts/lib/common.sh: the checks
# before a run, the work directory whose cleanup stops what the script
# started, waiting for a server, the self-signed serving certificate, a
# process's /proc status, and the request and answer bodies several loads
# share. Source it once `root` is set; it starts nothing.

. "$root/scripts/lib/common.sh"

bench_name="$(basename "$0" .sh)"

# bench_die MESSAGE...: "NAME: MESSAGE" on stderr (NAME: the script's name
# without .sh), then exit 1.
bench_die() { echo "$bench_name: $*" >&2; exit 1; }

# need_binary PATH: PATH is a built executable, or the script ends.
need_binary() { [ -x "$1" ] || bench_die "no $1; build first"; }

# need_tools TOOL...: every TOOL is on PATH, or the script ends.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || bench_die "$tool is missing (bash scripts/setup)"
  done
}

# bench_workdir PREFIX: makes the temporary directory $work and sets the
# trap that, when the script ends, stops every pid in $pids, runs
# bench_cleanup_more when the script defines one, and removes $work.
pids=()
bench_workdir() {
  work="$(mktemp -d "/tmp/$1.XXXXXX")"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do stop_pid "$p"; done
  if declare -F bench_cleanup_more >/dev/null; then bench_cleanup_more; fi
  rm -rf "$work"
}

# wait_tcp PORT [TRIES] [PAUSE]: until something accepts on 127.0.0.1:PORT,
# trying TRIES times (200) PAUSE seconds apart (0.05); 1 when nothing does.
wait_tcp() {
  local _
  for _ in $(seq "${2:-200}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep "${3:-0.05}"
  done
  return 1
}

# wait_url URL [TRIES] [PAUSE] [PID]: until URL answers (any status; TLS
# unchecked), as wait_tcp tries; 1 when it never does or PID has ended.
wait_url() {
  local _
  for _ in $(seq "${2:-200}"); do
    curl -sk -o /dev/null --noproxy '*' "$1" && return 0
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then return 1; fi
    sleep "${3:-0.05}"
  done
  return 1
}

# bench_cert DIR: a self-signed P-256 certificate for 127.0.0.1 in
# DIR/cert.pem, its key in DIR/key.pem.
bench_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null
}

# proc_status PID KEY: one field of /proc/PID/status (VmRSS in KiB, Threads).
proc_status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# The token document that nginx answers in place of Keystone.
bench_token_json='{"token": {"methods": ["password"], "user": {"domain": {"id": "default", "name": "Default"}, "id": "0123456789abcdef0123456789abcdef", "name": "bench"}, "project": {"domain": {"id": "default", "name": "Default"}, "id": "fedcba9876543210fedcba9876543210", "name": "bench"}, "roles": [{"id": "r1", "name": "member"}, {"id": "r2", "name": "reader"}], "expires_at": "2099-01-01T00:00:00.000000Z"}}'

# write_sar FILE: a SubjectAccessReview that the ten-policy sample allows only
# at its last policy, so that the whole list is walked.
write_sar() {
  cat >"$1" <<'JSON'
{"apiVersion":"authorization.k8s.io/v1beta1","kind":"SubjectAccessReview","metadata":{"creationTimestamp":null},"spec":{"resourceAttributes":{"namespace":"team-a","verb":"get","version":"v1","resource":"pods"},"user":"alice","group":["4c0f3ad2a1b24e7c9d5e8f6a7b3c2d1f","system:authenticated"],"extra":{"alpha.kubernetes.io/identity/project/id":["4c0f3ad2a1b24e7c9d5e8f6a7b3c2d1f"],"alpha.kubernetes.io/identity/project/name":["demo"],"alpha.kubernetes.io/identity/roles":["reader"]},"uid":"9f1c"},"status":{"allowed":false}}
JSON
}

# write_tr FILE: a TokenReview of the token "bench-token".
write_tr() {
  printf '{"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":"bench-token"}}' >"$1"
}

# nginx_conf FILE WORKERS CONNECTIONS: the head of a plain nginx.conf whose
# pid, error log and temporary files are in $work, up to the opened "http {"
# block; the caller appends its servers and the closing "}".
nginx_conf() {
  cat >"$1" <<CONF
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
worker_processes $2;
events { worker_connections $3; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
CONF
}
