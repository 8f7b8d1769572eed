#!/usr/bin/env bash
# Runs the WinHTTP client's tests (a Windows executable, under Wine) against real HTTPS servers
# on the loopback interface: one with a certificate from a test CA that the test adds to Wine's
# trusted roots, one with a self-signed certificate that must be refused.
# Usage: winhttp_test.sh EMULATOR TEST.exe
set -euo pipefail
emulator=$1 test=$2
dir=$(mktemp -d /tmp/borvanek-winhttp-XXXXXX)
trap 'kill $(cat "$dir"/pids 2>/dev/null) 2>/dev/null || true; rm -rf "$dir"' EXIT

# The CA signs with RSA: Wine's certificate check rejects an ECDSA signature whose r or s is
# shorter than the curve's size (about one signature in a hundred). The stranger is refused
# either way.
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 -subj "/CN=Borvanek WinHTTP Test CA $$" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req $ec -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -out "$dir/server.pem" -days 2 -extfile "$dir/ext" 2>/dev/null
openssl req -x509 $ec -keyout "$dir/stranger.key" -out "$dir/stranger.pem" -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null

cat >"$dir/server.py" <<'PY'
import http.server, ssl, sys, time
cert, key, portfile = sys.argv[1:4]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        p = self.path
        if p == "/ok": self.send(200, b"vless://a@b:1#x\n", [("Profile-Title", "x"), ("X-Agent", self.headers.get("User-Agent", ""))])
        elif p == "/redirect": self.send(302, b"", [("Location", "/ok")])
        elif p == "/relative/a/b": self.send(301, b"", [("Location", "../../ok")])
        elif p == "/loop": self.send(302, b"", [("Location", "/loop")])
        elif p == "/missing": self.send(404, b"not here")
        elif p == "/big": self.send(200, b"x" * 100000)
        elif p == "/slow": time.sleep(4); self.send(200, b"late")
        elif p == "/never": time.sleep(3600)  # reads the request, never answers
        else: self.send(400)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ctx.maximum_version = ssl.TLSVersion.TLSv1_2  # what Wine's TLS layer speaks to WinHTTP
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(portfile, "w").write(str(srv.server_address[1]))
srv.serve_forever()
PY
python3 "$dir/server.py" "$dir/server.pem" "$dir/server.key" "$dir/port" & echo $! >>"$dir/pids"
python3 "$dir/server.py" "$dir/stranger.pem" "$dir/stranger.key" "$dir/stranger-port" & echo $! >>"$dir/pids"
for _ in $(seq 100); do [ -s "$dir/port" ] && [ -s "$dir/stranger-port" ] && break; sleep 0.1; done

export BORVANEK_TEST_CA="Z:$dir/ca.pem"
# By name: Wine checks the name against DNS entries only, not IP address entries.
export BORVANEK_TEST_BASE="https://localhost:$(cat "$dir/port")"
export BORVANEK_TEST_STRANGER="https://localhost:$(cat "$dir/stranger-port")"
# A port that was just free: nothing listens there.
export BORVANEK_TEST_CLOSED="https://127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$emulator" "$test"
