#!/usr/bin/env python3
"""A burst of login attempts released together: every connection first sends its whole
request but the last byte, and once all of them have, the last bytes go out at once.
Prints how the attempts were answered and how long the burst took, from the release to
the last answer:

    wrong=3 locked=97 banned=0 other=0 seconds=0.012

Each attempt names the same account with a wrong password. By default every attempt
comes from an address of its own (so only the account's threshold applies); --ip sends
them all from one address.
"""

import argparse
import asyncio
import sys
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "soak"))
from client import Connection, form  # noqa: E402

NOTICES = {
    "Wrong username or password": "wrong",
    "This account is locked.": "locked",
    "You're banned.": "banned",
}


def address(i):
    """Attempt i's own address, in a block of the benchmark range no other load uses."""
    return f"198.19.{251 + i // 256}.{i % 256}"


async def burst(args):
    async def prepare(i):
        conn = await Connection.open(port=args.port)
        headers = {
            "Content-Type": "application/x-www-form-urlencoded",
            "X-Forwarded-For": args.ip or address(i),
        }
        raw = Connection.encode("POST", "/login", headers, form(login=args.login, password="guess"))
        conn.writer.write(raw[:-1])
        await conn.writer.drain()
        return conn, raw[-1:]

    prepared = await asyncio.gather(*(prepare(i) for i in range(args.count)))
    # Let the server read every request up to its last byte before the release.
    await asyncio.sleep(args.settle)
    released = time.monotonic()
    for conn, last in prepared:
        conn.writer.write(last)

    async def answer(conn):
        got = await conn.read_answer()
        conn.close()
        return got, time.monotonic()

    answers = await asyncio.gather(*(answer(conn) for conn, _ in prepared))
    counts = Counter()
    for got, _ in answers:
        kind = NOTICES.get(got.notice() or "") if got.status == 302 else None
        counts[kind or "other"] += 1
    seconds = max(t for _, t in answers) - released
    return counts, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--login", required=True, help="the account every attempt names")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--ip", help="one address for every attempt")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--settle", type=float, default=0.3, help="seconds before the release")
    args = parser.parse_args()
    if not 1 <= args.count <= 1024:
        parser.error("--count must be 1 to 1024")
    counts, seconds = asyncio.run(burst(args))
    print(" ".join(f"{k}={counts[k]}" for k in ("wrong", "locked", "banned", "other")), end="")
    print(f" seconds={seconds:.4f}")


if __name__ == "__main__":
    main()
