#!/usr/bin/python3
"""NTLM origin server for the interoperability tests.

Answers every request without credentials with 401 and "WWW-Authenticate: NTLM",
a type-1 message with a type-2 challenge (fresh random nonce), and a type-3
message on the same connection by checking its LM and NT responses against the
configured password with python3-impacket, an implementation independent of the
library under test. A good answer gets 200 and the body file; anything else 401.

With --v2-only the type-2 message carries target information (NetBIOS domain
and computer names, MsvAvTimestamp) and only NTLMv2 answers are taken: the
NTProofStr and the LMv2 response must verify under impacket's NTOWFv2 key and
the blob must echo the timestamp and target information sent; an NTLMv1 answer
(24-byte NT response) is refused ("type3 refused ... v1").

Request bodies (Content-Length or chunked) are read and logged ("conn=2 body
POST 5 bytes") on every round. With --echo the 200 response's body tells what the
accepted request carried, in the lines of tests/support/EchoCgi.py (method, uri,
content-length, header lines, body-bytes, body-sha256) instead of the body file.

Listens on 127.0.0.1, port chosen by the kernel; the port is written to
--port-file once the socket listens. One line per event goes to --log.
Run with /usr/bin/python3 (it sees Debian's python3-impacket).
"""

import argparse
import base64
import hashlib
import os
import socket
import struct
import sys
import threading
import time

from impacket import ntlm

SIGNATURE = b"NTLMSSP\0"
FLAGS_UNICODE = 0x00008201  # always sign, NTLM, Unicode
FLAGS_OEM = 0x00008206  # always sign, NTLM, request target, OEM
# target info, extended session security, always sign, NTLM, request target, Unicode
FLAGS_V2 = 0x00898205
FILETIME_OF_UNIX_EPOCH = 116444736000000000  # 100 ns units from 1601 to 1970
SERVER_NAME = "QZORIGIN"
MAX_HEAD = 64 * 1024


class Origin:
    def __init__(self, args):
        self.args = args
        with open(args.body, "rb") as f:
            self.body = f.read()
        self.log_lock = threading.Lock()
        self.connections = 0

    def log(self, text):
        with self.log_lock:
            with open(self.args.log, "a") as f:
                f.write(text + "\n")

    def expected_responses(self, nonce):
        lm_key = ntlm.compute_lmhash(self.args.password).ljust(21, b"\0")
        nt_key = ntlm.compute_nthash(self.args.password).ljust(21, b"\0")
        return (ntlm.get_ntlmv1_response(lm_key, nonce),
                ntlm.get_ntlmv1_response(nt_key, nonce))

    def target_info(self):
        """AV pairs of the v2-only type-2 message and the timestamp among them."""
        stamp = struct.pack("<Q", FILETIME_OF_UNIX_EPOCH + time.time_ns() // 100)
        pairs = ntlm.AV_PAIRS()
        pairs[ntlm.NTLMSSP_AV_DOMAINNAME] = (self.args.domain or "QZ").encode("utf-16-le")
        pairs[ntlm.NTLMSSP_AV_HOSTNAME] = SERVER_NAME.encode("utf-16-le")
        pairs[ntlm.NTLMSSP_AV_TIME] = stamp
        return pairs.getData(), stamp

    def type2v2(self, nonce, info):
        # signature, type, target name (server name) at 56, flags, nonce, zero
        # context, target information after the name; 8 bytes of version at 48
        name = SERVER_NAME.encode("utf-16-le")
        return (SIGNATURE + struct.pack("<IHHII", 2, len(name), len(name), 56, FLAGS_V2) + nonce +
                b"\0" * 8 + struct.pack("<HHI", len(info), len(info), 56 + len(name)) +
                b"\x06\x01\xb1\x1d\0\0\0\x0f" + name + info)

    def check_v2(self, lm, nt, domain, user, nonce, info, stamp):
        """'v1' for an NTLMv1 answer, else whether the NTLMv2 and LMv2 responses verify."""
        if len(nt) == 24:
            return False, "v1"
        key = ntlm.NTOWFv2(user, self.args.password, domain)
        proof, blob = nt[:16], nt[16:]
        # blob: 01 01, 6 zero bytes, timestamp, client challenge, 4 zero bytes,
        # the target information as sent, 4 zero bytes
        layout = (blob[:8] == b"\x01\x01" + b"\0" * 6 and blob[8:16] == stamp and
                  blob[28:] == info + b"\0" * 4)
        nt_ok = layout and ntlm.hmac_md5(key, nonce + blob) == proof
        lm_ok = len(lm) == 24 and ntlm.hmac_md5(key, nonce + lm[16:]) == lm[:16]
        return nt_ok and lm_ok, "v2 ntv2=%s lmv2=%s" % ("ok" if nt_ok else "bad",
                                                       "ok" if lm_ok else "bad")

    def type2(self, nonce):
        flags = FLAGS_OEM if self.args.oem else FLAGS_UNICODE
        # signature, type, empty target name at 48, flags, nonce, zero context,
        # empty target information at 48
        return (SIGNATURE + struct.pack("<IHHII", 2, 0, 0, 48, flags) + nonce + b"\0" * 8 +
                struct.pack("<HHI", 0, 0, 48))

    def text_field(self, msg, at):
        length, _, offset = struct.unpack_from("<HHI", msg, at)
        data = msg[offset:offset + length]
        if len(data) != length:
            raise ValueError("field beyond the message")
        return data.decode("latin-1") if self.args.oem else data.decode("utf-16-le")

    def check_type3(self, msg, state):
        nonce = state.pop("nonce")
        if len(msg) < 64 or msg[:8] != SIGNATURE or struct.unpack_from("<I", msg, 8)[0] != 3:
            return False, "not a type-3 message"
        lm_len, _, lm_off = struct.unpack_from("<HHI", msg, 12)
        nt_len, _, nt_off = struct.unpack_from("<HHI", msg, 20)
        lm, nt = msg[lm_off:lm_off + lm_len], msg[nt_off:nt_off + nt_len]
        domain, user, host = (self.text_field(msg, at) for at in (28, 36, 44))
        if self.args.v2_only:
            good, result = self.check_v2(lm, nt, domain, user, nonce, state.pop("info"),
                                         state.pop("stamp"))
            good = good and user == self.args.user
            if self.args.domain is not None:
                good = good and domain == self.args.domain
            return good, "domain=%s user=%s host=%s %s" % (domain, user, host, result)
        want_lm, want_nt = self.expected_responses(nonce)
        detail = "domain=%s user=%s host=%s lm=%s nt=%s" % (
            domain, user, host, "ok" if lm == want_lm else "bad", "ok" if nt == want_nt else "bad")
        good = lm == want_lm and nt == want_nt and user == self.args.user
        if self.args.domain is not None:
            good = good and domain == self.args.domain
        return good, detail

    def send(self, conn, status, headers, body):
        reason = {200: "OK", 401: "Unauthorized", 400: "Bad Request"}[status]
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: %d\r\n\r\n" % len(body)
        conn.sendall(head.encode("latin-1") + body)

    def challenge_body(self):
        return b"" if self.args.empty_type2_body else b"<html>NTLM challenge</html>\n"

    def echo(self, lines, body):
        """The body of an accepted request's 200: the file, or what the request carried."""
        if not self.args.echo:
            return self.body
        method, _, rest = lines[0].partition(" ")
        uri = rest.rpartition(" ")[0]
        out = ["method " + method, "uri " + uri]
        named = []
        length = "-"
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = value.strip()
            named.append((name.strip().upper().replace("-", "_"), value.strip()))
        out.append("content-length " + length)
        out.append("remote-user -")
        for name, value in sorted(named):
            out.append("header %s: %s" % (name, value))
        out.append("body-bytes %d" % len(body))
        out.append("body-sha256 " + hashlib.sha256(body).hexdigest())
        return ("\n".join(out) + "\n").encode("latin-1")

    def handle_request(self, conn, cid, head, body, state):
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        auth = headers.get("authorization", "")
        keep = [("Connection", "keep-alive")]
        if not auth and state.get("authenticated"):
            # NTLM authenticates the connection: later requests on it need no header.
            self.log("conn=%d authenticated request: %s" % (cid, lines[0]))
            self.send(conn, 200, keep + [("Content-Type", "application/octet-stream")],
                      self.echo(lines, body))
            return True
        if not auth.lower().startswith("ntlm "):
            scheme = auth.split()[0] if auth.split() else "none"
            self.log("conn=%d request without NTLM (%s): %s" % (cid, scheme, lines[0]))
            self.send(conn, 401, [("WWW-Authenticate", "NTLM")] + keep, b"<html>401</html>\n")
            return True
        msg = base64.b64decode(auth[5:].strip() + "==", validate=False)
        kind = struct.unpack_from("<I", msg, 8)[0] if len(msg) >= 12 and msg[:8] == SIGNATURE \
            else 0
        if kind == 1:
            state["nonce"] = os.urandom(8)
            self.log("conn=%d type1" % cid)
            if self.args.v2_only:
                state["info"], state["stamp"] = self.target_info()
                type2 = self.type2v2(state["nonce"], state["info"])
            else:
                type2 = self.type2(state["nonce"])
            challenge = base64.b64encode(type2).decode()
            self.send(conn, 401, [("WWW-Authenticate", "NTLM " + challenge)] + keep,
                      self.challenge_body())
            return True
        if kind == 3 and state.get("nonce") is not None:
            good, detail = self.check_type3(msg, state)
            self.log("conn=%d type3 %s %s" % (cid, "accepted" if good else "refused", detail))
            if good:
                state["authenticated"] = True
                self.send(conn, 200, keep + [("Content-Type", "application/octet-stream")],
                          self.echo(lines, body))
            else:
                self.send(conn, 401, [("WWW-Authenticate", "NTLM")] + keep, b"<html>401</html>\n")
            return True
        self.log("conn=%d unexpected NTLM message type %d" % (cid, kind))
        self.send(conn, 401, [("WWW-Authenticate", "NTLM")] + keep, b"<html>401</html>\n")
        return True

    @staticmethod
    def take(conn, data, want):
        """Reads until data holds want bytes; None when the peer closed first."""
        while len(data) < want:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        return data

    @staticmethod
    def take_line(conn, data):
        """The line at the start of data (read on until it ends) and the bytes after it;
        (None, None) when the peer closed first."""
        while b"\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None, None
            data += chunk
        line, _, rest = data.partition(b"\r\n")
        return line, rest

    def read_body(self, conn, head, data):
        """The request body after head (Content-Length or chunked) and the bytes after it;
        (None, None) when the connection ended first or the framing is broken."""
        length, chunked = 0, False
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            name, value = name.strip().lower(), value.strip()
            if name == "content-length":
                length = int(value)
            elif name == "transfer-encoding" and value.lower() == "chunked":
                chunked = True
        if not chunked:
            data = self.take(conn, data, length)
            return (None, None) if data is None else (data[:length], data[length:])
        body = b""
        while True:
            size_line, data = self.take_line(conn, data)
            if size_line is None:
                return None, None
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                # trailer lines up to the empty line
                while True:
                    line, data = self.take_line(conn, data)
                    if line is None:
                        return None, None
                    if not line:
                        return body, data
            data = self.take(conn, data, size + 2)
            if data is None or data[size:size + 2] != b"\r\n":
                return None, None
            body += data[:size]
            data = data[size + 2:]

    def serve(self, conn):
        with self.log_lock:
            self.connections += 1
            cid = self.connections
        self.log("conn=%d open" % cid)
        state, data = {}, b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk or len(data) > MAX_HEAD:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                body, data = self.read_body(conn, head, data)
                if body is None:
                    return
                if body or self.args.echo:
                    method = head.split(b" ", 1)[0].decode("latin-1")
                    self.log("conn=%d body %s %d bytes" % (cid, method, len(body)))
                if not self.handle_request(conn, cid, head, body, state):
                    return
        except (OSError, ValueError, struct.error) as e:
            self.log("conn=%d error %s" % (cid, e))
        finally:
            self.log("conn=%d closed" % cid)
            conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--domain")
    parser.add_argument("--body", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--oem", action="store_true", help="ask for 8-bit texts (flags 0x8206)")
    parser.add_argument("--v2-only", action="store_true",
                        help="send target information and take NTLMv2 answers only")
    parser.add_argument("--echo", action="store_true",
                        help="answer an accepted request with what it carried")
    parser.add_argument("--empty-type2-body", action="store_true",
                        help="send the type-2 challenge with Content-Length: 0")
    args = parser.parse_args()
    origin = Origin(args)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(tmp, args.port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=origin.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
