#!/usr/bin/env bash
# What idle TLS connections cost vellimar: its RSS and thread count before and
# after N connections (default 10,000) have finished the TLS handshake and
# then say nothing, for HTTP/1.1 and for HTTP/2 (an opened session), each
# against a fresh vellimar. Prints the growth per connection in KiB; the
# target is no thread more and under 64 KiB each.
#
#   bench/idle_connections.sh [BUILD_DIR] [N]   (defaults: build, 10000)
#
# Runs on 127.0.0.1 on free ports; the processes started here are stopped by
# their pids at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
build="${1:-$root/build}"
n="${2:-10000}"
binary="$build/cmd/vellimar/vellimar"
client="$root/tests/integration/attack_client.py"
need_binary "$binary"
bench_workdir vellimar-idle
status() { proc_status "$@"; }

bench_cert "$work"
ulimit -n "$(ulimit -Hn)"
echo "idle_connections: $n connections, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in tls h2; do
  port="$(free_port)"
  "$binary" --listen="127.0.0.1:$port" --tls-cert-file="$work/cert.pem" --tls-private-key-file="$work/key.pem" \
    --keystone-url=http://127.0.0.1:9/v3 2>"$work/vellimar-$kind.log" &
  vpid=$!
  pids+=("$vpid")
  wait_url "https://127.0.0.1:$port/" || true
  sleep 1
  rss0="$(status "$vpid" VmRSS)"; threads0="$(status "$vpid" Threads)"
  /usr/bin/python3 "$client" hold "$port" "$n" "$kind" "$work/cert.pem" >"$work/hold-$kind.out" 2>&1 &
  hpid=$!
  pids+=("$hpid")
  for _ in $(seq 1200); do
    grep -q '^ready' "$work/hold-$kind.out" && break
    kill -0 "$hpid" 2>/dev/null || { cat "$work/hold-$kind.out" >&2; exit 1; }
    sleep 0.5
  done
  sleep 2
  rss1="$(status "$vpid" VmRSS)"; threads1="$(status "$vpid" Threads)"
  python3 - "$kind" "$n" "$rss0" "$rss1" "$threads0" "$threads1" <<'PY'
import sys
kind, n, rss0, rss1, t0, t1 = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:])
name = {"tls": "HTTP/1.1", "h2": "HTTP/2"}[kind]
print(f"{name:<9} RSS {rss0 / 1024:6.1f} MB -> {rss1 / 1024:6.1f} MB ({(rss1 - rss0) / n:5.1f} KiB per connection),"
      f" threads {t0} -> {t1}")
PY
  stop_pid "$hpid"
  stop_pid "$vpid"
done
