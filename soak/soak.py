#!/usr/bin/env python3
"""Load and fault suite: runs the real service in production mode against a private
MariaDB, drives it with load and faults, and prints one line per check:

    NAME pass|FAIL <figures>

then a summary; the exit status is 1 when any check failed.
"""

import argparse
import asyncio
import hashlib
import json
import multiprocessing
import os
import random
import resource
import secrets
import signal
import socket
import subprocess
import sys
import time
from collections import Counter, defaultdict
from pathlib import Path

from client import Connection, form
from dbproxy import CuttingProxy
from scraper import Scraper

ROOT = Path(__file__).resolve().parent.parent
BINARY = ROOT / "build" / "qiro-web"
DATADIR = ROOT / "var" / "soak-db"
LOGDIR = ROOT / "var" / "soak"
HTTP_PORT = 8080

NOTICE_WRONG = "Wrong username or password"
NOTICE_LOCKED = "This account is locked."
NOTICE_BANNED = "You're banned."
NOTICE_LOGGED_OUT = "You must be logged in"
STATIC_PATHS = ["/css/style.css", "/robots.txt", "/img/qiro.svg"]
FORM_TYPE = {"Content-Type": "application/x-www-form-urlencoded"}

now = time.monotonic


def raise_nofile():
    """Lifts the soft descriptor limit to the hard one (10,000 connections need it)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def ms(seconds):
    return f"{seconds * 1000:.2f}"


# ---------------------------------------------------------------------------- database


class Database:
    """The private MariaDB of the suite, driven through scripts/db and the mariadb CLI."""

    def __init__(self):
        self.port = None
        self.env = {}

    def start(self, port="auto"):
        subprocess.run(
            [str(ROOT / "scripts" / "db"), "start", "--datadir", str(DATADIR), "--port", str(port)],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        out = subprocess.run(
            [str(ROOT / "scripts" / "db"), "env", "--datadir", str(DATADIR)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        self.env = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.port = int(self.env["QIRO_DB_PORT"])

    def pid(self):
        return int((DATADIR / "mysqld.pid").read_text().strip())

    def signal(self, sig):
        os.kill(self.pid(), sig)

    def kill(self):
        pid = self.pid()
        os.kill(pid, signal.SIGKILL)
        # Not our child: wait until it is gone (or only a zombie is left).
        while True:
            try:
                state = Path(f"/proc/{pid}/stat").read_text().split(")")[1].split()[0]
            except (FileNotFoundError, ProcessLookupError):
                return
            if state in ("Z", "X"):
                return
            time.sleep(0.005)

    def sql(self, query):
        result = subprocess.run(
            [
                "mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(self.port),
                "-u", self.env["QIRO_DB_USER"], "-N", "-B", "-e", query, self.env["QIRO_DB_NAME"],
            ],
            env={**os.environ, "MYSQL_PWD": self.env["QIRO_DB_PASSWORD"]},
            check=True,
            capture_output=True,
        )
        return [line.split(b"\t") for line in result.stdout.splitlines()]

    def ready(self):
        """True when the server sends its greeting on a new connection."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as s:
                return len(s.recv(16)) > 4
        except OSError:
            return False


def make_accounts(db, names):
    """Replaces the accounts and empties the attempt log; returns {login: (id, password)}."""
    statements = ["DELETE FROM users", "TRUNCATE TABLE login_log"]
    passwords = {}
    for name in names:
        password = "pw-" + secrets.token_hex(6)
        salt = secrets.token_hex(8)
        digest = hashlib.sha256(f"{password}:{salt}".encode()).hexdigest()
        passwords[name] = password
        statements.append(
            f"INSERT INTO users (login, password_hash, salt) VALUES ('{name}', '{digest}', '{salt}')"
        )
    db.sql(";".join(statements))
    ids = {row[1].decode(): int(row[0]) for row in db.sql("SELECT id, login FROM users")}
    return {name: (ids[name], passwords[name]) for name in names}


def dump_log(db):
    rows = db.sql("SELECT id, IFNULL(user_id, 'N'), HEX(login), HEX(ip), succeeded FROM login_log")
    return [
        (
            int(r[0]),
            None if r[1] == b"N" else int(r[1]),
            bytes.fromhex(r[2].decode()),
            bytes.fromhex(r[3].decode()),
            int(r[4]),
        )
        for r in rows
    ]


# ----------------------------------------------------------------------------- service


class Service:
    """The service under test, started from webapp/app in production mode."""

    def __init__(self, db, scrape=False):
        self.db = db
        self.proc = None
        self.db_port = None
        self.secret = secrets.token_urlsafe(32)
        # With --scrape: the private listener on, scraped every second while it runs.
        self.scrape = scrape
        self.scraper = None
        self.tag = None
        self.scrapes = self.scrape_failures = 0
        self.scrape_slowest = 0.0
        self.scrape_examples = []

    def start(self, tag, db_port=None):
        self.stop()
        self.tag = tag
        self.db_port = db_port or self.db.port
        env = {
            **os.environ,
            **self.db.env,
            "QIRO_DB_PORT": str(self.db_port),
            "QIRO_ENV": "production",
            "QIRO_SESSION_SECRET": self.secret,
        }
        metrics_port = None
        if self.scrape:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                metrics_port = s.getsockname()[1]
            env["QIRO_METRICS_ADDR"] = f"127.0.0.1:{metrics_port}"
        LOGDIR.mkdir(parents=True, exist_ok=True)
        with open(LOGDIR / f"server-{tag}.err", "wb") as err:
            self.proc = subprocess.Popen(
                [str(BINARY)],
                cwd=ROOT / "webapp" / "app",
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=err,
                preexec_fn=raise_nofile,
            )
        deadline = now() + 10
        while now() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"qiro-web exited at start with status {self.proc.returncode}")
            try:
                socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=0.2).close()
                if metrics_port:
                    self.scraper = Scraper(metrics_port).start()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("qiro-web does not listen on port 8080")

    def ensure(self, tag):
        if not self.alive() or self.db_port != self.db.port:
            self.start(tag)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def status_field(self, name):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(name + ":"):
                return int(line.split()[1])
        return 0

    def rss_mb(self):
        return self.status_field("VmRSS") / 1024

    def threads(self):
        return self.status_field("Threads")

    def stop(self):
        if self.scraper is not None:
            self.scraper.stop()
            self.scrapes += self.scraper.done
            self.scrape_failures += self.scraper.failed
            self.scrape_slowest = max(self.scrape_slowest, self.scraper.slowest)
            # Each failure named with the server it scraped (the check that started it).
            self.scrape_examples += [f"{e}:{self.tag}" for e in self.scraper.examples]
            self.scraper = None
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.proc = None


# ------------------------------------------------------------------- attempts recorded


class Attempt:
    __slots__ = ("login", "ip", "uid", "t0", "t1", "location", "aborted")

    def __init__(self, login, ip, uid, t0, t1, location, aborted=False):
        self.login, self.ip, self.uid = login, ip, uid
        self.t0, self.t1, self.location, self.aborted = t0, t1, location, aborted


class Ledger:
    """Every login attempt the suite made, with the answer it got."""

    def __init__(self, accounts):
        self.accounts = accounts
        self.attempts = []
        self.counter = 0
        self.kill_windows = []  # (start, end) of database outages

    def token(self, tag):
        self.counter += 1
        return f"{tag}-{self.counter}.soak"

    def add(self, login, ip, t0, t1, location, aborted=False):
        uid = self.accounts[login][0] if login in self.accounts else None
        self.attempts.append(Attempt(login.encode(), ip.encode(), uid, t0, t1, location, aborted))

    def overlaps_kill(self, a):
        return any(a.t0 <= end and a.t1 >= start for start, end in self.kill_windows)


async def login(conn, ledger, name, password, ip):
    """Posts one attempt and records it; a failed exchange is recorded without answer."""
    t0 = now()
    headers = {**FORM_TYPE, "X-Forwarded-For": ip}
    try:
        answer = await conn.request("POST", "/login", headers, form(login=name, password=password))
    except Exception:
        ledger.add(name, ip, t0, now(), None)
        raise
    ledger.add(name, ip, t0, now(), answer.header("location") if answer.status == 302 else None)
    return answer


def verify(ledger, attempts, rows, examples=None):
    """Compares recorded attempts with the rows of login_log; returns the figures. The
    first few lost and wrong rows are described in `examples` when it is a list."""

    def example(kind, a, row=None):
        if examples is not None and len(examples) < 6:
            got = "none" if row is None else f"user{row[1]}/succeeded{row[4]}"
            examples.append(
                f"{kind}:{a.ip.decode(errors='replace')}:answer={a.location}:"
                f"user{a.uid}:row={got}:outage={ledger.overlaps_kill(a)}"
            )

    by_key = defaultdict(list)
    by_ip = defaultdict(list)
    for row in rows:
        by_key[(row[2], row[3])].append(row)
        by_ip[row[3]].append(row)
    figures = Counter(attempts=len(attempts))
    known_keys, aborted_ips = set(), set()
    for a in attempts:
        if a.aborted:
            aborted_ips.add(a.ip)
            figures["aborted"] += 1
            found = by_ip.get(a.ip, [])
            figures["aborted_rows"] += len(found)
            figures["doubled"] += len(found) > 1
            continue
        known_keys.add((a.login, a.ip))
        found = by_key.get((a.login, a.ip), [])
        overlapped = ledger.overlaps_kill(a)
        if len(found) > 1:
            figures["doubled"] += 1
            continue
        if not found:
            # Only a refusal that overlapped an outage of the database may lack its row: a
            # success is granted only once its row is written, and a refusal is recorded
            # whenever the database takes the row.
            if a.location is None:
                figures["unanswered_missing"] += 1
            elif a.location == "/mypage":
                figures["lost"] += 1
                figures["lost_successes"] += 1
                example("lost", a)
            elif overlapped:
                figures["missing_in_outage"] += 1
            else:
                figures["lost"] += 1
                example("lost", a)
            continue
        _, uid, _, _, succeeded = found[0]
        if uid is None and a.uid is not None and overlapped and a.location != "/mypage":
            # The account lookup failed in the outage and the insert went through: the row
            # names no account, and the attempt must have been refused.
            figures["null_user_in_outage"] += 1
            if succeeded != 0:
                figures["wrong_row"] += 1
                example("wrong_row", a, found[0])
            continue
        if (uid == a.uid and succeeded == 1 and a.location == "/" and overlapped):
            # The success was recorded, and the connection broke before its answer while
            # the database was going down: nothing could tell the service the outcome, so
            # it refused. The row is true to the credentials; the refusal is the safe side.
            figures["success_refused_in_outage"] += 1
            continue
        if uid != a.uid or (a.location is not None and succeeded != (a.location == "/mypage")):
            figures["wrong_row"] += 1
            figures["zero_user"] += uid == 0
            example("wrong_row", a, found[0])
    for key, found in by_key.items():
        if key not in known_keys and key[1] not in aborted_ips:
            figures["stray_rows"] += len(found)
    return figures


# ---------------------------------------------------------------------------- workload


class Outcome:
    __slots__ = ("kind", "t0", "t1", "status", "location", "notice", "error", "worker")

    def __init__(self, kind, t0, t1, status=None, location=None, notice=None, error=None):
        self.kind, self.t0, self.t1 = kind, t0, t1
        self.status, self.location, self.notice, self.error = status, location, notice, error
        self.worker = None


def judge(o, outage):
    """True when the answer is what the service must give: the normal answer, or where
    the request overlapped a database outage, the answer for a database failure."""
    if o.error is not None:
        return False
    down = outage is not None and o.t0 <= outage[1] and o.t1 >= outage[0]
    if o.kind in ("index", "static"):
        return o.status == 200
    if o.kind == "mypage":
        return o.status == 200 or (down and o.status == 302 and o.location == "/")
    if o.kind == "report":
        return o.status == 200 or (down and o.status == 503)
    if o.status != 302:
        return False
    if o.kind == "login_good":
        if o.location == "/mypage":
            return True
        return down and o.location == "/" and o.notice == NOTICE_WRONG
    if o.kind == "login_bad":
        return o.location == "/" and o.notice in (NOTICE_WRONG, NOTICE_LOCKED)
    if o.kind == "login_unknown":
        return o.location == "/" and o.notice == NOTICE_WRONG
    return False


class Mix:
    """The mixed workload: pages, static files, the user page and logins."""

    def __init__(self, ctx, tag):
        self.ctx = ctx
        self.tag = tag
        self.good = [n for n in ctx.accounts if n.startswith("good-")]
        self.bad = [n for n in ctx.accounts if n.startswith("bad-")]

    async def step(self, conn, rng):
        r = rng.random()
        t0 = now()
        if r < 0.35:
            kind, answer = "index", await conn.request("GET", "/")
        elif r < 0.55:
            kind, answer = "static", await conn.request("GET", rng.choice(STATIC_PATHS))
        elif r < 0.70:
            cookie = {"Cookie": f"morvek_web_session={self.ctx.cookie}"}
            kind, answer = "mypage", await conn.request("GET", "/mypage", cookie)
        else:
            ip = self.ctx.ledger.token(self.tag)
            r = rng.random()
            if r < 0.5:
                kind, name = "login_good", rng.choice(self.good)
                password = self.ctx.accounts[name][1]
            elif r < 0.8:
                kind, name, password = "login_bad", rng.choice(self.bad), "wrong"
            else:
                kind, name, password = "login_unknown", "nobody-" + ip, "wrong"
            answer = await login(conn, self.ctx.ledger, name, password, ip)
        return Outcome(kind, t0, now(), answer.status, answer.header("location"), answer.notice())

    async def report(self, conn):
        t0 = now()
        answer = await conn.request("GET", "/report")
        if answer.status == 200:
            json.loads(answer.body)
        return Outcome("report", t0, now(), answer.status)


async def run_workers(mix, count, stop, sink, report_every=None, seed=0):
    """Runs `count` keep-alive connections of the mix until `stop` is set; one of them
    asks for the report every `report_every` seconds instead. Outcomes go to `sink`."""

    async def worker(i):
        rng = random.Random(seed * 100003 + i)
        conn = None
        next_report = now() + (report_every or 0)
        # Spread the start so that a thousand connects do not arrive in one burst.
        await asyncio.sleep(rng.random() * 0.5)
        while not stop.is_set():
            t0 = now()
            try:
                if conn is None or conn.closed:
                    conn = await Connection.open()
                if report_every and i == 0:
                    if now() < next_report:
                        await asyncio.sleep(0.05)
                        continue
                    next_report = now() + report_every
                    outcome = await mix.report(conn)
                else:
                    outcome = await mix.step(conn, rng)
            except Exception as e:  # a failed request: counted, then a new connection
                outcome = Outcome("error", t0, now(), error=repr(e))
                if conn is not None:
                    conn.close()
                conn = None
            outcome.worker = i
            sink(outcome)
        if conn is not None:
            conn.close()

    await asyncio.gather(*(worker(i) for i in range(count)))


class Tally:
    """Counts outcomes as they come; keeps them when asked to."""

    def __init__(self, keep=False):
        self.keep = keep
        self.items = []
        self.kinds = Counter()
        self.failed = 0
        self.s5xx = 0
        self.wrong = 0
        self.examples = []
        self.latencies = []

    def __call__(self, o):
        self.kinds[o.kind] += 1
        if self.keep:
            self.items.append(o)
            return
        self.latencies.append(o.t1 - o.t0)
        self.count(o, None)

    def count(self, o, outage):
        if o.error is not None:
            self.failed += 1
        elif o.status >= 500 and not judge(o, outage):
            self.s5xx += 1
        if not judge(o, outage):
            self.wrong += 1
            if len(self.examples) < 3:
                self.examples.append(
                    f"{o.kind}:{o.status}:{o.location}:{o.notice}:{o.error}".replace(" ", "_")
                )

    def total(self):
        return sum(self.kinds.values())


# ------------------------------------------------------------------------------ checks


class Context:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.db = Database()
        self.service = Service(self.db, scrape=args.scrape)
        self.accounts = {}
        self.ledger = None
        self.cookie = None
        self.results = []

    def report(self, name, ok, **figures):
        text = " ".join(f"{k}={v}" for k, v in figures.items())
        line = f"{name} {'pass' if ok else 'FAIL'} {text}".rstrip()
        print(line, flush=True)
        self.results.append((name, ok))

    def q(self, full, quick):
        return quick if self.quick else full


async def take_cookie(ctx):
    """Logs the cookie account in and keeps its session cookie for the user page."""
    name = "cookie-user"
    conn = await Connection.open()
    answer = await login(conn, ctx.ledger, name, ctx.accounts[name][1], ctx.ledger.token("cookie"))
    conn.close()
    if answer.header("location") != "/mypage" or not answer.cookie():
        raise RuntimeError("the cookie account cannot log in")
    ctx.cookie = answer.cookie()


class Coverage:
    """Which kinds of request each connection has made; passes every outcome on to `sink`."""

    KINDS = {"index", "static", "mypage", "login"}

    def __init__(self, sink, conns):
        self.sink = sink
        self.missing = {i: set(self.KINDS) for i in range(1, conns)}
        self.missing[0] = {"report"}  # the first connection asks for the report only

    def __call__(self, o):
        self.sink(o)
        left = self.missing.get(o.worker)
        if left is not None and o.error is None:
            left.discard("login" if o.kind.startswith("login") else o.kind)
            if not left:
                del self.missing[o.worker]

    def complete(self):
        return not self.missing


async def check_load(ctx):
    svc = ctx.service
    svc.start("load")
    conns = ctx.q(1000, 100)
    warm, duration = ctx.q(10, 3), ctx.q(60, 10)
    tally = Tally()
    coverage = Coverage(tally, conns)
    stop = asyncio.Event()
    task = asyncio.create_task(
        run_workers(Mix(ctx, "load"), conns, stop, coverage, report_every=ctx.q(5, 2), seed=1)
    )
    # Warm-up ends after `warm` seconds, once the workload is in its steady mix: every
    # connection has made each kind of request (the first one: the report) at least once,
    # so that what each connection keeps for its kinds of answer is part of the baseline.
    started = now()
    await asyncio.sleep(warm)
    while not coverage.complete() and now() - started < 3 * warm:
        await asyncio.sleep(0.1)
    warm_s = now() - started
    mixed = coverage.complete()
    rss_warm = svc.rss_mb()
    threads_peak = svc.threads()
    requests_warm = tally.total()
    for _ in range(duration):
        await asyncio.sleep(1)
        threads_peak = max(threads_peak, svc.threads())
    rss_end = svc.rss_mb()
    stop.set()
    await task
    measured = tally.total() - requests_warm
    change = (rss_end - rss_warm) / rss_warm
    ok = (
        svc.alive()
        and tally.failed == 0
        and tally.s5xx == 0
        and tally.wrong == 0
        and mixed
        and abs(change) <= 0.10
    )
    ctx.report(
        "load",
        ok,
        connections=conns,
        warm_s=f"{warm_s:.1f}",
        mixed=mixed,
        seconds=duration,
        requests=tally.total(),
        rate=f"{measured / duration:.0f}/s",
        logins=sum(v for k, v in tally.kinds.items() if k.startswith("login")),
        reports=tally.kinds["report"],
        failed=tally.failed,
        status5xx=tally.s5xx,
        wrong=tally.wrong,
        p50_ms=ms(percentile(tally.latencies, 50)),
        p99_ms=ms(percentile(tally.latencies, 99)),
        threads_peak=threads_peak,
        rss_warm_mb=f"{rss_warm:.1f}",
        rss_end_mb=f"{rss_end:.1f}",
        rss_change=f"{change * 100:+.1f}%",
        **({"examples": ",".join(tally.examples)} if tally.examples else {}),
    )


async def probe_latency(count, pause=0.0):
    """Latencies of `count` requests on one connection, alternating a page and a file."""
    conn = await Connection.open()
    latencies, bad = [], 0
    for i in range(count):
        path = "/" if i % 2 == 0 else STATIC_PATHS[i % 3]
        t0 = now()
        answer = await conn.request("GET", path)
        latencies.append(now() - t0)
        bad += answer.status != 200
        if pause:
            await asyncio.sleep(pause)
    conn.close()
    return latencies, bad


async def check_idle(ctx):
    svc = ctx.service
    svc.ensure("idle")
    want = ctx.q(10000, 1000)
    samples = ctx.q(400, 200)
    await probe_latency(50)  # warm the probe's path
    base, bad_base = await probe_latency(samples)
    threads_before = await settled_threads(svc)
    idle, open_errors = [], 0
    t_open = now()
    for start in range(0, want, 500):
        batch = await asyncio.gather(
            *(Connection.open() for _ in range(min(500, want - start))), return_exceptions=True
        )
        for c in batch:
            if isinstance(c, Exception):
                open_errors += 1
            else:
                idle.append(c)
    open_seconds = now() - t_open
    # Each connection is a coroutine on the server's event loops: holding them adds no
    # thread (the request on each, below, shows they were all accepted).
    await asyncio.sleep(1)
    threads_held = svc.threads()
    loaded, bad_loaded = await probe_latency(samples)

    # Every idle connection is still served: one request on each.
    async def use(c):
        try:
            return (await c.request("GET", STATIC_PATHS[1])).status == 200
        except Exception:
            return False
        finally:
            c.close()

    served = 0
    for start in range(0, len(idle), 1000):
        served += sum(await asyncio.gather(*(use(c) for c in idle[start : start + 1000])))
    p50_base, p50_idle = percentile(base, 50), percentile(loaded, 50)
    ok = (
        svc.alive()
        and open_errors == 0
        and threads_held <= threads_before + 2
        and bad_base == 0
        and bad_loaded == 0
        and served == want
        and p50_idle <= 2 * p50_base + 0.001
    )
    ctx.report(
        "idle",
        ok,
        idle_connections=len(idle),
        open_errors=open_errors,
        open_seconds=f"{open_seconds:.1f}",
        server_threads=threads_held,
        rss_mb=f"{svc.rss_mb():.1f}",
        base_p50_ms=ms(p50_base),
        base_p99_ms=ms(percentile(base, 99)),
        idle_p50_ms=ms(p50_idle),
        idle_p99_ms=ms(percentile(loaded, 99)),
        probe_errors=bad_base + bad_loaded,
        idle_served_after=served,
    )


async def db_ready_time(db, since):
    """Polls the database every 10 ms from `since` on; returns when it greets again."""
    while True:
        if await asyncio.to_thread(db.ready):
            return now()
        await asyncio.sleep(0.01)


async def mypage_probe(ctx, stop, samples, pause=0.01):
    """GET /mypage with the session cookie in a loop, recording (time, status)."""
    conn = None
    headers = {"Cookie": f"morvek_web_session={ctx.cookie}"}
    while not stop.is_set():
        try:
            if conn is None or conn.closed:
                conn = await Connection.open()
            answer = await conn.request("GET", "/mypage", headers)
            samples.append((now(), answer.status))
        except Exception:
            samples.append((now(), None))
            conn = None
        await asyncio.sleep(pause)


async def check_kill(ctx):
    svc, db = ctx.service, ctx.db
    svc.ensure("kill")
    tally = Tally(keep=True)
    stop = asyncio.Event()
    probes = []
    workers = asyncio.create_task(
        run_workers(Mix(ctx, "kill"), ctx.q(200, 30), stop, tally, report_every=1, seed=3)
    )
    probe = asyncio.create_task(mypage_probe(ctx, stop, probes))
    await asyncio.sleep(ctx.q(5, 2))
    t_kill = now()
    await asyncio.to_thread(db.kill)
    await asyncio.sleep(ctx.q(3, 2))
    alive_in_outage = svc.alive()
    ready = asyncio.create_task(db_ready_time(db, now()))
    await asyncio.to_thread(db.start, db.port)
    t_ready = await ready
    ctx.ledger.kill_windows.append((t_kill, t_ready))
    await asyncio.sleep(ctx.q(5, 2))
    stop.set()
    await asyncio.gather(workers, probe)
    # Answers may show the outage until the service has recovered, a second at most.
    outage = (t_kill, t_ready + 1.0)
    for o in tally.items:
        tally.count(o, outage)
    after = [t for t, status in probes if t >= t_ready and status == 200]
    recovery = (after[0] - t_ready) if after else float("inf")
    failed_after = sum(1 for t, s in probes if t > t_ready + 1.0 and s != 200)
    outage_answers = sum(
        1 for o in tally.items if o.t0 <= t_ready and o.t1 >= t_kill and o.error is None
    )
    ok = (
        alive_in_outage
        and svc.alive()
        and tally.failed == 0
        and tally.wrong == 0
        and recovery <= 1.0
        and failed_after == 0
    )
    ctx.report(
        "kill",
        ok,
        requests=tally.total(),
        in_outage=outage_answers,
        outage_s=f"{t_ready - t_kill:.2f}",
        failed=tally.failed,
        wrong=tally.wrong,
        recovery_ms=ms(recovery),
        probe_failures_after=failed_after,
        process_alive=svc.alive(),
        **({"examples": ",".join(tally.examples)} if tally.examples else {}),
    )


async def check_freeze(ctx):
    svc, db = ctx.service, ctx.db
    svc.ensure("freeze")
    tally = Tally(keep=True)
    stop = asyncio.Event()
    workers = asyncio.create_task(
        run_workers(Mix(ctx, "freeze"), ctx.q(100, 20), stop, tally, report_every=2, seed=4)
    )
    served_in_freeze = []

    async def page_probe():
        conn = await Connection.open()
        while not stop.is_set():
            t0 = now()
            answer = await conn.request("GET", "/")
            served_in_freeze.append((t0, now() - t0, answer.status))
            await asyncio.sleep(0.05)
        conn.close()

    pages = asyncio.create_task(page_probe())
    await asyncio.sleep(ctx.q(3, 2))
    freeze = ctx.q(10, 3)
    t_stop = now()
    db.signal(signal.SIGSTOP)
    try:
        await asyncio.sleep(freeze)
    finally:
        t_cont = now()
        db.signal(signal.SIGCONT)
    # Let every request held by the freeze finish, then stop.
    await asyncio.sleep(2)
    stop.set()
    done = await asyncio.wait([workers], timeout=60)
    hung = not done[0]
    await pages
    for o in tally.items:
        tally.count(o, None)
    db_kinds = ("mypage", "report", "login_good", "login_bad", "login_unknown")
    waited = [o for o in tally.items if o.kind in db_kinds and o.t0 < t_cont and o.t1 > t_cont]
    drain = max((o.t1 - t_cont for o in waited), default=0.0)
    # The report is timed apart: on a large log it runs for many seconds by itself, and
    # its own running time would pass for a slow recovery from the freeze.
    logins_pages = [o for o in waited if o.kind != "report"]
    reports = [o for o in waited if o.kind == "report"]
    drain_other = max((o.t1 - t_cont for o in logins_pages), default=0.0)
    drain_report = max((o.t1 - t_cont for o in reports), default=0.0)
    during = [x for x in served_in_freeze if t_stop + 0.5 <= x[0] <= t_cont - 0.5]
    ok = (
        svc.alive()
        and not hung
        and tally.failed == 0
        and tally.wrong == 0
        and len(waited) > 0
        and len(during) > 0
        and all(s == 200 for _, _, s in during)
    )
    ctx.report(
        "freeze",
        ok,
        frozen_s=f"{t_cont - t_stop:.1f}",
        requests=tally.total(),
        waited=len(waited),
        longest_wait_s=f"{max((o.t1 - o.t0 for o in waited), default=0):.1f}",
        drained_after_cont_s=f"{drain:.2f}",
        drained_without_report_s=f"{drain_other:.2f}",
        report_drained_after_cont_s=f"{drain_report:.2f}" if reports else "none",
        pages_in_freeze=len(during),
        page_p50_in_freeze_ms=ms(percentile([x[1] for x in during], 50)),
        failed=tally.failed,
        wrong=tally.wrong,
        hung=hung,
        **({"examples": ",".join(tally.examples)} if tally.examples else {}),
    )


async def abuse(duration, interval, result):
    """The abusive clients of the slow check; runs in a process of its own, so that the
    normal client's measurements do not share an event loop with them."""
    figures = Counter()
    aborted_ips = []
    deadline = now() + duration

    async def cut_request(i):
        rng = random.Random(i)
        n = 0
        while now() < deadline:
            try:
                conn = await Connection.open()
                if rng.random() < 0.5:
                    raw = Connection.encode("GET", "/", {"Cookie": f"x={'a' * 200}"})
                    conn.writer.write(raw[: rng.randrange(1, len(raw) - 1)])
                    figures["cut_heads"] += 1
                else:
                    n += 1
                    ip = f"cut-{i}-{n}.soak"
                    body = form(login="nobody-" + ip, password="wrong")
                    raw = Connection.encode("POST", "/login", {**FORM_TYPE, "X-Forwarded-For": ip})
                    raw = raw.replace(b"Content-Length: 0", f"Content-Length: {len(body)}".encode())
                    conn.writer.write(raw + body[: rng.randrange(0, len(body) - 1)])
                    aborted_ips.append(ip)
                    figures["cut_bodies"] += 1
                await conn.writer.drain()
                await asyncio.sleep(rng.random() * 0.05)
                conn.close(reset=rng.random() < 0.5)
            except OSError:
                figures["cut_errors"] += 1
            await asyncio.sleep(0.02)

    async def cut_response(i):
        rng = random.Random(1000 + i)
        while now() < deadline:
            try:
                conn = await Connection.open()
                conn.writer.write(Connection.encode("GET", "/") * 20)
                await conn.writer.drain()
                await conn.reader.readexactly(rng.randrange(1, 3000))
                conn.close(reset=rng.random() < 0.5)
                figures["cut_answers"] += 1
            except (OSError, asyncio.IncompleteReadError):
                figures["cut_errors"] += 1
            await asyncio.sleep(0.02)

    async def slow_sender():
        """Sends its request one byte every `interval` seconds."""
        conn = await Connection.open()
        raw = Connection.encode("GET", "/")
        started = now()
        for i in range(len(raw)):
            conn.writer.write(raw[i : i + 1])
            await conn.writer.drain()
            await asyncio.sleep(interval)
            if now() > started + duration:
                conn.writer.write(raw[i + 1 :])
                break
        answer = await conn.read_answer()
        conn.close()
        return answer.status == 200

    async def slow_reader():
        """Asks for many answers at once and reads them 64 bytes every `interval` seconds."""
        sock = socket.create_connection(("127.0.0.1", HTTP_PORT))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        loop = asyncio.get_running_loop()
        count = 100
        await loop.sock_sendall(sock, Connection.encode("GET", STATIC_PATHS[0]) * count)
        received = bytearray()
        while now() < deadline:
            chunk = await loop.sock_recv(sock, 64)
            if not chunk:
                break
            received += chunk
            await asyncio.sleep(interval)
        # Then the rest at full speed: every answer must be there.
        reader, writer = await asyncio.open_connection(sock=sock, limit=1 << 22)
        conn = Connection(reader, writer)
        reader._buffer[:0] = received  # the bytes read so far go back in front
        ok = 0
        for _ in range(count):
            ok += (await conn.read_answer()).status == 200
        conn.close()
        return ok == count

    senders = [asyncio.create_task(slow_sender()) for _ in range(20)]
    readers = [asyncio.create_task(slow_reader()) for _ in range(10)]
    cutters = [asyncio.create_task(cut_request(i)) for i in range(20)]
    cutters += [asyncio.create_task(cut_response(i)) for i in range(20)]
    await asyncio.gather(*cutters)
    figures["slow_senders_ok"] = sum(await asyncio.gather(*senders))
    figures["slow_readers_ok"] = sum(await asyncio.gather(*readers))
    result.put((dict(figures), aborted_ips))


def abuse_process(duration, interval, result):
    raise_nofile()
    asyncio.run(abuse(duration, interval, result))


async def check_slow(ctx):
    svc = ctx.service
    svc.ensure("slow")
    mix = Mix(ctx, "slow")
    base = Tally()
    await run_workers_for(mix, 16, base, ctx.q(5, 2), seed=5)
    threads_base = await settled_threads(svc)

    abused = Tally()
    stop = asyncio.Event()
    normal = asyncio.create_task(run_workers(mix, 16, stop, abused, seed=6))
    duration = ctx.q(30, 8)
    spawn = multiprocessing.get_context("spawn")
    result = spawn.Queue()
    child = spawn.Process(target=abuse_process, args=(duration, ctx.q(1.0, 0.25), result))
    child.start()
    threads_peak = 0
    # The child ends only once its result has been taken from the queue.
    outcome = asyncio.create_task(asyncio.to_thread(result.get, True, duration + 120))
    while not outcome.done():
        await asyncio.wait([outcome], timeout=1)
        threads_peak = max(threads_peak, svc.threads())
    figures, aborted_ips = outcome.result()
    child.join()
    stop.set()
    await normal
    t = now()
    for ip in aborted_ips:
        ctx.ledger.add("nobody-" + ip, ip, t, t, None, aborted=True)
    # Every connection thread of the abusive clients must end once they are gone.
    settle = now() + 15
    while svc.threads() > threads_base and now() < settle:
        await asyncio.sleep(0.2)
    threads_after = svc.threads()
    p50_base, p50_abused = percentile(base.latencies, 50), percentile(abused.latencies, 50)
    ok = (
        svc.alive()
        and base.failed + abused.failed == 0
        and base.wrong + abused.wrong == 0
        and figures.get("slow_senders_ok") == 20
        and figures.get("slow_readers_ok") == 10
        and threads_after <= threads_base
        and p50_abused <= 2 * p50_base + 0.002
    )
    ctx.report(
        "slow",
        ok,
        normal_requests=abused.total(),
        normal_failed=abused.failed + base.failed,
        normal_wrong=abused.wrong + base.wrong,
        base_p50_ms=ms(p50_base),
        abused_p50_ms=ms(p50_abused),
        abused_p99_ms=ms(percentile(abused.latencies, 99)),
        cut_heads=figures.get("cut_heads", 0),
        cut_bodies=figures.get("cut_bodies", 0),
        cut_answers=figures.get("cut_answers", 0),
        cut_errors=figures.get("cut_errors", 0),
        slow_senders_ok=f"{figures.get('slow_senders_ok', 0)}/20",
        slow_readers_ok=f"{figures.get('slow_readers_ok', 0)}/10",
        threads_base=threads_base,
        threads_peak=threads_peak,
        threads_after=threads_after,
    )


async def settled_threads(svc):
    """The server's thread count once connections closed a moment ago have ended."""
    count = svc.threads()
    for _ in range(50):
        await asyncio.sleep(0.2)
        later = svc.threads()
        if later == count:
            return count
        count = later
    return count


async def run_workers_for(mix, count, sink, seconds, seed):
    stop = asyncio.Event()
    task = asyncio.create_task(run_workers(mix, count, stop, sink, seed=seed))
    await asyncio.sleep(seconds)
    stop.set()
    await task


async def check_proxy(ctx):
    svc, db = ctx.service, ctx.db
    proxy = CuttingProxy(db.port, cut_every=3)
    await proxy.start()
    first = len(ctx.ledger.attempts)
    tally = Tally()
    try:
        svc.start("proxy", db_port=proxy.port)
        await run_workers_for(Mix(ctx, "proxy"), 8, tally, ctx.q(10, 4), seed=7)
        alive = svc.alive()
    finally:
        svc.stop()
        await proxy.stop()
    attempts = ctx.ledger.attempts[first:]
    examples = []
    figures = verify(ctx.ledger, attempts, dump_log(db), examples)
    ok = (
        alive
        and proxy.cuts > 0
        and tally.failed == 0
        and tally.wrong == 0
        and figures["lost"] == 0
        and figures["doubled"] == 0
        and figures["wrong_row"] == 0
    )
    ctx.report(
        "proxy",
        ok,
        requests=tally.total(),
        attempts=len(attempts),
        inserts_seen=proxy.inserts,
        links_cut=proxy.cuts,
        cut_after_reply=proxy.cut_replied,
        lost=figures["lost"],
        doubled=figures["doubled"],
        wrong_row=figures["wrong_row"],
        failed=tally.failed,
        wrong=tally.wrong,
        **({"examples": ",".join(examples).replace(" ", "_")} if examples else {}),
    )


def recount(rows, lock_threshold=3, ban_threshold=10):
    """The report computed from the rows: failures after the latest success."""
    groups = {"ip": defaultdict(list), "user": defaultdict(list)}
    logins = {}
    for row_id, uid, login_bytes, ip, succeeded in sorted(rows):
        groups["ip"][ip].append((row_id, succeeded))
        if uid is not None:
            groups["user"][uid].append((row_id, succeeded))
            logins.setdefault(uid, login_bytes)

    def refused(entries, threshold):
        last = max((i for i, s in entries if s == 1), default=0)
        return sum(1 for i, _ in entries if i > last) >= threshold

    banned = sorted(ip.decode() for ip, e in groups["ip"].items() if refused(e, ban_threshold))
    locked = sorted(
        logins[u].decode() for u, e in groups["user"].items() if refused(e, lock_threshold)
    )
    return banned, locked


async def check_report(ctx):
    svc = ctx.service
    svc.ensure("report")
    conn = await Connection.open()
    problems = []

    async def report():
        answer = await conn.request("GET", "/report")
        if answer.status != 200:
            problems.append(f"report_status_{answer.status}")
            return [], []
        data = json.loads(answer.body)
        return data["banned_ips"], data["locked_users"]

    async def attempt(name, password, ip, expect_location, expect_notice=None):
        answer = await login(conn, ctx.ledger, name, password, ip)
        got = (answer.header("location"), answer.notice() if expect_notice else None)
        if got != (expect_location, expect_notice):
            problems.append(f"{name}@{ip}:{got}")

    # Accounts locked with and without an earlier success; after the threshold's
    # failures the account is listed and the next attempt, right password or not, refused.
    for name, succeed_first in (("lock-a", False), ("lock-b", True)):
        password = ctx.accounts[name][1]
        if succeed_first:
            await attempt(name, password, ctx.ledger.token("lock"), "/mypage")
        for n in range(1, 4):
            await attempt(name, "wrong", ctx.ledger.token("lock"), "/", NOTICE_WRONG)
            if n < 2:
                continue
            listed = name in (await report())[1]
            if listed != (n == 3):
                problems.append(f"{name}_listed_after_{n}={listed}")
        await attempt(name, password, ctx.ledger.token("lock"), "/", NOTICE_LOCKED)

    # Addresses banned with and without an earlier success from them.
    for tag, succeed_first in (("ban-a", False), ("ban-b", True)):
        ip = ctx.ledger.token(tag)
        if succeed_first:
            await attempt("good-0", ctx.accounts["good-0"][1], ip, "/mypage")
        for n in range(1, 11):
            await attempt(f"nobody-{tag}-{n}", "wrong", ip, "/", NOTICE_WRONG)
            if n < 9:
                continue
            listed = ip in (await report())[0]
            if listed != (n == 10):
                problems.append(f"{ip}_listed_after_{n}={listed}")
        await attempt("ban-user", ctx.accounts["ban-user"][1], ip, "/", NOTICE_BANNED)

    conn.close()
    equal, figures = await compare_report(ctx, problems)
    ctx.report("report", svc.alive() and equal and not problems, **figures)


async def compare_report(ctx, problems):
    """GET /report against a recount of every row of login_log."""
    conn = await Connection.open()
    t0 = now()
    answer = await conn.request("GET", "/report")
    report_seconds = now() - t0
    conn.close()
    if answer.status != 200:
        problems.append(f"report_status_{answer.status}")
        return False, {"problems": ",".join(problems)}
    data = json.loads(answer.body)
    banned, locked = data["banned_ips"], data["locked_users"]
    rows = dump_log(ctx.db)
    want_banned, want_locked = recount(rows)
    if len(set(banned)) != len(banned) or len(set(locked)) != len(locked):
        problems.append("duplicate_entries")
    equal = sorted(banned) == want_banned and sorted(locked) == want_locked
    return equal, {
        "rows": len(rows),
        "banned": len(banned),
        "locked": len(locked),
        "recount_banned": len(want_banned),
        "recount_locked": len(want_locked),
        "equal": equal,
        "report_s": f"{report_seconds:.2f}",
        "problems": ",".join(problems[:5]) or "none",
    }


async def check_recount(ctx):
    ctx.service.ensure("recount")
    problems = []
    equal, figures = await compare_report(ctx, problems)
    ctx.report("recount", ctx.service.alive() and equal and not problems, **figures)


async def check_attempts(ctx):
    rows = dump_log(ctx.db)
    examples = []
    figures = verify(ctx.ledger, ctx.ledger.attempts, rows, examples)
    ok = all(figures[k] == 0 for k in ("lost", "doubled", "wrong_row", "stray_rows"))
    ok = ok and figures["unanswered_missing"] == 0 and figures["attempts"] > 0
    ctx.report(
        "attempts",
        ok,
        attempts=figures["attempts"],
        rows=len(rows),
        lost=figures["lost"],
        doubled=figures["doubled"],
        wrong_row=figures["wrong_row"],
        zero_user=figures["zero_user"],
        stray_rows=figures["stray_rows"],
        lost_successes=figures["lost_successes"],
        missing_in_outage=figures["missing_in_outage"],
        null_user_in_outage=figures["null_user_in_outage"],
        success_refused_in_outage=figures["success_refused_in_outage"],
        unanswered_missing=figures["unanswered_missing"],
        aborted=figures["aborted"],
        aborted_rows=figures["aborted_rows"],
        **({"examples": ",".join(examples).replace(" ", "_")} if examples else {}),
    )


async def check_held(ctx):
    """Logins while another session holds an account's state row, and during a rebuild."""
    svc = ctx.service
    svc.ensure("held")
    db = ctx.db
    name = "held-user"
    uid, password = ctx.accounts[name]
    problems = []
    conn = await Connection.open()
    answer = await login(conn, ctx.ledger, name, password, ctx.ledger.token("held"))
    if answer.header("location") != "/mypage":
        problems.append("first_login_refused")
    rows_before = int(db.sql(f"SELECT COUNT(1) FROM login_log WHERE user_id = {uid}")[0][0])
    # Long enough for both held attempts (each spends its time, 6 s by default) and a margin.
    hold = ctx.q(25, 20)
    holder = subprocess.Popen(
        [
            "mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(db.port),
            "-u", db.env["QIRO_DB_USER"], db.env["QIRO_DB_NAME"], "-e",
            f"START TRANSACTION; SELECT * FROM user_state WHERE user_id = {uid} FOR UPDATE; "
            f"SELECT SLEEP({hold}); COMMIT;",
        ],
        env={**os.environ, "MYSQL_PWD": db.env["QIRO_DB_PASSWORD"]},
        stdout=subprocess.DEVNULL,
    )
    await asyncio.sleep(1)
    # Two right passwords while the row is held: each refused within the attempt's time,
    # each with its row, written while the row is still held.
    held_longest = 0.0
    for _ in range(2):
        t0 = now()
        answer = await login(conn, ctx.ledger, name, password, ctx.ledger.token("held"))
        held_longest = max(held_longest, now() - t0)
        if answer.header("location") != "/":
            problems.append("held_login_granted")
    rows_held = int(db.sql(f"SELECT COUNT(1) FROM login_log WHERE user_id = {uid}")[0][0])
    still_held = holder.poll() is None
    holder.wait()
    # Both refusals count: one wrong password more locks the account.
    await login(conn, ctx.ledger, name, "wrong", ctx.ledger.token("held"))
    answer = await login(conn, ctx.ledger, name, password, ctx.ledger.token("held"))
    if answer.notice() != NOTICE_LOCKED:
        problems.append(f"after_hold:{answer.notice()}")
    conn.close()

    # A rebuild while the mix runs: no login waits for it.
    tally = Tally()
    stop = asyncio.Event()
    task = asyncio.create_task(run_workers(Mix(ctx, "held"), 16, stop, tally, seed=9))
    await asyncio.sleep(1)
    t0 = now()
    await asyncio.to_thread(db.sql, "CALL qiro_state_rebuild()")
    rebuild_s = now() - t0
    await asyncio.sleep(0.5)
    stop.set()
    await task
    rebuild_longest = max(tally.latencies) if tally.latencies else 0.0
    ok = (
        svc.alive()
        and not problems
        and still_held
        and rows_held == rows_before + 2
        and held_longest < 10.5
        and tally.failed + tally.wrong == 0
        and rebuild_longest < max(2.0, rebuild_s / 2)
    )
    ctx.report(
        "held",
        ok,
        held_s=hold,
        held_longest_ms=ms(held_longest),
        rows_written_while_held=rows_held - rows_before,
        rebuild_s=f"{rebuild_s:.2f}",
        requests_during_rebuild=tally.total(),
        longest_during_rebuild_ms=ms(rebuild_longest),
        failed=tally.failed,
        wrong=tally.wrong,
        problems=",".join(problems) or "none",
    )


async def check_prefix(ctx):
    """Attempts from new addresses that share a long prefix cost what short ones cost."""
    svc = ctx.service
    svc.ensure("prefix")
    count = ctx.q(20000, 3000)
    conns = 16

    async def flood(make_ip):
        latencies = []
        answered = 0

        async def worker(n):
            nonlocal answered
            conn = await Connection.open()
            for i in range(n, count, conns):
                t0 = now()
                await login(conn, ctx.ledger, "nobody-prefix", "wrong", make_ip(i))
                latencies.append(now() - t0)
                answered += 1
            conn.close()

        t0 = now()
        await asyncio.gather(*(worker(n) for n in range(conns)))
        return answered / (now() - t0), latencies

    run = secrets.token_hex(4)
    rows_before = int(ctx.db.sql("SELECT COUNT(1) FROM login_log")[0][0])
    short_rate, _ = await flood(lambda i: f"short-{run}-{i}.soak")
    prefix = "P" * 300
    long_rate, latencies = await flood(lambda i: f"{prefix}-{run}-{i}.soak")
    rows = int(ctx.db.sql("SELECT COUNT(1) FROM login_log")[0][0]) - rows_before
    ratio = long_rate / short_rate if short_rate else 0.0
    ok = svc.alive() and rows == 2 * count and ratio >= 0.5
    ctx.report(
        "prefix",
        ok,
        attempts=2 * count,
        rows_written=rows,
        short_rate=f"{short_rate:.0f}/s",
        shared_prefix_rate=f"{long_rate:.0f}/s",
        ratio=f"{ratio:.2f}",
        p99_ms=ms(percentile(latencies, 99)),
        longest_ms=ms(max(latencies)),
    )


CHECKS = {
    "report": check_report,
    "load": check_load,
    "idle": check_idle,
    "kill": check_kill,
    "freeze": check_freeze,
    "slow": check_slow,
    "proxy": check_proxy,
    "held": check_held,
    "prefix": check_prefix,
    "recount": check_recount,
    "attempts": check_attempts,
}


async def main_async(ctx, names):
    accounts = ["cookie-user", "lock-a", "lock-b", "ban-user", "held-user"]
    accounts += [f"good-{i}" for i in range(40)] + [f"bad-{i}" for i in range(40)]
    ctx.accounts = make_accounts(ctx.db, accounts)
    ctx.ledger = Ledger(ctx.accounts)
    ctx.service.start("setup")
    await take_cookie(ctx)
    for name in names:
        t0 = now()
        try:
            await CHECKS[name](ctx)
        except Exception as e:
            ctx.report(name, False, error=repr(e).replace(" ", "_"))
        if ctx.args.verbose:
            print(f"  ({name} took {now() - t0:.1f}s)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short durations, fewer connections")
    parser.add_argument(
        "checks", nargs="*", metavar="CHECK", help="checks to run: " + ", ".join(CHECKS)
    )
    parser.add_argument("-v", "--verbose", action="store_true", help="print each check's time")
    parser.add_argument(
        "--scrape",
        action="store_true",
        help="turn the private listener on and scrape /metrics every second throughout",
    )
    args = parser.parse_args()
    names = args.checks or list(CHECKS)
    for name in names:
        if name not in CHECKS:
            parser.error(f"unknown check {name}; choose from {', '.join(CHECKS)}")
    if not BINARY.exists():
        parser.error(f"{BINARY} is missing; run scripts/build first")
    raise_nofile()
    ctx = Context(args)
    started = now()
    ctx.db.start()
    try:
        asyncio.run(main_async(ctx, names))
    finally:
        ctx.service.stop()
        try:
            ctx.db.signal(signal.SIGCONT)
        except (OSError, ValueError):
            pass
    if args.scrape:
        svc = ctx.service
        ctx.report(
            "scrape",
            svc.scrapes > 0 and svc.scrape_failures == 0,
            scrapes=svc.scrapes,
            failed=svc.scrape_failures,
            slowest_ms=ms(svc.scrape_slowest),
            **({"examples": ",".join(svc.scrape_examples)} if svc.scrape_examples else {}),
        )
    failed = [name for name, ok in ctx.results if not ok]
    print(
        f"summary: {len(ctx.results)} checks, {len(ctx.results) - len(failed)} passed, "
        f"{len(failed)} failed{' (' + ', '.join(failed) + ')' if failed else ''} "
        f"in {now() - started:.0f}s",
        flush=True,
    )
    return 1 if failed or not ctx.results else 0


if __name__ == "__main__":
    sys.exit(main())
