#!/usr/bin/env python3
"""Prints the SQL that provisions the demo accounts, each with a random salt; with
--list, the demo logins and their passwords, one "login password" pair a line."""
import hashlib
import secrets
import sys

ACCOUNTS = [
    ("alice", "alice-password"),
    ("bob", "bob-password"),
    ("carol", "carol-password"),
]

if sys.argv[1:] == ["--list"]:
    for login, password in ACCOUNTS:
        print(login, password)
    sys.exit(0)

for login, password in ACCOUNTS:
    salt = secrets.token_hex(8)
    digest = hashlib.sha256(f"{password}:{salt}".encode()).hexdigest()
    print(
        "INSERT INTO users (login, password_hash, salt) "
        f"VALUES ('{login}', '{digest}', '{salt}');"
    )
