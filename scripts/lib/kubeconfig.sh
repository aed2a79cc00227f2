# A kubeconfig helper for the demo, sourced by it.
#   corbisk_kubeconfig FILE SERVER CA CORBISK MODE [NAME=VALUE...]
#     writes FILE (mode 0600): one cluster at SERVER trusted through the CA file CA, and one user whose
#     credentials come from CORBISK run as kubectl's exec plugin with interactiveMode MODE (IfAvailable,
#     Always or Never) and the given environment entries.
# The values are written as YAML double-quoted scalars, so a value may hold any
# character but a double quote, a backslash or a line end (refused).

corbisk_kubeconfig() {
  local file="$1" server="$2" ca="$3" corbisk="$4" mode="$5" kv
  shift 5
  for kv in "$server" "$ca" "$corbisk" "$@"; do
    case "$kv" in *'"'* | *'\'* | *$'\n'*)
      echo "corbisk_kubeconfig: a value holds a double quote, a backslash or a line end" >&2
      return 1 ;;
    esac
  done
  (
    umask 077
    {
      cat <<YAML
apiVersion: v1
kind: Config
clusters:
- name: demo
  cluster: {server: "$server", certificate-authority: "$ca"}
contexts:
- name: demo
  context: {cluster: demo, user: keystone}
current-context: demo
users:
- name: keystone
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: "$corbisk"
      interactiveMode: $mode
      env:
YAML
      [ $# -gt 0 ] || printf '      []\n'
      for kv in "$@"; do printf '      - {name: "%s", value: "%s"}\n' "${kv%%=*}" "${kv#*=}"; done
    } >"$file"
  )
}
