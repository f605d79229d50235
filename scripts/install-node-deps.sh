#!/usr/bin/env bash
# npm packages for the browser tests, installed into tests/browser/.
set -euo pipefail
cd "$(dirname "$0")/../tests/browser" 2>/dev/null || exit 0
[ -f package.json ] || exit 0
if [ ! -d node_modules/playwright-core ]; then
  npm install --no-audit --no-fund --loglevel=error
fi
