#!/usr/bin/env python3
"""Loopback web servers for the network tests.

Started by a test with a fresh folder; makes a test CA and two server certificates with
openssl, then listens on 127.0.0.1 only (every port chosen by the system):

  http        plain HTTP
  https       TLS with a certificate for www.korvane.example and localhost
  wrong_https TLS with a certificate for wrong.example (signed by the same CA)
  proxy       a forward proxy (GET of absolute http URLs, CONNECT for https)
  auth_proxy  the same proxy, asking for Basic credentials proxyuser / proxy-pass

It prints one JSON line with the ports and paths, then serves until its standard input
closes. Every request is appended to requests.log as one JSON line. The proxies reach
only 127.0.0.1: www.korvane.example:443 goes to the https port, :80 to the http port.

Paths (GET):
  /ok /empty /drop /slow /big?bytes=N /echo /status?code=N
  (/slow answers after 30 s; on plain HTTP it logs a "closed" event when the client leaves)
  /basic[?realm=none|TEXT][?then=URL] (Basic quellix / s3cret-pass; then: redirect once authorised)
  /digest
  /redirect?to=URL   /loop
  anything else: the file of that path under the docroot folder (after the seconds in
  PATH.delay, when that file exists), or 404
"""

import argparse
import base64
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

USER, PASSWORD = "quellix", "s3cret-pass"
PROXY_USER, PROXY_PASSWORD = "proxyuser", "proxy-pass"
REALM = "Quellix Test"
PROXY_REALM = "Quellix Proxy"

stopping = threading.Event()
log_lock = threading.Lock()
log_path = None
ports = {}


def log(entry):
    with log_lock, open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Quellix Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    for name, names in (("server", "DNS:www.korvane.example,DNS:localhost"), ("wrong", "DNS:wrong.example")):
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % names)
        cn = names.split(",")[0][4:]
        openssl("req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn, cwd=folder)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext", cwd=folder)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_label = "http"
    docroot = "."

    def log_message(self, *args):
        pass

    def send_body(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        log({"server": self.server_label, "method": "GET", "path": self.path,
             "host": self.headers.get("Host", ""),
             "authorization": self.headers.get("Authorization", ""),
             "proxy_authorization": self.headers.get("Proxy-Authorization", "")})
        path = url.path
        if path == "/ok":
            self.send_body(200, b"hello")
        elif path == "/empty":
            self.send_body(200)
        elif path == "/drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/slow":
            end = time.time() + 30
            while time.time() < end and not stopping.is_set():
                # On plain HTTP a client that goes away is logged, so that tests can see it.
                if not isinstance(self.connection, ssl.SSLSocket) and \
                        select.select([self.connection], [], [], 0.05)[0] and \
                        not self.connection.recv(1, socket.MSG_PEEK):
                    log({"server": self.server_label, "event": "closed", "path": self.path})
                    return
                time.sleep(0.05)
            self.send_body(200, b"late")
        elif path == "/big":
            count = int(query.get("bytes", [str(16 * 1024 * 1024 + 1)])[0])
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            chunk = b"x" * 65536
            while count > 0:
                self.wfile.write(chunk[:min(count, len(chunk))])
                count -= min(count, len(chunk))
        elif path == "/echo":
            body = json.dumps({k.lower(): v for k, v in self.headers.items()}).encode()
            self.send_body(200, body, [("Content-Type", "application/json")])
        elif path == "/status":
            code = int(query.get("code", ["500"])[0])
            self.send_body(code, ("status %d" % code).encode())
        elif path == "/basic":
            expected = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
            if self.headers.get("Authorization", "") == expected and "then" in query:
                self.send_body(302, b"", [("Location", query["then"][0])])
            elif self.headers.get("Authorization", "") == expected:
                self.send_body(200, ("welcome " + USER).encode())
            else:
                # The realm's bytes as given (percent escapes of any byte), or none at all.
                realm = urllib.parse.parse_qs(url.query, encoding="latin-1").get("realm", [REALM])[0]
                challenge = "Basic" if realm == "none" else 'Basic realm="%s"' % realm
                self.send_body(401, b"authorization required", [("WWW-Authenticate", challenge)])
        elif path == "/digest":
            self.send_body(401, b"digest required",
                           [("WWW-Authenticate", 'Digest realm="%s", nonce="0123456789abcdef", qop="auth"' % REALM)])
        elif path == "/redirect":
            self.send_body(302, b"", [("Location", query.get("to", ["/ok"])[0])])
        elif path == "/loop":
            self.send_body(302, b"", [("Location", "/loop")])
        else:
            file = os.path.realpath(os.path.join(self.docroot, path.lstrip("/")))
            root = os.path.realpath(self.docroot)
            if file.startswith(root + os.sep) and os.path.isfile(file):
                # A file NAME.delay beside a page holds seconds to wait before answering.
                if os.path.isfile(file + ".delay"):
                    with open(file + ".delay") as f:
                        end = time.time() + float(f.read().strip() or "0")
                    while time.time() < end and not stopping.is_set():
                        time.sleep(0.05)
                with open(file, "rb") as f:
                    self.send_body(200, f.read(), [("Content-Type", "text/html")])
            else:
                self.send_body(404, b"not found")


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


class TLSServer(QuietServer):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake happens on the handler's thread, at its first read.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address


def target_of(host, port):
    host = host.strip("[]").lower()
    if host == "www.korvane.example":
        if port == 443:
            return ports["https"]
        if port == 80:
            return ports["http"]
        return None
    if host in ("localhost", "127.0.0.1"):
        return port
    return None


def pipe(a, b):
    sockets = [a, b]
    while not stopping.is_set():
        readable, _, _ = select.select(sockets, [], [], 0.2)
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class ProxyHandler(socketserver.StreamRequestHandler):
    label = "proxy"
    needs_auth = False

    def reply(self, status, text, headers=()):
        body = text.encode()
        head = "HTTP/1.1 %d %s\r\n" % (status, text)
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        self.wfile.write(head.encode() + body)

    def handle(self):
        line = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
        headers = []
        while True:
            h = self.rfile.readline(65537).decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            name, _, value = h.partition(":")
            headers.append((name.strip(), value.strip()))
        parts = line.split(" ")
        if len(parts) != 3:
            return
        method, target, _ = parts
        auth = next((v for n, v in headers if n.lower() == "proxy-authorization"), "")
        log({"server": self.label, "method": method, "path": target, "host": "",
             "authorization": next((v for n, v in headers if n.lower() == "authorization"), ""),
             "proxy_authorization": auth})
        if self.needs_auth:
            expected = "Basic " + base64.b64encode(("%s:%s" % (PROXY_USER, PROXY_PASSWORD)).encode()).decode()
            if auth != expected:
                self.reply(407, "Proxy Authentication Required",
                           [("Proxy-Authenticate", 'Basic realm="%s"' % PROXY_REALM)])
                return
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            port = target_of(host, int(port or 0))
            if port is None:
                self.reply(502, "Bad Gateway")
                return
            upstream = socket.create_connection(("127.0.0.1", port))
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            with upstream:
                pipe(self.connection, upstream)
            return
        url = urllib.parse.urlsplit(target)
        port = target_of(url.hostname or "", url.port or 80) if url.scheme == "http" else None
        if port is None:
            self.reply(502, "Bad Gateway")
            return
        upstream = socket.create_connection(("127.0.0.1", port))
        with upstream:
            request = "%s %s HTTP/1.0\r\n" % (method, urllib.parse.urlunsplit(("", "", url.path or "/", url.query, "")))
            for name, value in headers:
                if not name.lower().startswith("proxy-") and name.lower() != "connection":
                    request += "%s: %s\r\n" % (name, value)
            request += "Connection: close\r\n\r\n"
            upstream.sendall(request.encode("latin-1"))
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.wfile.write(data)


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def serve(server):
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    return server.server_address[1]


def main():
    global log_path
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    folder = parser.parse_args().dir
    docroot = os.path.join(folder, "docroot")
    os.makedirs(docroot, exist_ok=True)
    log_path = os.path.join(folder, "requests.log")
    open(log_path, "w").close()
    make_certificates(folder)

    def tls(name):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
        return context

    def handler(label):
        return type("Handler_" + label, (Handler,), {"server_label": label, "docroot": docroot})

    servers = [QuietServer(("127.0.0.1", 0), handler("http")),
               TLSServer(("127.0.0.1", 0), handler("https"), tls("server")),
               TLSServer(("127.0.0.1", 0), handler("wrong_https"), tls("wrong")),
               ProxyServer(("127.0.0.1", 0), type("P", (ProxyHandler,), {"label": "proxy"})),
               ProxyServer(("127.0.0.1", 0), type("A", (ProxyHandler,), {"label": "auth_proxy", "needs_auth": True}))]
    for name, server in zip(("http", "https", "wrong_https", "proxy", "auth_proxy"), servers):
        ports[name] = serve(server)
    info = dict(ports)
    info.update({"ca": os.path.join(folder, "ca.pem"), "log": log_path, "docroot": docroot})
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    # Serve until the test closes our input (or goes away).
    while sys.stdin.buffer.read(4096):
        pass
    stopping.set()
    for server in servers:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
