#!/usr/bin/env bash
# The page's browser tests: installs playwright-core from the lock file and drives Debian's
# Chromium (/usr/bin/chromium, installed by scripts/setup) headless against frontend/.
# Screenshots of every screen land in frontend/tests/out/<width>x<height>/.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --loglevel=error
rm -rf out
node --test --test-concurrency=1 shell.test.js home.test.js servers.test.js settings.test.js state.test.js
echo "page screenshots: $(pwd)/out"
