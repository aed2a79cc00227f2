#!/usr/bin/env python3
"""Raw TLS clients for requests that curl and nghttp will not send: header
blocks over 1 MiB, and requests cut off half-way.

  raw_client.py h1 PORT CAFILE [--cut]    sends stdin as it is; prints what comes back
                                          until the server closes (--cut: closes
                                          right after sending, prints nothing)
  raw_client.py h2 PORT CAFILE [--cut]    stdin is a JSON list of requests
                                          {"method", "path", "headers": [[k, v]], "body",
                                          "end": false to leave the body unfinished,
                                          "reset_after": seconds to reset the stream after};
                                          all go out on one connection; prints a JSON
                                          list of {"status", "headers", "body", "reset",
                                          "error"} (error: the code of a reset by the server)
"""
import json
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events


def connect(port, cafile, alpn):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols([alpn])
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    tls = ctx.wrap_socket(sock, server_hostname="127.0.0.1")
    if tls.selected_alpn_protocol() != alpn:
        sys.exit(f"server chose {tls.selected_alpn_protocol()!r}, not {alpn!r}")
    return tls


def http1(port, cafile, cut):
    tls = connect(port, cafile, "http/1.1")
    tls.sendall(sys.stdin.buffer.read())
    if cut:
        tls.close()
        return
    out = b""
    while True:
        try:
            chunk = tls.recv(65536)
        except (ssl.SSLError, ConnectionResetError):
            break
        if not chunk:
            break
        out += chunk
    sys.stdout.buffer.write(out)


def http2(port, cafile, cut):
    requests = json.load(sys.stdin)
    tls = connect(port, cafile, "h2")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    tls.sendall(conn.data_to_send())
    # Take in the server's settings first, so that header blocks are cut into
    # frames of the size it allows.
    settled = False
    while not settled:
        data = tls.recv(65536)
        if not data:
            sys.exit("server closed before its settings")
        for ev in conn.receive_data(data):
            settled = settled or isinstance(ev, h2.events.RemoteSettingsChanged)
        tls.sendall(conn.data_to_send())
    ids = []
    for r in requests:
        sid = conn.get_next_available_stream_id()
        headers = [(":method", r.get("method", "GET")), (":path", r["path"]), (":scheme", "https"),
                   (":authority", f"127.0.0.1:{port}")] + [tuple(h) for h in r.get("headers", [])]
        body = r.get("body", "").encode()
        end = r.get("end", True)
        conn.send_headers(sid, headers, end_stream=end and not body)
        if body:
            conn.send_data(sid, body, end_stream=end)
        ids.append(sid)
    tls.sendall(conn.data_to_send())
    if cut:
        tls.close()
        return
    results = {sid: {"status": 0, "headers": {}, "body": "", "reset": False, "error": 0} for sid in ids}
    done = set()
    resets = sorted((r["reset_after"], sid) for r, sid in zip(requests, ids) if "reset_after" in r)
    started = time.time()
    for after, sid in resets:
        time.sleep(max(0, started + after - time.time()))
        conn.reset_stream(sid)
        tls.sendall(conn.data_to_send())
        done.add(sid)
    while len(done) < len(ids):
        data = tls.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                for k, v in ev.headers:
                    if k == ":status":
                        results[ev.stream_id]["status"] = int(v)
                    else:
                        results[ev.stream_id]["headers"][k] = v
            elif isinstance(ev, h2.events.DataReceived):
                results[ev.stream_id]["body"] += ev.data.decode("utf-8", "replace")
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                done.add(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                results[ev.stream_id]["reset"] = True
                results[ev.stream_id]["error"] = int(ev.error_code)
                done.add(ev.stream_id)
        tls.sendall(conn.data_to_send())
    print(json.dumps([results[i] for i in ids]))


def main():
    mode, port, cafile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    cut = "--cut" in sys.argv[4:]
    if mode == "h1":
        http1(port, cafile, cut)
    else:
        http2(port, cafile, cut)


if __name__ == "__main__":
    main()
