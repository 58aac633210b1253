#!/usr/bin/env bash
# Runs a command inside fresh network, PID and mount namespaces, which end with it. The network
# namespace has what the avatar discovery tests need: a loopback that carries multicast, and a
# "LAN adapter", one end of a veth pair with a private address (this kernel has no dummy driver),
# that multicast is routed to, as on a PC whose network is up. Both ends stay inside the
# namespace, so nothing reaches the network around it. In the PID namespace, with a /proc of its
# own, the command sees only the processes it starts: a SteamVR server running on the machine is
# not there for a bridge under test. Whatever the command leaves running is killed when it ends.
# BRIDGE_E2E_NETNS names the namespace for the command, which then uses it as it is, and
# BRIDGE_E2E_LAN_ADDRESS gives the adapter's address.
# With BRIDGE_E2E_WINEPREFIX naming a prepared Wine prefix whose server is not running, the
# namespace gets a Wine of its own too. Wine's server makes the Windows programs' sockets, keeps
# their process list and their named objects (the bridge's one-instance mutex); a program finds it
# through a socket under /tmp/.wine-<uid>, which here is a folder of the namespace's own. The
# prefix, whose registry and AppData folder the programs write, is seen through a copy-on-write
# layer kept in that folder. So Windows programs in two namespaces never meet, as native ones do
# not, and the prefix stays as it was.
# Needs root; exits 77 when no namespace can be made.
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
    if [ -n "${BRIDGE_E2E_WINEPREFIX:-}" ]; then
        prefix=$BRIDGE_E2E_WINEPREFIX
        own=/tmp/.wine-$(id -u)
        mkdir -p -m 0700 "$own"
        mount -t tmpfs -o mode=0700 wine-of-its-own "$own"
        mkdir "$own/prefix-changes" "$own/prefix-work"
        mount -t overlay prefix-of-its-own \
            -o "lowerdir=$prefix,upperdir=$own/prefix-changes,workdir=$own/prefix-work" "$prefix"
        export WINEPREFIX=$prefix
        # The server and the background services start here, detached from the command'"'"'s
        # output. The first Windows program, which loads the display driver, takes seconds: the
        # bridge under test (BRIDGE_E2E_BRIDGE) answering -help, not a program of the command.
        wineserver -p </dev/null >/dev/null 2>&1
        ${BRIDGE_E2E_BRIDGE:-true} -help </dev/null >/dev/null 2>&1 || true
    fi
    status=0
    BRIDGE_E2E_NETNS=etft-discovery-'"$$"' BRIDGE_E2E_LAN_ADDRESS='"$lan"' "$@" || status=$?
    exit $status' run_in_netns.sh "$@"
