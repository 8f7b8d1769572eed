#!/usr/bin/env python3
"""Test peers for the engine's end-to-end tests, run inside the server namespace.

  peers.py ADDRESS CERT KEY

HTTP on ADDRESS:80 answers every GET with "from <client address>", so a test can tell which
way a connection came (straight from the client namespace or from a proxy server). HTTPS on
ADDRESS:443 answers 204 (the observatory's probe). UDP on ADDRESS:5353 and ADDRESS:443 echoes
datagrams back with the prefix "echo " (also :5354); UDP on ADDRESS:5355 answers from :5356
with the prefix "other " (a full-cone check); UDP on ADDRESS:5357 and ADDRESS:5358 answer "seen"
and the source port the datagram came from (one outgoing socket at the server for both). TCP on ADDRESS:2222 greets first ("banner") and
closes, as servers of protocols where the server speaks first do; TCP on ADDRESS:2223 reads
until the client shuts its side and then answers with the size and SHA-256 of what it read;
TCP on ADDRESS:2224 answers every piece it reads with "ok" and keeps the connection (many held
connections at once).
"""
import hashlib
import http.server
import socket
import socketserver
import ssl
import sys
import threading

address, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/generate_204"):
            self.send_response(204)
            self.end_headers()
            return
        if self.path.startswith("/big"):
            size = int(self.path.split("/")[-1] or 1)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * 65536
            while size > 0:
                n = min(size, len(chunk))
                self.wfile.write(chunk[:n])
                size -= n
            return
        body = ("from " + self.client_address[0]).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_http():
    Server((address, 80), Handler).serve_forever()


def serve_https():
    srv = Server((address, 443), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.serve_forever()


def serve_udp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(b"echo " + data, peer)


def serve_other(port, other):
    """Answers from another port, as a peer that is not the one the client wrote to."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    o = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    o.bind((address, other))
    while True:
        data, peer = s.recvfrom(65535)
        o.sendto(b"other " + data, peer)


def serve_seen(port):
    """Answers with the port the datagram came from."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(b"seen %d" % peer[1], peer)


def serve_banner():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 2222))
    s.listen(16)
    while True:
        c, _ = s.accept()
        c.sendall(b"banner")
        c.close()


def serve_digest():
    """Reads until the client shuts its side, then answers with the size and SHA-256."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 2223))
    s.listen(16)

    def one(c):
        h, n = hashlib.sha256(), 0
        while True:
            d = c.recv(65536)
            if not d:
                break
            h.update(d)
            n += len(d)
        c.sendall(("%d %s" % (n, h.hexdigest())).encode())
        c.close()

    while True:
        c, _ = s.accept()
        threading.Thread(target=one, args=(c,), daemon=True).start()


def serve_hold():
    import asyncio

    async def handle(reader, writer):
        try:
            while await reader.read(4096):
                writer.write(b"ok")
                await writer.drain()
        except ConnectionError:
            pass
        writer.close()

    async def main():
        srv = await asyncio.start_server(handle, address, 2224, backlog=4096)
        await srv.serve_forever()

    asyncio.run(main())


threads = [threading.Thread(target=serve_http), threading.Thread(target=serve_https)]
threads.append(threading.Thread(target=serve_digest))
threads.append(threading.Thread(target=serve_banner))
threads.append(threading.Thread(target=serve_hold))
threads += [threading.Thread(target=serve_udp, args=(p,)) for p in (5353, 5354, 443)]
threads.append(threading.Thread(target=serve_other, args=(5355, 5356)))
threads += [threading.Thread(target=serve_seen, args=(p,)) for p in (5357, 5358)]
for t in threads:
    t.daemon = True
    t.start()
print("ready", flush=True)
threading.Event().wait()
