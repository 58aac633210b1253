#!/usr/bin/env bash
# Builds the Windows cross build if needed and runs its unit tests under Wine through ctest, in a
# Wine prefix of its own inside build-windows/. Exits non-zero when a test fails.
# Usage: scripts/test-windows.sh [ctest arguments, e.g. -R Receiver]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-windows
./scripts/build-windows.sh

# The same prefix and quiet debug channels as the test commands that ctest runs.
export WINEDEBUG=-all
export WINEPREFIX=$PWD/$build/wine-prefix

# Wine's background services start with the first Windows program and inherit its standard
# output; ctest waits for that pipe to close, so each test would wait for the services to end.
# Start the server and the services first, detached from any pipe, and end them afterwards. The
# server also ends by itself a minute after its last program, should this script be killed.
wineserver -p60 </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot </dev/null >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 120 "$@"
