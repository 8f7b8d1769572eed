#!/usr/bin/env bash
# Page benchmark in Debian's Chromium: time to first paint of the home screen and the leather
# texture's drawing time at 393 x 852. Uses the browser tests' playwright-core install.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(cd "$here/../../frontend/tests" && npm ci --no-audit --no-fund --loglevel=error)
node "$here/bench.js" "$@"
