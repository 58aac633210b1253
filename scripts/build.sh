#!/usr/bin/env bash
# Installs what is missing, then configures and builds the bridge, its tools and tests into build/,
# with the flags of the Debian package (scripts/lib/release-flags.sh).
# Usage: scripts/build.sh [target ...]   (only those targets and what they need; default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/release-flags.sh
./scripts/install-deps.sh
configure_release_build
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build --preset release -j"$(nproc)" "${targets[@]}"
