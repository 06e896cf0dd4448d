#!/usr/bin/python3
"""What a TLS client sees of the station's HTTPS port, one line per finding.

Usage: tls_probe.py PORT CAFILE
  verified=yes|no (reason)       the certificate checks out against CAFILE for 127.0.0.1
  san=<ip and dns names>         its subject alternative names
  TLSv1=..., TLSv1_1=..., TLSv1_2=..., TLSv1_3=...   "ok" or "refused" for each version alone
The older versions are offered with every cipher the client has (security level 0), so that a
refusal is the server's and not this client's.
"""
import socket
import ssl
import sys
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

port = int(sys.argv[1])
cafile = sys.argv[2]


def connect(context, name="127.0.0.1"):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname=name) as tls:
            return tls.getpeercert(), tls.version()


try:
    verifying = ssl.create_default_context(cafile=cafile)
    certificate, _ = connect(verifying)
    print("verified=yes")
    names = [value for _, value in certificate.get("subjectAltName", ())]
    print("san=" + ",".join(names))
except Exception as error:  # noqa: BLE001 - every failure is a finding
    print("verified=no (%s)" % error)

for name in ("TLSv1", "TLSv1_1", "TLSv1_2", "TLSv1_3"):
    version = getattr(ssl.TLSVersion, name)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        context.set_ciphers("ALL:@SECLEVEL=0")
        context.minimum_version = version
        context.maximum_version = version
        _, negotiated = connect(context)
        print("%s=%s" % (name, "ok" if negotiated.replace(".", "_") == name else "other " + negotiated))
    except (ssl.SSLError, OSError) as error:
        print("%s=refused (%s)" % (name, error))
