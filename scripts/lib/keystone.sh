# Small Keystone v3 REST helpers for the demo and the end-to-end test, sourced
# by them. They talk to Keystone with curl and python3 only, so that a set-up
# step never depends on the openstack client's name lookups.
#   ks_init URL ADMIN_PASSWORD      remember the endpoint and get an admin token
#   ks_project_create NAME          -> project id
#   ks_user_create NAME PASSWORD    -> user id (domain "default")
#   ks_role_id NAME                 -> role id
#   ks_role_grant PROJECT_ID USER_ID ROLE_NAME
#   ks_role_revoke PROJECT_ID USER_ID ROLE_NAME
#   ks_user_roles USER_ID PROJECT_ID -> the role names assigned to the user on the project, one a line
#   ks_token USER PASSWORD PROJECT  -> a project-scoped token of that user
#   ks_app_credential_create USER_ID USER_TOKEN NAME ROLE_NAME -> "id secret"
#   ks_token_revoke TOKEN
#   ks_project_delete ID, ks_user_delete ID
# Calls that Keystone answers with a 5xx or a dropped connection are retried.

ks_url=""; ks_admin_token=""

_ks_json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

_ks_curl() {  # _ks_curl METHOD PATH [TOKEN] [BODY] -> body on stdout; fails on a status >= 300
  local method="$1" path="$2" token="${3:-}" body="${4:-}" try out code
  local args=(-sS -X "$method" -H 'Content-Type: application/json' -w '\n%{http_code}')
  [ -n "$token" ] && args+=(-H "X-Auth-Token: $token")
  [ -n "$body" ] && args+=(--data-binary "$body")
  for try in 1 2 3 4 5 6; do
    out="$(curl "${args[@]}" "$ks_url$path" 2>/dev/null)" || { sleep 1; continue; }
    code="${out##*$'\n'}"
    case "$code" in
      5*) sleep 1; continue ;;
      2*) printf '%s' "${out%$'\n'*}"; return 0 ;;
      *) echo "keystone: $method $path: HTTP $code: ${out%$'\n'*}" >&2; return 1 ;;
    esac
  done
  echo "keystone: $method $path: no answer" >&2
  return 1
}

_ks_token_for() {  # _ks_token_for USER PASSWORD PROJECT -> X-Subject-Token
  local body try hdr
  body="$(printf '{"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"%s","domain":{"id":"default"},"password":"%s"}}},"scope":{"project":{"name":"%s","domain":{"id":"default"}}}}}' "$1" "$2" "$3")"
  for try in 1 2 3 4 5 6; do
    hdr="$(curl -sS -o /dev/null -D - -H 'Content-Type: application/json' --data-binary "$body" \
      "$ks_url/auth/tokens" 2>/dev/null | tr -d '\r')"
    if printf '%s' "$hdr" | head -n1 | grep -q ' 201'; then
      printf '%s' "$hdr" | sed -n 's/^[Xx]-[Ss]ubject-[Tt]oken: //p'
      return 0
    fi
    sleep 1
  done
  echo "keystone: no token for $1" >&2
  return 1
}

ks_init() { ks_url="${1%/}"; ks_admin_token="$(_ks_token_for admin "$2" admin)"; [ -n "$ks_admin_token" ]; }
ks_token() { _ks_token_for "$1" "$2" "$3"; }

ks_project_create() {
  _ks_curl POST /projects "$ks_admin_token" \
    "$(printf '{"project":{"name":"%s","domain_id":"default"}}' "$1")" | _ks_json 'd["project"]["id"]'
}
ks_user_create() {
  _ks_curl POST /users "$ks_admin_token" \
    "$(printf '{"user":{"name":"%s","domain_id":"default","password":"%s"}}' "$1" "$2")" | _ks_json 'd["user"]["id"]'
}
ks_role_id() {
  _ks_curl GET "/roles?name=$1" "$ks_admin_token" | _ks_json 'd["roles"][0]["id"]'
}
ks_role_grant() {
  local role; role="$(ks_role_id "$3")" || return 1
  _ks_curl PUT "/projects/$1/users/$2/roles/$role" "$ks_admin_token" >/dev/null
}
ks_role_revoke() {
  local role; role="$(ks_role_id "$3")" || return 1
  _ks_curl DELETE "/projects/$1/users/$2/roles/$role" "$ks_admin_token" >/dev/null
}
ks_user_roles() {
  _ks_curl GET "/role_assignments?user.id=$1&scope.project.id=$2&include_names=true" "$ks_admin_token" |
    _ks_json '"\n".join(sorted(a["role"]["name"] for a in d["role_assignments"]))'
}
ks_app_credential_create() {
  _ks_curl POST "/users/$1/application_credentials" "$2" \
    "$(printf '{"application_credential":{"name":"%s","roles":[{"name":"%s"}]}}' "$3" "$4")" |
    _ks_json 'd["application_credential"]["id"] + " " + d["application_credential"]["secret"]'
}
ks_token_revoke() {
  local try code
  for try in 1 2 3 4 5 6; do
    code="$(curl -s -o /dev/null -w '%{http_code}' -X DELETE -H "X-Auth-Token: $ks_admin_token" \
      -H "X-Subject-Token: $1" "$ks_url/auth/tokens")"
    case "$code" in 2*) return 0 ;; 5*|000) sleep 1 ;; *) return 1 ;; esac
  done
  return 1
}
ks_project_delete() { _ks_curl DELETE "/projects/$1" "$ks_admin_token" >/dev/null; }
ks_user_delete() { _ks_curl DELETE "/users/$1" "$ks_admin_token" >/dev/null; }
