#!/usr/bin/env bash
# Runs a browser test (login_flow.mjs unless another script is named) against a server
# that is already running.
# Installs playwright-core (the driver only; the browser is the system's chromium)
# on first use. Settings: see each script.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  # Never fetch a browser build: the test drives the system's chromium.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
exec node "${1:-login_flow.mjs}"
