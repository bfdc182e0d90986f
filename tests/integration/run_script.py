#!/usr/bin/env python3
"""scripts/run as a person uses it: the banner says "serving" only once port 8080 answers
and names the dashboard when QIRO_METRICS_ADDR is set, Ctrl-C (SIGINT to the foreground
process group, as a terminal sends it) ends it with status 0 and a line; with the port
taken it never says "serving" and ends with the service's own line.

    run_script.py SOURCE_DIR BUILD_DIR

Runs without a database (the service serves without one), takes the port-8080 lock
(/tmp/qiro-port8080.lock) like every other user of the port, and builds nothing.
"""
import fcntl
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request

ROOT, BUILD = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def start(env_extra):
    env = dict(os.environ)
    env.pop("QIRO_METRICS_ADDR", None)
    env.update(QIRO_DB_HOST="127.0.0.1", QIRO_DB_PORT=str(free_port()), QIRO_BUILD_DIR=BUILD,
               QIRO_SESSION_SECRET="run-script-test-key-of-32-bytes!", **env_extra)
    return subprocess.Popen([os.path.join(ROOT, "scripts/run"), "--no-build"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


lock = open("/tmp/qiro-port8080.lock", "a")
fcntl.flock(lock, fcntl.LOCK_EX)
holder = subprocess.run([os.path.join(ROOT, "scripts/port-holder"), "8080"],
                        capture_output=True, text=True).stdout.strip()
if holder:
    print("run_script: FAIL: the test needs port 8080, but " + holder)
    sys.exit(1)

# Serving, the dashboard's line, and Ctrl-C.
metrics = f"127.0.0.1:{free_port()}"
run = start({"QIRO_METRICS_ADDR": metrics})
lines = []
deadline = time.monotonic() + 60
serving = None
for line in run.stderr:
    lines.append(line.rstrip("\n"))
    if line.startswith("run: serving on http://localhost:8080/"):
        serving = answers(8080)
    if serving is not None and line.strip() == "" and len(lines) > 2:
        break
    if time.monotonic() > deadline:
        break
check(serving is True, "the banner said serving before port 8080 answered")
check(f"run: the operator's dashboard and /metrics: http://{metrics}/" in lines,
      "no line names the dashboard's address")
try:
    with urllib.request.urlopen(f"http://{metrics}/", timeout=5) as answer:
        check(answer.status == 200, f"the dashboard's address answered {answer.status}")
except OSError as e:
    check(False, f"the dashboard's address does not answer: {e}")
os.killpg(run.pid, signal.SIGINT)
rest = run.stderr.read()
status = run.wait(timeout=30)
lines += rest.splitlines()
check(status == 0, f"Ctrl-C ended scripts/run with status {status}")
check(lines[-1] == "run: stopped by Ctrl-C (status 0)", f"its last line: {lines[-1]!r}")
check(not answers(8080), "port 8080 still answers after Ctrl-C")

# The port taken: no "serving", the service's own line and its status.
taker = socket.socket(socket.AF_INET6)
taker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
taker.bind(("::", 8080))
taker.listen()
run = start({})
out = run.stderr.read()
status = run.wait(timeout=60)
taker.close()
check("serving" not in out, "said serving while another process held the port")
check("qiro-web: cannot listen on :8080: Address already in use" in out,
      "no line of the service about the port")
check(status == 1, f"with the port taken: status {status}, expected 1")

if failures:
    print("\n".join(lines))
    print(out)
    sys.exit(1)
print("run_script: banner once serving, the dashboard's address, Ctrl-C with status 0")
