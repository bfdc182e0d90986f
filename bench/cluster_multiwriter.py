#!/usr/bin/env python3
"""What breaks when two Galera nodes take writes at once: the check behind
`scripts/cluster multiwriter`, run on the running cluster, with sessions opened straight
on two nodes (as two service instances would use them without the single-writer
frontend). Two expected failures of the login rules, each made to happen exactly:

1. Interleaved ids. Every node hands out auto-increment ids from its own series
   (auto_increment_increment = nodes, auto_increment_offset = its place), so an attempt
   decided on one node can get a smaller id than an attempt decided earlier on another.
   Three failures of an account are written on one node, then its success on the node
   whose next id is smaller: counted by id, as the rules count "since the latest
   success", the account has 3 failures after its latest success and is locked, though
   its latest attempt succeeded. (Shown on a copy of the log's table without the state,
   where both writes commit.)
2. The account's lock orders nothing across nodes. A session on one node decides an
   attempt with qiro_attempt and keeps its transaction open (the lock on the account's
   state row held); on the same node a second attempt waits for that lock, but on another
   node it is decided at once, and the first node's decision is thrown away at commit
   (deadlock, error 1213). The service retries such an attempt a few times; a burst on
   one account spread over several writers can run out of them and be refused.

Prints what it saw; exit status 0 when both failures happened as described, 1 when not.
"""

import argparse
import secrets
import subprocess
import sys
import time


class Session:
    """One `mariadb` client process on a node, fed statements one at a time."""

    def __init__(self, script, node, database):
        env_out = subprocess.run([script, "_socket", str(node)], capture_output=True, text=True, check=True)
        self.node = node
        self.proc = subprocess.Popen(
            ["mariadb", "--no-defaults", "--protocol=socket", f"--socket={env_out.stdout.strip()}",
             "--user=root", "-N", "-B", "-n", "--force", database],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.mark = 0

    def run(self, sql):
        """Runs one statement; gives back (output lines, error text or None, seconds)."""
        self.mark += 1
        marker = f"done-{self.mark}"
        t0 = time.monotonic()
        self.proc.stdin.write(sql.rstrip(";") + ";\nSELECT '" + marker + "';\n")
        self.proc.stdin.flush()
        lines, error = [], None
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the client on db{self.node} ended")
            line = line.rstrip("\n")
            if line == marker:
                break
            if line.startswith("ERROR"):
                error = line
            else:
                lines.append(line)
        return lines, error, time.monotonic() - t0

    def value(self, sql):
        lines, error, _ = self.run(sql)
        if error:
            raise RuntimeError(f"db{self.node}: {sql}: {error}")
        return lines[0] if lines else None

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def interleaved_ids(script, nodes):
    setup = Session(script, nodes[0], "qiro_qualifier")
    setup.value("DROP DATABASE IF EXISTS qiro_multiwriter")
    setup.value("CREATE DATABASE qiro_multiwriter")
    setup.value("CREATE TABLE qiro_multiwriter.log LIKE qiro_qualifier.login_log")
    sessions = {n: Session(script, n, "qiro_multiwriter") for n in nodes}
    try:
        for s in sessions.values():
            # Reads wait until the node has applied every write committed before them.
            s.value("SET SESSION wsrep_sync_wait = 1")
        series = {n: (int(s.value("SELECT @@auto_increment_increment")),
                      int(s.value("SELECT @@auto_increment_offset"))) for n, s in sessions.items()}
        # The first success of the account, so that its counter starts from a known id.
        sessions[nodes[0]].value("INSERT INTO log (created_at, user_id, login, ip, succeeded) "
                                 "VALUES (NOW(6), 1, 'mw', 'mw-1', 1)")
        counter = {n: int(s.value("SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE "
                                  "TABLE_SCHEMA = 'qiro_multiwriter' AND TABLE_NAME = 'log'"))
                   for n, s in sessions.items()}

        def next_id(n):
            step, offset = series[n]
            c = counter[n]
            return c + (offset - c) % step

        # The success goes to the node whose next id is the smallest, the failures to another.
        order = sorted(nodes, key=next_id)
        ok_node, fail_node = order[0], order[1]
        fail, ok = sessions[fail_node], sessions[ok_node]
        fail.value("BEGIN")
        for i in range(3):
            fail.value("INSERT INTO log (created_at, user_id, login, ip, succeeded) "
                       f"VALUES (NOW(6), 1, 'mw', 'mw-{2 + i}', 0)")
            time.sleep(0.01)
        failure_ids = [int(x) for x in fail.run("SELECT id FROM log WHERE succeeded = 0 ORDER BY id")[0]]
        time.sleep(0.01)
        ok.value("INSERT INTO log (created_at, user_id, login, ip, succeeded) VALUES (NOW(6), 1, 'mw', 'mw-5', 1)")
        success_id = int(ok.value("SELECT LAST_INSERT_ID()"))
        fail.value("COMMIT")
        # The rule as it reads the log: failures after the latest success, by id; and the
        # same count taken in the order the attempts were made.
        check = sessions[nodes[0]]
        by_id = int(check.value("SELECT COUNT(1) FROM log WHERE user_id = 1 AND succeeded = 0 AND id > "
                                "(SELECT MAX(id) FROM log WHERE user_id = 1 AND succeeded = 1)"))
        by_time = int(check.value("SELECT COUNT(1) FROM log WHERE user_id = 1 AND succeeded = 0 AND created_at > "
                                  "(SELECT MAX(created_at) FROM log WHERE user_id = 1 AND succeeded = 1)"))
        print(f"ids: auto-increment series (increment, offset) {series}; three failures on db{fail_node} "
              f"got ids {failure_ids}, the success made after them on db{ok_node} got id {success_id}")
        print(f"ids: failures after the latest success: {by_id} counted by id (locked at 3), "
              f"{by_time} in the order the attempts were made")
        return by_id == 3 and by_time == 0 and success_id < min(failure_ids)
    finally:
        setup.value("DROP DATABASE IF EXISTS qiro_multiwriter")
        for s in sessions.values():
            s.close()
        setup.close()


def lock_across_nodes(script, nodes):
    a, b = nodes[0], nodes[1]
    holder = Session(script, a, "qiro_qualifier")
    same = Session(script, a, "qiro_qualifier")
    other = Session(script, b, "qiro_qualifier")
    login = "mw-" + secrets.token_hex(4)
    try:
        holder.value(f"INSERT INTO users (login, password_hash, salt) VALUES ('{login}', '', '')")
        uid = holder.value(f"SELECT id FROM users WHERE login = '{login}'")
        other.value("SET SESSION wsrep_sync_wait = 1")
        other.value(f"SELECT id FROM users WHERE id = {uid}")

        def attempt(session, ip, verdict):
            return session.run(f"SELECT qiro_attempt('{ip}', NULL, '{login}', {uid}, {verdict}, NOW(6), 10, 3, 0, 0, NULL, NULL, 0)")

        holder.value("BEGIN")
        first = attempt(holder, f"{login}-a", 4)  # a wrong password, decided, not committed
        for s in (same, other):
            s.value("SET SESSION innodb_lock_wait_timeout = 2")
        _, same_error, same_seconds = attempt(same, f"{login}-b", 5)
        other_lines, other_error, other_seconds = attempt(other, f"{login}-c", 5)
        _, commit_error, _ = holder.run("COMMIT")
        print(f"lock: db{a} decided a wrong password (outcome {first[0]}) and kept its transaction open")
        print(f"lock: a second attempt on db{a} waited {same_seconds:.2f} s and ended with: {same_error}")
        print(f"lock: the same attempt on db{b} was decided in {other_seconds:.2f} s "
              f"(outcome {other_lines[0] if other_lines else other_error})")
        print(f"lock: db{a}'s commit of its decision: {commit_error or 'committed'}")
        return (same_error is not None and "1205" in same_error and same_seconds >= 1.5
                and other_error is None and other_seconds < 1.5
                and commit_error is not None and "1213" in commit_error)
    finally:
        for s in (holder, same, other):
            s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    nodes = [1, 2, 3]
    results = {"interleaved ids lock an account whose latest attempt succeeded": interleaved_ids(args.script, nodes),
               "an attempt on a second writer is decided while the first holds the lock": lock_across_nodes(args.script, nodes)}
    for name, seen in results.items():
        print(f"multiwriter: {name}: {'seen, as expected' if seen else 'NOT seen'}")
    ok = all(results.values())
    print("multiwriter " + ("pass (both expected failures observed)" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
