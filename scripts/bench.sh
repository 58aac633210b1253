#!/usr/bin/env bash
# Measures the bridge on this machine: installs what is missing, builds the release preset, runs
# the microbenchmarks and the load tool (every scenario several times, medians reported), and
# plots the latency distribution. Results go to build/bench-results/. The load tool starts the
# bridge on port 29765, so no other bridge may run meanwhile. Takes about ten minutes.
# Usage: scripts/bench.sh [bridge_load_tool options, e.g. --runs 9]
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh gnuplot-nox
./scripts/build.sh

results=build/bench-results
rm -rf "$results"
mkdir -p "$results"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$results/machine.txt"
echo "net.core.rmem_max: $(cat /proc/sys/net/core/rmem_max)" | tee -a "$results/machine.txt"

build/bench/bridge_benchmarks --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    | tee "$results/microbenchmarks.txt"
build/bench/bridge_load_tool --samples "$results/samples" "$@" | tee "$results/load.txt"
./scripts/plot-latency.sh "$results/samples" "$results/latency.png"
echo "results in $results"
