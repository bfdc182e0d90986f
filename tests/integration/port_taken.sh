#!/usr/bin/env bash
# A listener that is no part of the test run holds port 8080: the integration tests stop at
# their first server start, naming its pid and command and how to stop it, instead of
# talking to it. The listener lives in a network namespace of this test's own, so the
# machine's port 8080 is never touched.
#
#   port_taken.sh INTEGRATION_TEST_EXECUTABLE
#
# Exit status 77 (a skip for CTest), with the reason, where a namespace cannot be made.
set -uo pipefail
BIN="$1"
if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
  echo "port_taken: skipped: making a network namespace needs root (unshare -n)"
  exit 77
fi
# Inside the namespace: a listener on [::]:8080 that forks into the background once it
# listens and prints its pid, then the executable's startup test, which starts a server.
exec unshare -n bash -c '
  pid="$(python3 -c "
import os, socket, sys, time
s = socket.socket(socket.AF_INET6)
s.bind((\"::\", 8080))
s.listen()
child = os.fork()
if child:
    print(child, flush=True)
    os._exit(0)
os.close(1)
time.sleep(120)
")"
  start=$SECONDS
  out="$("$0" --gtest_filter=StartupTest.HelpAndVersionPrintAndExit 2>&1)"
  status=$?
  took=$((SECONDS - start))
  kill "$pid"
  echo "$out" | grep "port 8080"
  fail() { echo "port_taken: FAIL: $*"; echo "$out"; exit 1; }
  [ "$status" != 0 ] || fail "the tests passed with a foreign listener on 8080"
  line="$(grep "the integration tests need port 8080" <<<"$out")"
  grep -Eq "but port 8080 is taken by pid $pid \([^ ]*python3 -c import os, socket" <<<"$line" ||
    fail "no one line naming pid $pid and its command"
  grep -q "kill $pid) and run again\" thrown" <<<"$line" || fail "the line does not say how to stop it"
  ((took < 15)) || fail "took ${took} s to stop"
  echo "port_taken: the tests stop at once and name pid $pid"
' "$BIN"
