#!/usr/bin/python3
"""Runs one example program of README.md against a loopback server made for it.

    run_example.py SOURCE PROGRAM

SOURCE is the example as it stands in README.md; the settings the server plays
the other side of are read from it:
  - the first "http://..." literal is the example's default URL, the body file
    lives at its path;
  - setUsername/setPassword: the server answers 401 (Basic) until the request
    carries those credentials;
  - setUseProxy(1) with HttpProxy: the server is the proxy. The example then gets
    its default URL unchanged (nothing listens there: the body can only come
    through the proxy) and the proxy port as its second argument; the server
    takes only absolute-form request targets for that URL, and answers 407 until
    the request carries the setProxyUsername/setProxyPassword credentials;
  - otherwise the example gets the default URL with this server's address;
  - an "https://..." default URL: the server speaks TLS with a certificate for
    127.0.0.1 from a CA made here with openssl, and the example gets the CA's
    PEM file as its second argument;
  - a "Bearer TOKEN" literal: the server answers 401 until the request carries
    "Authorization: Bearer TOKEN";
  - "application/json": the example POSTs a JSON document (Content-Type
    application/json, a body that parses as JSON, framed by Content-Length or
    chunked) and the server answers it with the body; any other request is 405;
  - "If-None-Match": the body goes out with an ETag, a request whose
    If-None-Match holds it gets 304 without a body, and each run that got the
    body must have asked again and been answered 304.
The example must write the body to standard output and exit 0; for a missing
file and for a body cut short it must exit non-zero and name the result code
(404, 7) on standard error. An example that reads the body stream itself
(getInputStream) or takes it through a callback of get (a lambda over
"const unsigned char*") must have written every byte that arrived before the cut, exactly
those, wherever the cut falls (inside the first read, at a 64 KiB boundary, at an odd
place).

The server listens on 127.0.0.1 on a port the kernel picks and runs in this
process, so it ends with it, whatever the outcome.
"""

import base64
import hashlib
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BODY_SIZE = 300007   # not a multiple of any block size: the last read is partial
CUTS = (200003, 131072, 1000)  # bytes sent of a body cut short, one run each
RUN_TIMEOUT = 60


def c_literal(source, call):
    """The text of the string literal passed to call(...), escapes decoded."""
    m = re.search(re.escape(call) + r'\(\s*"((?:[^"\\]|\\.)*)"\s*\)', source)
    if m is None:
        return None
    return m.group(1).encode().decode("unicode_escape")


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Setup:
    def __init__(self, source):
        urls = re.findall(r'"(https?://[^"]*)"', source)
        if not urls:
            sys.exit("no http:// or https:// URL in the example")
        self.url = urls[0]
        self.tls = self.url.startswith("https://")
        split = urllib.parse.urlsplit(self.url)
        self.authority = split.netloc
        self.path = split.path
        self.proxy = "setUseProxy(1)" in source and "HttpProxy" in source
        self.streams = ("getInputStream" in source or
                        re.search(r"\[[^\]]*\]\(const unsigned char\*", source) is not None)
        user, password = c_literal(source, "setUsername"), c_literal(source, "setPassword")
        self.www_auth = basic(user, password) if user is not None else None
        user = c_literal(source, "setProxyUsername")
        password = c_literal(source, "setProxyPassword")
        self.proxy_auth = basic(user, password) if self.proxy and user is not None else None
        m = re.search(r'"Bearer ([^"\\]+)"', source)
        self.bearer = "Bearer " + m.group(1) if m else None
        self.json = "application/json" in source
        self.conditional = "If-None-Match" in source
        self.body = os.urandom(BODY_SIZE)
        self.etag = '"' + hashlib.sha256(self.body).hexdigest()[:16] + '"'
        self.mode = "length"  # or "chunked", "cut"
        self.cut = CUTS[0]    # body bytes sent in mode "cut"
        self.served = []      # (status, request target) of each answer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        setup = self.server.setup
        if not setup.json:
            return self.answer(405, b"only GET here\n")
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self.answer(415, b"a JSON document is wanted\n")
        try:
            json.loads(self.request_body())
        except ValueError:
            return self.answer(400, b"the body is not JSON\n")
        self.do_GET(posted=True)

    def request_body(self):
        """The request body, by Content-Length or chunked."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_GET(self, posted=False):
        setup = self.server.setup
        if setup.json and not posted:
            return self.answer(405, b"POST a JSON document\n")
        target = self.path
        if setup.proxy:
            split = urllib.parse.urlsplit(target)
            if split.scheme != "http" or split.netloc != setup.authority:
                return self.answer(400, b"not a proxy request for the example's URL\n")
            if self.headers.get("Proxy-Authorization") != setup.proxy_auth and setup.proxy_auth:
                return self.answer(407, b"proxy credentials wanted\n",
                                   {"Proxy-Authenticate": 'Basic realm="readme proxy"'})
            path = split.path
        else:
            if not target.startswith("/"):
                return self.answer(400, b"not an origin-form request\n")
            path = target
        if setup.www_auth and self.headers.get("Authorization") != setup.www_auth:
            return self.answer(401, b"credentials wanted\n",
                               {"WWW-Authenticate": 'Basic realm="readme"'})
        if setup.bearer and self.headers.get("Authorization") != setup.bearer:
            return self.answer(401, b"token wanted\n", {"WWW-Authenticate": "Bearer"})
        if path != setup.path:
            return self.answer(404, b"not found\n")
        if setup.conditional:
            if self.headers.get("If-None-Match") == setup.etag:
                return self.answer(304, b"", {"ETag": setup.etag})
            return self.answer(200, setup.body, {"ETag": setup.etag})
        self.answer(200, setup.body)

    def answer(self, status, body, headers=None):
        setup = self.server.setup
        setup.served.append((status, self.path))
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status == 304:
            self.end_headers()
            return
        self.send_header("Content-Type", "application/octet-stream")
        if status == 200 and setup.mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 10000):
                piece = body[i:i + 10000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status == 200 and setup.mode == "cut":
            self.wfile.write(body[:setup.cut])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


def make_ca_and_certificate(directory):
    """A CA and a certificate it signed for 127.0.0.1; returns (ca, cert, key) paths."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, "server.key"), os.path.join(directory, "server.csr")
    cert, ext = os.path.join(directory, "server.pem"), os.path.join(directory, "ext.cnf")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                    "-out", ca, "-days", "2", "-subj", "/CN=readme test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    csr, "-subj", "/CN=127.0.0.1"], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


def run(program, args):
    result = subprocess.run([program] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=RUN_TIMEOUT)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


def main():
    source_path, program = sys.argv[1], sys.argv[2]
    with open(source_path, encoding="utf-8") as f:
        setup = Setup(f.read())
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.setup = setup
    workdir = tempfile.TemporaryDirectory()
    ca = None
    if setup.tls:
        ca, cert, key = make_ca_and_certificate(workdir.name)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    def args_for(url):
        if setup.proxy:
            return [url, str(port)]
        args = [re.sub(r"^(https?)://[^/]*", rf"\1://127.0.0.1:{port}", url)]
        return args + [ca] if ca else args

    failures = []

    def check(what, ok, rc, out, err):
        if not ok:
            failures.append(f"{what}: exit {rc}, {len(out)} bytes out, stderr {err!r}, "
                            f"server answered {setup.served}")
        setup.served.clear()

    for mode in ("length", "chunked"):
        setup.mode = mode
        rc, out, err = run(program, args_for(setup.url))
        asked_again = not setup.conditional or (304, urllib.parse.urlsplit(
            args_for(setup.url)[0]).path) in setup.served
        check(f"{mode} body" + (", then 304" if setup.conditional else ""),
              rc == 0 and out == setup.body and asked_again, rc, out, err)

    setup.mode = "length"
    missing = setup.url.rsplit("/", 1)[0] + "/missing.bin"
    rc, out, err = run(program, args_for(missing))
    check("missing file", rc != 0 and out == b"" and "error 404" in err, rc, out, err)

    setup.mode = "cut"
    for cut in CUTS:
        setup.cut = cut
        rc, out, err = run(program, args_for(setup.url))
        expected = setup.body[:cut] if setup.streams else b""
        check(f"body cut short after {cut} bytes", rc != 0 and out == expected and "error 7" in err,
              rc, out, err)

    server.shutdown()
    server.server_close()
    workdir.cleanup()
    name = os.path.basename(program)
    for failure in failures:
        print(f"{name}: {failure}")
    checks = 3 + len(CUTS)
    print(f"{name}: {checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
