#!/usr/bin/python3
"""A stand-in for SteamVR's driver, for the demo: listens on the driver port as the driver does
and counts the body packets (PacketType 4) that the bridge forwards to it.

With --osc-port and --monitor-port it also holds VRChat's OSC port for the whole run and passes
every datagram on to the monitor's port, so that something listens there even while no monitor
runs: the bridge then sees a VRChat that listens, as it would in a session, while monitors come
and go on the other port.

Prints "ready" once both ports are bound; on SIGTERM or SIGINT prints
"driver stand-in: <n> body packets received" and ends.
"""

import argparse
import select
import signal
import socket
import sys

MAGIC = b"\x13\x33"
BODY_PACKET = 4


def bound(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    return sock


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver-port", type=int, default=29769)
    parser.add_argument("--osc-port", type=int, help="VRChat's OSC port, held for the whole run")
    parser.add_argument("--monitor-port", type=int, help="where what reaches --osc-port goes on")
    arguments = parser.parse_args()

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))

    driver = bound(arguments.driver_port)
    osc = bound(arguments.osc_port) if arguments.osc_port else None
    # Unconnected: a monitor that is not there yet costs a lost datagram, not an error.
    onward = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    print("ready", flush=True)

    bodies = 0
    sockets = [driver] + ([osc] if osc else [])
    while not stopping:
        try:
            readable, _, _ = select.select(sockets, [], [], 0.5)
        except InterruptedError:
            continue
        for sock in readable:
            data = sock.recv(65536)
            if sock is driver:
                if len(data) > 2 and data[:2] == MAGIC and data[2] == BODY_PACKET:
                    bodies += 1
            elif arguments.monitor_port:
                onward.sendto(data, ("127.0.0.1", arguments.monitor_port))
    print(f"driver stand-in: {bodies} body packets received", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
