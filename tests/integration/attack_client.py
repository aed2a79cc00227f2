#!/usr/bin/env python3
"""Clients that misbehave on purpose, for the tests that attack the running
vellimar binary (Debian's python3 with the h2 package). All traffic goes to
127.0.0.1.

  attack_client.py rst PORT N              N connections, each reset at once (SO_LINGER 0),
                                           from 8 threads; prints "done"
  attack_client.py hold PORT N KIND [CA]   opens N connections and holds them until it is
                                           signalled; KIND "tcp" never starts the TLS
                                           handshake, "tls" finishes it (ALPN http/1.1) and
                                           then stays idle, "h2" also opens an HTTP/2 session;
                                           prints "ready N" once all are open
  attack_client.py reset PORT CA N BODY    HTTP/2: N times HEADERS, DATA with the file BODY,
                                           RST_STREAM, on one connection after another as the
                                           server ends them; prints a JSON object {"sent",
                                           "refused", "connections"} (refused: streams the
                                           server refused)
  attack_client.py many PORT CA C S BODY   C HTTP/2 connections with S streams each, posting
                                           BODY and never resetting; waits up to 10 s and
                                           prints {"answered", "refused", "pending"}
  attack_client.py upload PORT CA SIZE     HTTP/1.1: announces a body of SIZE bytes and keeps
                   [SECONDS]               sending it while reading; prints what came back.
                                           With SECONDS: sends 16 KiB every 50 ms for that
                                           long and only then reads
  attack_client.py shut-listener PID PORT  shuts down, from outside, the listening socket of
                                           process PID on PORT (pidfd_getfd, then
                                           shutdown(2)): the kernel then fails every accept
"""
import ctypes
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events


def raise_nofile():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def tls_context(cafile, alpn):
    ctx = ssl.create_default_context(cafile=cafile) if cafile else ssl._create_unverified_context()
    ctx.set_alpn_protocols([alpn])
    return ctx


def tls_connect(port, cafile, alpn):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    return tls_context(cafile, alpn).wrap_socket(sock, server_hostname="127.0.0.1")


def rst(port, n):
    def worker(count):
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            try:
                s.connect(("127.0.0.1", port))
            except OSError:
                pass
            s.close()
    threads = [threading.Thread(target=worker, args=(n // 8,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("done", flush=True)


def hold(port, n, kind, cafile):
    raise_nofile()
    socks = []
    lock = threading.Lock()
    ctx = tls_context(cafile, "h2" if kind == "h2" else "http/1.1") if kind in ("tls", "h2") else None

    def worker(count):
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=120)
            if ctx is not None:
                s = ctx.wrap_socket(s, server_hostname="127.0.0.1")
            if kind == "h2":
                conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
                conn.initiate_connection()
                s.sendall(conn.data_to_send())
            with lock:
                socks.append(s)
    per = [n // 8 + (1 if i < n % 8 else 0) for i in range(8)]
    threads = [threading.Thread(target=worker, args=(c,)) for c in per]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("ready", len(socks), flush=True)
    while True:
        time.sleep(3600)


def h2_connect(port, cafile):
    tls = tls_connect(port, cafile, "h2")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    tls.sendall(conn.data_to_send())
    return tls, conn


def request_headers(port, length):
    return [(":method", "POST"), (":path", "/webhook"), (":scheme", "https"), (":authority", f"127.0.0.1:{port}"),
            ("content-type", "application/json"), ("content-length", str(length))]


def reset(port, cafile, n, body):
    refused = 0
    connections = 0

    def pump(tls, conn):
        nonlocal refused
        while True:
            try:
                data = tls.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                return True
            except (OSError, ssl.SSLError):
                return False
            if not data:
                return False
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.StreamReset) and ev.error_code == h2.errors.ErrorCodes.REFUSED_STREAM:
                    refused += 1
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    return False
            out = conn.data_to_send()
            if out:
                tls.setblocking(True)
                tls.sendall(out)
                tls.setblocking(False)

    sent = 0
    while sent < n:
        # The server may end a connection that resets too fast (the HTTP/2
        # library's own guard); the attacker then opens another.
        tls, conn = h2_connect(port, cafile)
        connections += 1
        tls.setblocking(False)
        alive = True
        while alive and sent < n:
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, request_headers(port, len(body)))
            conn.send_data(sid, body, end_stream=True)
            conn.reset_stream(sid, error_code=h2.errors.ErrorCodes.CANCEL)
            try:
                tls.setblocking(True)
                tls.sendall(conn.data_to_send())
                tls.setblocking(False)
            except (OSError, ssl.SSLError):
                break
            sent += 1
            if sent % 20 == 0:
                alive = pump(tls, conn)
        deadline = time.time() + (2 if sent >= n else 0.2)
        while alive and time.time() < deadline:
            select.select([tls], [], [], 0.1)
            alive = pump(tls, conn)
        tls.close()
    print(json.dumps({"sent": sent, "refused": refused, "connections": connections}), flush=True)


def many(port, cafile, nconn, nstreams, body):
    conns = []
    for _ in range(nconn):
        tls, conn = h2_connect(port, cafile)
        # The server's settings first, so that its stream limit is known.
        settled = False
        while not settled:
            data = tls.recv(65536)
            for ev in conn.receive_data(data):
                settled = settled or isinstance(ev, h2.events.RemoteSettingsChanged)
            tls.sendall(conn.data_to_send())
        conns.append((tls, conn, {}))
    for tls, conn, streams in conns:
        for _ in range(nstreams):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, request_headers(port, len(body)))
            conn.send_data(sid, body, end_stream=True)
            streams[sid] = "pending"
        tls.sendall(conn.data_to_send())
    deadline = time.time() + 10
    while time.time() < deadline and any("pending" in s.values() for _, _, s in conns):
        ready, _, _ = select.select([c[0] for c in conns], [], [], 0.2)
        for tls, conn, streams in conns:
            if tls not in ready:
                continue
            data = tls.recv(65536)
            if not data:
                continue
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.StreamEnded):
                    streams[ev.stream_id] = "answered"
                elif isinstance(ev, h2.events.StreamReset):
                    refused = ev.error_code == h2.errors.ErrorCodes.REFUSED_STREAM
                    streams[ev.stream_id] = "refused" if refused else "reset"
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            tls.sendall(conn.data_to_send())
    counts = {"answered": 0, "refused": 0, "pending": 0, "reset": 0}
    for _, _, streams in conns:
        for state in streams.values():
            counts[state] += 1
    print(json.dumps(counts), flush=True)


def upload(port, cafile, size, seconds=None):
    tls = tls_connect(port, cafile, "http/1.1")
    tls.sendall(f"POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n\r\n".encode())
    out = b""
    if seconds is None:
        # Sends and reads at once, from one thread: an SSL object is not for
        # two threads at a time. A write that would block is retried with the
        # same length, as OpenSSL asks.
        chunk = b"x" * 65536
        left = size
        tls.setblocking(False)
        end = time.monotonic() + 50
        while time.monotonic() < end:
            want_write = [tls] if left > 0 else []
            readable, writable, _ = select.select([tls], want_write, [], 0 if tls.pending() else 1)
            if readable or tls.pending():
                try:
                    data = tls.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    data = None
                except (OSError, ssl.SSLError) as e:
                    out += f"\n<error: {e}>".encode()
                    break
                if data == b"":
                    break
                if data:
                    out += data
            if writable and left > 0:
                try:
                    left -= tls.send(chunk[:min(left, len(chunk))])
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except (OSError, ssl.SSLError):
                    left = 0  # the server stopped reading; what it answered is still to be read
    else:
        # A client that reads the answer only once its upload is over.
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                tls.sendall(b"x" * 16384)
                time.sleep(0.05)
        except (OSError, ssl.SSLError) as e:
            out += f"<send error: {e}>\n".encode()
        try:
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                out += chunk
        except (OSError, ssl.SSLError) as e:
            out += f"\n<error: {e}>".encode()
    sys.stdout.buffer.write(out)
    sys.stdout.flush()


def shut_listener(pid, port):
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = libc.syscall(434, pid, 0)  # pidfd_open
    if pidfd < 0:
        sys.exit(f"pidfd_open: {os.strerror(ctypes.get_errno())}")
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                continue
        except OSError:
            continue
        fd = libc.syscall(438, pidfd, int(name), 0)  # pidfd_getfd
        if fd < 0:
            continue
        s = socket.socket(fileno=fd)
        try:
            listening = s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
            if listening and s.family in (socket.AF_INET, socket.AF_INET6) and s.getsockname()[1] == port:
                s.shutdown(socket.SHUT_RDWR)
                print("ok", flush=True)
                return
        except OSError:
            pass
        finally:
            s.close()
    sys.exit("no listening socket on that port")


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "rst":
        rst(int(args[0]), int(args[1]))
    elif mode == "hold":
        hold(int(args[0]), int(args[1]), args[2], args[3] if len(args) > 3 else None)
    elif mode == "reset":
        reset(int(args[0]), args[1], int(args[2]), open(args[3], "rb").read())
    elif mode == "many":
        many(int(args[0]), args[1], int(args[2]), int(args[3]), open(args[4], "rb").read())
    elif mode == "upload":
        upload(int(args[0]), args[1], int(args[2]), float(args[3]) if len(args) > 3 else None)
    elif mode == "shut-listener":
        shut_listener(int(args[0]), int(args[1]))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
