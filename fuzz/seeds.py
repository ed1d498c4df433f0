#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The targets read their input through FuzzedDataProvider: strings from the
front (ConsumeRandomLengthString ends a string at a backslash followed by
another character; two backslashes stand for one), numbers and switches from
the back. Seed builds inputs in that layout so that each seed means what its
name says. Run it again after changing the layout of a target."""

import os
import subprocess
import sys
import zlib


class Seed:
    def __init__(self):
        self.front = b""
        self.back = b""  # in the order consumed: the last byte of the input first

    def string(self, s):
        s = s.encode("latin-1") if isinstance(s, str) else s
        self.front += s.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def rest(self, s):
        self.front += s.encode("latin-1") if isinstance(s, str) else s
        return self

    def flag(self, b):
        self.back += bytes([1 if b else 0])
        return self

    def number(self, lo, hi, value):
        span, v, n = hi - lo, value - lo, 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        self.back += v.to_bytes(n, "big")  # the first byte consumed is the most significant
        return self

    def data(self):
        return self.front + self.back[::-1]


def url():
    texts = ["http://example.com/dir/file.zip", "HTTP://Host:8080/a/b/c.txt?x=/y&z=1",
             "host/dir/file", "http://[::1]:81/f", "http://h/a b/%41%4a%zz%4?q=~", " \thttp://h/f\r\n",
             "ftp://x/y", "http://h:99999/f", "http://h/a]b", "http://u:p@h:8080@[::1]:/f",
             "https://a@b:00443/c@d/e?f@g"]
    for i, t in enumerate(texts):
        yield "url%d" % i, Seed().string(t).rest(texts[(i + 1) % len(texts)]).data()


HEADS = [
    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: \"x\"\r\nLast-Modified: Mon\r\n\r\n",
    "HTTP/1.1 206 Partial\r\nContent-Range: bytes 500-999/1000\r\ncontent-length:500\r\n\r\n",
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
    "www-authenticate: Digest realm=\"r\", nonce=\"n\", opaque=\"o\"\r\n\r\n",
    "HTTP/1.1 407 Proxy\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\nProxy-Authenticate: basic x\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n folded\r\nX: y\r\n\r\n",
    "HTTP/1.0 302 Found\r\nLocation: /new\r\n\r\n",
    "HTTP/1.1 200\nContent-Length: 5\n\tmore\nX: y\n\n",
    "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 88, 88\r\ncontent-length: 500\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 6badness\r\n\r\n",
]


def head():
    for i, h in enumerate(HEADS):
        yield "head%d" % i, Seed().string(h).rest(HEADS[(i + 1) % len(HEADS)]).data()


def headscan():
    for i, h in enumerate(HEADS):
        # Leading line ends, the head, a body after it; a cap that it fits, then one it
        # does not; pieces of 7 bytes.
        wire = "\r\n" * (i % 3) + h + "body"
        for cap_name, cap in (("fits", 2048), ("cut", max(1, len(h) // 2))):
            s = Seed().number(1, 2048, cap).string(wire)
            for _ in range(8):
                s.number(0, len(wire), 7)
            yield "headscan%d_%s" % (i, cap_name), s.data()


def tls():
    # Booleans from the back: framed, verify, handshake type; the rest is the reply.
    hello = "\x02\x00\x00\x46\x03\x03" + "\x11" * 32 + "\x20" + "\x22" * 32 + "\x13\x01\x00"
    cases = [("server_hello", True, hello), ("alert", False, "\x15\x03\x03\x00\x02\x02\x28"),
             ("http", False, "HTTP/1.1 400 Bad Request\r\n\r\n"), ("empty", False, "")]
    for name, framed, reply in cases:
        yield name, Seed().flag(framed).flag(True).flag(True).rest(reply).data()


def stream():
    cases = [  # name, chunked, length kind, length, small ring, ring, wire
        ("plain_length", False, 1, 10, False, 4096, "0123456789abcde"),
        ("plain_short", False, 2, 300, False, 64, "x" * 100),
        ("plain_to_close", False, 0, 0, True, 7, "abcdefghijklmnopqrstuvwxyz"),
        ("chunked", True, 0, 0, False, 4096, "5\r\nhello\r\n6 ext\r\n world\r\n0\r\nT: v\r\n\r\n"),
        ("chunked_small_ring", True, 0, 0, True, 3, "A\r\n0123456789\r\n0\r\n\r\n"),
        ("chunked_cut", True, 0, 0, False, 100, "10\r\nonly part"),
        ("chunked_bad_size", True, 0, 0, False, 100, "5;x\r\nhello\r\n0\r\n\r\n"),
    ]
    for name, chunked, kind, length, small, ring, wire in cases:
        s = Seed().flag(chunked).number(0, 3, kind)
        if kind == 1:
            s.number(1, 64, length)
        elif kind == 2:
            s.number(1, 16384, length)
        s.flag(small)
        s.number(-1, 32, ring) if small else s.number(33, 4096, ring)
        s.flag(True)  # time-out
        s.number(1, 8, 2).number(1, 12288, 1024).number(1, 12288, 3)
        s.number(1, 8, 2).number(1, 700, 1).number(1, 700, 5)
        yield name, s.rest(wire).data()


def chunk():
    long_line = "5;" + "x" * 4092 + "\r\n"  # the longest size line
    cases = [  # name, pieces, takes, wire
        ("one_chunk", [1000], [1000], "5\r\nhello\r\n0\r\n\r\n"),
        ("extensions", [3, 1], [2], "5;a=\"b c\"\r\nhello\r\n2 ext\r\nab\r\n0;x\r\n\r\nNEXT"),
        ("trailer", [7, 2, 11], [1], "3\r\nabc\r\n0\r\nExpires: never\r\nX: \r\r\n\r\n"),
        ("many_chunks", [64], [5, 3], "".join("%x\r\n%s\r\n" % (n, "d" * n) for n in (1, 15, 16, 255, 256))
         + "0\r\n\r\n"),
        ("largest_size", [9], [4], "7FFFFFFFFFFFFFFF\r\nabc"),
        ("long_line", [4095, 1], [1], long_line + "hello\r\n0\r\n\r\n"),
        ("bad_after_data", [5], [1], "5\r\nhello\n0\r\n\r\n"),
        ("cut_in_trailer", [2], [2], "1\r\nx\r\n0\r\nX-Trailer: y"),
        ("bare_lf", [3, 1], [2], "5\nhello\n3;x\nabc\r\n0\nX: y\r\n\nNEXT"),
    ]
    for name, pieces, takes, wire in cases:
        s = Seed().number(1, 8, len(pieces))
        for p in pieces:
            s.number(1, 5000, p)
        s.number(1, 8, len(takes))
        for t in takes:
            s.number(1, 5000, t)
        yield name, s.rest(wire).data()


def digest():
    challenges = [
        'Digest realm="r", nonce="n", qop=auth, algorithm=MD5, opaque="o"',
        'Digest Realm="a, b", NONCE="x", other="1,2", stale=false',
        'Digest nonce="n", realm=unquoted',
        'Digest realm="r"',
        'Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=SHA-256, '
        'nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"',
        'Digest realm="a \\"b\\"", nonce="n\\\\", qop="auth-int,auth", algorithm=md5-sess, stale=TRUE',
        'Digest realm="r", nonce="n", qop=auth, algorithm=SHA-256-sess, Basic realm="x"',
        'Digest realm="r", nonce="n", qop="auth-int", algorithm=SHA-512-256',
    ]
    for i, c in enumerate(challenges):
        s = Seed().string("user").string("pass").string("/dir/file")
        s.flag(False).number(0, 2**32 - 1, i + 1)
        s.string(challenges[(i + 1) % len(challenges)]).string("0a4f113b").rest(c)
        yield "digest%d" % i, s.data()


def ntlm():
    type2 = ["TlRMTVNTUAACAAAAAAAAACgAAAABggAAU3J2Tm9uY2UAAAAAAAAAAA==",  # flags 0x8201
             "TlRMTVNTUAACAAAADAAMADAAAAAGggAAASNFZ4mrze8AAAAAAAAAAA==",  # flags 0x8206
             "TlRMTVNTUAACAAAA",  # too short for a nonce
             # flags 0x898205, target information: domain, computer, timestamp, EOL
             "TlRMTVNTUAACAAAAAAAAADgAAAAFgokAASNFZ4mrze8AAAAAAAAAADAAMAA4AAAAAAAAAAAAAAACAAwARABv"
             "AG0AYQBpAG4AAQAMAFMAZQByAHYAZQByAAcACAD25dTDsqHZAQAAAAA="]
    for i, t in enumerate(type2):
        yield "ntlm%d" % i, Seed().string("DOM").string("").string("user").string("Password1").rest(t).data()


def socks():
    cases = [
        ("v4_granted", "", "", 0, b"\x00\x5a\x00\x00\x00\x00\x00\x00tunnel", b""),
        ("v4_refused_v5_ok", "", "", 0, b"\x00\x5b" + b"\x00" * 6,
         b"\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90data"),
        ("v5_password", "u", "p", 1, b"", b"\x05\x02\x01\x00\x05\x00\x00\x03\x03abc\x00\x50rest"),
        ("v5_ipv6", "", "", 2, b"", b"\x05\x00\x05\x00\x00\x04" + b"\x00" * 18),
        ("v5_no_method", "u", "p", 0, b"", b"\x05\xff"),
        ("v5_refused", "", "", 3, b"", b"\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"),
    ]
    for name, user, password, destination, r1, r2 in cases:
        s = Seed().string(user).string(password).number(0, 3, destination)
        yield name, s.string(r1).rest(r2).data()


def download():
    cases = [
        ("length", 0, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
        ("chunked", 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        ("continue", 0, "HTTP/1.1 100 Continue\r\n\r\n\r\nHTTP/1.1 200 OK\r\n\r\nto the close"),
        ("early_hints", 0, "HTTP/1.1 103 Early Hints\nLink: </a>\n\nHTTP/1.1 200\nContent-Length: 2\n\nok"),
        ("short", 0, "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nxx"),
        ("not_found", 0, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
        ("basic", 0, "HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n"),
        ("digest", 0, "HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                      "Content-Length: 3\r\n\r\nabc"),
        ("ntlm", 0, "HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM TlRMTVNTUAACAAAAAAAAACgAAAABggAAU3J2Tm9uY2UAAAAAAAAAAA==\r\n"
                    "Content-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        ("proxy_auth", 1, "HTTP/1.1 407 No\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"),
        ("socks", 2, "\x00\x5a\x00\x00\x00\x00\x00\x00HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"),
    ]
    for name, route, response in cases:
        s = Seed().number(0, 2, route).flag(True).flag(True).flag(True).number(0, 8192, 4096)
        yield name, s.rest(response).data()


def frame(kind, flags, stream, payload):
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big")
            + payload)


def h2():
    # HPACK: 0x88 is ":status: 200" from the static table, 0x89 ":status: 204"; 0x0f 0x0d
    # 0x01 "5" is content-length: 5 without indexing; 0x40 starts a new literal name.
    ok = frame(1, 4, 1, b"\x88\x0f\x0d\x015") + frame(0, 1, 1, b"hello")
    cases = [
        ("settings_ack", frame(4, 1, 0, b"")),
        ("response", ok),
        ("response_split", ok + frame(1, 5, 3, b"\x89")),
        ("trailers", frame(1, 4, 1, b"\x88") + frame(0, 0, 1, b"body")
         + frame(1, 5, 1, b"\x40\x01x\x01y")),
        ("interim", frame(1, 4, 1, b"\x08\x03103") + ok),
        ("continuation", frame(1, 0, 1, b"\x88") + frame(9, 4, 1, b"\x0f\x0d\x015")
         + frame(0, 1, 1, b"hello")),
        ("rst_stream", frame(3, 0, 1, b"\x00\x00\x00\x08") + ok),
        ("goaway", frame(7, 0, 0, b"\x00\x00\x00\x01\x00\x00\x00\x00") + ok),
        ("window_update", frame(8, 0, 0, b"\x00\x01\x00\x00") + frame(8, 0, 3, b"\x00\x00\x10\x00")),
        ("ping", frame(6, 0, 0, b"12345678")),
        ("settings", frame(4, 0, 0, b"\x00\x03\x00\x00\x00\x01\x00\x04\x00\x00\xff\xff")),
        ("bad_hpack", frame(1, 5, 1, b"\xff\xff\xff\xff\x0f")),
        ("text", b"HTTP/1.1 200 OK\r\n\r\n"),
    ]
    for name, wire in cases:
        for piece in (1, 4096):
            yield "%s_%d" % (name, piece), Seed().number(1, 4096, piece).flag(True).rest(wire).data()


def encoded(coding, data):
    """data in one content coding: zlib for gzip and deflate, the brotli and zstd programs."""
    if coding == "gzip":
        c = zlib.compressobj(6, zlib.DEFLATED, 16 + 15)
        return c.compress(data) + c.flush()
    if coding == "deflate":
        return zlib.compress(data)
    if coding == "raw":
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    program = {"br": ["brotli", "-c"], "zstd": ["zstd", "-c", "--check"]}[coding]
    return subprocess.run(program, input=data, stdout=subprocess.PIPE, check=True).stdout


def decode():
    # The first byte: chain (low 4 bits, decode_fuzz.cpp's kChains) and limit (top 3 bits:
    # 1 KiB << n). The codings are listed in the order of application.
    text = b"".join(b"line %d of a compressed body\n" % i for i in range(200))
    zeros = bytes(200000)
    cases = [
        ("gzip", 0x00 | 0xe0, ["gzip"], text),
        ("gzip_members", 0x04 | 0xe0, None, encoded("gzip", text) + encoded("gzip", b"more")),
        ("deflate_zlib", 0x01 | 0xe0, ["deflate"], text),
        ("deflate_raw", 0x05 | 0xe0, ["raw"], text),
        ("br", 0x02 | 0xe0, ["br"], text),
        ("zstd", 0x03 | 0xe0, ["zstd"], text),
        ("zstd_frames", 0x07 | 0xe0, None, encoded("zstd", text) + encoded("zstd", b"more")),
        ("gzip_gzip", 0x08 | 0xe0, ["gzip", "gzip"], text),
        ("gzip_br", 0x09 | 0xe0, ["gzip", "br"], text),
        ("deflate_zstd", 0x0a | 0xe0, ["deflate", "zstd"], text),
        ("zstd_gzip_br", 0x0e | 0xe0, ["gzip", "br", "zstd"], text),
        ("identity", 0x0d, None, text),
        ("gzip_over_limit", 0x00, ["gzip"], zeros),
        ("zstd_over_limit", 0x03, ["zstd"], zeros),
        ("br_over_limit", 0x02, ["br"], zeros),
        ("gzip_cut", 0x00 | 0xe0, None, encoded("gzip", text)[:-3]),
    ]
    for name, first, codings, data in cases:
        for coding in codings or []:
            data = encoded(coding, data)
        yield name, bytes([first]) + data


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target in (url, head, headscan, stream, chunk, digest, ntlm, socks, download, tls, h2,
                   decode):
        directory = os.path.join(root, target.__name__)
        os.makedirs(directory, exist_ok=True)
        for name, data in target():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
