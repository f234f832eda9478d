#!/usr/bin/env python3
"""Oversized request bodies against a running orvane-api, for
bench/faults/run-bodies: per route, how much the client got to send before
the 413, how long that took, and orvane-api's resident memory after each
step (VmRSS now, VmHWM = peak so far).

  bodies.py URL COOKIE PID
"""
import base64
import json
import socket
import sys
import time
from urllib.parse import urlparse

MiB = 1 << 20
ROUTES = [("/api/v1/domains", 1 * MiB), ("/api/v1/dmarc/ingest", 16 * MiB), ("/api/v1/quarantine", 96 * MiB)]


def mem(pid):
    out = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "VmHWM"):
            out[k] = int(v.split()[0]) // 1024
    return f"rss {out['VmRSS']} MiB, peak {out['VmHWM']} MiB"


def send_until_refused(host, port, head, body_iter):
    """Sends head, then pieces from body_iter until the server answers or
    closes. Returns (status line, body bytes sent, seconds to the answer)."""
    s = socket.create_connection((host, port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 << 10)
    start = time.time()
    s.sendall(head)
    sent = 0
    s.setblocking(False)
    answer = b""
    for piece in body_iter:
        view = memoryview(piece)
        while view:
            try:
                chunk = s.recv(65536)
                if chunk:
                    answer += chunk
                if b"\r\n\r\n" in answer or chunk == b"":
                    view = None
                    break
            except BlockingIOError:
                pass
            except OSError:
                view = None
                break
            try:
                n = s.send(view[:256 << 10])
                sent += n
                view = view[n:]
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                view = None
                break
        if view is None:
            break
    took = time.time() - start
    s.setblocking(True)
    s.settimeout(5)
    try:
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    s.close()
    return answer.split(b"\r\n", 1)[0].decode(errors="replace"), sent, took


def pieces(total, size, chunked):
    data = b"z" * size
    framed = f"{size:x}\r\n".encode() + data + b"\r\n"
    n = 0
    while n < total:
        yield framed if chunked else data
        n += size


def main():
    url, cookie, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    u = urlparse(url)
    host, port = u.hostname, u.port
    print(f"orvane-api at start: {mem(pid)}")

    print("\n== declared Content-Length 1 GiB (limit + far more), body streamed until refused")
    for path, limit in ROUTES:
        head = (f"POST {path} HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {1 << 30}\r\n\r\n").encode()
        status, sent, took = send_until_refused(host, port, head, pieces(1 << 30, MiB, False))
        print(f"  {path:22s} limit {limit // MiB:3d} MiB: '{status}' after {sent / MiB:.1f} MiB sent, "
              f"{took:.2f} s; {mem(pid)}")

    print("\n== chunked 1 GiB (no declared length): read up to the limit, then refused")
    for path, limit in ROUTES:
        head = (f"POST {path} HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n").encode()
        status, sent, took = send_until_refused(host, port, head, pieces(1 << 30, MiB, True))
        print(f"  {path:22s} limit {limit // MiB:3d} MiB: '{status}' after {sent / MiB:.1f} MiB sent, "
              f"{took:.2f} s; {mem(pid)}")

    print("\n== largest accepted intake (64 MiB message)")
    raw = b"From: a@example.com\r\nTo: b@example.com\r\nSubject: big\r\n\r\n"
    raw += b"x" * (64 * MiB - len(raw))
    meta = json.dumps({"sender": "a@example.com", "recipient": "b@example.com"})
    b = "bigboundary"
    multipart = (f"--{b}\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n{meta}\r\n--{b}\r\n"
                 "Content-Disposition: form-data; name=\"body\"; filename=\"m.eml\"\r\n\r\n").encode()
    multipart += raw + f"\r\n--{b}--\r\n".encode()
    jbody = json.dumps({"sender": "a@example.com", "recipient": "c@example.com",
                        "body_b64": base64.b64encode(raw[:-1] + b"y").decode()}).encode()
    for name, ctype, body in (("multipart", f"multipart/form-data; boundary={b}", multipart),
                              ("JSON", "application/json", jbody)):
        head = (f"POST /api/v1/quarantine HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\nContent-Type: {ctype}\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        start = time.time()
        s = socket.create_connection((host, port))
        s.sendall(head + body)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
        s.close()
        status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
        print(f"  {name:9s} request {len(body) / MiB:.1f} MiB: '{status}' in {time.time() - start:.2f} s; {mem(pid)}")


if __name__ == "__main__":
    main()
