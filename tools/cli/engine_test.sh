#!/usr/bin/env bash
# borvanek-cli engine-check and route over the engine's test configuration.
set -u
cli=$1
root=$2
config=$root/src/engine/config/testdata/two_servers.json
failed=0
check() {  # check WANT_RC WANT_OUTPUT ARGS...
  local want_rc=$1 want=$2
  shift 2
  local got rc
  got=$("$cli" "$@" 2>&1)
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$got" != "$want" ]; then
    echo "borvanek-cli $*: got ($rc) \"$got\", want ($want_rc) \"$want\""
    failed=1
  fi
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check 0 ok engine-check "$config"
sed 's/"trojan"/"socks"/' "$config" > "$tmp/socks.json"
check 1 'error: outbounds[1] ("proxy-1"): unknown protocol "socks"' engine-check "$tmp/socks.json"
sed 's/"geoip:ru"/"geoip:cn"/' "$config" > "$tmp/cn.json"
check 1 'error: routing.rules[10]: geoip.dat has no code "cn"' engine-check "$tmp/cn.json"
check 1 "error: cannot read $tmp/missing.json" engine-check "$tmp/missing.json"
# Outbounds are judged as a start judges them: one the engine cannot carry stops the check when
# the configuration needs it, by name.
python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
doc["outbounds"][0]["streamSettings"] = {"network": "raw", "security": "tls",
                                         "tlsSettings": {"echConfigList": "AAAA"}}
json.dump(doc, open(sys.argv[2], "w"))' "$config" "$tmp/ech.json"
check 1 'error: outbound "proxy-0": shadowsocks: TLS "echConfigList" (Encrypted Client Hello) is not supported: this engine'"'"'s TLS client has no ECH yet, and sending the server name in the clear instead would defeat the setting' \
  engine-check "$tmp/ech.json"
echo '{"outbounds": [{"protocol": "freedom"}]}' > "$tmp/no-tun.json"
check 1 'error: the configuration has no tun inbound' engine-check "$tmp/no-tun.json"
# The check reads the data files built into the program, whatever the environment says.
BORVANEK_ASSETS=$tmp check 0 ok engine-check "$config"

# Files in Cyrillic folders (a Windows user's own folders often are): each sub-command that reads
# a file finds it, and an error names it as given.
cyr="$tmp/Настройки Борванека"
mkdir -p "$cyr"
cp "$config" "$cyr/два сервера.json"
cp "$root/src/engineconf/testdata/several_servers.state.json" "$cyr/состояние.json"
check 0 ok engine-check "$cyr/два сервера.json"
check 0 direct route "$cyr/два сервера.json" --ip 77.88.8.8 --port 443 --network tcp
check 1 "error: cannot read $cyr/нет такого.json" engine-check "$cyr/нет такого.json"
got=$("$cli" view "$cyr/состояние.json" 2>&1)
want=$(cd "$root" && "$cli" view src/engineconf/testdata/several_servers.state.json 2>&1)
if [ "$got" != "$want" ] || [[ "$got" != *Финляндия* ]]; then
  echo "borvanek-cli view of a state file in a Cyrillic folder: got \"$got\""
  failed=1
fi

check 0 dns-out route "$config" --ip 198.18.0.2 --port 53 --network udp
check 0 direct route "$config" --ip 192.168.0.1 --port 80 --network tcp
check 0 block route "$config" --ip 2001:db8::1 --port 443 --network tcp
check 0 block route "$config" --domain www.youtube.com --ip 8.8.8.8 --port 443 --network udp
check 0 auto route "$config" --domain www.youtube.com --ip 8.8.8.8 --port 443 --network tcp
check 0 direct route "$config" --domain yandex.ru --ip 8.8.8.8 --port 443 --network tcp
check 0 direct route "$config" --ip 77.88.8.8 --port 443 --network tcp
check 0 block route "$config" --domain ad.doubleclick.net --port 443 --network tcp
check 0 auto route "$config" --domain example.com --port 443 --network tcp
check 2 "usage: borvanek-cli route CONFIG_FILE [--domain NAME] [--ip ADDRESS] --port N --network tcp|udp" \
  route "$config" --port 443 --network tcp
exit $failed
