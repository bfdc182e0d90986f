#!/usr/bin/env python3
"""Prints the SQL that provisions the demo accounts, each with a random salt."""
import hashlib
import secrets

ACCOUNTS = [
    ("alice", "alice-password"),
    ("bob", "bob-password"),
    ("carol", "carol-password"),
]

for login, password in ACCOUNTS:
    salt = secrets.token_hex(8)
    digest = hashlib.sha256(f"{password}:{salt}".encode()).hexdigest()
    print(
        "INSERT INTO users (login, password_hash, salt) "
        f"VALUES ('{login}', '{digest}', '{salt}');"
    )
