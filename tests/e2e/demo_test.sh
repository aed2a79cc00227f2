#!/usr/bin/env bash
# Runs scripts/demo the way a person does: it runs as a job of its own (as in
# a terminal), the test waits for the line that says it keeps running, tries
# the command it offers (answering corbisk's password question on a
# pseudo-terminal), then presses Ctrl-C: SIGINT to the demo's process group,
# which is what a terminal sends. It checks the exit code, that every step
# printed its expected answer, and that nothing the demo started is left.
# Then the same, briefly, for scripts/demo --webhook-only.
#
#   tests/e2e/demo_test.sh
#
# The demo builds into build/ and starts peers of its own on free loopback
# ports: run it while nothing else builds in build/ (scripts/test runs it after
# the plain build's tests).
set -uo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$src"
set -m  # each demo below becomes a job with a process group of its own

tmp="$(mktemp -d /tmp/vellimar-demo-test.XXXXXX)"
passed=0; failed=0
demo_pid=""
cleanup() {
  # Only if a check below failed to stop the demo: the same Ctrl-C, then its group is killed.
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -INT -- "-$demo_pid" 2>/dev/null
    for _ in $(seq 300); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$demo_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# section N: the lines of step N's output (from its heading to the next one).
section() { awk -v n="== $1" 'index($0, n) == 1 { on = 1; next } /^== / { on = 0 } on' "$log"; }
# expect_in N NAME REGEX: step N printed a line matching the extended REGEX
expect_in() {
  if section "$1" | grep -qE -- "$3"; then pass "step $1: $2"; else fail "step $1: $2 (no line matching: $3)"; fi
}
# after_command N COMMAND REGEX: the line after "$ COMMAND" in step N matches REGEX
after_command() {
  local got
  got="$(section "$1" | awk -v c="\$ $2" 'seen { print; exit } $0 == c { seen = 1 }')"
  if printf '%s' "$got" | grep -qE -- "$3"; then pass "step $1: $2 -> $got"
  else fail "step $1: $2 answered \"$got\", wanted /$3/"; fi
}

start_demo() {  # start_demo LOG ARGS...
  log="$1"; shift
  : >"$log"
  bash scripts/demo "$@" </dev/null >"$log" 2>&1 &
  demo_pid=$!
}
wait_for_line() {  # wait_for_line REGEX SECONDS: until the demo prints a matching line, while it runs
  local deadline=$((SECONDS + $2))
  while ! grep -qE -- "$1" "$log"; do
    if ! kill -0 "$demo_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "--- the demo's output:"; cat "$log"
      return 1
    fi
    sleep 0.5
  done
}

# The processes the demo started, as "pid start-time" lines: every process in
# its process group, and Keystone's uwsgi, which runs in a session of its own
# (its master's pid is in the work folder), with its workers.
snapshot() {
  local work="$1" groups="$demo_pid" sid=""
  [ -f "$work/identity/keystone/uwsgi.pid" ] && sid="$(cat "$work/identity/keystone/uwsgi.pid")"
  local stat pid rest
  for stat in /proc/[0-9]*/stat; do
    read -r rest 2>/dev/null <"$stat" || continue
    pid="${rest%% *}"
    rest="${rest##*) }"  # the fields after the command name: state ppid pgrp session ...
    # shellcheck disable=SC2086
    set -- $rest
    if [ "$3" = "$groups" ] || { [ -n "$sid" ] && [ "$4" = "$sid" ]; }; then
      echo "$pid ${20}"
    fi
  done
}
left_over() {  # left_over SNAPSHOT: those of its processes that still run (same pid, same start time)
  local pid start rest
  while read -r pid start; do
    [ -r "/proc/$pid/stat" ] || continue
    read -r rest 2>/dev/null <"/proc/$pid/stat" || continue
    rest="${rest##*) }"
    # shellcheck disable=SC2086
    set -- $rest
    [ "${20}" = "$start" ] && echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done <"$1"
}

ctrl_c() {  # ctrl_c NAME: SIGINT to the demo's process group; checks that it ends with code 0 and stops
  local name="$1" rc
  kill -INT -- "-$demo_pid"
  for _ in $(seq 600); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$demo_pid" 2>/dev/null; then
    fail "$name: still running 60 s after Ctrl-C"
    return
  fi
  wait "$demo_pid"; rc=$?
  demo_pid=""
  if [ "$rc" -eq 0 ]; then pass "$name: exit code 0 after Ctrl-C"; else fail "$name: exit code $rc after Ctrl-C"; fi
  if tail -n 3 "$log" | grep -qx 'demo: stopped'; then pass "$name: says it stopped"
  else fail "$name: no \"demo: stopped\" at the end"; tail -n 20 "$log"; fi
}

no_leftovers() {  # no_leftovers NAME SNAPSHOT WORK
  local left
  left="$(left_over "$2")"
  if [ -z "$left" ]; then pass "$1: nothing it started is left ($(wc -l <"$2") processes were running)"
  else fail "$1: left running:"; echo "$left" | sed 's/^/    /'; fi
  if [ ! -e "$3" ]; then pass "$1: its work folder is removed"; else fail "$1: $3 is still there"; fi
}

# ---------------------------------------------------------------------------
echo "demo_test: bash scripts/demo"
start_demo "$tmp/demo.log"
started=$SECONDS
# The first run on a machine builds the API server: a few minutes more.
if wait_for_line '^Everything keeps running until Ctrl-C' 1200; then
  pass "the demo reached its last step ($((SECONDS - started)) s, build included)"
  work="$(sed -n 's/^demo: working in //p' "$log")"
  snapshot "$work" >"$tmp/pids"
  try="$(sed -n 's/^  \(KUBECONFIG=.* kubectl get pods -n .*\)$/\1/p' "$log")"
  pw="$(sed -n "s/^alice's password (corbisk asks for it): //p" "$log")"
  kc="$(sed -n "s/^alice's kubeconfig: //p" "$log")"
  ns="${try##* }"

  expect_in 1 "alice holds member and reader" '^user alice: id [0-9a-f]+, roles on demo: member reader$'
  expect_in 1 "bob holds no role" '^user bob: id [0-9a-f]+, roles on demo: \(none\)$'
  expect_in 2 "the API server runs" '^kube-apiserver v1\.20\.2 \(pid [0-9]+\)'
  expect_in 2 "authorisation mode with the webhook" '^  --authorization-mode=Node,RBAC,Webhook$'
  expect_in 2 "token webhook flag" '^  --authentication-token-webhook-config-file=.+'
  expect_in 2 "authorisation webhook flag" '^  --authorization-webhook-config-file=.+'
  expect_in 2 "the ConfigMaps applied" '^configmap/vellimar-policy created$'
  expect_in 2 "vellimar's account applied" '^serviceaccount/vellimar created$'
  expect_in 2 "vellimar runs with that account's kubeconfig" '^\$ build/cmd/vellimar/vellimar .*--kubeconfig [^ ]+/vellimar\.kubeconfig '
  expect_in 2 "vellimar read the ConfigMaps" 'ConfigMaps synced and ready$'
  expect_in 2 "vellimar took the policy from its ConfigMap" 'Authorization policy updated\.$'
  after_command 3 "kubectl get pods -n $ns" "^No resources found in $ns namespace\.\$"
  expect_in 3 "the namespace exists" "^$ns +Active "
  expect_in 3 "RoleBinding of member" "^[0-9a-f]+_member +ClusterRole/member +[^ ]+ +alice( |\$)"
  expect_in 3 "RoleBinding of reader" "^[0-9a-f]+_reader +ClusterRole/reader +[^ ]+ +alice( |\$)"
  after_command 4 "kubectl auth can-i list pods -n $ns" '^yes$'
  after_command 4 "kubectl auth can-i create pods -n $ns" '^no( |$)'
  expect_in 4 "bob gets no credential for the project" "exec plugin didn't return a token"
  expect_in 4 "bob refused by the policy" "^Error from server \(Forbidden\): pods is forbidden: User \"bob\" cannot list"
  expect_in 5 "the changed ConfigMap applied" '^configmap/vellimar-policy configured$'
  after_command 5 "kubectl auth can-i create pods -n $ns" '^yes$'
  expect_in 5 "how long it took" '^allowed [0-9]+\.[0-9] s after the apply, by the same vellimar \(pid [0-9]+, not restarted\)'
  expect_in 5 "vellimar reloaded" 'Authorization policy updated\.$'
  [ -f "$kc" ] && ! grep -q OS_PASSWORD "$kc" && pass "step 6: the kubeconfig shown carries no password" ||
    fail "step 6: the kubeconfig shown is missing or carries a password"
  if grep -q 'Traceback\|command not found\|unbound variable' "$log"; then fail "the demo printed an error"; fi

  # The line it offers, on a pseudo-terminal: corbisk asks for the password.
  if TRY="$try" PW="$pw" timeout 120 expect -c '
      set timeout 60
      spawn bash -c $env(TRY)
      expect {
        -re {Please enter [a-z ]*password: } { send "$env(PW)\r" }
        timeout { puts "no password question"; exit 2 }
        eof { puts "ended before the password question"; exit 2 }
      }
      expect {
        -re {No resources found in [^ ]+ namespace} {}
        timeout { puts "no answer"; exit 3 }
        eof { puts "ended without the answer"; exit 3 }
      }
      expect eof
      lassign [wait] pid spawnid oserr code
      exit $code' >"$tmp/try.log" 2>&1; then
    pass "step 6: the offered line works with the password typed on a terminal"
  else
    fail "step 6: the offered line failed:"; sed 's/^/    /' "$tmp/try.log"
  fi

  ctrl_c "demo"
  no_leftovers "demo" "$tmp/pids" "$work"
else
  fail "the demo did not reach its last step"
  [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null && ctrl_c "demo"
fi

# ---------------------------------------------------------------------------
echo "demo_test: bash scripts/demo --webhook-only"
start_demo "$tmp/webhook.log" --webhook-only
if wait_for_line '^== vellimar keeps running on ' 600; then
  work="$(sed -n 's/^demo: working in //p' "$log")"
  snapshot "$work" >"$tmp/pids"
  # Each review answer is followed by curl's status line.
  answers="$(grep -E '"(authenticated|allowed)": |^-- HTTP ' "$log" | tr -d ' ' | paste -sd' ')"
  want='"authenticated":true, --HTTP200overHTTP/2 "allowed":true --HTTP200overHTTP/2 "allowed":false --HTTP200overHTTP/2'
  if [ "$answers" = "$want" ]; then pass "--webhook-only: TokenReview authenticated, one review allowed, one denied"
  else fail "--webhook-only: answers were: $answers"; fi
  if grep -q '"token": "(token hidden)"' "$log" && ! grep -qE '"token": "gAAAA' "$log"; then
    pass "--webhook-only: the token is not shown"
  else fail "--webhook-only: the token shows"; fi
  ctrl_c "--webhook-only"
  no_leftovers "--webhook-only" "$tmp/pids" "$work"
else
  fail "--webhook-only did not reach its last step"
  [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null && ctrl_c "--webhook-only"
fi

if [ "$failed" -gt 0 ]; then
  for f in demo webhook; do
    [ -s "$tmp/$f.log" ] || continue
    cp "$tmp/$f.log" "${TMPDIR:-/tmp}/vellimar-$f-failed.log"
    echo "--- the demo's output is kept in ${TMPDIR:-/tmp}/vellimar-$f-failed.log"
  done
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
