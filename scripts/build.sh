#!/usr/bin/env bash
# Installs what is missing, then configures and builds the bridge, its tools and tests into build/.
# Usage: scripts/build.sh [target ...]   (only those targets and what they need; default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build --preset release -j"$(nproc)" "${targets[@]}"
