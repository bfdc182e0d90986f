#!/usr/bin/env python3
"""HTTP health check of one Galera node, for HAProxy's `option httpchk`.

    galera_check.py --listen ADDR:PORT --socket PATH [--user NAME]

Every GET asks the node, over its unix socket with the `mariadb` client, for
wsrep_local_state_comment, wsrep_cluster_status and wsrep_ready, and answers 200 only
when the node is Synced, in the primary component and ready; anything else (a donor, a
joiner, a node cut off from the others, a server that does not answer within two
seconds) is 503. The body names what was seen, for the operator reading the check.
HAProxy's own mysql-check cannot tell these apart: a node outside the primary
component still completes the MySQL handshake and then refuses every statement.
"""

import argparse
import http.server
import subprocess
import sys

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--user", default="root")
    args = parser.parse_args()
    host, _, port = args.listen.rpartition(":")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            values, seen = node_state(args.socket, args.user)
            body = (("synced: " if healthy(values) else "not synced: ") + seen + "\n").encode()
            self.send_response(200 if healthy(values) else 503)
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
