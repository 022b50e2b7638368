#!/usr/bin/env python3
"""Loopback HTTP and HTTPS server for the service's tests.

Usage: http_fixture.py WORKDIR
Prints "http PORT" and "https PORT" once both listen on 127.0.0.1, then serves until
killed. WORKDIR receives ca.pem (the authority that signed the HTTPS certificate, made
with openssl at start) and log.txt (one line per request and per dropped slow reply).

Paths:
  /ok              200 "hello"
  /missing         404 "not here"
  /echo-auth       200, the Authorization header as received, or "<none>"
  /basic           200 "secret" for user "u", password "p"; else 401 Basic realm "R"
  /redirect?to=URL 302 to URL
  /big?n=N         200, N bytes "x"
  /loop            302 to itself
  /stall           200 headers, then nothing for a minute
  /slow            200, one byte every 50 ms for a minute; logs "slow closed" when the
                   client goes away
A request in proxy form (an absolute URL) without Proxy-Authorization for "pu"/"pp"
gets 407 Basic realm "P"; with it, the path is served as above.
"""
import base64
import http.server
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

WORK = sys.argv[1]
LOG = os.path.join(WORK, "log.txt")
log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        target = self.path
        auth = self.headers.get("Authorization")
        log(f"GET {target} auth={auth if auth is not None else '<none>'}")
        if target.startswith("http://") or target.startswith("https://"):
            if self.headers.get("Proxy-Authorization") != basic("pu", "pp"):
                return self.reply(407, "proxy says no", [("Proxy-Authenticate", 'Basic realm="P"')])
            target = urllib.parse.urlsplit(target)._replace(scheme="", netloc="").geturl()
        url = urllib.parse.urlsplit(target)
        path = url.path
        if path == "/ok":
            return self.reply(200, "hello")
        if path == "/missing":
            return self.reply(404, "not here")
        if path == "/echo-auth":
            return self.reply(200, auth if auth is not None else "<none>")
        if path == "/basic":
            if auth == basic("u", "p"):
                return self.reply(200, "secret")
            return self.reply(401, "denied", [("WWW-Authenticate", 'Basic realm="R"')])
        if path == "/redirect":
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            return self.reply(302, "moved", [("Location", to)])
        if path == "/big":
            return self.reply(200, b"x" * int(urllib.parse.parse_qs(url.query)["n"][0]))
        if path == "/loop":
            return self.reply(302, "again", [("Location", "/loop")])
        if path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
            return
        if path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "1200")
            self.end_headers()
            try:
                for _ in range(1200):
                    self.wfile.write(b".")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                log("slow closed")
            return
        return self.reply(404, "unknown")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_certificates():
    ca_key, ca = os.path.join(WORK, "ca.key"), os.path.join(WORK, "ca.pem")
    key, csr, cert = (os.path.join(WORK, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(WORK, "server.ext")
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "2", "-subj", "/CN=Test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return cert, key


def main():
    cert, key = make_certificates()
    plain = Server(("127.0.0.1", 0), Handler)
    secure = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    threading.Thread(target=secure.serve_forever, daemon=True).start()
    print(f"http {plain.server_address[1]}", flush=True)
    print(f"https {secure.server_address[1]}", flush=True)
    plain.serve_forever()


main()
