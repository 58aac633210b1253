#!/usr/bin/env bash
# Runs a command inside a fresh network namespace whose loopback carries multicast (the avatar
# discovery tests' network), and removes the namespace afterwards. BRIDGE_E2E_NETNS names it for
# the command, which then uses it as it is. Needs root; exits 77 when no namespace can be made.
#   tests/e2e/run_in_netns.sh command [arguments ...]
set -euo pipefail
space=etft-discovery-$$
if ! ip netns add "$space" 2>/dev/null; then
    echo "run_in_netns.sh: cannot make a network namespace ('ip netns add' needs root)" >&2
    exit 77
fi
trap 'ip netns del "$space" 2>/dev/null || true' EXIT
ip netns exec "$space" sh -c \
    'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo'
ip netns exec "$space" env BRIDGE_E2E_NETNS="$space" "$@"
