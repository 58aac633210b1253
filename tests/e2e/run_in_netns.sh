#!/usr/bin/env bash
# Runs a command inside a fresh network namespace, and removes the namespace afterwards. The
# namespace has what the avatar discovery tests need: a loopback that carries multicast, and a
# "LAN adapter", one end of a veth pair with a private address (this kernel has no dummy driver),
# that multicast is routed to, as on a PC whose network is up. Both ends stay inside the
# namespace, so nothing reaches the network around it. BRIDGE_E2E_NETNS names the namespace for
# the command, which then uses it as it is, and BRIDGE_E2E_LAN_ADDRESS gives the adapter's
# address. Needs root; exits 77 when no namespace can be made.
#   tests/e2e/run_in_netns.sh command [arguments ...]
set -euo pipefail
# Under a PID namespace of its own every run is pid 1 or so: a random part keeps names apart.
space=etft-discovery-$$-$RANDOM
lan=10.77.0.1
if ! ip netns add "$space" 2>/dev/null; then
    echo "run_in_netns.sh: cannot make a network namespace ('ip netns add' needs root)" >&2
    exit 77
fi
trap 'ip netns del "$space" 2>/dev/null || true' EXIT
if ! ip netns exec "$space" sh -c "
    ip link set lo up && ip link set lo multicast on &&
    ip link add etft-lan type veth peer name etft-peer &&
    ip addr add $lan/24 dev etft-lan &&
    ip link set etft-lan up && ip link set etft-peer up &&
    ip route add 224.0.0.0/4 dev etft-lan"; then
    echo "run_in_netns.sh: cannot set up the namespace's loopback and veth pair" >&2
    exit 77
fi
ip netns exec "$space" env BRIDGE_E2E_NETNS="$space" BRIDGE_E2E_LAN_ADDRESS="$lan" "$@"
