#!/usr/bin/env bash
# Starts Chromium inside the client namespace named by BORVANEK_E2E_NETNS, so that it reaches
# the program's loopback web shell there (Playwright talks to it over pipes, which cross
# namespaces).
exec ip netns exec "$BORVANEK_E2E_NETNS" "${CHROMIUM:-/usr/bin/chromium}" "$@"
