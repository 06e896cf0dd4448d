#!/usr/bin/python3
"""A small ONVIF camera for the tests: the device and media services over HTTP on the loopback
(GetSystemDateAndTime, GetCapabilities, GetProfiles, GetStreamUri, the last three only with a
valid WS-Security UsernameToken password digest whose time matches the camera's clock), and a
WS-Discovery responder that answers probes for network video transmitters.

onvif_responder.py --port N --user U --password P [--clock-offset SECONDS]
                   [--discovery-interface ADDRESS] [--discovery-port N] [--rtsp-port N]
With --discovery-port the responder takes probes sent straight to ADDRESS:N instead of joining
the multicast group, so that a test on the host's own loopback needs no multicast route.
Prints "ready PORT" once it listens.
"""
import argparse
import base64
import datetime
import hashlib
import http.server
import re
import socket
import struct
import sys
import threading
import time

SOAP_START = ('<?xml version="1.0" encoding="UTF-8"?>'
              '<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" '
              'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
              'xmlns:tt="http://www.onvif.org/ver10/schema" xmlns:ter="http://www.onvif.org/ver10/error">'
              '<env:Body>')
SOAP_END = '</env:Body></env:Envelope>'
FAULT = (SOAP_START + '<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>ter:NotAuthorized'
         '</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang="en">Sender not Authorized</env:Text>'
         '</env:Reason></env:Fault>' + SOAP_END)

PROFILES = [("main", "MainStream", 1920, 1080, 25), ("sub", "SubStream", 640, 360, 15)]


def text_of(tag, body):
    match = re.search(r'<(?:\w+:)?%s\b[^>]*>([^<]*)</(?:\w+:)?%s>' % (tag, tag), body)
    return match.group(1).strip() if match else None


class Camera:
    def __init__(self, args):
        self.args = args
        self.requests = []

    def now(self):
        return time.time() + self.args.clock_offset

    def authorised(self, body):
        user = text_of('Username', body)
        digest = text_of('Password', body)
        nonce = text_of('Nonce', body)
        created = text_of('Created', body)
        if None in (user, digest, nonce, created) or user != self.args.user:
            return False
        try:
            raw_nonce = base64.b64decode(nonce)
            created_time = datetime.datetime.strptime(created, '%Y-%m-%dT%H:%M:%SZ').replace(
                tzinfo=datetime.timezone.utc).timestamp()
        except ValueError:
            return False
        # The camera takes a signature only within a few seconds of its own clock.
        if abs(created_time - self.now()) > 5:
            return False
        expected = base64.b64encode(hashlib.sha1(raw_nonce + created.encode() + self.args.password.encode()).digest())
        return expected.decode() == digest


def make_handler(camera):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, text):
            data = text.encode()
            self.send_response(status)
            self.send_header('Content-Type', 'application/soap+xml; charset=utf-8')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get('Content-Length', '0'))
            body = self.rfile.read(length).decode('utf-8', 'replace')
            action = re.search(r'<(?:\w+:)?Body>\s*<(?:\w+:)?(\w+)', body)
            action = action.group(1) if action else ''
            camera.requests.append(action)
            port = self.server.server_address[1]
            if action == 'GetSystemDateAndTime':
                t = datetime.datetime.fromtimestamp(camera.now(), datetime.timezone.utc)
                return self.answer(200, SOAP_START + '<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>'
                                   '<tt:DateTimeType>NTP</tt:DateTimeType><tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour>'
                                   '<tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d'
                                   '</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime>'
                                   '</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>'
                                   % (t.hour, t.minute, t.second, t.year, t.month, t.day) + SOAP_END)
            if not camera.authorised(body):
                return self.answer(400, FAULT)
            if action == 'GetCapabilities' and self.path == '/onvif/device_service':
                return self.answer(200, SOAP_START + '<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media>'
                                   '<tt:XAddr>http://127.0.0.1:%d/onvif/media_service</tt:XAddr></tt:Media>'
                                   '</tds:Capabilities></tds:GetCapabilitiesResponse>' % port + SOAP_END)
            if action == 'GetProfiles' and self.path == '/onvif/media_service':
                profiles = ''.join(
                    '<trt:Profiles token="%s" fixed="true"><tt:Name>%s</tt:Name><tt:VideoEncoderConfiguration token="v%s">'
                    '<tt:Name>v</tt:Name><tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>%d</tt:Width>'
                    '<tt:Height>%d</tt:Height></tt:Resolution><tt:RateControl><tt:FrameRateLimit>%d</tt:FrameRateLimit>'
                    '</tt:RateControl></tt:VideoEncoderConfiguration></trt:Profiles>' % (t, n, t, w, h, r)
                    for (t, n, w, h, r) in PROFILES)
                return self.answer(200, SOAP_START + '<trt:GetProfilesResponse>' + profiles + '</trt:GetProfilesResponse>'
                                   + SOAP_END)
            if action == 'GetStreamUri' and self.path == '/onvif/media_service':
                token = text_of('ProfileToken', body)
                return self.answer(200, SOAP_START + '<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>'
                                   'rtsp://127.0.0.1:%d/%s</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>'
                                   '</trt:MediaUri></trt:GetStreamUriResponse>' % (camera.args.rtsp_port, token) + SOAP_END)
            self.send_response(404)
            self.end_headers()

    return Handler


def discovery_socket(interface, direct_port=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    if direct_port:
        sock.bind((interface, direct_port))
        return sock
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(('', 3702))
    membership = struct.pack('4s4s', socket.inet_aton('239.255.255.250'), socket.inet_aton(interface))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def discovery(camera, sock, port):
    """Answers each probe twice (as cameras on two interfaces do) and once with a foreign id."""
    while True:
        data, sender = sock.recvfrom(65536)
        text = data.decode('utf-8', 'replace')
        message_id = text_of('MessageID', text)
        if message_id is None or 'NetworkVideoTransmitter' not in text:
            continue
        camera.requests.append('Probe')
        for relates in (message_id, message_id, 'uuid:someone-else'):
            match = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
                     'xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
                     'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
                     'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><SOAP-ENV:Header>'
                     '<wsa:MessageID>uuid:answer</wsa:MessageID><wsa:RelatesTo>%s</wsa:RelatesTo>'
                     '<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>'
                     '</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference>'
                     '<wsa:Address>urn:uuid:4a4b4c4d-0000-1000-8000-001122334455</wsa:Address></wsa:EndpointReference>'
                     '<d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>onvif://www.onvif.org/type/video_encoder '
                     'onvif://www.onvif.org/hardware/YardCam%%20200 onvif://www.onvif.org/name/Acme '
                     'onvif://www.onvif.org/location/country/nowhere</d:Scopes>'
                     '<d:XAddrs>http://%s:%d/onvif/device_service</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion>'
                     '</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>'
                     % (relates, camera.args.discovery_interface, port))
            sock.sendto(match.encode(), sender)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--user', default='admin')
    parser.add_argument('--password', default='')
    parser.add_argument('--clock-offset', type=float, default=0)
    parser.add_argument('--rtsp-port', type=int, default=554)
    parser.add_argument('--discovery-interface', default='')
    parser.add_argument('--discovery-port', type=int, default=0)
    args = parser.parse_args()
    camera = Camera(args)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', args.port), make_handler(camera))
    port = server.server_address[1]
    if args.discovery_interface:
        sock = discovery_socket(args.discovery_interface, args.discovery_port)
        threading.Thread(target=discovery, args=(camera, sock, port), daemon=True).start()
    print('ready %d' % port, flush=True)
    server.serve_forever()


if __name__ == '__main__':
    sys.exit(main())
