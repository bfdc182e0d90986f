#!/usr/bin/env bash
# defines_symbol.sh yes|no PROGRAM SYMBOL: passes when PROGRAM defines SYMBOL in its own
# text (yes) or does not (no), as nm lists it.
set -euo pipefail
want="$1" program="$2" symbol="$3"
if ! listing="$(nm "$program")"; then
  echo "nm cannot read $program" >&2
  exit 1
fi
if grep -qE "^[0-9a-f]+ T ${symbol}\$" <<<"$listing"; then
  found=yes
else
  found=no
fi
if [[ "$found" != "$want" ]]; then
  echo "$program: defines $symbol: $found (expected $want)" >&2
  exit 1
fi
echo "$program: defines $symbol: $found"
