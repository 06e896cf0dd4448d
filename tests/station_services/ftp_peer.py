#!/usr/bin/python3
# A real FTP server for the uploader's tests: pyftpdlib on the loopback, serving the given
# folder to an anonymous user and, with --user, to that user too, both allowed to write.
# Prints "PORT <n>" when it listens and stops when its standard input closes.
import argparse
import logging
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    logging.basicConfig(level=logging.ERROR)

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.folder, perm="elradfmw")
    if args.user:
        authorizer.add_user(args.user, args.password, args.folder, perm="elradfmw")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.permit_foreign_addresses = True
    server = FTPServer(("127.0.0.1", 0), handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True)
    thread.start()
    sys.stdin.read()
    server.close_all()


if __name__ == "__main__":
    main()
