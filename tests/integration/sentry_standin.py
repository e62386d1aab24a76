#!/usr/bin/python3
"""A stand-in for the error-reporting service, for tests.

Listens on 127.0.0.1 (a free port unless --port is given), prints
"port <n>" on its first line of standard output once it is ready (and
writes the number to --port-file, if given), and serves until it is killed. Every request it reads is appended to the
--record file as one JSON line {"method", "path", "headers", "body"}
before it is answered, so a client that got its answer finds the record.

Behaviours:
  respond  answer every request with --status (default 200) and the
           --header lines given ("Name: value", repeatable)
  hang     read the request, then never answer
  close    read the request line and headers, then close the connection
           without reading the body or answering
  refuse   take a free port and release it, so connections are refused
"""

import argparse
import json
import os
import socket
import sys
import threading
import time


def read_request(conn):
    """Returns (head text, body bytes) of one request, or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def parse_head(head):
    lines = head.split("\r\n")
    method, path, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
    return method, path, headers


def content_length(headers):
    for name, value in headers.items():
        if name.lower() == "content-length":
            return int(value)
    return 0


class StandIn:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.held = []  # connections kept open by "hang"

    def record(self, method, path, headers, body):
        if not self.args.record:
            return
        entry = {"method": method, "path": path, "headers": headers,
                 "body": body.decode("utf-8", errors="replace")}
        with self.lock, open(self.args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def handle(self, conn):
        request = read_request(conn)
        if request is None:
            conn.close()
            return
        head, body = request
        method, path, headers = parse_head(head)
        if self.args.behaviour == "close":
            self.record(method, path, headers, b"")
            conn.close()
            return
        want = content_length(headers)
        while len(body) < want:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        self.record(method, path, headers, body)
        if self.args.behaviour == "hang":
            self.held.append(conn)
            return
        answer = b'{"id":"0"}' if self.args.status < 400 else b"{}"
        lines = ["HTTP/1.1 %d Stand-in" % self.args.status,
                 "Content-Type: application/json",
                 "Content-Length: %d" % len(answer),
                 "Connection: close"] + self.args.header
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + answer)
        conn.close()

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.port))
        port = listener.getsockname()[1]
        if self.args.behaviour == "refuse":
            listener.close()
            announce(port, self.args.port_file)
            while True:
                time.sleep(3600)
        listener.listen(16)
        announce(port, self.args.port_file)
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()


def announce(port, port_file=None):
    if port_file:
        with open(port_file + ".tmp", "w", encoding="ascii") as f:
            f.write("%d\n" % port)
        os.rename(port_file + ".tmp", port_file)
    sys.stdout.write("port %d\n" % port)
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--behaviour", choices=["respond", "hang", "close", "refuse"], default="respond")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--record", help="file to append one JSON line per request to")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", help="file to write the port number to, once listening")
    StandIn(parser.parse_args()).serve()


if __name__ == "__main__":
    main()
