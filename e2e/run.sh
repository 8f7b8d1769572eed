#!/usr/bin/env bash
# End-to-end tests of the program: the real program under Xvfb (program.test.js) and the page
# in Chromium against the real application (page.test.js). Needs the build (scripts/build) and
# the page's test packages (installed here from frontend/tests' lock file).
# BORVANEK_BUILD_DIR names another build folder than build/. Screenshots go to e2e/out/.
set -euo pipefail
cd "$(dirname "$0")"
(cd ../frontend/tests && npm ci --no-audit --no-fund --loglevel=error)
rm -rf out
node --test --test-concurrency=1 program.test.js page.test.js
echo "end-to-end screenshots: $(pwd)/out"
