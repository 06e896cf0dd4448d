#!/usr/bin/python3
# An HTTP server for the HTTP client's tests, on the loopback, optionally with TLS (--cert, --key):
#   GET  /bytes/<n>      n bytes of 'x'
#   GET  /status/<n>     status n with a short text
#   GET  /stall          headers, then nothing for 30 s
#   GET  /guarded        200 "in" with Basic authentication as cam / "pa:ss", else 401
#   PUT or POST /echo    answers "<length> <sha256 hex>" of the body it got
#   POST /lookup         a registration server's answer: "Success#203.0.113.9#8081#" for
#                        CONID=shop, "Not found" otherwise; /lookup-refused: the same with 404
#   DELETE, HEAD /any    200, empty
# Prints "PORT <n>" when it listens and stops when its standard input closes.
import argparse
import base64
import hashlib
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    options = parser.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_GET(self):
            parts = self.path.split("/")
            if len(parts) == 3 and parts[1] == "bytes":
                self.answer(200, b"x" * int(parts[2]))
            elif len(parts) == 3 and parts[1] == "status":
                self.answer(int(parts[2]), b"refused here")
            elif self.path == "/guarded":
                expected = "Basic " + base64.b64encode(b"cam:pa:ss").decode()
                if self.headers.get("Authorization") == expected:
                    self.answer(200, b"in")
                else:
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="camera"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
            elif self.path == "/stall":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(30)
            else:
                self.answer(404, b"no such thing")

        def do_PUT(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path in ("/lookup", "/lookup-refused"):
                found = body.startswith(b"CONID=shop&")
                self.answer(200 if self.path == "/lookup" else 404,
                            b"<html>Success#203.0.113.9#8081#</html>" if found else b"Not found")
                return
            self.answer(200, ("%d %s" % (len(body), hashlib.sha256(body).hexdigest())).encode())

        do_POST = do_PUT

        def do_DELETE(self):
            self.answer(200, b"")

        do_HEAD = do_DELETE

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
