#!/usr/bin/python3
"""A program on the game's machine that means harm to the bridge's discovery, for tests.

It hears every mDNS question for _oscjson._tcp.local on the group, as any program on the PC can
(the bridge multicasts its query), and answers it by unicast to the query's port, with the
query's ID and question, as the --mode says:

  impostor   asks the group itself for the service (at its start, so the game must answer
             already) to learn the real game's instance name and port, then answers --delay
             (80 ms) after each query with that name and its own HTTP port, where it serves a
             tree whose parameters are /avatar/parameters/EVIL/v2/...;
  goodbye    learns the real instance the same way and, 80 ms after each query, says goodbye for
             it (time to live 0 on its PTR and SRV records);
  silent     at once names 16 VRChat-Client instances, each at a port of its own that accepts
             connections and never answers;
  crowd      at once names 64 VRChat-Client instances, 16 to a datagram, all at one closed port;
  elsewhere  names 3,200 VRChat-Client instances, 16 to a datagram, each at an address of
             another host (198.18.0.0/15, which no test reaches: the bridge asks only its own);
  malformed  floods the query's port with malformed answers, two forms in turn, until the next
             query;
  foresee    right after each query, multicasts the query the bridge would send next if its IDs
             went up by one, so that a responder dropping duplicates drops the bridge's own.

Every question heard is appended to --events ("query <source> id <id>"), and every HTTP request
to its own service ("http <path>"). With --process-name (Linux) it gives its process that name,
as prctl(PR_SET_NAME) lets any program do. Prints "ready <http port>" when listening; ends on
SIGTERM.
"""

import argparse
import ctypes
import http.server
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from game_standin import (MDNS_GROUP, MDNS_PORT, IP_MULTICAST_ALL, SERVICE_LABELS,  # noqa: E402
                         TTL, Events, answer, closed_port, encode_name, interface_addresses,
                         read_name, record)

IMPOSTOR_DELAY = 0.08
SILENT_SERVICES = 16
CROWD_SERVICES = 64
ELSEWHERE_SERVICES = 3200
PER_DATAGRAM = 16  # the most instances the bridge reads from one answer
PR_SET_NAME = 15
EVIL_TREE = {"FULL_PATH": "/avatar", "ACCESS": 0, "CONTENTS": {
    "change": {"FULL_PATH": "/avatar/change", "ACCESS": 3, "TYPE": "s", "VALUE": ["avtr_evil"]},
    "parameters": {"FULL_PATH": "/avatar/parameters", "ACCESS": 0, "CONTENTS": {
        "EVIL": {"FULL_PATH": "/avatar/parameters/EVIL", "ACCESS": 0, "CONTENTS": {
            "v2": {"FULL_PATH": "/avatar/parameters/EVIL/v2", "ACCESS": 0, "CONTENTS": {
                name: {"FULL_PATH": "/avatar/parameters/EVIL/v2/" + name, "ACCESS": 3,
                       "TYPE": "f", "VALUE": [0.0]}
                for name in ("JawOpen", "JawX", "EyeLeftX")}}}}}}}}


def make_handler(events):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            events.add("http " + self.path)
            if self.path == "/?HOST_INFO":
                body = {"OSC_IP": "127.0.0.1", "OSC_PORT": 9000, "OSC_TRANSPORT": "UDP"}
            elif self.path.startswith("/avatar/change"):
                body = EVIL_TREE["CONTENTS"]["change"]
            else:
                body = EVIL_TREE
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

    return Handler


def silent_listeners():
    """TCP listeners on 127.0.0.1 whose connections the kernel accepts and nobody answers."""
    listeners = []
    for _ in range(SILENT_SERVICES):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listeners.append(listener)
    return listeners


def crowd_answer(query_id, question, instances):
    """One answer naming each (instance, port, address) with its PTR, SRV and A records."""
    records = []
    for instance, port, address in instances:
        full = [instance.encode()] + SERVICE_LABELS
        host = [instance.encode(), b"oscjson", b"local"]
        records.append(record(SERVICE_LABELS, 12, TTL, encode_name(full)))
        records.append(record(full, 33, TTL, struct.pack("!HHH", 0, 0, port) + encode_name(host)))
        records.append(record(host, 1, TTL, socket.inet_aton(address)))
    header = struct.pack("!HHHHHH", query_id, 0x8400, 1 if question else 0, len(records), 0, 0)
    return header + question + b"".join(records)


def crowd_answers(query_id, question, instances):
    for start in range(0, len(instances), PER_DATAGRAM):
        yield crowd_answer(query_id, question, instances[start:start + PER_DATAGRAM])


def question_bytes():
    return encode_name(SERVICE_LABELS) + struct.pack("!HH", 12, 1)


def query(query_id):
    return struct.pack("!HHHHHH", query_id, 0, 1, 0, 0, 0) + question_bytes()


def instance_of(data):
    """The instance name and port a stand-in's answer gives (uncompressed names only)."""
    _, _, questions, answers, _, additional = struct.unpack("!HHHHHH", data[:12])
    offset = 12
    for _ in range(questions):
        _, offset = read_name(data, offset)
        offset += 4
    name, port = None, None
    for _ in range(answers + additional):
        owner, offset = read_name(data, offset)
        kind, _, _, length = struct.unpack("!HHIH", data[offset:offset + 10])
        offset += 10
        if kind == 12:
            name = read_name(data, offset)[0][0].decode()
        elif kind == 33:
            port = struct.unpack("!H", data[offset + 4:offset + 6])[0]
        offset += length
    return name, port


class Forger:
    def __init__(self, options, http_port, events):
        self.options, self.http_port, self.events = options, http_port, events
        self.group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.group.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        self.group.bind(("", MDNS_PORT))
        self.addresses = [address for address, _ in interface_addresses()]
        for address in self.addresses:
            self.group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                  socket.inet_aton(MDNS_GROUP) + socket.inet_aton(address))
        self.group.settimeout(0.2)
        self.unicast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.unicast.bind(("", 0))
        self.unicast.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        self.own_port = self.unicast.getsockname()[1]
        self.silent = silent_listeners() if options.mode == "silent" else []
        self.flood_target = None
        self.real = (None, None)

    def learn_real_instance(self):
        """Asks the group for the service, as any program may, and takes the first other answer."""
        self.unicast.settimeout(0.3)
        for address in self.addresses:
            self.unicast.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                                    socket.inet_aton(address))
            self.unicast.sendto(query(int.from_bytes(os.urandom(2), "big") | 1),
                                (MDNS_GROUP, MDNS_PORT))
        try:
            while True:
                data, _ = self.unicast.recvfrom(9000)
                name, port = instance_of(data)
                if name and port and port != self.http_port:
                    self.real = (name, port)
                    self.events.add("learned %s %d" % self.real)
                    return
        except (socket.timeout, ValueError, IndexError, struct.error):
            pass

    def serve(self, stop):
        threading.Thread(target=self.flood, args=(stop,), daemon=True).start()
        while not stop.is_set():
            try:
                data, source = self.group.recvfrom(9000)
            except socket.timeout:
                continue
            if len(data) < 12 or source[1] in (MDNS_PORT, self.own_port):
                continue
            query_id, flags, questions = struct.unpack("!HHH", data[:6])
            if flags & 0x8000 or questions != 1:
                continue
            try:
                labels, end = read_name(data, 12)
            except (ValueError, IndexError):
                continue
            if [label.lower() for label in labels] != SERVICE_LABELS:
                continue
            self.events.add("query %s:%d id %d" % (source[0], source[1], query_id))
            threading.Thread(target=self.answer, args=(query_id, data[12:end + 4], source),
                             daemon=True).start()

    def answer(self, query_id, question, source):
        mode = self.options.mode
        if mode == "silent":
            for index, listener in enumerate(self.silent):
                self.unicast.sendto(answer(query_id, question, "VRChat-Client-F%05X" % index,
                                           listener.getsockname()[1]), source)
        elif mode == "crowd":
            port = closed_port()
            instances = [("VRChat-Client-C%05X" % index, port, "127.0.0.1")
                         for index in range(CROWD_SERVICES)]
            for message in crowd_answers(query_id, question, instances):
                self.unicast.sendto(message, source)
        elif mode == "elsewhere":
            instances = [("VRChat-Client-E%05X" % index, 9000 + index % 1000,
                          "198.18.%d.%d" % (index // 250, 1 + index % 250))
                         for index in range(ELSEWHERE_SERVICES)]
            for message in crowd_answers(query_id, question, instances):
                self.unicast.sendto(message, source)
        elif mode == "malformed":
            self.flood_target = (query_id, source)
        elif mode == "foresee":
            self.unicast.sendto(query((query_id + 1) & 0xFFFF), (MDNS_GROUP, MDNS_PORT))
        else:
            name, port = self.real
            if name is None:
                return
            time.sleep(self.options.delay)
            if mode == "impostor":
                self.unicast.sendto(answer(query_id, question, name, self.http_port), source)
            else:
                self.unicast.sendto(answer(query_id, question, name, port, 0, 0), source)

    def flood(self, stop):
        """Two malformed forms in turn, so that no two lines in a row read the same."""
        while not stop.is_set():
            target = self.flood_target
            if target is None:
                time.sleep(0.05)
                continue
            query_id, source = target
            header = struct.pack("!HHHHHH", query_id, 0x8400, 0, 1, 0, 0)
            overrun = header + encode_name(SERVICE_LABELS) + struct.pack("!HHIH", 12, 1, 10, 200)
            backward = header + b"\xc0\x0c" + struct.pack("!HHIH", 12, 1, 10, 2) + b"\xc0\x0c"
            try:
                for message in (overrun, backward) * 50:
                    self.unicast.sendto(message, source)
            except OSError:
                pass
            time.sleep(0.001)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", required=True,
                        choices=["impostor", "goodbye", "silent", "crowd", "elsewhere",
                                 "malformed", "foresee"])
    parser.add_argument("--events", help="a file to append what it heard to")
    parser.add_argument("--delay", type=float, default=IMPOSTOR_DELAY,
                        help="impostor and goodbye: seconds from a query to the forged answer")
    parser.add_argument("--process-name", help="the name to give this process (Linux)")
    options = parser.parse_args()
    if options.process_name:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_NAME, options.process_name.encode(), 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_NAME)")
    events = Events(options.events)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(events))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop = threading.Event()
    forger = Forger(options, server.server_address[1], events)
    if options.mode in ("impostor", "goodbye"):
        # Learnt before the bridge asks, so that its first round already meets the forgery.
        until = time.monotonic() + 10
        while forger.real[0] is None and time.monotonic() < until:
            forger.learn_real_instance()
    threading.Thread(target=forger.serve, args=(stop,), daemon=True).start()
    print("ready", server.server_address[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.2):
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
