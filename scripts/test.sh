#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on the first failure.
#   --quick   only the release build's tests
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
for argument in "$@"; do
    case "$argument" in
        --quick) quick=true ;;
        *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
    esac
done

jobs=$(nproc)
stage() { printf '\n== %s ==\n' "$*"; }

stage "release build"
./scripts/build.sh
ctest --preset release -j"$jobs"

if ! $quick; then
    stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
    cmake --preset asan >/dev/null
    cmake --build --preset asan -j"$jobs"
    ctest --preset asan -j"$jobs"
fi

stage "all tests passed"
