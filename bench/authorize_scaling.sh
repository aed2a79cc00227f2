#!/usr/bin/env bash
# Policy evaluation on one thread and on N threads at once (N = the machine's
# cores, at most 16), at 10, 1,000 and 100,000 policies: prints the cost of one
# decision on one thread, the total decisions per second with N threads, and
# that total against N times the single thread's.
#
#   bench/authorize_scaling.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
binary="$build/bench/authorize_bench"
[ -x "$binary" ] || { echo "authorize_scaling: no $binary; build first" >&2; exit 1; }
out="$(mktemp /tmp/vellimar-authorize.XXXXXX.json)"
trap 'rm -f "$out"' EXIT
echo "load: $(uptime)"
"$binary" --benchmark_filter='BM_AuthorizeParallel' --benchmark_format=json --benchmark_min_time=1 >"$out"
python3 - "$out" <<'PY'
import json, re, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    m = re.match(r"BM_AuthorizeParallel/(\d+)/real_time/threads:(\d+)", b["name"])
    if m and "items_per_second" in b:
        runs.setdefault(int(m.group(1)), {})[int(m.group(2))] = b["items_per_second"]
print(f"{'policies':>9} {'1 thread':>12} {'threads':>7} {'total/s':>12} {'1 thread/s':>12} {'ratio':>6}")
for n in sorted(runs):
    single = runs[n].get(1)
    for t, rate in sorted(runs[n].items()):
        if t == 1 or not single:
            continue
        cost = 1e6 / single
        unit = "us"
        if cost >= 1000:
            cost, unit = cost / 1000, "ms"
        print(f"{n:>9} {cost:>9.2f} {unit} {t:>7} {rate:>12.0f} {single:>12.0f} {rate / (t * single):>6.2f}")
PY
