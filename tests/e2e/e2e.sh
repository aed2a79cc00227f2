#!/usr/bin/env bash
# The whole road on real parts: a real Keystone, a real Kubernetes API server
# whose token and authorisation webhooks point at vellimar, vellimar reading
# its policy and sync settings from ConfigMaps, and kubectl getting its
# credentials through corbisk.
#
#   tests/e2e/e2e.sh BUILD_DIR
#
# Needs the peers of scripts/peers (their variables in the environment);
# without them it exits 77, which CTest counts as skipped.
set -uo pipefail
build="${1:?usage: e2e.sh BUILD_DIR}"
src="$(cd "$(dirname "$0")/../.." && pwd)"
vellimar="$build/cmd/vellimar/vellimar"
corbisk="$build/cmd/corbisk/corbisk"

for v in VELLIMAR_TEST_KEYSTONE_URL VELLIMAR_TEST_KEYSTONE_ADMIN_PASSWORD VELLIMAR_TEST_KUBECONFIG \
         VELLIMAR_TEST_WEBHOOK_PORT VELLIMAR_TEST_WEBHOOK_CERT VELLIMAR_TEST_WEBHOOK_KEY; do
  if [ -z "${!v:-}" ]; then echo "e2e: skipped: $v is not set (start the peers with scripts/peers)"; exit 77; fi
done

work="$(mktemp -d /tmp/vellimar-e2e.XXXXXX)"
passed=0; failed=0
vellimar_pid=""
kube_objects_made=""  # set once the ConfigMaps and the namespace below are to be removed at the end
remove_kube_objects() {
  k -n kube-system delete configmap "$policy_cm" "$sync_cm"
  k delete namespace "$project_id" --wait=false
}
cleanup() {
  [ -n "$vellimar_pid" ] && kill "$vellimar_pid" 2>/dev/null && wait "$vellimar_pid" 2>/dev/null
  [ -n "$kube_objects_made" ] && remove_kube_objects >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() {  # check NAME COMMAND...: passes when the command succeeds
  local name="$1"; shift
  if "$@" >"$work/last.out" 2>&1; then pass "$name"; else fail "$name"; sed 's/^/    /' "$work/last.out"; fi
}
eventually() {  # eventually SECONDS NAME COMMAND...: passes when the command succeeds within SECONDS
  local limit="$1" name="$2"; shift 2
  local deadline=$((SECONDS + limit))
  while :; do
    if "$@" >"$work/last.out" 2>&1; then pass "$name"; return; fi
    [ $SECONDS -ge $deadline ] && { fail "$name"; sed 's/^/    /' "$work/last.out"; return; }
    sleep 0.5
  done
}

admin_kc="$VELLIMAR_TEST_KUBECONFIG"
k() { kubectl --kubeconfig "$admin_kc" "$@"; }

. "$src/scripts/lib/keystone.sh"
ks_init "$VELLIMAR_TEST_KEYSTONE_URL" "$VELLIMAR_TEST_KEYSTONE_ADMIN_PASSWORD" || { echo "e2e: no Keystone admin token"; exit 1; }

s="$(date +%s%N | tail -c 7)"
project="e2e-$s"; user="e2e-user-$s"; password="$(openssl rand -hex 12)"
policy_cm="vellimar-e2e-policy-$s"; sync_cm="vellimar-e2e-sync-$s"

echo "e2e: creating Keystone project $project and user $user"
project_id="$(ks_project_create "$project")" || { echo "e2e: keystone set-up failed"; exit 1; }
user_id="$(ks_user_create "$user" "$password")" || exit 1
# Keystone's bootstrap roles imply each other (member implies reader), and it
# can trip over the repeated reader when it stores an application credential;
# so the credential is made while the user holds reader alone.
ks_role_grant "$project_id" "$user_id" reader || exit 1
user_token="$(ks_token "$user" "$password" "$project")" || exit 1
read -r app_id app_secret <<<"$(ks_app_credential_create "$user_id" "$user_token" "app-$s" reader)" || exit 1
ks_role_grant "$project_id" "$user_id" member || exit 1
# The Keystone user and project stay: this Keystone's sqlite tables keep the
# roles of a deleted user's application credentials, and the next credential
# made there could collide with them.
kube_objects_made=1

policy() {  # policy VERBS_JSON: members may do VERBS on pods; everyone may get /version; the project any URL
  cat <<JSON
[
  {"resource": {"verbs": $1, "resources": ["pods"], "version": "*", "namespace": "*"},
   "match": [{"type": "role", "values": ["member", "reader"]}, {"type": "project", "values": ["$project"]}]},
  {"nonresource": {"verbs": ["get"], "path": "/version"}, "match": []},
  {"nonresource": {"verbs": ["get"], "path": "*"}, "match": [{"type": "project", "values": ["$project"]}]}
]
JSON
}
k -n kube-system create configmap "$policy_cm" --from-literal=policies="$(policy '["get", "list"]')" >/dev/null || exit 1
k -n kube-system create configmap "$sync_cm" --from-literal=syncConfig='namespace_format: "%i"' >/dev/null || exit 1

echo "e2e: starting vellimar on 127.0.0.1:$VELLIMAR_TEST_WEBHOOK_PORT"
"$vellimar" --listen "127.0.0.1:$VELLIMAR_TEST_WEBHOOK_PORT" \
  --tls-cert-file "$VELLIMAR_TEST_WEBHOOK_CERT" --tls-private-key-file "$VELLIMAR_TEST_WEBHOOK_KEY" \
  --keystone-url "$VELLIMAR_TEST_KEYSTONE_URL" --kubeconfig "$admin_kc" \
  --policy-configmap-name "$policy_cm" --sync-configmap-name "$sync_cm" --v=4 \
  2>"$work/vellimar.log" &
vellimar_pid=$!
for _ in $(seq 200); do
  curl -sk -o /dev/null "https://127.0.0.1:$VELLIMAR_TEST_WEBHOOK_PORT/" && break
  kill -0 "$vellimar_pid" 2>/dev/null || { echo "e2e: vellimar ended:"; cat "$work/vellimar.log"; exit 1; }
  sleep 0.1
done

user_kubeconfig() {  # user_kubeconfig FILE ENV_LINES...: a kubeconfig whose user runs corbisk
  local file="$1"; shift
  local server; server="$(k config view --minify -o jsonpath='{.clusters[0].cluster.server}')"
  local ca; ca="$(k config view --minify --raw -o jsonpath='{.clusters[0].cluster.certificate-authority}')"
  {
    cat <<YAML
apiVersion: v1
kind: Config
clusters:
- name: test
  cluster: {server: "$server", certificate-authority: "$ca"}
contexts:
- name: test
  context: {cluster: test, user: keystone}
current-context: test
users:
- name: keystone
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: $corbisk
      interactiveMode: Never
      env:
YAML
    local kv
    for kv in "$@"; do printf '      - {name: "%s", value: "%s"}\n' "${kv%%=*}" "${kv#*=}"; done
  } >"$file"
}
ku() { kubectl --kubeconfig "$work/user.kubeconfig" "$@"; }
user_kubeconfig "$work/user.kubeconfig" OS_AUTH_URL="$VELLIMAR_TEST_KEYSTONE_URL" OS_USERNAME="$user" \
  OS_PASSWORD="$password" OS_PROJECT_NAME="$project" OS_DOMAIN_NAME=Default

# 1. Authenticated through corbisk; the namespace and both RoleBindings appear; the policy decides.
check "kubectl through corbisk lists pods in the project namespace" ku get pods -n "$project_id"
check "the project's namespace was created" k get namespace "$project_id"
check "RoleBinding ${user_id}_member was created" k -n "$project_id" get rolebinding "${user_id}_member"
check "RoleBinding ${user_id}_reader was created" k -n "$project_id" get rolebinding "${user_id}_reader"
check "the RoleBinding binds the user to the ClusterRole member" \
  bash -c "[ \"\$(kubectl --kubeconfig '$admin_kc' -n '$project_id' get rolebinding '${user_id}_member' \
    -o jsonpath='{.subjects[0].kind}/{.subjects[0].name} {.roleRef.kind}/{.roleRef.name}')\" = 'User/$user ClusterRole/member' ]"
check "can-i list pods: yes" bash -c "[ \"\$(kubectl --kubeconfig '$work/user.kubeconfig' auth can-i list pods -n '$project_id' | head -n1 | cut -d' ' -f1)\" = yes ]"
check "can-i delete pods: no" bash -c "[ \"\$(kubectl --kubeconfig '$work/user.kubeconfig' auth can-i delete pods -n '$project_id' | head -n1 | cut -d' ' -f1)\" = no ]"
check "can-i list secrets: no" bash -c "[ \"\$(kubectl --kubeconfig '$work/user.kubeconfig' auth can-i list secrets -n '$project_id' | head -n1 | cut -d' ' -f1)\" = no ]"
check "a non-resource path the policy grants" ku get --raw /version
# A non-resource rule with "path": "*" grants URLs, never resources.
can_i() {  # can_i WANT ARGS...: kubectl auth can-i ARGS as the user answers WANT
  local got; got="$(kubectl --kubeconfig "$work/user.kubeconfig" auth can-i "${@:2}" 2>/dev/null | head -n1 | cut -d' ' -f1)"
  echo "can-i ${*:2}: $got, want $1"; [ "$got" = "$1" ]
}
check "non-resource * grants no resources: can-i get secrets: no" can_i no get secrets -n "$project_id"
check "non-resource * grants no resources: can-i get secrets in default: no" can_i no get secrets -n default
check "non-resource * grants no resources: can-i get nodes: no" can_i no get nodes
check "non-resource * grants URLs: can-i get /healthz: yes" can_i yes get /healthz
check "non-resource * grants only its verbs: can-i post /healthz: no" can_i no post /healthz
check "non-resource * grants any URL: can-i get /metrics: yes" can_i yes get /metrics

# 2. A changed policy ConfigMap flips a decision without a restart.
k -n kube-system create configmap "$policy_cm" --from-literal=policies="$(policy '["get", "list", "delete"]')" \
  --dry-run=client -o yaml | k apply -f - >/dev/null
eventually 10 "after the policy change, can-i delete pods: yes" \
  bash -c "[ \"\$(kubectl --kubeconfig '$work/user.kubeconfig' auth can-i delete pods -n '$project_id' | head -n1 | cut -d' ' -f1)\" = yes ]"

# 3. The same road with an application credential.
user_kubeconfig "$work/app.kubeconfig" OS_AUTH_URL="$VELLIMAR_TEST_KEYSTONE_URL" \
  OS_APPLICATION_CREDENTIAL_ID="$app_id" OS_APPLICATION_CREDENTIAL_SECRET="$app_secret" OS_USERNAME="$user"
check "kubectl through corbisk with an application credential lists pods" \
  kubectl --kubeconfig "$work/app.kubeconfig" get pods -n "$project_id"

# 4. A role removed in Keystone: the user's next request removes its RoleBinding.
# (member implies reader, so removing member leaves reader alone.)
ks_role_revoke "$project_id" "$user_id" member
check "kubectl still works after the role change" ku get pods -n "$project_id"
binding_gone() { ! k -n "$project_id" get rolebinding "$1" 2>/dev/null; }
eventually 5 "RoleBinding ${user_id}_member is gone" binding_gone "${user_id}_member"
check "RoleBinding ${user_id}_reader stays" k -n "$project_id" get rolebinding "${user_id}_reader"

# 5. A wrong password: kubectl cannot get credentials. A revoked token: 401.
user_kubeconfig "$work/wrong.kubeconfig" OS_AUTH_URL="$VELLIMAR_TEST_KEYSTONE_URL" OS_USERNAME="$user" \
  OS_PASSWORD="not-$password" OS_PROJECT_NAME="$project" OS_DOMAIN_NAME=Default
check "a wrong password: kubectl fails" bash -c "! kubectl --kubeconfig '$work/wrong.kubeconfig' get pods -n '$project_id' 2>'$work/wrong.err'"
check "a wrong password: kubectl reports the credential failure" grep -qiE 'credential|Unauthorized|must be logged in' "$work/wrong.err"
new_token() {
  env -i PATH="$PATH" OS_AUTH_URL="$VELLIMAR_TEST_KEYSTONE_URL" OS_USERNAME="$user" OS_PASSWORD="$password" \
    OS_PROJECT_NAME="$project" OS_DOMAIN_NAME=Default "$corbisk" </dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["status"]["token"])'
}
server="$(k config view --minify -o jsonpath='{.clusters[0].cluster.server}')"
ca="$(k config view --minify --raw -o jsonpath='{.clusters[0].cluster.certificate-authority}')"
code() { curl -s -o /dev/null -w '%{http_code}' --cacert "$ca" -H "Authorization: Bearer $1" "$server/api/v1/namespaces/$project_id/pods"; }
answers() { local got; got="$(code "$1")"; echo "HTTP $got, want $2"; [ "$got" = "$2" ]; }
token="$(new_token)"
check "a fresh token is accepted" answers "$token" 200
# The API server keeps accepted tokens in its own cache, so a token is revoked
# before the API server first sees it; and the webhook itself is asked too.
revoked="$(new_token)"
ks_token_revoke "$revoked"
check "a revoked token gets 401" answers "$revoked" 401
review_refused() {
  local out
  out="$(printf '{"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":"%s"}}' "$token" |
    curl -s -w '\n%{http_code}' --cacert "$VELLIMAR_TEST_WEBHOOK_CA" --data-binary @- \
      "https://127.0.0.1:$VELLIMAR_TEST_WEBHOOK_PORT/webhook")"
  echo "$out" | tail -n 3
  [ "${out##*$'\n'}" = 401 ] && echo "$out" | grep -q '"authenticated": false'
}
ks_token_revoke "$token"
check "the webhook refuses a token revoked after use" review_refused

# 6. The example manifests are accepted by the real API server.
check "deploy/ passes a server-side dry run" k apply --dry-run=server -f "$src/deploy/"

echo "e2e: vellimar log: $(wc -l <"$work/vellimar.log") lines"
kill "$vellimar_pid" 2>/dev/null && wait "$vellimar_pid" 2>/dev/null; vellimar_pid=""
if [ "$failed" -gt 0 ]; then
  cp "$work/vellimar.log" "${TMPDIR:-/tmp}/vellimar-e2e-failed.log"
  echo "--- vellimar log kept in ${TMPDIR:-/tmp}/vellimar-e2e-failed.log; its last 40 lines:"
  tail -n 40 "$work/vellimar.log"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
