#!/usr/bin/env bash
# vellimar's resident memory with a policy ConfigMap in kube-system, first
# with no other ConfigMaps, then after 2,000 ConfigMaps of 10 KiB each were
# made in 20 other namespaces (and once more after a watch renewal). The
# reload cache lists and watches kube-system alone, so the two figures should
# be the same.
#
#   bench/reload_cache_rss.sh [BUILD_DIR]   (default: build)
#
# Starts its own Keystone, etcd and API server with scripts/peers in a
# temporary directory (about a minute) and stops them at the end; vellimar
# runs on the webhook port that those peers expect, so nothing else is needed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
build="${1:-$root/build}"
binary="$build/cmd/vellimar/vellimar"
need_binary "$binary"
bench_workdir vellimar-rss
bench_cleanup_more() { bash "$root/scripts/peers" stop "$work/peers" >/dev/null 2>&1 || true; }

echo "reload_cache_rss: starting the peers"
bash "$root/scripts/peers" start "$work/peers" >"$work/peers.log" 2>&1 || { cat "$work/peers.log"; exit 1; }
set -a; . "$work/peers/env"; set +a
k() { kubectl --kubeconfig "$VELLIMAR_TEST_KUBECONFIG" "$@"; }

k -n kube-system create configmap vellimar-policy \
  --from-literal=policies='[{"resource":{"verbs":["get"],"resources":["pods"],"version":"*","namespace":"*"},"match":[]}]' >/dev/null

rss() { proc_status "$vellimar_pid" VmRSS; }
# A short watch timeout (a setting for tests only) so that the watch is
# renewed during the run.
VELLIMAR_TEST_WATCH_TIMEOUT_SECONDS=5 "$binary" --listen "127.0.0.1:$VELLIMAR_TEST_WEBHOOK_PORT" \
  --tls-cert-file "$VELLIMAR_TEST_WEBHOOK_CERT" --tls-private-key-file "$VELLIMAR_TEST_WEBHOOK_KEY" \
  --keystone-url "$VELLIMAR_TEST_KEYSTONE_URL" --kubeconfig "$VELLIMAR_TEST_KUBECONFIG" \
  --policy-configmap-name vellimar-policy 2>"$work/vellimar.log" &
vellimar_pid=$!
pids+=("$vellimar_pid")
wait_url "https://127.0.0.1:$VELLIMAR_TEST_WEBHOOK_PORT/" 300 0.1 "$vellimar_pid" ||
  kill -0 "$vellimar_pid" 2>/dev/null || { cat "$work/vellimar.log"; exit 1; }
sleep 3
before="$(rss)"

echo "reload_cache_rss: making 2,000 ConfigMaps of 10 KiB in 20 namespaces"
blob="$(head -c 10240 /dev/zero | tr '\0' x)"
for n in $(seq 0 19); do
  {
    echo "apiVersion: v1"; echo "kind: List"; echo "items:"
    echo "- {apiVersion: v1, kind: Namespace, metadata: {name: bulk-$n}}"
    for i in $(seq 0 99); do
      echo "- {apiVersion: v1, kind: ConfigMap, metadata: {name: cm-$i, namespace: bulk-$n}, data: {blob: $blob}}"
    done
  } >"$work/bulk-$n.yaml"
done
printf '%s\n' "$work"/bulk-*.yaml | xargs -P 4 -I{} kubectl --kubeconfig "$VELLIMAR_TEST_KUBECONFIG" create -f {} >/dev/null
sleep 3
after="$(rss)"
sleep 6  # past a watch renewal
renewed="$(rss)"

echo "load: $(uptime)"
echo "vellimar RSS, no other ConfigMaps:                   $before KiB"
echo "vellimar RSS, 2,000 x 10 KiB ConfigMaps elsewhere:   $after KiB"
echo "vellimar RSS, the same after a watch renewal:        $renewed KiB"
echo "ConfigMap cache lines in vellimar's log: $(grep -c 'ConfigMap cache' "$work/vellimar.log" || true)"
