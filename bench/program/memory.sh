#!/usr/bin/env bash
# Idle memory of the program's own process (build/src/program/borvanek; the web view's
# processes are counted apart): after start, and after ten connect/disconnect cycles through
# the real engine (run by the privileged helper, borvanek-helper, whose memory is printed
# apart). Root only: the program runs in the end-to-end tests' network namespaces
# (e2e/netns.sh) under Xvfb, with one Shadowsocks server stored in its state file. The power
# button is clicked with xdotool; each state is confirmed by where a request comes from.
#
#   bash bench/program/memory.sh        (BORVANEK_BUILD_DIR: another build folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/${BORVANEK_BUILD_DIR:-build}
program=$build/src/program/borvanek
host=$build/src/program/borvanek-e2e-host
helper=$build/src/helper/borvanek-helper
[ "$(id -u)" = 0 ] || { echo "memory.sh: needs root (network namespaces, the adapter)" >&2; exit 1; }
for tool in Xvfb xdotool xwininfo curl ss-server; do
  command -v $tool >/dev/null || { echo "memory.sh: $tool is missing" >&2; exit 1; }
done

name=bvmem$$
tmp=$(mktemp -d)
display=:$((150 + $$ % 50))
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$root/e2e/netns.sh" down "$name"
  rm -rf "$tmp"
}
trap cleanup EXIT
bash "$root/e2e/netns.sh" up "$name"
in_client() { ip netns exec "$name-c" "$@"; }
from() { in_client curl -s -m 5 http://172.32.0.2/ || true; }

# The state file: one server, imported by the real application through the e2e host.
key=memoryBenchKey0123456789
user=$(printf 'chacha20-ietf-poly1305:e2e-secret' | base64 -w0)
body="ss://$user@10.210.1.2:8388#Germany"
printf '{"dir":"%s","keys":{"%s":{"body":"%s\\n"}}}' "$tmp/config/Borvanek" "$key" "$body" \
  >"$tmp/host.json"
in_client "$host" "$tmp/host.json" >"$tmp/host.out" &
pids+=($!)
for _ in $(seq 300); do [ -s "$tmp/host.out" ] && break; sleep 0.1; done
url=$(sed -n '1s/.*"url":"\([^"]*\)".*/\1/p' "$tmp/host.out")
in_client curl -s -X POST -d "[\"$key\"]" "${url}call/Import" >/dev/null
in_client curl -s -X POST "${url}close" >/dev/null
wait "${pids[-1]}" || true
[ -f "$tmp/config/Borvanek/state.json" ] || { echo "memory.sh: the import failed" >&2; exit 1; }

in_client "$helper" --socket "$tmp/helper.sock" --allow-uid 0 --log "$tmp/engine.log" \
  >/dev/null 2>&1 &
pids+=($!)
helper_pid=$!
for _ in $(seq 100); do [ -S "$tmp/helper.sock" ] && break; sleep 0.1; done
export BORVANEK_HELPER_SOCKET=$tmp/helper.sock

Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
export DISPLAY=$display NO_AT_BRIDGE=1
mkdir -m 700 "$tmp/run"
in_client env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" \
  XDG_RUNTIME_DIR="$tmp/run" "$program" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 600); do
  xwininfo -name Борванек 2>/dev/null | grep -q IsViewable && break
  sleep 0.1
done
pid=$(pgrep -n -x borvanek)

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
pss() { awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup"; }
web() {  # the web view's processes, started by the program
  local total=0
  for child in $(pgrep -P "$pid"); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$child/status")))
  done
  echo $total
}
wait_from() {  # address: waits until requests come from it
  for _ in $(seq 300); do [ "$(from)" = "from $1" ] && return 0; sleep 0.2; done
  echo "memory.sh: requests never came from $1" >&2
  exit 1
}
# The power button of the 393 x 852 window, relative to the window.
read -r wx wy < <(xwininfo -name Борванек | awk '/Absolute upper-left X/ {x=$4}
  /Absolute upper-left Y/ {y=$4} END {print x, y}')
click() { xdotool mousemove $((wx + 196)) $((wy + 467)) click 1; }

sleep 10
start_rss=$(rss) start_pss=$(pss) start_web=$(web)
for i in $(seq 10); do
  click
  wait_from 172.32.0.2
  click
  wait_from 10.210.1.1
done
sleep 10
end_rss=$(rss) end_pss=$(pss) end_web=$(web)
printf 'after start:                RSS %6d KiB, PSS %6d KiB (web view processes: RSS %d KiB)\n' \
  "$start_rss" "$start_pss" "$start_web"
printf 'after 10 connect/disconnect: RSS %6d KiB, PSS %6d KiB (web view processes: RSS %d KiB)\n' \
  "$end_rss" "$end_pss" "$end_web"
printf 'helper (engine) after the cycles: RSS %6d KiB\n' \
  "$(awk '/^VmRSS/ {print $2}' "/proc/$helper_pid/status")"
awk -v a="$start_rss" -v b="$end_rss" 'BEGIN {printf "RSS after / after start: %.3f\n", b / a}'
