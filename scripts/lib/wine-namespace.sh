#!/usr/bin/env bash
# Makes a Wine server of its own for one test of the Windows program, inside the test's fresh
# namespaces (tests/e2e/run_in_netns.sh runs it when scripts/test-windows.sh names it in
# BRIDGE_E2E_NAMESPACE_SETUP). Wine's server makes the program's sockets and keeps its process
# list, so each test that runs beside others needs one in its own network namespace. The server
# takes $WINEPREFIX, prepared before, through an overlay whose changes live in this mount
# namespace's own /tmp and end with it: the log folder, SteamVR's files and the registry are the
# test's alone, and the server's socket folder (under /tmp, named after the overlay's device) is
# new. The first program to load Wine's display driver takes seconds; that is done here, so that
# it is no test's program.
set -euo pipefail
: "${WINEPREFIX:?}"
mount -t tmpfs tmpfs /tmp
mkdir /tmp/prefix-changes /tmp/prefix-work
mount -t overlay overlay \
    -o "lowerdir=$WINEPREFIX,upperdir=/tmp/prefix-changes,workdir=/tmp/prefix-work" "$WINEPREFIX"
# Detached from the test's output, which ctest waits on (see scripts/lib/wine-prefix.sh).
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wine "$(dirname "$WINEPREFIX")/lumo_et_ft_bt_bridge.exe" -help </dev/null >/dev/null 2>&1 || true
