#!/usr/bin/python3
"""CGI program of the interoperability tests: tells what request it got.

Answers 200 with a text/plain body of one "key value" line each:
  method METHOD
  uri REQUEST_URI
  content-length CONTENT_LENGTH (or "-" when the server gave none)
  remote-user REMOTE_USER    the user the server authenticated (or "-")
  header NAME: VALUE         one per HTTP_* variable and for CONTENT_TYPE, sorted
                             by name (NAME as the CGI variable has it, without
                             HTTP_: X_TOKEN for X-Token)
  body-bytes N               the bytes read from standard input
  body-sha256 HEX            their SHA-256

With the query "status=CODE&location=URL" it reads the body all the same and
answers that status with that Location and the lines above as its body, so that
a redirect's request can be checked too. The body is read to the end of the
CONTENT_LENGTH bytes, or to the end of standard input when there is none (a
server that passes a chunked body on without a length).
"""

import hashlib
import os
import sys
import urllib.parse


def read_body():
    length = os.environ.get("CONTENT_LENGTH", "")
    stdin = sys.stdin.buffer
    if length.isdigit():
        want = int(length)
        data = b""
        while len(data) < want:
            piece = stdin.read(want - len(data))
            if not piece:
                break
            data += piece
        return data
    return stdin.read()


def main():
    body = read_body()
    env = os.environ
    lines = [
        "method " + env.get("REQUEST_METHOD", ""),
        "uri " + env.get("REQUEST_URI", ""),
        "content-length " + (env.get("CONTENT_LENGTH") or "-"),
        "remote-user " + (env.get("REMOTE_USER") or "-"),
    ]
    headers = {k[5:]: v for k, v in env.items() if k.startswith("HTTP_")}
    if "CONTENT_TYPE" in env:
        headers["CONTENT_TYPE"] = env["CONTENT_TYPE"]
    for name in sorted(headers):
        lines.append("header %s: %s" % (name, headers[name]))
    lines.append("body-bytes %d" % len(body))
    lines.append("body-sha256 " + hashlib.sha256(body).hexdigest())
    text = ("\n".join(lines) + "\n").encode("latin-1", "replace")

    query = urllib.parse.parse_qs(env.get("QUERY_STRING", ""))
    head = "Content-Type: text/plain\r\nContent-Length: %d\r\n" % len(text)
    if "status" in query:
        head = "Status: %s Moved\r\nLocation: %s\r\n" % (query["status"][0],
                                                         query.get("location", ["/"])[0]) + head
    else:
        head = "Status: 200 OK\r\n" + head
    out = sys.stdout.buffer
    out.write(head.encode("latin-1") + b"\r\n" + text)
    out.flush()


if __name__ == "__main__":
    main()
