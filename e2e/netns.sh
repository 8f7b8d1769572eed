#!/usr/bin/env bash
# The test network of the browser end-to-end tests (root only):
#   client namespace NAME-c: 10.210.1.1, default route through the server namespace; the program
#                            (its engine and adapter) and Chromium run here
#   server namespace NAME-s: 10.210.1.2 with ss-server (chacha20-ietf-poly1305 on :8388), a
#                            web peer on 172.32.0.2:80 that answers "from <client address>" and
#                            dnsmasq on 1.1.1.1, the program's DNS server (a connect asks it a
#                            question through the proxy server before it counts as connected)
# Neither namespace has a way out of the machine.
#   netns.sh up NAME     creates both and starts the peers (pids in /tmp/NAME.pids)
#   netns.sh down NAME   stops the peers and removes both
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=$1 name=$2
c=$name-c s=$name-s

case $cmd in
  up)
    ip netns add "$c"
    ip netns add "$s"
    ip link add "$name-a" type veth peer name "$name-b"
    ip link set "$name-a" netns "$c" name eth0
    ip link set "$name-b" netns "$s" name eth0
    ip -n "$c" link set lo up
    ip -n "$c" addr add 10.210.1.1/24 dev eth0
    ip -n "$c" link set eth0 up
    ip -n "$c" route add default via 10.210.1.2
    ip -n "$s" link set lo up
    ip -n "$s" addr add 10.210.1.2/24 dev eth0
    ip -n "$s" addr add 172.32.0.2/32 dev lo
    ip -n "$s" addr add 1.1.1.1/32 dev lo
    ip -n "$s" link set eth0 up
    ip netns exec "$s" ss-server -s 10.210.1.2 -p 8388 -k e2e-secret \
      -m chacha20-ietf-poly1305 >/dev/null 2>&1 &
    echo $! >"/tmp/$name.pids"
    ip netns exec "$s" python3 "$here/peer.py" 172.32.0.2 80 >/dev/null 2>&1 &
    echo $! >>"/tmp/$name.pids"
    ip netns exec "$s" dnsmasq -k -C /dev/null --no-resolv --no-hosts --pid-file= \
      --listen-address=1.1.1.1 --bind-interfaces >/dev/null 2>&1 &
    echo $! >>"/tmp/$name.pids"
    # Ready when both answer.
    for _ in $(seq 100); do
      if ip netns exec "$c" bash -c 'exec 3<>/dev/tcp/10.210.1.2/8388' 2>/dev/null &&
         ip netns exec "$c" bash -c 'exec 3<>/dev/tcp/172.32.0.2/80' 2>/dev/null &&
         ip netns exec "$s" bash -c 'exec 3<>/dev/tcp/1.1.1.1/53' 2>/dev/null; then
        exit 0
      fi
      sleep 0.1
    done
    echo "netns.sh: the peers did not come up" >&2
    exit 1
    ;;
  down)
    if [ -f "/tmp/$name.pids" ]; then
      while read -r pid; do kill "$pid" 2>/dev/null || true; done <"/tmp/$name.pids"
      rm -f "/tmp/$name.pids"
    fi
    ip netns del "$c" 2>/dev/null || true
    ip netns del "$s" 2>/dev/null || true
    ;;
esac
