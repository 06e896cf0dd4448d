#!/usr/bin/python3
# The address services for the tests, on the loopback: GET getip.php answers the text of
# <folder>/lookup.txt (absent: "#203.0.113.7#"); POST vy_ip_check.php answers "Found" for the
# ID "taken"; POST vy_ip_reg.php answers the text of <folder>/register.txt (absent: "Success").
# /long answers 10,000 bytes, /empty answers with Content-Length 0, /nolength with no length.
# Every request is appended to <folder>/requests.jsonl (method, path, headers, body). Prints
# "PORT <n>" when it listens and stops when its standard input closes.
import argparse
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    options = parser.parse_args()
    folder = options.folder
    lock = threading.Lock()

    def text_of(name, default):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                return f.read()
        except OSError:
            return default

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self, body):
            entry = {"method": self.command, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                     "body": body.decode("latin-1")}
            with lock, open(os.path.join(folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

        def answer(self, body, length=True, status=200):
            self.send_response(status)
            self.send_header("Content-Type", "text/html")
            if length:
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            if not length:
                self.close_connection = True

        def do_GET(self):
            self.record(b"")
            path = self.path.split("?")[0]
            if path.endswith("/getip.php"):
                self.answer(text_of("lookup.txt", b"#203.0.113.7#"))
            elif path.endswith("/long"):
                self.answer(b"#" + b"1" * 9998 + b"#")
            elif path.endswith("/empty"):
                self.answer(b"")
            elif path.endswith("/nolength"):
                self.answer(b"#198.51.100.9#", length=False)
            else:
                self.answer(b"not here", status=404)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.record(body)
            path = self.path.split("?")[0]
            if path.endswith("/vy_ip_check.php"):
                self.answer(b"Found" if b"CONID=taken&" in body else b"Free")
            elif path.endswith("/vy_ip_reg.php"):
                self.answer(text_of("register.txt", b"Success"))
            else:
                self.answer(b"not here", status=404)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
