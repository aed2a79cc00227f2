#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

The seeds are the real inputs of the unit tests (policy lists, token
documents, sync settings, kubeconfigs, command lines ...) laid out the way each
target reads its input: targets that take several values consume the trailing
bytes first (one byte per choice, FuzzedDataProvider's order) and the leading
bytes as texts that end at a backslash. Run it again after changing a seed;
files found by fuzzing are kept beside these.
"""
import hashlib
import os

HERE = os.path.dirname(os.path.abspath(__file__))
STATUSES = [200, 201, 202, 204, 400, 401, 403, 404, 409, 410, 500, 503]


def s(text):  # a FuzzedDataProvider random-length string
    return text.replace("\\", "\\\\").encode() + b"\\;"


def st(code):
    return bytes([STATUSES.index(code)])


TOKEN = ('{"token": {"methods": ["password"], "user": {"id": "u1", "name": "demo", "domain": '
         '{"id": "default", "name": "Default"}}, "project": {"id": "p1", "name": "demo", "domain": '
         '{"id": "default", "name": "Default"}}, "roles": [{"id": "r1", "name": "member"}], '
         '"expires_at": "2030-01-02T10:20:30.000000Z", "catalog": []}}')
TOKENS = [
    TOKEN,
    '{"token": {"user": {"id": "u", "name": "n", "domain": {"id": "d", "name": "D"}}}}',
    '{"token": {"user": null, "project": {"id": null, "name": "x"}, "roles": []}}',
    '{"Token": {"USER": {"Id": "u", "NAME": "n"}, "Roles": [{"Name": "r"}, null]}}',
    '{"token": {"user": {"id": 5}}}',
    '{}',
]
POLICIES = [
    '[{"resource": {"verbs": ["get", "list", "watch"], "resources": ["pods"], "version": "*", "namespace": "*"},'
    ' "match": [{"type": "role", "values": ["member"]}, {"type": "project", "values": ["demo"]}]},'
    ' {"nonresource": {"verbs": ["get"], "path": "/healthz"}, "match": [{"type": "group", "values": ["*"]}]}]',
    '[{"Resource": {"VERBS": ["*"], "Verbs": ["get"], "resources": null, "version": ""}, "match": [null,'
    ' {"type": "user", "values": ["demo", null]}]}, null]',
    'null',
    '[{"resource": {"verbs": "get"}}]',
    '[{"nonresource": {"verbs": ["get"], "path": "*"}, "match": [{"type": "bogus", "values": ["x"]}]}] trailing',
]
SYNC = [
    "data_types_to_sync:\n  - projects\nnamespace_format: '%d-%i'\nprojects_black_list: [p1, p2]\n",
    "namespace_format: \"%n-%i\"\nprojects_black_list: [12345]\n",
    "projects_black_list:\n- 12345\n- 0x1F\n- true\n- 1.50\n- '007'\nnamespace_format: 0012\n",
    "namespace_format: &f x%i\nprojects_black_list: [*f]\n",
    "other: &l [p1, p2]\nprojects_black_list: *l\n",
    "data_types_to_sync: &a [*a]\n",
    "namespace_format: one%i\n---\nnamespace_format: [\n",
    "~\n",
]
KUBECONFIGS = [
    "apiVersion: v1\nkind: Config\ncurrent-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n"
    "clusters:\n- name: k\n  cluster:\n    server: https://127.0.0.1:6443\n    insecure-skip-tls-verify: true\n"
    "users:\n- name: u\n  user:\n    token: admintoken\n",
    "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\nclusters:\n- name: k\n"
    "  cluster: {server: 'http://127.0.0.1:8080', certificate-authority-data: 'LS0tLQ=='}\n"
    "users:\n- name: u\n  user: {username: admin, password: secret}\n",
    "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\nclusters:\n- name: k\n"
    "  cluster: {server: https://k:1, certificate-authority: ca.pem}\nusers:\n- name: u\n"
    "  user: {exec: {command: corbisk}}\n",
    "clusters: [",
]
CONFIGMAP = ('{"metadata": {"name": "keystone-policy", "namespace": "kube-system", "uid": "x", '
             '"resourceVersion": "42"}, "data": {"policies": "[]", "syncConfig": "~"}}')
ANSWERS = {
    "version": '{"major": "1", "minor": "20", "gitVersion": "v1.20.2"}',
    "configmap": CONFIGMAP,
    "list": '{"metadata": {"resourceVersion": "43"}, "items": [' + CONFIGMAP + ', {"data": null}]}',
    "rolebindings": '{"items": [{"metadata": {"name": "u1_member", "namespace": "p1"}, "subjects": [{"kind": '
                    '"User", "apiGroup": "rbac.authorization.k8s.io", "name": "demo"}], "roleRef": {"kind": '
                    '"ClusterRole", "apiGroup": "rbac.authorization.k8s.io", "name": "member"}}]}',
    "status": '{"kind": "Status", "apiVersion": "v1", "status": "Failure", "message": "namespaces \\"demo\\" '
              'not found", "reason": "NotFound", "code": 404}',
}
WATCH = [
    '{"type": "ADDED", "object": ' + CONFIGMAP + '}\n{"type": "MODIFIED", "object": ' + CONFIGMAP + '}\n'
    '{"type": "BOOKMARK", "object": {"metadata": {"resourceVersion": "50"}}}\n'
    '{"type": "DELETED", "object": ' + CONFIGMAP + '}\n',
    '{"type": "ERROR", "object": {"kind": "Status", "code": 410, "reason": "Expired", "message": "too old"}}\n',
    '{"type": "ADDED", "object": {"metadata": {"name": "a"}}}\r\n\r\n{"type":',
    'not json\n',
]
DISCOVERY = [
    '{"versions": {"values": [{"id": "v3.14", "status": "stable", "links": [{"href": "http://127.0.0.1/v3/", '
    '"rel": "self"}]}]}}',
    '{"version": {"id": "v3.14", "status": "stable", "links": [{"href": "http://127.0.0.1/v3/", "rel": "self"}]}}',
    '{"versions": {"values": [{"id": 3}]}}',
    '{}',
]
URLS = ["https://keystone:5000/v3", "http://127.0.0.1:5000/identity/v3/?x=1#f", "http://[::1]:5000/v2.0/",
        "keystone/v3", "mailto:x@y", "https://u:p@h/a%20b/v3.14/c?", "http://[::1"]
TARGETS = ["/webhook", "/a%2Fb?x=1&y", "https://host:8443/webhook?", "*", "/%zz", "/a b/%41"]
REVIEWS = [
    '{"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview", "spec": {"token": "gAAAAAtoken", '
    '"audiences": ["https://kubernetes.default.svc"]}}',
    '{"apiVersion": "authorization.k8s.io/v1beta1", "kind": "SubjectAccessReview", "spec": {"resourceAttributes": '
    '{"namespace": "p1", "verb": "get", "group": "", "version": "v1", "resource": "pods", "name": "x"}, '
    '"user": "demo", "group": ["p1"], "uid": "u1", "extra": {"alpha.kubernetes.io/identity/roles": ["member"], '
    '"alpha.kubernetes.io/identity/project/name": ["demo"], "alpha.kubernetes.io/identity/project/id": ["p1"]}}}',
    '{"apiVersion": "authorization.k8s.io/v1beta1", "kind": "SubjectAccessReview", "spec": '
    '{"nonResourceAttributes": {"path": "/healthz", "verb": "get"}, "user": "demo", "group": ["p1"]}}',
    '{"apiVersion": "authentication.k8s.io/v1", "kind": "TokenReview", "spec": {"token": "x"}}',
    '{"kind": "Other"}',
]
FLAGS_V = [["--listen=127.0.0.1:8443", "--tls-cert-file", "/tmp/c.pem", "--tls-private-key-file=/tmp/k.pem",
            "--keystone-url", "http://127.0.0.1:5000/v3", "-v=4", "--vmodule=keystone=5",
            "--log-flush-frequency=1m30s"],
           ["--sync_config_file=x", "--policy-configmap-name", "p", "--", "--rest"],
           ["-h"], ["--log-flush-frequency=-1.5h"], ["--v", "x"], ["--unknown"], ["-vv"]]
FLAGS_C = [["--keystone-url=http://127.0.0.1:5000/v3", "--domain-name", "Default", "--user-name=demo",
            "--project-name", "demo", "--password=secret"],
           ["--application-credential-id", "id", "--application-credential-secret=s", "-v", "9"],
           ["--help"], ["--password"], ["--logtostderr=maybe"]]
FORMATS = ["failed to get configmap %s: %v", "%q %d %#v %%", "%!x %v %s %d %q %v %v %v %v %v %v extra",
           "Generated namespace name '%v' exceeds", "%\xff\xfe%5.2f %-10s|%x"]
CONSOLE = [b"http://127.0.0.1:5000/v3\nDefault\ndemo\ndemo\nsecret\n", b"  word1 word2\r\nline\n", b"no end",
           b"\n\n\n"]


def write(target, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    name = "seed-" + hashlib.sha1(data).hexdigest()[:12]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    for t in TOKENS + POLICIES + ['[1, -0, 1e21, 1e-7, "\\u003c\\ud800", {"b": 1, "a": [true, false, null]}]',
                                  '{"a": 1, "a": 2} {"second"}', '"\xc3\x28"', "[[[[[[]]]]]]"]:
        write("json_fuzz", t)
    attrs = (s("demo") + s("u1") + s("p1") + s("admin") + s("demo") + s("p1") + s("get") + s("default") + s("")
             + s("pods") + s("/healthz"))
    for p in POLICIES:
        write("policy_fuzz", attrs + p.encode() + b"\x01\x01")
        write("policy_file_fuzz", p)
    for y in SYNC:
        write("sync_config_fuzz", s("p1") + s("demo") + s("default") + y.encode())
    for k in KUBECONFIGS:
        write("kubeconfig_fuzz", k)
    for t in TOKENS:
        write("keystone_token_fuzz", t)
        write("keystone_create_fuzz", t.encode() + b"\x01" + st(201) + b"\x00")
    write("keystone_create_fuzz", b'{"error": {"code": 401, "message": "The request you have made requires '
          b'authentication."}}' + b"\x00" + st(401) + b"\x01")
    for d in DISCOVERY:
        write("keystone_discovery_fuzz", d.encode() + st(200))
    write("keystone_discovery_fuzz", DISCOVERY[0].encode() + st(500))
    for which, (name, body) in enumerate(ANSWERS.items()):
        write("kube_answer_fuzz", body.encode() + st(200) + bytes([which]))
    write("kube_answer_fuzz", ANSWERS["status"].encode() + st(404) + b"\x04")
    write("kube_answer_fuzz", ANSWERS["status"].encode() + st(410) + b"\x02")
    for w in WATCH:
        write("kube_watch_fuzz", s("42") + w.encode() + st(200) + b"\x00")
    write("kube_watch_fuzz", s("1") + ANSWERS["status"].encode() + st(410) + b"\x01")
    for u in URLS:
        write("url_fuzz", u)
    for t in TARGETS:
        write("target_fuzz", t)
    for r in REVIEWS:
        write("webhook_fuzz", r.encode() + b"\x00")
    write("webhook_fuzz", s(TOKENS[1]) + REVIEWS[0].encode() + b"\x00" + b"\x01")
    write("webhook_fuzz", s('{"error": {"code": 404}}') + REVIEWS[0].encode() + b"\x03" + b"\x01")
    for args in FLAGS_V:
        write("vellimar_flags_fuzz", "\0".join(args))
    for args in FLAGS_C:
        write("corbisk_flags_fuzz", "\0".join(args))
    for f in FORMATS:
        write("format_fuzz", s("text") + f.encode("utf-8", "surrogateescape") + bytes(range(1, 33)))
    for c in CONSOLE:
        for which in (0x00, 0x55, 0xff):
            write("console_fuzz", c + bytes([which]))


if __name__ == "__main__":
    main()
