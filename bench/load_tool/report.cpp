// The report: medians of the runs side by side for the bridge and the baseline, the samples for
// plotting, and the performance goals met or missed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "load_tool/load_tool.h"

namespace bridge::load {
namespace {

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Row {
    const char* label;
    double (*of)(const Figures&);
    const char* format;
};

const Row kRows[] = {
    {"packets sent", [](const Figures& f) { return double(f.sent); }, "%.0f"},
    {"packets received", [](const Figures& f) { return double(f.received); }, "%.0f"},
    {"packets lost", [](const Figures& f) { return double(f.lost); }, "%.0f"},
    {"  of them at its receive socket", [](const Figures& f) { return double(f.receiveDrops); },
     "%.0f"},
    {"throughput (packets/s)", [](const Figures& f) { return f.throughput; }, "%.0f"},
    {"latency p50 (us)", [](const Figures& f) { return f.p50; }, "%.1f"},
    {"latency p99 (us)", [](const Figures& f) { return f.p99; }, "%.1f"},
    {"latency max (us)", [](const Figures& f) { return f.max; }, "%.1f"},
    {"CPU (% of a core)", [](const Figures& f) { return 100 * f.cpuShare; }, "%.4f"},
    {"CPU per packet (us)", [](const Figures& f) { return f.cpuPerPacket; }, "%.2f"},
    {"wake-ups per second", [](const Figures& f) { return f.wakeUps; }, "%.2f"},
};

}  // namespace

double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double LoadAverage() {
    double load = -1;
    ::getloadavg(&load, 1);
    return load;
}

void PrintScenario(const Scenario& scenario,
                   const std::map<std::string, std::vector<Figures>>& byTarget) {
    const auto& bridge = byTarget.at("bridge");
    const auto& baseline = byTarget.at("baseline");
    std::printf("\n%s: %s, medians of %zu runs\n", scenario.name.c_str(), scenario.title.c_str(),
                bridge.size());
    std::printf("  %-34s %14s %14s %9s\n", "", "bridge", "baseline", "ratio");
    for (const Row& row : kRows) {
        std::vector<double> a, b;
        for (const Figures& f : bridge) a.push_back(row.of(f));
        for (const Figures& f : baseline) b.push_back(row.of(f));
        const double ma = Median(a), mb = Median(b);
        char left[32], right[32], ratio[32] = "";
        std::snprintf(left, sizeof left, row.format, ma);
        std::snprintf(right, sizeof right, row.format, mb);
        if (mb != 0) std::snprintf(ratio, sizeof ratio, "%.2f", ma / mb);
        std::printf("  %-34s %14s %14s %9s\n", row.label, left, right, ratio);
    }
    std::uint64_t strays = 0, collectorDrops = 0;
    for (const auto& figures : {bridge, baseline}) {
        for (const Figures& f : figures) {
            strays += f.strays;
            collectorDrops += f.collectorDrops;
        }
    }
    // The percentiles of one run's few thousand latencies move with a handful of stalls of the
    // machine; over all runs together they are steadier.
    auto pooled = [](const std::vector<Figures>& runs) {
        std::vector<double> all;
        for (const Figures& f : runs) all.insert(all.end(), f.latencies.begin(), f.latencies.end());
        std::sort(all.begin(), all.end());
        return std::pair{Percentile(all, 0.50), Percentile(all, 0.99)};
    };
    const auto [bridge50, bridge99] = pooled(bridge);
    const auto [baseline50, baseline99] = pooled(baseline);
    if (bridge99 > 0 && baseline99 > 0) {
        std::printf("  %-34s %14.1f %14.1f %9.2f\n", "all runs pooled: latency p50 (us)", bridge50,
                    baseline50, bridge50 / baseline50);
        std::printf("  %-34s %14.1f %14.1f %9.2f\n", "all runs pooled: latency p99 (us)", bridge99,
                    baseline99, bridge99 / baseline99);
    }
    std::printf("  runs (bridge | baseline):");
    for (std::size_t i = 0; i < bridge.size(); ++i) {
        std::printf(" [%.0f/s %.4f%% p99 %.0fus lost %llu | %.0f/s %.4f%% p99 %.0fus lost %llu]",
                    bridge[i].throughput, 100 * bridge[i].cpuShare, bridge[i].p99,
                    static_cast<unsigned long long>(bridge[i].lost), baseline[i].throughput,
                    100 * baseline[i].cpuShare, baseline[i].p99,
                    static_cast<unsigned long long>(baseline[i].lost));
    }
    std::printf("\n");
    if (strays != 0 || collectorDrops != 0) {
        std::printf(
            "  note: %llu stray datagrams and %llu dropped at the collectors (cross-talk?)\n",
            static_cast<unsigned long long>(strays),
            static_cast<unsigned long long>(collectorDrops));
    }
}

void WriteSamples(const fs::path& folder, const std::string& name,
                  const std::vector<Figures>& runs) {
    std::ofstream out(folder / (name + ".txt"));
    for (const Figures& figures : runs) {
        for (double latency : figures.latencies) out << latency << '\n';
    }
}

// One line per target with pass or miss, as the performance goals state them.
void PrintTargets(const Results& results, long bridgeKiB) {
    std::printf("\ntargets (medians)\n");
    auto median = [&](const std::string& scenario, const std::string& target, auto of) {
        std::vector<double> values;
        for (const Figures& f : results.at(scenario).at(target)) values.push_back(of(f));
        return Median(values);
    };
    auto line = [](const char* what, double value, const char* unit, double limit, bool atLeast) {
        const bool met = atLeast ? value >= limit : value <= limit;
        std::printf("  %-62s %10.4g %-8s %s %g: %s\n", what, value, unit,
                    atLeast ? ">=" : "<=", limit, met ? "met" : "MISSED");
    };
    if (results.contains("max")) {
        line("max rate: throughput, bridge / baseline",
             median("max", "bridge", [](const Figures& f) { return f.throughput; }) /
                 median("max", "baseline", [](const Figures& f) { return f.throughput; }),
             "", 0.85, true);
    }
    if (results.contains("20k")) {
        std::uint64_t lost = 0;
        for (const Figures& f : results.at("20k").at("bridge")) lost += f.lost;
        line("20k/s: datagrams lost by the bridge, all runs together", double(lost), "", 0, false);
        line("20k/s: CPU per packet, bridge / baseline",
             median("20k", "bridge", [](const Figures& f) { return f.cpuPerPacket; }) /
                 median("20k", "baseline", [](const Figures& f) { return f.cpuPerPacket; }),
             "", 1.2, false);
    }
    if (results.contains("realistic")) {
        line("realistic: bridge CPU",
             100 * median("realistic", "bridge", [](const Figures& f) { return f.cpuShare; }),
             "% core", 0.5, false);
        line("realistic: latency p99, bridge / baseline",
             median("realistic", "bridge", [](const Figures& f) { return f.p99; }) /
                 median("realistic", "baseline", [](const Figures& f) { return f.p99; }),
             "", 1.2, false);
    }
    if (results.contains("idle")) {
        line("idle: bridge CPU",
             100 * median("idle", "bridge", [](const Figures& f) { return f.cpuShare; }), "% core",
             0.002, false);
        line("idle: bridge wake-ups",
             median("idle", "bridge", [](const Figures& f) { return f.wakeUps; }), "per second", 0,
             false);
    }
    line("peak resident memory of the bridge (VmHWM)", double(bridgeKiB) / 1024.0, "MiB", 8, false);
}

}  // namespace bridge::load
