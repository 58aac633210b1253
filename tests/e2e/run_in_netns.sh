#!/usr/bin/env bash
# Runs a command inside fresh network, PID and mount namespaces, which end with it. The network
# namespace has what the avatar discovery tests need: a loopback that carries multicast, and a
# "LAN adapter", one end of a veth pair with a private address (this kernel has no dummy driver),
# that multicast is routed to, as on a PC whose network is up. Both ends stay inside the
# namespace, so nothing reaches the network around it. In the PID namespace, with a /proc of its
# own, the command sees only the processes it starts: a SteamVR server running on the machine is
# not there for a bridge under test. Whatever the command leaves running is killed when it ends.
# BRIDGE_E2E_NETNS names the namespace for the command, which then uses it as it is, and
# BRIDGE_E2E_LAN_ADDRESS gives the adapter's address. Needs root; exits 77 when no namespace can be
# made.
#   tests/e2e/run_in_netns.sh command [arguments ...]
set -euo pipefail
lan=10.77.0.1
if ! unshare --net --pid --mount --fork true 2>/dev/null; then
    echo "run_in_netns.sh: cannot make network and PID namespaces ('unshare' needs root)" >&2
    exit 77
fi
# unshare makes the new mount namespace's mounts private, so neither /proc nor /sys, mounted again
# for the new namespaces, changes what the rest of the machine sees. The shell stays the
# namespace's first process: it reaps what the command leaves orphaned, and when it exits the
# kernel ends every process still in the namespace.
exec unshare --net --pid --mount --fork --mount-proc --kill-child bash -c '
    set -eu
    mount -t sysfs sysfs /sys
    if ! { ip link set lo up && ip link set lo multicast on &&
           ip link add etft-lan type veth peer name etft-peer &&
           ip addr add '"$lan"'/24 dev etft-lan &&
           ip link set etft-lan up && ip link set etft-peer up &&
           ip route add 224.0.0.0/4 dev etft-lan; }; then
        echo "run_in_netns.sh: cannot set up the namespace'"'"'s loopback and veth pair" >&2
        exit 77
    fi
    status=0
    BRIDGE_E2E_NETNS=etft-discovery-'"$$"' BRIDGE_E2E_LAN_ADDRESS='"$lan"' "$@" || status=$?
    exit $status' run_in_netns.sh "$@"
