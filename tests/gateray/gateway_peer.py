#!/usr/bin/python3
# A UPnP Internet gateway for the tests: the device description, the WANIPConnection actions a
# port-mapping client uses (add, delete, list, count, external address, status) over SOAP, and,
# with --ssdp, answers to SSDP searches. Prints "PORT <n>" when it listens, keeps its mappings
# in <folder>/mappings.json after every change, and stops when its standard input closes.
import argparse
import json
import os
import socket
import struct
import sys
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Test Router</friendlyName>
<manufacturer>Loopback Networks</manufacturer>
<manufacturerURL>http://127.0.0.1/</manufacturerURL>
<modelDescription>Gateway for the tests</modelDescription>
<modelName>TR-1</modelName>
<modelNumber>1</modelNumber>
<serialNumber>0001</serialNumber>
<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>
<controlURL>/ctl/L3F</controlURL><eventSubURL>/evt/L3F</eventSubURL><SCPDURL>/L3F.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<friendlyName>WAN Device</friendlyName>
<UDN>uuid:00000000-0000-0000-0000-000000000002</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<friendlyName>WAN Connection Device</friendlyName>
<UDN>uuid:00000000-0000-0000-0000-000000000003</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""

ERRORS = {
    402: "Invalid Args",
    401: "Invalid Action",
    713: "SpecifiedArrayIndexInvalid",
    714: "NoSuchEntryInArray",
    716: "WildCardNotPermittedInExtPort",
    718: "ConflictInMappingEntry",
}


class Gateway:
    def __init__(self, folder, external):
        self.folder = folder
        self.external = external
        self.mappings = []  # dicts in the order they were added
        self.lock = threading.Lock()
        self.save()

    def save(self):
        path = os.path.join(self.folder, "mappings.json")
        with open(path + ".tmp", "w") as f:
            json.dump(self.mappings, f)
        os.replace(path + ".tmp", path)

    def find(self, port, protocol):
        for m in self.mappings:
            if m["NewExternalPort"] == port and m["NewProtocol"] == protocol:
                return m
        return None

    def action(self, name, args):
        with self.lock:
            if name == "GetExternalIPAddress":
                return {"NewExternalIPAddress": self.external}
            if name == "GetStatusInfo":
                return {"NewConnectionStatus": "Connected", "NewLastConnectionError": "ERROR_NONE", "NewUptime": "100"}
            if name == "GetConnectionTypeInfo":
                return {"NewConnectionType": "IP_Routed", "NewPossibleConnectionTypes": "IP_Routed"}
            if name == "GetPortMappingNumberOfEntries":
                return {"NewPortMappingNumberOfEntries": str(len(self.mappings))}
            if name == "GetGenericPortMappingEntry":
                try:
                    index = int(args.get("NewPortMappingIndex", ""))
                except ValueError:
                    return 402
                if index < 0 or index >= len(self.mappings):
                    return 713
                m = self.mappings[index]
                return {k: m[k] for k in ("NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort",
                                          "NewInternalClient", "NewEnabled", "NewPortMappingDescription",
                                          "NewLeaseDuration")}
            if name == "AddPortMapping":
                port, protocol = args.get("NewExternalPort", ""), args.get("NewProtocol", "")
                if not port.isdigit() or int(port) == 0:
                    return 716
                if protocol not in ("TCP", "UDP") or not args.get("NewInternalClient"):
                    return 402
                old = self.find(port, protocol)
                if old is not None and old["NewInternalClient"] != args["NewInternalClient"]:
                    return 718
                entry = {k: args.get(k, "") for k in ("NewRemoteHost", "NewExternalPort", "NewProtocol",
                                                      "NewInternalPort", "NewInternalClient", "NewEnabled",
                                                      "NewPortMappingDescription", "NewLeaseDuration")}
                if old is not None:
                    self.mappings[self.mappings.index(old)] = entry
                else:
                    self.mappings.append(entry)
                self.save()
                return {}
            if name == "DeletePortMapping":
                old = self.find(args.get("NewExternalPort", ""), args.get("NewProtocol", ""))
                if old is None:
                    return 714
                self.mappings.remove(old)
                self.save()
                return {}
            return 401


def make_handler(gateway):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, code, body, kind="text/xml"):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", kind + '; charset="utf-8"')
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                self.reply(200, DESCRIPTION)
            else:
                self.reply(404, "")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            args = {}
            try:
                root = ET.fromstring(body)
                for element in root.iter():
                    if element.tag.split("}")[-1] == action:
                        for child in element:
                            args[child.tag.split("}")[-1]] = child.text or ""
            except ET.ParseError:
                self.reply(400, "")
                return
            result = gateway.action(action, args) if self.path == "/ctl/IPConn" else 401
            if isinstance(result, int):
                fault = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                         's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
                         '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                         '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body>'
                         '</s:Envelope>' % (result, ERRORS.get(result, "Error")))
                self.reply(500, fault)
                return
            values = "".join("<%s>%s</%s>" % (k, escape(v or ""), k) for k, v in result.items())
            self.reply(200, '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>'
                       % (action, SERVICE, values, action))

    return Handler


def answer_ssdp(port):
    # Answers M-SEARCH on the loopback, so that discovery finds this gateway.
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    membership = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("127.0.0.1"))
    try:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    except OSError:
        pass
    while True:
        data, sender = sock.recvfrom(2048)
        if not data.startswith(b"M-SEARCH"):
            continue
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                 "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:00000000-0000-0000-0000-000000000001"
                 "::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: Test/1.0 UPnP/1.1\r\n"
                 "LOCATION: http://127.0.0.1:%d/rootDesc.xml\r\n\r\n" % port)
        sock.sendto(reply.encode(), sender)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--external-ip", default="198.51.100.20")
    parser.add_argument("--ssdp", action="store_true")
    options = parser.parse_args()
    gateway = Gateway(options.folder, options.external_ip)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(gateway))
    server.daemon_threads = True
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if options.ssdp:
        threading.Thread(target=answer_ssdp, args=(port,), daemon=True).start()
    print("PORT %d" % port, flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
