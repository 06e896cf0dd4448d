#!/usr/bin/python3
# An S3 store for the tests: s3rver (from the npm registry) behind a proxy on the loopback that
# checks what s3rver does not: every request's AWS Signature Version 4 is computed again with
# botocore's signer and the secret key given here, the signed payload hash and the
# x-amz-checksum-sha256 of every body are compared with the bytes that came. A request that
# fails a check gets the store's own error answer (SignatureDoesNotMatch, XAmzContentSHA256Mismatch,
# BadDigest, RequestTimeTooSkewed) and never reaches s3rver.
#
# s3rver keeps the parts of a multipart upload in a folder of its data but knows no
# AbortMultipartUpload and takes parts for an upload it never began. The proxy answers those as a
# store does, on s3rver's own files: DELETE ?uploadId= removes the upload's folder (its parts),
# and any request for an upload that has no folder gets NoSuchUpload.
#
# Every request is appended to <folder>/requests.jsonl (method, path, query, the headers that
# matter, body size and SHA-256, whether the signature held). Prints "PORT <n>" when it listens.
# Commands on standard input, each answered with "OK" on standard output:
#   down        s3rver ends and the port refuses connections (a store that is away)
#   up          s3rver starts again on the same data, the port listens again
#   skew <s>    the store's clock runs <s> seconds off
# It stops when its standard input closes.
import argparse
import base64
import datetime
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def error_answer(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>"
            % (code, message)).encode()


class Store:
    def __init__(self, options):
        self.options = options
        self.folder = options.folder
        self.data = os.path.join(self.folder, "s3rver-data")
        os.makedirs(self.data, exist_ok=True)
        self.backend_port = options.backend_port or free_port()
        self.process = None
        self.skew = 0
        self.down = False
        self.lock = threading.Lock()

    def start_backend(self):
        arguments = [self.options.s3rver, "-d", self.data, "-a", "127.0.0.1", "-p", str(self.backend_port), "--silent",
                     "--service-endpoint", "localhost"]
        for bucket in self.options.bucket:
            arguments += ["--configure-bucket", bucket]
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.folder, "s3rver.log"), "ab"))
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.backend_port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("s3rver did not start")

    def stop_backend(self):
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def record(self, entry):
        with self.lock, open(os.path.join(self.folder, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def upload_folder(store, path, query):
    """The folder in which s3rver keeps the parts of the upload a request names, or None."""
    upload = parse_qs(query, keep_blank_values=True).get("uploadId", [None])[0]
    if upload is None:
        return None
    bucket = path.lstrip("/").split("/", 1)[0]
    if not re.fullmatch(r"[0-9a-f]{1,64}", upload) or not re.fullmatch(r"[a-z0-9.-]{1,63}", bucket):
        return ""
    return os.path.join(store.data, bucket, "._S3rver_uploads", upload)


def check_signature(store, method, path, headers, body):
    """None when the request is signed right (or not for this store's key), else an error."""
    authorization = headers.get("authorization", "")
    if not authorization.startswith("AWS4-HMAC-SHA256 "):
        return ("AccessDenied", "unsigned request")
    fields = {}
    for part in authorization[len("AWS4-HMAC-SHA256 "):].split(","):
        name, _, value = part.strip().partition("=")
        fields[name] = value
    credential = fields.get("Credential", "").split("/")
    if len(credential) != 5:
        return ("AuthorizationHeaderMalformed", "bad credential")
    access_key, day, region, service, terminal = credential
    if access_key != store.options.access_key:
        return None  # s3rver itself refuses keys it does not know
    amz_date = headers.get("x-amz-date", "")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return ("AccessDenied", "no x-amz-date")
    now = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=store.skew)
    if abs((now - when).total_seconds()) > 900:
        return ("RequestTimeTooSkewed", "The difference between the request time and the current time is too large.")
    signed = fields.get("SignedHeaders", "").split(";")
    for required in ("host", "x-amz-date", "x-amz-content-sha256"):
        if required not in signed:
            return ("AccessDenied", "%s is not signed" % required)
    request = AWSRequest(method=method, url="http://%s%s" % (headers.get("host", ""), path),
                         headers={name: headers.get(name, "") for name in signed}, data=body)
    request.context["timestamp"] = amz_date
    auth = S3SigV4Auth(Credentials(access_key, store.options.secret_key), service, region)
    canonical = auth.canonical_request(request)
    expected = auth.signature(auth.string_to_sign(request, canonical), request)
    if expected != fields.get("Signature"):
        return ("SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.")
    return None


def make_handler(store):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, headers, body):
            self.send_response(status)
            sent = set()
            for name, value in headers:
                lower = name.lower()
                if lower in ("transfer-encoding", "connection", "content-length", "date", "server"):
                    continue
                self.send_header(name, value)
                sent.add(lower)
            length = len(body)
            if self.command == "HEAD":
                # A HEAD answer tells the length of what a GET would bring.
                length = next((v for n, v in headers if n.lower() == "content-length"), "0")
            self.send_header("Content-Length", str(length))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def handle_any(self):
            if store.down:
                # Connections kept open from before go as the store does.
                self.close_connection = True
                return
            length = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(length) if length else b""
            headers = {k.lower(): v for k, v in self.headers.items()}
            split = urlsplit(self.path)
            digest = hashlib.sha256(body).digest()
            entry = {"method": self.command, "path": split.path, "query": split.query, "size": len(body),
                     "sha256": digest.hex(), "time": time.time(),
                     "headers": {k: v for k, v in headers.items()
                                 if k.startswith("x-amz-") or k in ("content-type", "host", "authorization")}}
            problem = check_signature(store, self.command, self.path, headers, body)
            content_hash = headers.get("x-amz-content-sha256")
            if problem is None and content_hash and content_hash != "UNSIGNED-PAYLOAD" and content_hash != digest.hex():
                problem = ("XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match")
            checksum = headers.get("x-amz-checksum-sha256")
            if problem is None and checksum and checksum != base64.b64encode(digest).decode():
                problem = ("BadDigest", "The SHA256 you specified did not match the calculated checksum.")
            entry["verified"] = problem is None
            folder = upload_folder(store, split.path, split.query) if problem is None else None
            unknown_upload = folder is not None and not (folder and os.path.isdir(folder))
            entry["problem"] = problem[0] if problem else ("NoSuchUpload" if unknown_upload else "")
            store.record(entry)
            if problem:
                self.answer(403 if problem[0] != "BadDigest" and problem[0] != "XAmzContentSHA256Mismatch" else 400,
                            [("Content-Type", "application/xml")], error_answer(*problem))
                return
            if unknown_upload:
                self.answer(404, [("Content-Type", "application/xml")],
                            error_answer("NoSuchUpload", "The specified upload does not exist."))
                return
            if folder and self.command == "DELETE":
                shutil.rmtree(folder, ignore_errors=True)
                self.answer(204, [], b"")
                return
            try:
                connection = http.client.HTTPConnection("127.0.0.1", store.backend_port, timeout=120)
                forwarded = {k: v for k, v in self.headers.items() if k.lower() not in ("expect", "connection")}
                connection.request(self.command, self.path, body=body if body else None, headers=forwarded)
                response = connection.getresponse()
                data = response.read()
                self.answer(response.status, response.getheaders(), data)
                connection.close()
            except OSError:
                self.answer(503, [("Content-Type", "application/xml")], error_answer("ServiceUnavailable", "down"))

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--s3rver", required=True)
    parser.add_argument("--bucket", action="append", default=[])
    parser.add_argument("--access-key", default="S3RVER")
    parser.add_argument("--secret-key", default="S3RVER")
    # Ports the test chose and claimed (0: any free one).
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--backend-port", type=int, default=0)
    options = parser.parse_args()
    store = Store(options)
    store.start_backend()
    port = options.port or free_port()

    class Server(ThreadingHTTPServer):
        allow_reuse_address = True
        daemon_threads = True

    server = {"instance": None, "thread": None}

    def listen():
        instance = Server(("127.0.0.1", port), make_handler(store))
        thread = threading.Thread(target=instance.serve_forever, daemon=True)
        thread.start()
        server["instance"], server["thread"] = instance, thread

    def close():
        if server["instance"]:
            server["instance"].shutdown()
            server["instance"].server_close()
            server["instance"] = None

    listen()
    print("PORT %d" % port, flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "down":
            store.down = True
            close()
            store.stop_backend()
        elif words[0] == "up":
            store.start_backend()
            store.down = False
            listen()
        elif words[0] == "skew" and len(words) == 2:
            store.skew = int(words[1])
        print("OK", flush=True)
    close()
    store.stop_backend()


if __name__ == "__main__":
    main()
