#!/usr/bin/env python3
"""The fault run of scripts/cluster: logins through the HTTP frontend while the writer
node is killed, a service instance is killed and a standby is cut off, each for a few
seconds and then brought back. Runs inside the load generator's namespace; every fault
is a step of scripts/cluster (--script).

Afterwards every attempt is held against the rows of login_log, on every node:

- each answered attempt has exactly one row with what was sent and what was answered;
  the one exception is a refusal that was in flight on the writer as it died (the
  decision was sent and its answer lost, so the service refused it and wrote nothing
  again: "in_doubt"); a success always has its row;
- no attempt has two rows, and no row belongs to no attempt;
- every node holds the same login_log, users and state rows (CHECKSUM TABLE), and
  `qiro-admin report` gives the same answer from every node, equal to a recount of the log;
- no right password is refused, at any fault, and every right password is answered with
  the user page except the logins in flight on the instance that was killed (begun in its
  window and left without an answer or with a 5xx).

Figures per fault: logins started during it, how many failed (an error, a 5xx, or an
answer other than the one its credentials call for), the longest wait for an answer, and
the time from the fault's start until logins succeed again. Exit status 1 when a check
failed.
"""

import argparse
import asyncio
import hashlib
import json
import random
import secrets
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "soak"))
from client import Connection  # noqa: E402
from soak import FORM_TYPE, Ledger, form, recount, verify  # noqa: E402

ACCOUNTS_GOOD = 40  # only ever the right password: each attempt must reach /mypage
ACCOUNTS_BAD = 40  # only wrong passwords: refused, soon locked
WORKERS = 16


class Cluster:
    def __init__(self, script):
        self.script = script

    def step(self, *args, check=True):
        out = subprocess.run([self.script, *map(str, args)], capture_output=True, text=True)
        if check and out.returncode != 0:
            raise RuntimeError(f"scripts/cluster {' '.join(map(str, args))}: {out.stderr.strip()}")
        return out

    def sql(self, node, query):
        return self.step("_sql", node, query).stdout

    def writer(self):
        return int(self.step("_writer").stdout.strip())


def make_accounts(cluster, run):
    """Accounts of this run on the writer: name -> (id, password)."""
    rows, names = [], []
    for kind, count in (("good", ACCOUNTS_GOOD), ("bad", ACCOUNTS_BAD)):
        for i in range(count):
            name = f"{run}-{kind}{i}"
            password = "pw-" + secrets.token_hex(6)
            salt = secrets.token_hex(8)
            digest = hashlib.sha256(f"{password}:{salt}".encode()).hexdigest()
            rows.append(f"('{name}', '{digest}', '{salt}')")
            names.append((name, password))
    writer = cluster.writer()
    cluster.sql(writer, "INSERT INTO users (login, password_hash, salt) VALUES " + ",".join(rows))
    ids = dict(
        reversed(line.split("\t"))
        for line in cluster.sql(writer, f"SELECT id, login FROM users WHERE login LIKE '{run}-%'").splitlines()
    )
    return {name: (int(ids[name]), password) for name, password in names}


class Load:
    """WORKERS keep-alive connections posting logins until stopped."""

    def __init__(self, url, ledger, accounts, run):
        host_port = url.split("//", 1)[1]
        self.host, _, port = host_port.partition(":")
        self.port = int(port or 80)
        self.ledger, self.run = ledger, run
        self.good = [n for n in accounts if "-good" in n]
        self.bad = [n for n in accounts if "-bad" in n]
        self.accounts = accounts
        self.results = []  # (t0, t1, kind, ok)
        self.stopping = False

    async def worker(self, i):
        rng = random.Random(i)
        conn = None
        while not self.stopping:
            r = rng.random()
            if r < 0.6:
                kind, name = "good", rng.choice(self.good)
                password = self.accounts[name][1]
            elif r < 0.85:
                kind, name, password = "bad", rng.choice(self.bad), "wrong"
            else:
                kind, name, password = "unknown", f"{self.run}-nobody{rng.randrange(1000)}", "x"
            ip = self.ledger.token(self.run)
            t0 = time.monotonic()
            location, status = None, "no answer"
            try:
                if conn is None or conn.closed:
                    conn = await asyncio.wait_for(Connection.open(self.host, self.port), 10)
                headers = {**FORM_TYPE, "X-Forwarded-For": ip}
                answer = await asyncio.wait_for(
                    conn.request("POST", "/login", headers, form(login=name, password=password)), 90)
                status = answer.status
                if answer.status == 302:
                    location = answer.header("location")
                    location = location[location.find("/", location.find("//") + 2):] if "//" in location else location
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
                if conn is not None:
                    conn.close()
                conn = None
            t1 = time.monotonic()
            self.ledger.add(name, ip, t0, t1, location)
            ok = location == ("/mypage" if kind == "good" else "/")
            self.results.append((t0, t1, kind, ok, location or status, name))
            if location is None:
                await asyncio.sleep(0.05)
        if conn is not None:
            conn.close()

    async def run_until(self, stop_event):
        tasks = [asyncio.create_task(self.worker(i)) for i in range(WORKERS)]
        await stop_event.wait()
        self.stopping = True
        await asyncio.gather(*tasks)


def figures(results, start, end):
    """What the load saw from the fault's start until `end`."""
    inside = [r for r in results if start <= r[0] < end]
    failed = [r for r in inside if not r[3]]
    last_failed = max((r[0] for r in failed), default=start)
    ok_after = [r[1] for r in results if r[0] >= last_failed and r[2] == "good" and r[3]]
    until_ok = (min(ok_after) - start) if ok_after else float("nan")
    longest = max((r[1] - r[0] for r in inside), default=0.0)
    return {"logins": len(inside), "failed": len(failed), "longest_wait_s": round(longest, 2),
            "until_logins_succeed_s": round(until_ok, 2)}


async def faults(cluster, load, ledger, only, hold, log):
    """Applies the faults one after another while the load runs; returns their windows."""
    windows = []

    async def step(*args):
        await asyncio.to_thread(cluster.step, *args)

    async def settle(seconds):
        await asyncio.sleep(seconds)

    await settle(2)
    if "writer" in only:
        node = cluster.writer()
        log(f"faults: killing the writer db{node}")
        t = time.monotonic()
        await step("_kill-db", node)
        await settle(hold)
        await step("_start-db", node)
        log(f"faults: db{node} back and Synced, {time.monotonic() - t:.1f} s after the kill; writer now db{cluster.writer()}")
        await settle(2)
        windows.append((f"kill writer db{node}", t, time.monotonic()))
    if "instance" in only:
        webs = cluster.step("_running-webs").stdout.split()
        web = webs[0]
        log(f"faults: killing instance web{web}")
        t = time.monotonic()
        await step("_kill-web", web)
        await settle(hold)
        await step("_start-web", web)
        await settle(2)
        windows.append((f"kill instance web{web}", t, time.monotonic()))
    if "partition" in only:
        writer = cluster.writer()
        node = next(n for n in (1, 2, 3) if n != writer)
        log(f"faults: cutting standby db{node} off")
        t = time.monotonic()
        await step("_partition", node)
        # Long enough for the cluster to evict it (its inactive timeout is 4 s).
        await settle(max(hold, 6))
        await step("_heal", node)
        for _ in range(600):
            if cluster.step("_synced", node, check=False).returncode == 0:
                break
            await asyncio.sleep(0.1)
        log(f"faults: db{node} healed and Synced, {time.monotonic() - t:.1f} s after the cut")
        await settle(2)
        windows.append((f"partition standby db{node}", t, time.monotonic()))
    await settle(2)
    return windows


def dump(cluster, node, where=""):
    out = cluster.sql(node, "SELECT id, IFNULL(user_id, 'N'), HEX(login), HEX(ip), succeeded FROM login_log" + where)
    rows = []
    for line in out.splitlines():
        i, uid, login, ip, succeeded = line.split("\t")
        rows.append((int(i), None if uid == "N" else int(uid), bytes.fromhex(login), bytes.fromhex(ip), int(succeeded)))
    return rows


def wait_converged(cluster, log):
    """Until every node is Synced with an empty apply queue and the same newest row."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            states = [cluster.sql(n, "SELECT (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                                     "VARIABLE_NAME = 'wsrep_local_state_comment'), (SELECT VARIABLE_VALUE FROM "
                                     "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'wsrep_local_recv_queue'), "
                                     "(SELECT MAX(id) FROM login_log)").split() for n in (1, 2, 3)]
            if all(s[0] == "Synced" and s[1] == "0" for s in states) and len({s[2] for s in states}) == 1:
                return True
        except RuntimeError:
            pass
        time.sleep(0.2)
    log("faults: the nodes did not converge within 60 s")
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--results", default="/dev/null")
    parser.add_argument("--quick", action="store_true", help="faults held 2 s instead of 4 s")
    parser.add_argument("--only", default="writer,instance,partition",
                        help="comma-separated faults: writer, instance, partition")
    args = parser.parse_args()
    only = set(args.only.split(","))
    unknown = only - {"writer", "instance", "partition"}
    if unknown:
        print(f"faults: unknown fault {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    hold = 2 if args.quick else 4
    log = lambda text: print(text, file=sys.stderr, flush=True)  # noqa: E731

    cluster = Cluster(args.script)
    run = "flt" + secrets.token_hex(3)
    accounts = make_accounts(cluster, run)
    ledger = Ledger(accounts)
    load = Load(args.url, ledger, accounts, run)

    async def drive():
        stop = asyncio.Event()
        runner = asyncio.create_task(load.run_until(stop))
        try:
            return await faults(cluster, load, ledger, only, hold, log)
        finally:
            stop.set()
            await runner

    t_begin = time.monotonic()
    windows = asyncio.run(drive())
    elapsed = time.monotonic() - t_begin
    # The writer's outage, as the service saw it: from the kill until the first login begun
    # after it succeeded. A refusal overlapping it may lack its row: in flight on the dying
    # writer (the decision sent, its answer lost: never sent again), or begun while HAProxy
    # had no writer to connect to.
    for name, start, _ in windows:
        if name.startswith("kill writer"):
            ok = [r[1] for r in load.results if r[0] >= start and r[2] == "good" and r[3]]
            # At least the time HAProxy takes to see the writer's check fail (2 checks
            # 250 ms apart) and its successor's pass (one more).
            ledger.kill_windows.append((start, max(min(ok) if ok else float("inf"), start + 1.0)))

    problems = []
    if not wait_converged(cluster, log):
        problems.append("nodes did not converge")
    # The attempts against the rows of this run, on every node.
    where = f" WHERE ip LIKE '{run}-%'"
    per_node = {n: dump(cluster, n, where) for n in (1, 2, 3)}
    checks = {}
    examples = []
    for n, rows in per_node.items():
        got = verify(ledger, ledger.attempts, rows, examples if n == 1 else None)
        checks[n] = got
    base = checks[1]
    for key in ("lost", "lost_successes", "doubled", "wrong_row", "stray_rows", "zero_user"):
        if any(c[key] for c in checks.values()):
            problems.append(f"{key}={max(c[key] for c in checks.values())}")
    if len({tuple(sorted(c.items())) for c in checks.values()}) != 1:
        problems.append("the nodes differ in the attempts' rows")
    # Right passwords: each must reach the user page. Only a login in flight on the killed
    # instance may fail, and only as a request the proxy could not complete (no answer, or
    # a 5xx): a refusal always comes from a live instance, whose database was to decide it.
    in_instance = [(s, e) for name, s, e in windows if name.startswith("kill instance")]
    right = [r for r in load.results if r[2] == "good"]
    right_refused = [r for r in right if r[4] == "/"]
    right_failed = [r for r in right if not r[3] and r[4] != "/"
                    and not any(s <= r[0] < e for s, e in in_instance)]
    if right_refused:
        problems.append(f"right_refused={len(right_refused)}")
    if right_failed:
        problems.append(f"right_failed_outside_killed_instance={len(right_failed)}")
    sums = {n: cluster.sql(n, "CHECKSUM TABLE login_log, users, ip_state, user_state") for n in (1, 2, 3)}
    sums = {n: " ".join(line.split("\t")[1] for line in s.splitlines()) for n, s in sums.items()}
    if len(set(sums.values())) != 1:
        problems.append("checksums differ: " + "; ".join(f"db{n} {s}" for n, s in sums.items()))
    reports = {n: cluster.step("_report", n).stdout for n in (1, 2, 3)}
    if len(set(reports.values())) != 1:
        problems.append("the report differs between nodes")
    report = json.loads(reports[1])
    banned, locked = recount(dump(cluster, 1))
    if sorted(report["banned_ips"]) != banned or sorted(report["locked_users"]) != locked:
        problems.append("the report differs from a recount of the log")

    lines = [f"Cluster fault run, {time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC: {WORKERS} connections of logins "
             f"(60 % right passwords, 25 % wrong, 15 % unknown names) for {elapsed:.1f} s, faults held {hold} s",
             ""]
    lines.append(f"{'fault':<26} {'logins':>7} {'failed':>7} {'longest wait (s)':>17} {'until logins succeed (s)':>25}")
    for name, start, end in windows:
        f = figures(load.results, start, end)
        lines.append(f"{name:<26} {f['logins']:>7} {f['failed']:>7} {f['longest_wait_s']:>17} {f['until_logins_succeed_s']:>25}")
    outside = [r for r in load.results if not any(s <= r[0] < e for _, s, e in windows)]
    lines.append(f"{'(outside the faults)':<26} {len(outside):>7} {sum(1 for r in outside if not r[3]):>7}")
    lines.append("")
    for start, end in ledger.kill_windows:
        lines.append(f"writer outage (from the kill until the first login begun after it succeeded, "
                     f"at least the 1 s HAProxy takes to switch): {end - start:.2f} s")
    lines.append("attempts: " + " ".join(f"{k}={v}" for k, v in sorted(base.items())))
    lines.append(f"right passwords: {len(right)}, refused {len(right_refused)}, failed otherwise outside the "
                 f"killed instance {len(right_failed)}")
    for r in right_refused[:6]:
        name, start = next(((n, s) for n, s, e in windows if s <= r[0] < e), ("the run", t_begin))
        lines.append(f"right password refused: {r[5]}, begun {r[0] - start:.2f} s after the start of "
                     f"'{name}', took {r[1] - r[0]:.2f} s")
    lines.append("checksums (login_log users ip_state user_state), equal on db1 db2 db3: "
                 + ("yes " + sums[1] if len(set(sums.values())) == 1 else "NO"))
    lines.append(f"report equal on every node and to the recount: {'yes' if not [p for p in problems if 'report' in p] else 'NO'}"
                 f" ({len(report['banned_ips'])} banned, {len(report['locked_users'])} locked)")
    t_first = windows[0][1] if windows else t_begin
    for text in examples:
        token = text.split(":")[1]
        a = next((a for a in ledger.attempts if a.ip.decode() == token), None)
        when = f" (begun {a.t0 - t_first:.2f} s after the first fault, took {a.t1 - a.t0:.2f} s)" if a else ""
        lines.append("example: " + text + when)
    for name, start, end in windows:
        for r in [r for r in load.results if start <= r[0] < end and not r[3]][:4]:
            lines.append(f"failed in '{name}': begun {r[0] - start:.2f} s after its start, took {r[1] - r[0]:.2f} s, "
                         f"{r[2]} login {r[5]}, answer {r[4] or 'none'}")
    lines.append("faults " + ("pass" if not problems else "FAIL " + "; ".join(problems)))
    text = "\n".join(lines)
    print(text)
    with open(args.results, "a") as out:
        out.write(f"\n## scripts/cluster faults{' --quick' if args.quick else ''}"
                  f"{' --only ' + args.only if args.only != 'writer,instance,partition' else ''}\n\n```\n{text}\n```\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
