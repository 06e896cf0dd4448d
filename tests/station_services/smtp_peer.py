#!/usr/bin/python3
# A real mail server for the SMTP client's tests: aiosmtpd on the loopback. Prints
# "PORT <n>" when it listens, stores each mail as JSON in the given folder (envelope, login,
# the text as received, and the decoded attachments), and stops when its standard input closes.
import argparse
import base64
import email
import email.errors
import email.header
import email.utils
import email.policy
import json
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Handler:
    def __init__(self, folder, refuse):
        self.folder = folder
        self.refuse = refuse
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.refuse:
            return self.refuse
        self.count += 1
        message = email.message_from_bytes(envelope.content, policy=email.policy.compat32)
        attachments = {}
        body_charset = None
        for part in message.walk():
            name = part.get_filename()
            if name:
                attachments[name] = base64.b64encode(part.get_payload(decode=True) or b"").decode()
            elif part.get_content_type() == "text/plain" and body_charset is None:
                body_charset = part.get_content_charset()

        def decoded(header):
            # As a mail reader shows it; raw bytes beyond ASCII stay visible as escapes.
            value = message.get(header, "")
            try:
                return str(email.header.make_header(email.header.decode_header(value)))
            except (UnicodeError, LookupError, email.errors.HeaderParseError):
                return value.encode("ascii", "backslashreplace").decode()
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
            "secure": server.transport.get_extra_info("ssl_object") is not None,
            "content": base64.b64encode(envelope.content).decode(),
            "attachments": attachments,
            "subject": decoded("Subject"),
            "from_name": email.utils.parseaddr(decoded("From"))[0],
            "body_charset": body_charset,
        }
        path = os.path.join(self.folder, "mail-%d.json" % self.count)
        with open(path + ".part", "w", encoding="utf-8", errors="backslashreplace") as out:
            json.dump(record, out, ensure_ascii=False)
        os.rename(path + ".part", path)
        return "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", default="station")
    parser.add_argument("--password", default="s3cret")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    parser.add_argument("--auth-required", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--refuse", default="", help="a reply to every mail instead of accepting it")
    args = parser.parse_args()

    def authenticator(server, session, envelope, mechanism, auth_data):
        if (isinstance(auth_data, LoginPassword) and auth_data.login == args.user.encode()
                and auth_data.password == args.password.encode()):
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    kwargs = dict(authenticator=authenticator, auth_required=args.auth_required,
                  # The server only knows of TLS it started itself (STARTTLS).
                  auth_require_tls=args.mode == "starttls")
    if args.mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True)
    elif args.mode == "tls":
        kwargs.update(ssl_context=context)
    port = args.port or free_port()
    controller = Controller(Handler(args.folder, args.refuse), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print("PORT %d" % port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
