#!/usr/bin/env python3
"""A scripted HTTPS server on the loopback interface for tests that run as Windows executables
under Wine, where the tests' own Linux server cannot run. The test drives it over a control
connection, one JSON object per line each way:

  {"op": "start"}                              -> {"port": P}  (a fresh HTTPS listener)
  {"op": "handle", "path", "status", "body", "headers": [[k, v]], "hang", "hold"} -> {}
  {"op": "wait", "path"}                       -> {"arrived": B}  (B false after a minute)
  {"op": "release", "path"}                    -> {}  (the held request is answered)
  {"op": "attempts", "path"}                   -> {"n": N}
  {"op": "requests"}                           -> {"n": N}  (every request so far)
  {"op": "refused"}                            -> {"port": P}  (bound, never listening)

Everything a control connection started ends with it: listeners stop, held and hanging
requests are let go. Usage: https_peer.py CERT KEY PORTFILE
"""
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading


class Listener:
    def __init__(self, cert, key):
        self.routes = {}
        self.attempts = {}
        self.requests = 0
        self.arrived = {}
        self.released = {}
        self.stop = threading.Event()
        self.lock = threading.Lock()
        listener = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                path = self.path
                with listener.lock:
                    listener.requests += 1
                    listener.attempts[path] = listener.attempts.get(path, 0) + 1
                    route = listener.routes.get(path) or listener.routes.get(path.split("?")[0])
                if route is None:
                    route = {"status": 404, "body": "not found"}
                if route.get("hang"):
                    listener.stop.wait()
                    return
                if route.get("hold"):
                    listener.arrived[route["path"]].set()
                    while not listener.released[route["path"]].wait(0.1):
                        if listener.stop.is_set():
                            return
                body = route.get("body", "").encode()
                self.send_response(route.get("status", 200))
                for k, v in route.get("headers", []):
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2  # what Wine's TLS layer speaks to WinHTTP
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.stop.set()
        self.server.shutdown()
        self.server.server_close()


class Control(socketserver.StreamRequestHandler):
    def handle(self):
        listener = None
        refused = []
        try:
            for line in self.rfile:
                req = json.loads(line)
                op, path, out = req["op"], req.get("path", ""), {}
                if op == "start":
                    listener = Listener(cert, key)
                    out["port"] = listener.port
                elif op == "handle":
                    with listener.lock:
                        listener.routes[path] = req
                        if req.get("hold"):
                            listener.arrived[path] = threading.Event()
                            listener.released[path] = threading.Event()
                elif op == "wait":
                    # Bounded, so that a request that never comes fails the test, not hangs it.
                    out["arrived"] = listener.arrived[path].wait(60)
                elif op == "release":
                    listener.released[path].set()
                elif op == "attempts":
                    with listener.lock:
                        out["n"] = listener.attempts.get(path, 0)
                elif op == "requests":
                    with listener.lock:
                        out["n"] = listener.requests
                elif op == "refused":
                    s = socket.socket()
                    s.bind(("127.0.0.1", 0))
                    refused.append(s)
                    out["port"] = s.getsockname()[1]
                self.wfile.write((json.dumps(out) + "\n").encode())
                self.wfile.flush()
        finally:
            if listener:
                listener.close()
            for s in refused:
                s.close()


class ControlServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


cert, key, portfile = sys.argv[1:4]
control = ControlServer(("127.0.0.1", 0), Control)
with open(portfile, "w") as f:
    f.write(str(control.server_address[1]))
control.serve_forever()
