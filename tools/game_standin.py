#!/usr/bin/python3
"""A stand-in for the game's OSCQuery service, VRChat's or ChilloutVR's: for tests and the demo.

Answers mDNS questions for _oscjson._tcp.local as VRChat-Client-<hex> (or, with --game chilloutvr,
as ChilloutVR-GameClient-<hex>), and serves ?HOST_INFO (without NAME, which nothing needs), the
/avatar tree and any node of it over HTTP on an ephemeral port of 127.0.0.1.

Its responder behaves as VRChat's (MeaMod.DNS): it listens on the LAN adapters only while one is
up (on loopback when none is; on both with --all-interfaces); it answers a query from a port
other than 5353 by unicast, from a socket of its own on a random port, repeating the query's ID
and question; every time to live is 10 s, the SRV target is <instance>.oscjson.local and the A
record says 127.0.0.1; it drops a datagram identical to one received within the last second.
ChilloutVR's /avatar/change answers 404, and its tree has no change node, for the first
--change-after seconds, as ChilloutVR advertises before the node exists.

--restless gives the avatar a new id at every read, so that it seems to change all the time.

--forge adds, around each answer, what a hostile program on this machine could send to the
query's port: first an answer with the query's ID naming a VRChat-Client whose port nobody serves,
then after the real answer one with another ID withdrawing the real instance (time to live 0), and
1.5 s later, between the bridge's rounds, one with the next query's likely ID doing the same.

The avatar comes from a JSON file, read again at every request, so replacing the file changes the
avatar while the stand-in runs:
    {"id": "avtr_...", "parameters": {"FT/v2/JawOpen1": "T", "v2/JawOpen": "f", ...}}
or {"tree": <a whole /avatar node, served as it stands>}. With "fullFaceTracking": true or false
the tree has /avatar/avatarfullfacetracking with that value, as for an avatar that takes
VRChat's native face tracking; without it the tree has no such node. With "freshId": true every
request sees /avatar/change name a new avatar, as if one were worn at every read.

With --osc-listen it takes OSC on that UDP port of 127.0.0.1, as the game does, and each
parameter node's VALUE is the last value its address took (until then 0 or false, as VRChat's
tree reads until a parameter changes once); GET of a node's path answers with that node alone.
With --lag MS the tree shows what the port had taken MS milliseconds before the request, as a game
shows a value some frames after it took it. An avatar's "held" object names parameters whose
VALUE stays as it gives them whatever the port takes, as a parameter the avatar's own animator
sets: {"held": {"v2/MouthClosed": 1.0}}.

A control file, also read at every request, says how to answer: "normal", "frozen" (answers as
"normal", but the OSC port takes nothing more: every VALUE stays where it stands, as VRChat's have
been seen to), "malformed" (not JSON), "oversize" (a 3 MiB body), "silent" (accepts and never
answers), "refuse" (closes at once), or one of the hostile HTTP answers below
(HOSTILE_HTTP_ANSWERS).

Every mDNS question for _oscjson._tcp.local it hears from a port other than 5353 and every HTTP
request it gets is appended to --events, one line each ("mdns <source> id <query id>" or
"http <path>"), so tests can count them.

Prints "ready <http port>" when listening; ends on SIGTERM or SIGINT.
"""

import argparse
import fcntl
import hashlib
import http.server
import json
import os
import select
import secrets
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

SERVICE_LABELS = [b"_oscjson", b"_tcp", b"local"]
OVERSIZE = 3 * 1024 * 1024
MDNS_GROUP = "224.0.0.251"
MDNS_PORT = 5353
TTL = 10  # MeaMod.DNS caps a legacy unicast answer's times to live at 10 s
IP_MULTICAST_ALL = 49  # Linux: 0 keeps the socket to the groups and interfaces it joined
SIOCGIFFLAGS, SIOCGIFADDR = 0x8913, 0x8915
IFF_UP, IFF_LOOPBACK = 0x1, 0x8


def read_text(path, default):
    try:
        with open(path, encoding="utf-8") as file:
            return file.read()
    except OSError:
        return default


def read_osc_string(data, offset):
    end = data.index(b"\x00", offset)
    return data[offset:end].decode("utf-8", "replace"), (end + 4) & ~3


def osc_messages(data):
    """(address, first argument) of each message in an OSC packet, bundles unpacked."""
    if data.startswith(b"#bundle\x00"):
        offset = 16
        while offset + 4 <= len(data):
            size = struct.unpack("!i", data[offset:offset + 4])[0]
            offset += 4
            yield from osc_messages(data[offset:offset + size])
            offset += size
        return
    address, offset = read_osc_string(data, 0)
    tags, offset = read_osc_string(data, offset)
    if not tags.startswith(",") or len(tags) < 2:
        return
    tag = tags[1]
    if tag == "f":
        yield address, struct.unpack("!f", data[offset:offset + 4])[0]
    elif tag == "i":
        yield address, struct.unpack("!i", data[offset:offset + 4])[0]
    elif tag in "TF":
        yield address, tag == "T"


class OscPort:
    """The game's OSC input: the last value each address took, unless the control says frozen;
    with a lag, the last it took that long ago."""

    def __init__(self, port, options):
        self.options = options
        self.values = {}
        self.history = {}  # address: [(monotonic time, value)], the lag's worth and one more
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.2)

    def serve(self, stop):
        while not stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if (self.options.control and
                    read_text(self.options.control, "normal").strip() == "frozen"):
                continue
            try:
                taken = list(osc_messages(data))
            except (ValueError, IndexError, struct.error):
                continue
            now = time.monotonic()
            lag = self.options.lag / 1000.0
            with self.lock:
                self.values.update(taken)
                for address, value in taken:
                    history = self.history.setdefault(address, [])
                    history.append((now, value))
                    while len(history) > 1 and history[1][0] <= now - lag:
                        history.pop(0)

    def value(self, path, default):
        with self.lock:
            if not self.options.lag:
                return self.values.get(path, default)
            shown = time.monotonic() - self.options.lag / 1000.0
            value = default
            for when, taken in self.history.get(path, []):
                if when <= shown:
                    value = taken
            return value


def tree_of(avatar, osc_port=None):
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
        full_path = path + "/" + parts[-1]
        value = {"f": 0.0, "T": False, "i": 0}.get(kind, 0)
        if osc_port is not None:
            value = osc_port.value(full_path, value)
        if name in avatar.get("held", {}):
            value = avatar["held"][name]
        node["CONTENTS"][parts[-1]] = {"FULL_PATH": full_path, "ACCESS": 3,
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


# ---- Hostile HTTP answers ------------------------------------------------------------------------
# Answers no HTTP server should give, for the client's limits. Each goes on until the client leaves
# (at most HOSTILE_LIMIT seconds) and records how long the client stayed, as
# "http-held <mode> <seconds>".

HOSTILE_LIMIT = 60


def client_left(connection, wait):
    """Whether the client has ended the connection, waiting up to `wait` seconds to know."""
    readable, _, _ = select.select([connection], [], [], wait)
    if not readable:
        return False
    try:
        return connection.recv(4096) == b""
    except OSError:
        return True


def long_status_line(connection, until):
    """A status line of 300,000 characters."""
    connection.sendall(b"HTTP/1.1 200 " + b"A" * 300000 + b"\r\n\r\n{}")
    while time.monotonic() < until and not client_left(connection, 0.2):
        pass


def trickle_headers(connection, until):
    """Header lines that come one a second, without end."""
    connection.sendall(b"HTTP/1.1 200 OK\r\n")
    while time.monotonic() < until and not client_left(connection, 1.0):
        connection.sendall(b"X-Trickle: 1\r\n")


def endless_header_line(connection, until):
    """A header line that never ends, sent as fast as the client takes it."""
    connection.sendall(b"HTTP/1.1 200 OK\r\nX-Endless: ")
    connection.settimeout(0.5)
    piece = b"a" * 65536
    while time.monotonic() < until:
        try:
            connection.sendall(piece)
        except socket.timeout:
            if client_left(connection, 0):
                return


HOSTILE_HTTP_ANSWERS = {
    "long-status-line": long_status_line,
    "trickle-headers": trickle_headers,
    "endless-header-line": endless_header_line,
}


def answer_with_hostility(handler, mode, events):
    started = time.monotonic()
    try:
        HOSTILE_HTTP_ANSWERS[mode](handler.connection, started + HOSTILE_LIMIT)
    except OSError:
        pass  # the client left while being sent to
    events.add("http-held %s %.2f" % (mode, time.monotonic() - started))
    handler.close_connection = True

# ---- End of the hostile HTTP answers -------------------------------------------------------------


def make_handler(options, events, osc_port):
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
            if mode in HOSTILE_HTTP_ANSWERS:
                return answer_with_hostility(self, mode, events)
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
                    "OSC_IP": "127.0.0.1", "OSC_PORT": options.osc_port,
                    "OSC_TRANSPORT": "UDP",
                    "EXTENSIONS": {"ACCESS": True, "VALUE": True}}).encode())
            avatar = json.loads(read_text(options.avatar, "{}")) if options.avatar else {}
            if options.restless:
                options.reads += 1
                avatar["id"] = "%s-%d" % (avatar.get("id", "avtr"), options.reads)
            tree = tree_of(avatar, osc_port)
            if avatar.get("freshId") and isinstance(tree.get("CONTENTS"), dict):
                tree["CONTENTS"]["change"] = {"FULL_PATH": "/avatar/change", "TYPE": "s",
                                              "VALUE": ["avtr_" + secrets.token_hex(8)]}
            if (options.game == "chilloutvr" and
                    time.monotonic() - options.started < options.change_after):
                tree.get("CONTENTS", {}).pop("change", None)
            node = find_node(tree, urllib.parse.unquote(self.path.split("?")[0]))
            if node is None:
                return self.reply(404, b"")
            return self.reply(200, json.dumps(node, separators=(",", ":")).encode())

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


def interface_addresses():
    """(address, is_loopback) of every IPv4 interface that is up."""
    found = []
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _, name in socket.if_nameindex():
        request = struct.pack("256s", name.encode()[:15])
        try:
            flags = struct.unpack("H", fcntl.ioctl(probe, SIOCGIFFLAGS, request)[16:18])[0]
            address = socket.inet_ntoa(fcntl.ioctl(probe, SIOCGIFADDR, request)[20:24])
        except OSError:
            continue  # no IPv4 address
        if flags & IFF_UP:
            found.append((address, bool(flags & IFF_LOOPBACK)))
    probe.close()
    return found


def listening_addresses(all_interfaces):
    """The LAN adapters' addresses while one is up, else loopback's (as MeaMod.DNS chooses)."""
    interfaces = interface_addresses()
    lan = [address for address, loopback in interfaces if not loopback]
    if all_interfaces:
        return [address for address, _ in interfaces]
    return lan or [address for address, loopback in interfaces if loopback]


def encode_name(labels):
    return b"".join(bytes([len(label)]) + label for label in labels) + b"\x00"


def read_name(data, offset):
    """The labels of an uncompressed name (a query's), and the offset past it."""
    labels = []
    while True:
        length = data[offset]
        offset += 1
        if length == 0:
            return labels, offset
        if length & 0xC0:
            raise ValueError("compressed name in a question")
        labels.append(data[offset:offset + length])
        offset += length


def record(owner, kind, ttl, rdata):
    return encode_name(owner) + struct.pack("!HHIH", kind, 1, ttl, len(rdata)) + rdata


def answer(query_id, question, instance, port, ptr_ttl=TTL, srv_ttl=TTL):
    """A legacy unicast answer: the query's ID and question, PTR, then SRV, TXT and A."""
    full = [instance.encode()] + SERVICE_LABELS
    host = [instance.encode(), b"oscjson", b"local"]
    additional = [
        record(full, 33, srv_ttl, struct.pack("!HHH", 0, 0, port) + encode_name(host)),
        record(full, 16, TTL, b"\x09txtvers=1"),
        record(host, 1, TTL, socket.inet_aton("127.0.0.1")),
    ]
    header = struct.pack("!HHHHHH", query_id, 0x8400, 1 if question else 0, 1, 0,
                         len(additional))
    return (header + question + record(SERVICE_LABELS, 12, ptr_ttl, encode_name(full)) +
            b"".join(additional))


class Responder:
    """Answers legacy unicast questions for the service, as VRChat's MeaMod.DNS does."""

    def __init__(self, options, port, events):
        self.options, self.port, self.events = options, port, events
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if hasattr(socket, "SO_REUSEPORT"):
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        self.sock.bind(("", MDNS_PORT))
        self.addresses = listening_addresses(options.all_interfaces)
        for address in self.addresses:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                 socket.inet_aton(MDNS_GROUP) + socket.inet_aton(address))
        self.sock.settimeout(0.2)
        # Never bound: the first answer gives it a random port, as .NET's UdpClient gets.
        self.unicast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.recent = {}

    def fresh(self, data):
        """False for a datagram identical to one received within the last second."""
        now = time.monotonic()
        self.recent = {key: seen for key, seen in self.recent.items() if now - seen < 1.0}
        key = hashlib.sha1(data).digest()
        if key in self.recent:
            return False
        self.recent[key] = now
        return True

    def serve(self, stop):
        while not stop.is_set():
            try:
                data, source = self.sock.recvfrom(9000)
            except socket.timeout:
                continue
            if len(data) < 12 or not self.fresh(data):
                continue
            query_id, flags, questions = struct.unpack("!HHH", data[:6])
            if flags & 0x8000 or questions != 1 or source[1] == MDNS_PORT:
                continue  # answers, and other responders' questions
            try:
                labels, end = read_name(data, 12)
                kind, _ = struct.unpack("!HH", data[end:end + 4])
            except (ValueError, IndexError, struct.error):
                continue
            if [label.lower() for label in labels] != SERVICE_LABELS or kind not in (12, 255):
                continue
            self.events.add("mdns %s:%d id %d" % (source[0], source[1], query_id))
            self.reply(query_id, data[12:end + 4], source)

    def reply(self, query_id, question, source):
        time.sleep(self.options.answer_delay)
        real = answer(query_id, question, self.options.name, self.port)
        if not self.options.forge:
            self.unicast.sendto(real, source)
            return
        dead = answer(query_id, question, "VRChat-Client-DEAD00", closed_port())
        goodbye = answer(query_id ^ 0x5555, question, self.options.name, self.port, 0, 0)
        stale = answer((query_id + 1) & 0xFFFF, question, self.options.name, self.port, 0, 0)
        for message in (dead, real, goodbye):
            self.unicast.sendto(message, source)
        threading.Timer(1.5, self.unicast.sendto, (stale, source)).start()


def closed_port():
    """A TCP port of 127.0.0.1 that nothing listens on (bound for a moment, then let go)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--game", choices=["vrchat", "chilloutvr"], default="vrchat")
    parser.add_argument("--name", help="the instance name (default: the game's, with 6 hex digits)")
    parser.add_argument("--avatar", help="the avatar's JSON file, read at every request")
    parser.add_argument("--control", help="a file that says how to answer, read at every request")
    parser.add_argument("--events", help="a file to append the questions and requests heard to")
    parser.add_argument("--osc-port", type=int, default=9000, help="OSC_PORT in HOST_INFO")
    parser.add_argument("--osc-listen", type=int, default=0,
                        help="a UDP port of 127.0.0.1 to take OSC on, whose values the tree shows")
    parser.add_argument("--lag", type=float, default=0,
                        help="milliseconds between the OSC port taking a value and the tree "
                             "showing it")
    parser.add_argument("--change-after", type=float, default=3.0,
                        help="ChilloutVR: seconds before /avatar/change exists")
    parser.add_argument("--restless", action="store_true",
                        help="give the avatar a new id at every read of the tree or of "
                             "/avatar/change, as no one changes avatars")
    parser.add_argument("--answer-delay", type=float, default=0.0,
                        help="seconds from a query to the answer, so that others answer first")
    parser.add_argument("--forge", action="store_true",
                        help="send forged answers around each real one")
    parser.add_argument("--all-interfaces", action="store_true",
                        help="answer on every interface, loopback too (the A record stays "
                             "127.0.0.1, as VRChat's does)")
    options = parser.parse_args()
    if options.name is None:
        prefix = "ChilloutVR-GameClient-" if options.game == "chilloutvr" else "VRChat-Client-"
        options.name = prefix + secrets.token_hex(3).upper()
    options.started = time.monotonic()
    options.reads = 0

    events = Events(options.events)
    stop = threading.Event()
    osc_port = None
    if options.osc_listen:
        osc_port = OscPort(options.osc_listen, options)
        threading.Thread(target=osc_port.serve, args=(stop,), daemon=True).start()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             make_handler(options, events, osc_port))
    server.daemon_threads = True
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    responder = Responder(options, port, events)
    threading.Thread(target=responder.serve, args=(stop,), daemon=True).start()
    print("ready", port, "on", " ".join(responder.addresses), flush=True)

    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.2):
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
