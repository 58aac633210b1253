#!/usr/bin/python3
"""A stand-in for VRChat's OSCQuery service, for tests and the demo.

Advertises _oscjson._tcp.local over mDNS (python3-zeroconf) as VRChat-Client-<hex>, and serves
?HOST_INFO, the /avatar tree and any node of it over HTTP on an ephemeral port of 127.0.0.1.

The avatar comes from a JSON file, read again at every request, so replacing the file changes the
avatar while the stand-in runs:
    {"id": "avtr_...", "parameters": {"FT/v2/JawOpen1": "T", "v2/JawOpen": "f", ...}}
or {"tree": <a whole /avatar node, served as it stands>}. With "fullFaceTracking": true or false
the tree has /avatar/avatarfullfacetracking with that value, as for an avatar that takes
VRChat's native face tracking; without it the tree has no such node.

A control file, also read at every request, says how to answer: "normal", "malformed" (not JSON),
"oversize" (a 3 MiB body), "silent" (accepts and never answers), "refuse" (closes at once).

Every mDNS question for _oscjson._tcp.local it hears from a port other than 5353 and every HTTP request it gets is appended
to --events, one line each ("mdns <source>" or "http <path>"), so tests can count them.

Prints "ready <http port>" when advertised; ends on SIGTERM or SIGINT, withdrawing the service.
"""

import argparse
import http.server
import json
import os
import secrets
import signal
import socket
import struct
import sys
import threading
import time

from zeroconf import InterfaceChoice, IPVersion, ServiceInfo, Zeroconf

SERVICE_TYPE = "_oscjson._tcp.local."
OVERSIZE = 3 * 1024 * 1024


def read_text(path, default):
    try:
        with open(path, encoding="utf-8") as file:
            return file.read()
    except OSError:
        return default


def tree_of(avatar):
    """Builds VRChat's node tree from flat parameter names; '/' in a name nests containers."""
    if "tree" in avatar:
        return avatar["tree"]
    parameters = {"FULL_PATH": "/avatar/parameters", "ACCESS": 0, "CONTENTS": {}}
    for name, kind in avatar.get("parameters", {}).items():
        node = parameters
        path = "/avatar/parameters"
        parts = name.split("/")
        for part in parts[:-1]:
            path += "/" + part
            node = node["CONTENTS"].setdefault(
                part, {"FULL_PATH": path, "ACCESS": 0, "CONTENTS": {}})
        value = {"f": 0.0, "T": False, "i": 0}.get(kind, 0)
        node["CONTENTS"][parts[-1]] = {"FULL_PATH": path + "/" + parts[-1], "ACCESS": 3,
                                       "TYPE": kind, "VALUE": [value]}
    change = {"FULL_PATH": "/avatar/change", "ACCESS": 3, "TYPE": "s",
              "VALUE": [avatar.get("id", "")]}
    contents = {"change": change, "parameters": parameters}
    if "fullFaceTracking" in avatar:
        value = bool(avatar["fullFaceTracking"])
        contents["avatarfullfacetracking"] = {
            "FULL_PATH": "/avatar/avatarfullfacetracking", "ACCESS": 1,
            "TYPE": "T" if value else "F", "VALUE": [value]}
    return {"FULL_PATH": "/avatar", "ACCESS": 0, "CONTENTS": contents}


def find_node(node, path):
    if node.get("FULL_PATH") == path:
        return node
    for child in node.get("CONTENTS", {}).values():
        if isinstance(child, dict):
            found = find_node(child, path)
            if found is not None:
                return found
    return None


class Events:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def add(self, line):
        if not self.path:
            return
        with self.lock, open(self.path, "a", encoding="utf-8") as file:
            file.write(line + "\n")


def make_handler(options, events):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            events.add("http " + self.path)
            mode = read_text(options.control, "normal").strip() if options.control else "normal"
            if mode == "refuse":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if mode == "silent":
                time.sleep(30)
                self.close_connection = True
                return
            if mode == "malformed":
                return self.reply(200, b'{"FULL_PATH": "/avatar", "CONTENTS": {"change": [}')
            if mode == "oversize":
                return self.reply(200, b" " * OVERSIZE)
            if self.path == "/?HOST_INFO":
                return self.reply(200, json.dumps({
                    "NAME": options.name, "OSC_IP": "127.0.0.1", "OSC_PORT": options.osc_port,
                    "OSC_TRANSPORT": "UDP",
                    "EXTENSIONS": {"ACCESS": True, "VALUE": True}}).encode())
            avatar = json.loads(read_text(options.avatar, "{}")) if options.avatar else {}
            node = find_node(tree_of(avatar), self.path.split("?")[0])
            if node is None:
                return self.reply(404, b"")
            return self.reply(200, json.dumps(node).encode())

        def reply(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass
            self.close_connection = True

    return Handler


def listen_for_queries(events, stop):
    """Counts the PTR questions for the service that reach port 5353 on any interface."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if hasattr(socket, "SO_REUSEPORT"):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", 5353))
    group = socket.inet_aton("224.0.0.251")
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    group + socket.inet_aton("127.0.0.1"))
    sock.settimeout(0.2)
    wanted = b"\x08_oscjson\x04_tcp\x05local\x00"
    while not stop.is_set():
        try:
            data, source = sock.recvfrom(9000)
        except socket.timeout:
            continue
        flags = struct.unpack("!H", data[2:4])[0] if len(data) >= 4 else 0
        # Queries from port 5353 are other responders' (and its own zeroconf's) probes.
        if source[1] != 5353 and flags & 0x8000 == 0 and wanted in data.lower():
            events.add("mdns %s:%d" % source)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", default="VRChat-Client-" + secrets.token_hex(3).upper())
    parser.add_argument("--avatar", help="the avatar's JSON file, read at every request")
    parser.add_argument("--control", help="a file that says how to answer, read at every request")
    parser.add_argument("--events", help="a file to append the questions and requests heard to")
    parser.add_argument("--osc-port", type=int, default=9000, help="OSC_PORT in HOST_INFO")
    parser.add_argument("--all-interfaces", action="store_true",
                        help="answer on every interface, not on loopback alone (the A record "
                             "stays 127.0.0.1, as VRChat's does)")
    options = parser.parse_args()

    events = Events(options.events)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(options, events))
    server.daemon_threads = True
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    stop = threading.Event()
    threading.Thread(target=listen_for_queries, args=(events, stop), daemon=True).start()

    interfaces = InterfaceChoice.All if options.all_interfaces else ["127.0.0.1"]
    zeroconf = Zeroconf(interfaces=interfaces, ip_version=IPVersion.V4Only)
    info = ServiceInfo(SERVICE_TYPE, options.name + "." + SERVICE_TYPE,
                       addresses=[socket.inet_aton("127.0.0.1")], port=port,
                       properties={"txtvers": "1"}, server=options.name.lower() + ".local.")
    zeroconf.register_service(info)
    print("ready", port, flush=True)

    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.2):
        pass
    zeroconf.unregister_service(info)
    zeroconf.close()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
