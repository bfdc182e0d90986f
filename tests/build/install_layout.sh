#!/usr/bin/env bash
# install_layout.sh BUILD_DIR BUILT_QIRO_WEB: installs BUILD_DIR into a temporary prefix
# and checks that it holds what deploy/qiro-web.service runs: the program its ExecStart
# names (answering --version as the built one does), the working directory with the
# templates and static files, ../public beside it, the schema and deploy/.
set -euo pipefail
build="$1" built="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "install layout: $*" >&2
  exit 1
}
cmake --install "$build" --prefix "$prefix" >/dev/null

unit="$prefix/deploy/qiro-web.service"
[[ -f "$unit" ]] || fail "deploy/qiro-web.service missing"
# The unit names the default prefix; each path it uses must exist under ours.
exec_start="$(sed -n 's|^ExecStart=/opt/qiro/||p' "$unit")"
workdir="$(sed -n 's|^WorkingDirectory=/opt/qiro/||p' "$unit")"
[[ -n "$exec_start" && -n "$workdir" ]] || fail "the unit names no program or directory under /opt/qiro"
[[ -x "$prefix/$exec_start" ]] || fail "$exec_start (the unit's ExecStart) missing or not executable"
[[ -x "$prefix/bin/qiro-admin" ]] || fail "bin/qiro-admin missing or not executable"
for f in templates/layout.tmpl templates/index.tmpl templates/mypage.tmpl public/favicon.ico \
  ../public/robots.txt; do
  [[ -f "$prefix/$workdir/$f" ]] || fail "$workdir/$f missing"
done
for f in db/schema.sql deploy/qiro.env.example deploy/qiro-site.conf.in; do
  [[ -f "$prefix/$f" ]] || fail "$f missing"
done

want="$("$built" --version)"
got="$("$prefix/$exec_start" --version)" || fail "installed $exec_start --version failed"
[[ "$got" == "$want" ]] || fail "installed --version printed \"$got\", the build \"$want\""
echo "install layout: $prefix holds $exec_start ($got), $workdir, db/schema.sql and deploy/"
