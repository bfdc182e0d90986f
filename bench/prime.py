#!/usr/bin/env python3
"""One login attempt for every login name of the benchmark's mix (bench/wrk/login.lua):
user1 .. userN with the right password and nouser1 .. nouserN, each from an address of
the mix, over a few keep-alive connections. Run after a server start, so that the
measurements see the server as it runs after a while, with the accounts its attempts read
kept for the next attempts with the same names, not only as it just started. Prints the
attempts sent and how they were answered:

    attempts=20000 redirected=20000 other=0 seconds=9.1
"""

import argparse
import asyncio
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "soak"))
from client import Connection, form  # noqa: E402


def address(n, addresses):
    """Address number n of the mix, as bench/mix.hpp and login.lua spell it."""
    a = n % addresses
    return f"198.{18 + (a >> 16) % 2}.{(a >> 8) & 255}.{a & 255}"


async def prime(args):
    names = [(f"user{u}", f"pass{u}") for u in range(1, args.accounts + 1)]
    names += [(f"nouser{u}", "x") for u in range(1, args.accounts + 1)]
    redirected = 0

    async def worker(k):
        nonlocal redirected
        conn = await Connection.open(port=args.port)
        for n in range(k, len(names), args.connections):
            login, password = names[n]
            headers = {
                "Content-Type": "application/x-www-form-urlencoded",
                "X-Forwarded-For": address(n, args.addresses),
            }
            if conn.closed:
                conn = await Connection.open(port=args.port)
            got = await conn.request("POST", "/login", headers, form(login=login, password=password))
            redirected += got.status == 302
        conn.close()

    start = time.monotonic()
    await asyncio.gather(*(worker(k) for k in range(args.connections)))
    return len(names), redirected, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--accounts", type=int, default=int(os.environ.get("BENCH_ACCOUNTS", "10000")))
    parser.add_argument("--addresses", type=int, default=int(os.environ.get("BENCH_ADDRESSES", "20000")))
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--port", type=int, default=8080)
    args = parser.parse_args()
    sent, redirected, seconds = asyncio.run(prime(args))
    print(f"attempts={sent} redirected={redirected} other={sent - redirected} seconds={seconds:.1f}")
    return 0 if redirected == sent else 1


if __name__ == "__main__":
    sys.exit(main())
