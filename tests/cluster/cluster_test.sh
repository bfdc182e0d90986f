#!/usr/bin/env bash
# The main paths of scripts/cluster, as one test: a bad setting is refused; an "up" that
# fails halfway leaves nothing behind; "up" with two instances serves logins through
# HAProxy, which replaces a client's X-Forwarded-For; a short bench; the fault run with the
# writer killed; the multi-writer check; "down" removes everything.
#
# Exit status 77 (a skip for CTest) with the reason when Galera, HAProxy, nftables or rsync
# is missing or namespaces cannot be made (not root).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${QIRO_BUILD_DIR:-$ROOT/build}"
CLUSTER="$ROOT/scripts/cluster"

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "network namespaces need root"
[ -f /usr/lib/galera/libgalera_smm.so ] || skip "galera-4 is not installed (scripts/setup installs it)"
for tool in haproxy nft rsync mariadbd ip wrk; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done

export CLUSTER_NAME=qclt CLUSTER_INSTANCES=2 CLUSTER_RESULTS=- QIRO_BUILD_DIR="$BUILD"
export CLUSTER_DIR="$BUILD/cluster-test"
# The cluster's servers run as mysql: a build folder it cannot enter (a checkout inside a
# folder only its owner may enter) puts the cluster in a folder of its own under /tmp.
OWN_DIR=""
if ! runuser -u mysql -- test -x "$BUILD"; then
  OWN_DIR="$(mktemp -d /tmp/qiro-cluster-test.XXXXXX)"
  chmod 755 "$OWN_DIR"
  CLUSTER_DIR="$OWN_DIR/cluster-test"
fi
# Another run of this test (another checkout's) owns a cluster of this name: "down" would
# end its processes and remove its namespaces whatever its folder, so this run stops here,
# before its clean-up could.
if in_use="$(ip netns list | grep "^$CLUSTER_NAME-")"; then
  echo "FAIL: a cluster $CLUSTER_NAME is up (another run of this test?), left alone: $(tr '\n' ' ' <<<"$in_use")"
  exit 1
fi
WORK="$(mktemp -d)"
cleanup() {
  CLUSTER_DIR="$CLUSTER_DIR" "$CLUSTER" down >/dev/null 2>&1 || true
  QIRO_BUILD_DIR="$WORK/build" "$CLUSTER" down >/dev/null 2>&1 || true
  rm -rf "$WORK" "$CLUSTER_DIR.logs"
  [ -z "$OWN_DIR" ] || rm -rf "$OWN_DIR"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}
step() { echo "== $*"; }

# nothing_left: no namespace, no process and no folder of the cluster remains.
nothing_left() {
  local left
  left="$(ip netns list | grep "^$CLUSTER_NAME-" || true)"
  [ -z "$left" ] || fail "namespaces left behind: $left"
  [ ! -e "$CLUSTER_DIR" ] || fail "$CLUSTER_DIR left behind"
  if pgrep -f "$CLUSTER_DIR" >/dev/null; then fail "processes left behind: $(pgrep -af "$CLUSTER_DIR")"; fi
}

step "a bad setting stops with status 2 and names it"
while IFS='|' read -r name value line; do
  set +e
  out="$(env "$name=$value" "$CLUSTER" up 2>&1)"
  status=$?
  set -e
  [ "$status" = 2 ] || fail "$name=$value: status $status, expected 2 ($out)"
  grep -qF "$line" <<<"$out" || fail "$name=$value: unexpected message: $out"
done <<'SETTINGS'
CLUSTER_INSTANCES|5|CLUSTER_INSTANCES: invalid value "5" (a whole number from 1 to 4)
CLUSTER_READS|both|CLUSTER_READS: invalid value "both" (standby or writer)
SETTINGS

step "a folder the servers cannot enter stops up with a line naming it"
mkdir -m 700 "$WORK/closed"
set +e
out="$(CLUSTER_DIR="$WORK/closed/cluster" "$CLUSTER" up --no-build 2>&1)"
status=$?
set -e
[ "$status" != 0 ] || fail "up in a closed folder succeeded"
grep -q "the mysql account cannot enter $WORK/closed/cluster" <<<"$out" || fail "unexpected message: $out"
[ -z "$(ip netns list | grep "^$CLUSTER_NAME-" || true)" ] || fail "namespaces left behind"
[ ! -e "$WORK/closed/cluster" ] || fail "$WORK/closed/cluster left behind"

step "an up that fails halfway (an instance that cannot start) removes what it made"
mkdir -p "$WORK/build/bench"
printf '#!/bin/sh\necho "cannot start" >&2\nexit 1\n' >"$WORK/build/qiro-web"
chmod +x "$WORK/build/qiro-web"
ln -s "$BUILD/qiro-admin" "$WORK/build/qiro-admin"
ln -s "$BUILD/bench/qiro-bench-gen" "$WORK/build/bench/qiro-bench-gen"
set +e
out="$(QIRO_BUILD_DIR="$WORK/build" "$CLUSTER" up --no-build 2>&1)"
status=$?
set -e
[ "$status" != 0 ] || fail "up with a failing instance succeeded"
grep -q 'up failed; removing what it made' <<<"$out" || fail "no word of the failure: $out"
nothing_left

step "up"
"$CLUSTER" up --no-build
status_out="$("$CLUSTER" status)"
echo "$status_out"
grep -Eq 'writer db[123]$' <<<"$status_out" || fail "no writer"
[ "$(grep -Ec 'galera +db[123] +UP' <<<"$status_out")" = 1 ] || fail "not exactly one node takes writes"
[ "$(grep -Ec 'galera +db[123] +standby \(Synced' <<<"$status_out")" = 2 ] || fail "the two other nodes are not shown as standbys"
[ "$(grep -Ec 'galera_read +db[123] +UP' <<<"$status_out")" = 2 ] || fail "the reads do not go to the two standbys"
[ "$(grep -Ec 'galera_read +db[123] +writer \(Synced' <<<"$status_out")" = 1 ] || fail "the writer is not kept out of the reads"
[ "$(grep -Ec 'qiro +web[12] +UP' <<<"$status_out")" = 2 ] || fail "the two instances are not both up"
[ "$(grep -c ' Synced cluster_size=3' <<<"$status_out")" = 3 ] || fail "not every node is Synced in a cluster of 3"

step "logins through the frontend; X-Forwarded-For is the proxy's"
code="$("$CLUSTER" exec curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -d 'login=user1&password=pass1' http://10.220.20.1:8080/login)"
[ "$code" = "302 http://10.220.20.1:8080/mypage" ] || fail "the right password answered $code"
for _ in $(seq 10); do
  "$CLUSTER" exec curl -s -o /dev/null -H 'X-Forwarded-For: 203.0.113.77' -d 'login=user2&password=wrong' \
    http://10.220.20.1:8080/login
done
report="$("$CLUSTER" exec curl -s http://10.220.20.1:8080/report)"
grep -q '"10.220.20.1"' <<<"$report" || fail "the client's own address is not banned: $report"
# The user page, read on a standby, shows the previous login: the one before the login
# just made on the writer, which the standby must have applied to know it. From the edge,
# whose X-Forwarded-For the proxy passes on.
page="$(ip netns exec "$CLUSTER_NAME-load" bash -c '
  curl -s -o /dev/null -H "X-Forwarded-For: 198.51.100.31" -d "login=user3&password=pass3" http://10.220.20.1:8080/login
  c="$(curl -s -o /dev/null -D - -H "X-Forwarded-For: 198.51.100.32" -d "login=user3&password=pass3" \
    http://10.220.20.1:8080/login | tr -d "\r" | sed -n "s/^[Ss]et-[Cc]ookie: *\([^;]*\).*/\1/p" | head -n 1)"
  curl -s -H "Cookie: $c" http://10.220.20.1:8080/mypage')"
grep -q '198.51.100.31' <<<"$page" || fail "the user page read on a standby does not show the login before the one just made: $page"
if grep -q '203.0.113.77' <<<"$report"; then fail "the forged address counted: $report"; fi

step "bench"
out="$(BENCH_DURATION=1 BENCH_ROUNDS=1 BENCH_CONNECTIONS=16 "$CLUSTER" bench --quick)"
echo "$out"
for name in cluster_2_vs_1 cluster_4_vs_1 single_2_vs_1 single_4_vs_1 cluster_vs_plain_1 cluster_vs_plain_2 cluster_vs_plain_4; do
  grep -Eq "^$name ratio=[0-9]+\.[0-9]+$" <<<"$out" || fail "no figure $name"
done

step "faults: the writer killed"
"$CLUSTER" faults --quick --only writer || fail "the fault run failed"

step "multiwriter"
"$CLUSTER" multiwriter || fail "the multi-writer check did not see what it expects"

step "down"
down_out="$("$CLUSTER" down 2>&1)"
echo "$down_out"
grep -Eq '^cluster: down: stopped web1 .*haproxy .*db1; removed [1-9][0-9]* network namespace' <<<"$down_out" ||
  fail "down does not say what it stopped"
nothing_left
echo "cluster scripts: all steps passed"
