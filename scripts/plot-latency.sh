#!/usr/bin/env bash
# Plots the latency distribution of the bridge beside the baseline relay from the samples that
# `bridge_load_tool --samples DIR` writes: one panel per paced scenario, the share of packets
# (y) that arrived within a given time after they were sent (x, logarithmic).
# Usage: scripts/plot-latency.sh SAMPLES-DIR OUTPUT.png
set -euo pipefail
cd "$(dirname "$0")/.."
samples=${1:?usage: $0 SAMPLES-DIR OUTPUT.png}
output=${2:?usage: $0 SAMPLES-DIR OUTPUT.png}

command -v gnuplot >/dev/null || ./scripts/install-deps.sh gnuplot-nox

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Sorted latencies with their cumulative share in percent, for gnuplot.
for scenario in realistic 20k; do
    for target in bridge baseline; do
        file=$samples/$scenario-$target.txt
        [ -s "$file" ] || { echo "missing or empty: $file" >&2; exit 1; }
        sort -g "$file" | awk -v n="$(wc -l <"$file")" '{ print $1, 100 * NR / n }' \
            >"$work/$scenario-$target.dat"
    done
done

gnuplot <<GNUPLOT
set terminal pngcairo size 1200,520 font ",11"
set output "$output"
set multiplot layout 1,2 title "Latency from send to arrival over loopback: the bridge beside the baseline relay"
set logscale x
set xlabel "latency (microseconds, log scale)"
set ylabel "packets arrived within (%)"
set yrange [0:100]
set ytics 10
set grid xtics ytics mxtics
set key bottom right
set title "90 face + 90 body packets per second"
plot "$work/realistic-bridge.dat" using 1:2 with lines lw 2 title "bridge", \
     "$work/realistic-baseline.dat" using 1:2 with lines lw 2 dt 2 title "baseline relay"
set title "20,000 face packets per second"
plot "$work/20k-bridge.dat" using 1:2 with lines lw 2 title "bridge", \
     "$work/20k-baseline.dat" using 1:2 with lines lw 2 dt 2 title "baseline relay"
unset multiplot
GNUPLOT
echo "wrote $output"
