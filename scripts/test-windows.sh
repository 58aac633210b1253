#!/usr/bin/env bash
# Builds the Windows cross build if needed and runs its unit tests under Wine through ctest, in a
# Wine prefix of its own inside build-windows/. Then the native build's end-to-end tests and soak
# run again against the Windows program and stand-in under Wine. Exits non-zero when a test fails.
# Usage: scripts/test-windows.sh [ctest arguments for both runs, e.g. -R Receiver]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/wine-prefix.sh

build=build-windows
./scripts/build-windows.sh
# The end-to-end tests themselves are Linux programs that start the Windows ones through wine.
./scripts/build.sh

# The same prefix and quiet debug channels as the test commands that ctest runs.
export WINEDEBUG=-all
export WINEPREFIX=$PWD/$build/wine-prefix

# ctest waits for the standard output of each test to close, which Wine's background services
# would hold open: they start here, detached, and end with this script.
trap 'wineserver -k 2>/dev/null || true' EXIT
prepare_wine_prefix
# The first program to load the driver takes seconds; let that be no test's program.
wine "$build/lumo_et_ft_bt_bridge.exe" -help </dev/null >/dev/null 2>&1

# With a filter, one of the two runs may rightly have nothing to run.
noTests=(--no-tests=error)
[ $# -eq 0 ] || noTests=(--no-tests=ignore)
# The unit tests share the prefix's server: what each makes (ports, files, processes) is ephemeral
# or named after the test, so they run side by side.
ctest --test-dir "$build" --output-on-failure "${noTests[@]}" --timeout 120 -j"$(nproc)" "$@"

# One harness, two targets: the same tests with the Windows programs, whose log lands in the
# prefix's local application data folder, where the SteamVR tool also looks for
# openvrpaths.vrpath (SHGetKnownFolderPath follows the prefix's registry, not the environment).
localAppData=$(wine cmd /c echo %LOCALAPPDATA% </dev/null 2>/dev/null | tr -d '\r')
[[ "$localAppData" == *:* ]] || { echo "cannot find the prefix's LOCALAPPDATA" >&2; exit 1; }
appData=$(winepath -u "$localAppData")
[[ "$appData" == /* ]] || { echo "winepath -u gave '$appData' for $localAppData" >&2; exit 1; }
logDirectory=$appData/Vantaro
openVrDirectory=$appData/openvr
# Wine's server makes the program's sockets and keeps its process list, and all the tests share
# this one: they run one at a time in the namespaces it is in (BRIDGE_E2E_NETNS), instead of each
# in namespaces of its own (tests/e2e/namespace_main.cpp).
BRIDGE_E2E_NETNS="the Wine server's" \
BRIDGE_E2E_PLATFORM=windows \
BRIDGE_E2E_BRIDGE="wine $PWD/$build/lumo_et_ft_bt_bridge.exe" \
BRIDGE_E2E_STEAMVR="wine $PWD/$build/tools/vrserver.exe" \
BRIDGE_E2E_STEAMVR_TOOL="wine $PWD/$build/lumo_et_ft_bt_bridge_steamvr.exe" \
BRIDGE_E2E_LOG_DIR="$logDirectory" \
BRIDGE_E2E_OPENVR_DIR="$openVrDirectory" \
BRIDGE_SOAK_SECONDS=30 \
    ctest --test-dir build --output-on-failure "${noTests[@]}" -L 'e2e|soak' "$@"

# Avatar discovery runs in a network namespace whose loopback multicasts. Wine's server makes the
# program's sockets, so it must run inside the namespace too: the prefix's server outside is
# ended, and one is started in the namespace for these tests alone.
wineserver -k 2>/dev/null || true
BRIDGE_E2E_PLATFORM=windows \
BRIDGE_E2E_BRIDGE="wine $PWD/$build/lumo_et_ft_bt_bridge.exe" \
BRIDGE_E2E_STEAMVR="wine $PWD/$build/tools/vrserver.exe" \
BRIDGE_E2E_LOG_DIR="$logDirectory" \
    tests/e2e/run_in_netns.sh bash -c '
    wineserver -p60 </dev/null >/dev/null 2>&1 || true
    wine wineboot </dev/null >/dev/null 2>&1
    status=0
    ctest --test-dir build --output-on-failure --no-tests=ignore -L discovery "$@" || status=$?
    wineserver -k 2>/dev/null || true
    exit $status' discovery "$@"
