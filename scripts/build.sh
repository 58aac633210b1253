#!/usr/bin/env bash
# Installs what is missing, then configures and builds the bridge, its tools and tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
