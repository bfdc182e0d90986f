#!/usr/bin/env python3
"""HTTP health check of one Galera node, for HAProxy's `option httpchk`.

    galera_check.py --listen ADDR:PORT --socket PATH --order N [--peer N=ADDR:PORT ...]

It asks the node four times a second, over its unix socket with the `mariadb` client, for
wsrep_local_state_comment, wsrep_cluster_status and wsrep_ready. The node is healthy while
it is Synced, in the primary component and ready; anything else (a donor, a joiner, a
node cut off from the others, a server that does not answer within two seconds) is not.
HAProxy's own mysql-check cannot tell these apart: a node outside the primary component
still completes the MySQL handshake and then refuses every statement.

GET / answers 200 when the node is the writer, else 503 with the reason. GET /standby
answers 200 when the node is healthy and not the writer, or is the writer and no other
node is healthy (so that reads sent to the standbys still have a node when none is left),
else 503: the check of the listener for reads a standby may serve. The writer is
the node that has been healthy for the longest (between equal times, the one with the
lower N, the position of its server line in HAProxy's configuration), so at most one node
passes: a node that comes back (from a crash, a state transfer, a partition: it is
healthy only since then) does not take the writes back from the node that took them
over, and when the writer fails the node healthy for the longest after it takes over at
its next check. Peers tell their state on GET /state; a peer that does not answer within
0.3 s counts as not healthy. Peers compare times of this clock: on separate hosts, keep
the clocks in step.
"""

import argparse
import http.server
import json
import subprocess
import sys
import threading
import time
import urllib.request

QUERY = (
    "SHOW GLOBAL STATUS WHERE Variable_name IN "
    "('wsrep_local_state_comment', 'wsrep_cluster_status', 'wsrep_ready')"
)


def node_state(socket_path, user):
    try:
        out = subprocess.run(
            ["mariadb", "--no-defaults", "--protocol=socket", f"--socket={socket_path}",
             f"--user={user}", "-N", "-B", "-e", QUERY],
            capture_output=True, text=True, timeout=2,
        )
    except subprocess.TimeoutExpired:
        return None, "the server did not answer within 2 s"
    if out.returncode != 0:
        return None, "the server refused: " + out.stderr.strip()
    values = dict(line.split("\t", 1) for line in out.stdout.splitlines() if "\t" in line)
    return values, " ".join(f"{k}={v}" for k, v in sorted(values.items()))


def healthy(values):
    return (values is not None
            and values.get("wsrep_local_state_comment") == "Synced"
            and values.get("wsrep_cluster_status") == "Primary"
            and values.get("wsrep_ready") == "ON")


class Watch:
    """The node's state, polled in the background; `since` is when it became healthy."""

    def __init__(self, socket_path, user):
        self.socket_path, self.user = socket_path, user
        self.healthy, self.since, self.seen = False, None, "not asked yet"
        self.lock = threading.Lock()

    def poll_forever(self):
        while True:
            values, seen = node_state(self.socket_path, self.user)
            ok = healthy(values)
            with self.lock:
                if ok and not self.healthy:
                    self.since = time.time()
                self.healthy, self.seen = ok, seen
                if not ok:
                    self.since = None
            time.sleep(0.25)

    def state(self):
        with self.lock:
            return self.healthy, self.since, self.seen


def peer_state(address):
    try:
        with urllib.request.urlopen(f"http://{address}/state", timeout=0.3) as answer:
            state = json.load(answer)
        return bool(state["healthy"]), state["since"]
    except (OSError, ValueError, KeyError):
        return False, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--user", default="root")
    parser.add_argument("--order", type=int, required=True)
    parser.add_argument("--peer", action="append", default=[], help="N=ADDR:PORT")
    args = parser.parse_args()
    host, _, port = args.listen.rpartition(":")
    peers = []
    for peer in args.peer:
        order, _, address = peer.partition("=")
        peers.append((int(order), address))
    watch = Watch(args.socket, args.user)
    threading.Thread(target=watch.poll_forever, daemon=True).start()

    def verdict(for_reads=False):
        ok, since, seen = watch.state()
        if not ok:
            return 503, "not synced: " + seen
        others = []
        for order, address in peers:
            peer_ok, peer_since = peer_state(address)
            if peer_ok and peer_since is not None:
                others.append(address)
                if (peer_since, order) < (since, args.order):
                    if for_reads:
                        return 200, "standby: synced: " + seen
                    return 503, f"standby: synced, and the node at {address} has been for longer"
        if for_reads and others:
            return 503, f"writer: synced, and the standby at {others[0]} serves the reads"
        return 200, "synced: " + seen

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/state":
                ok, since, _ = watch.state()
                status, text = 200, json.dumps({"healthy": ok, "since": since})
            else:
                status, text = verdict(for_reads=self.path == "/standby")
            body = (text + "\n").encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
