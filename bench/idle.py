#!/usr/bin/env python3
"""Holds many idle keep-alive connections to the service and measures what they cost.

    idle.py --port 8080 --pid PID --count N [--slow]

Opens N connections (from as many 127.0.0.x source addresses as it needs), each sending
one GET / and reading its answer, then keeping the connection open; or, with --slow,
each sending one byte of a request head every 10 seconds. While they are held it samples
the server's resident memory and threads, and times a legitimate client's GET / and
POST /login (200 of each). Prints one line of figures:
    held=N rss_kb=... threads=... get_p99_ms=... login_p99_ms=... failed=...
"""
import argparse
import resource
import socket
import statistics
import sys
import time


def raise_nofile(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(n + 1024, soft)
    try:
        # Root may raise the hard limit as well.
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def connect(port, i):
    # 25,000 connections from each source address at most: its ephemeral ports run out.
    source = f"127.0.{1 + i // 25000 // 250}.{2 + (i // 25000) % 250}"
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed")
        body += chunk
    return head


def timed(port, request, count):
    times, failed = [], 0
    s = socket.create_connection(("127.0.0.1", port))
    for _ in range(count):
        t0 = time.monotonic()
        try:
            s.sendall(request)
            read_answer(s)
            times.append(time.monotonic() - t0)
        except OSError:
            failed += 1
            s = socket.create_connection(("127.0.0.1", port))
    s.close()
    return times, failed


def p99(values):
    if not values:
        return float("nan")
    return statistics.quantiles(values, n=100)[98] * 1000 if len(values) > 1 else values[0] * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--slow", action="store_true")
    args = ap.parse_args()
    raise_nofile(args.count)
    held, failed = [], 0
    for i in range(args.count):
        try:
            s = connect(args.port, i)
            if args.slow:
                s.sendall(b"G")
            else:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                read_answer(s)
            held.append(s)
        except OSError:
            failed += 1
    rss = status(args.pid, "VmRSS")
    threads = status(args.pid, "Threads")
    get, get_failed = timed(args.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200)
    body = b"login=nobody&password=x"
    login = (b"POST /login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.77\r\n"
             b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
             + str(len(body)).encode() + b"\r\n\r\n" + body)
    logins, login_failed = timed(args.port, login, 200)
    if args.slow:
        # One more byte each, as a slow client sends it.
        for s in held:
            try:
                s.sendall(b"E")
            except OSError:
                failed += 1
    still = 0
    for s in held:
        try:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    continue
            except BlockingIOError:
                pass
            still += 1
        except OSError:
            pass
        s.close()
    print(f"held={still} rss_kb={rss} threads={threads} get_p99_ms={p99(get):.2f} "
          f"login_p99_ms={p99(logins):.2f} failed={failed + get_failed + login_failed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
