#!/usr/bin/env bash
# Runs a test executable (a Windows one, under Wine) beside https_peer.py: a scripted HTTPS
# server on the loopback interface, with a certificate from a test CA made for this run. The
# test finds the peer's control port and the CA in the environment, and adds the CA to the
# trusted roots itself, as an administrator would.
# Usage: with_https_peer.sh EMULATOR TEST.exe [ARGS...]
set -euo pipefail
here=$(dirname "$0")
emulator=$1
shift
dir=$(mktemp -d /tmp/borvanek-peer-XXXXXX)
trap 'kill $(cat "$dir"/pid 2>/dev/null) 2>/dev/null || true; rm -rf "$dir"' EXIT

# The CA signs with RSA: Wine's certificate check rejects an ECDSA signature whose r or s is
# shorter than the curve's size (about one signature in a hundred), which failed whole runs.
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
  -subj "/CN=Borvanek Test CA $$" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req $ec -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -out "$dir/server.pem" -days 2 -extfile "$dir/ext" 2>/dev/null

python3 "$here/https_peer.py" "$dir/server.pem" "$dir/server.key" "$dir/port" &
echo $! >"$dir/pid"
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
[ -s "$dir/port" ] || { echo "the HTTPS peer did not start" >&2; exit 1; }

export BORVANEK_TEST_PEER="$(cat "$dir/port")"
export BORVANEK_TEST_CA="Z:$dir/ca.pem"
"$emulator" "$@"
