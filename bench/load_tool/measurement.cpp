// The measurement: drives one target or two with a scenario's packets through the senders, notes
// their arrivals through the collector, and sums up each target's figures with what the system
// tells of its process.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "load_tool/collector.h"
#include "load_tool/load_tool.h"
#include "load_tool/phase.h"
#include "load_tool/process_figures.h"
#include "load_tool/sender.h"
#include "support/child_process.h"

namespace bridge::load {
namespace {

// Sends numbered packets to one or two targets and turns their send and arrival times, and the
// change in the system's counters, into figures. Each run gives every target a fresh Phase, shared
// between its sender and the collector and indexed by sequence number. Measure attaches the
// phases, reads the counters, sends, waits for stragglers, reads the counters again, has Summarize
// work out the figures and detaches. Probe attaches a single phase just to learn whether packets
// come back. Measurement owns one collector and one Bench and passes its calls on to them.
class Bench {
public:
    Bench(Collector& collector, Clock::time_point origin)
        : collector_(collector), origin_(origin) {}

    // Measures `targets` (one, or kMostPhases together) under `scenario`; figures in the same
    // order.
    std::vector<Figures> Measure(std::span<const Target* const> targets, const Scenario& scenario) {
        const std::size_t count = targets.size();
        std::array<Phase, kMostPhases> phases;
        std::vector<std::unique_ptr<Sender>> senders;
        std::vector<Phase*> attached;
        const bool unpaced = std::isinf(scenario.faceRate);
        // One slot per sequence number, and so also the limit on packets sent. Unpaced, 2 seconds
        // give 800,000; paced at 90 and 90 for 10 seconds, 1,800 and 2 to spare.
        const std::size_t capacity =
            unpaced
                ? static_cast<std::size_t>(scenario.seconds * 400'000)
                : static_cast<std::size_t>(
                      std::ceil(scenario.seconds * (scenario.faceRate + scenario.bodyRate)) + 2);
        for (std::size_t t = 0; t < count; ++t) {
            phases[t].tag = NextTag();
            phases[t].sent.assign(capacity, 0);
            phases[t].arrived.assign(capacity, 0);
            senders.push_back(std::make_unique<Sender>(targets[t]->port, origin_));
            attached.push_back(&phases[t]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last one settle
        collector_.Attach(attached);
        const std::uint64_t collectorDrops0 = CollectorDrops();
        std::vector<std::uint64_t> drops0;
        std::vector<Nanoseconds> cpu0, stat0;
        std::vector<std::uint64_t> wakeUps0;
        for (const Target* target : targets) {
            drops0.push_back(SocketDrops(target->port));
            cpu0.push_back(ProcessCpuTime(target->pid));
            stat0.push_back(ProcessStatCpuTime(target->pid));
            wakeUps0.push_back(VoluntaryWakeUps(target->pid));
        }
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(scenario.seconds));

        const tools::Take* take = scenario.take;
        // A recording shorter than the run repeats: with 300 frames, sequence 301 carries frame 1.
        // It must hold at least one frame for the remainder to be defined.
        auto frame = [take](std::uint32_t sequence) -> const tools::TakeFrame* {
            return take ? &take->frames[sequence % take->frames.size()] : nullptr;
        };
        // Packet `sequence` to every target; which goes first alternates from packet to packet.
        auto sendToAll = [&](std::uint32_t sequence, bool face) {
            for (std::size_t i = 0; i < count; ++i) {
                // With two targets, sequence 4 goes to target 0 and then 1, sequence 5 to 1 and
                // then 0, so neither keeps the head start.
                const std::size_t t = (i + sequence) % count;
                face ? senders[t]->SendFace(phases[t], sequence, frame(sequence))
                     : senders[t]->SendBody(phases[t], sequence);
            }
        };
        std::uint32_t sequence = 0;
        // An infinite face rate would also pass the `> 0` test below, so it has to be handled
        // first. Sending stops at the end time or when the slots run out, whichever comes first.
        if (unpaced) {
            while (sequence < capacity && Clock::now() < end) sendToAll(sequence++, true);
        } else if (scenario.faceRate > 0 || scenario.bodyRate > 0) {
            sequence = SendPaced(sendToAll, scenario, start, capacity);
        } else {
            // `sequence` stays 0 here, so the wait for arrivals below ends at once.
            SleepUntil(end);
        }
        // Everything sent has arrived, or nothing more has come for half a second.
        const Clock::time_point sendEnd = Clock::now();
        auto arrivals = [&] {
            std::uint64_t total = 0;
            for (std::size_t t = 0; t < count; ++t) total += phases[t].arrivals.load();
            return total;
        };
        std::uint64_t seen = arrivals();
        Clock::time_point quietSince = Clock::now();
        // Each new arrival restarts the half second, so a lost packet costs one quiet spell and
        // not an endless wait.
        while (arrivals() < sequence * count &&
               Clock::now() - quietSince < std::chrono::milliseconds(500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (arrivals() != seen) {
                seen = arrivals();
                quietSince = Clock::now();
            }
        }
        std::vector<Figures> results(count);
        for (std::size_t t = 0; t < count; ++t) {
            const Nanoseconds cpu1 = ProcessCpuTime(targets[t]->pid);
            const Nanoseconds stat1 = ProcessStatCpuTime(targets[t]->pid);
            const std::uint64_t wakeUps1 = VoluntaryWakeUps(targets[t]->pid);
            Figures& figures = results[t];
            figures.sent = sequence;
            figures.receiveDrops = SocketDrops(targets[t]->port) - drops0[t];
            // Times are taken relative to `origin_`, the base the senders and the collector were
            // given too. Summarize needs `figures.sent` set beforehand and sets the
            // `figures.seconds` that the wake-up rate divides by.
            Summarize(phases[t], (start - origin_).count(), (sendEnd - origin_).count(),
                      cpu1 - cpu0[t], stat1 - stat0[t], figures);
            figures.wakeUps = static_cast<double>(wakeUps1 - wakeUps0[t]) / figures.seconds;
        }
        // The collector was given pointers to `phases`, which end with this function, so it has to
        // let go of them before the return.
        collector_.Detach();
        const std::uint64_t collectorDrops = CollectorDrops() - collectorDrops0;
        // One collector serves all the targets, so its strays and drops are not split between
        // them: each target's figures get the same numbers.
        for (Figures& figures : results) {
            figures.strays = collector_.Strays();
            figures.collectorDrops = collectorDrops;
        }
        return results;
    }

    // Sends probe packets until one comes back through `target`; false after `timeout`.
    bool Probe(const Target& target, std::chrono::milliseconds timeout) {
        Phase phase;
        phase.tag = NextTag();
        phase.sent.assign(1000, 0);
        phase.arrived.assign(1000, 0);
        Sender sender(target.port, origin_);
        Phase* const attached[] = {&phase};
        collector_.Attach(attached);
        const Clock::time_point deadline = Clock::now() + timeout;
        std::uint32_t sequence = 0;
        bool arrived = false;
        // Ends at the first arrival, at the deadline or after 1,000 packets, one per slot. The
        // deadline is looked at only between packets, so the last wait can run past it.
        while (!arrived && Clock::now() < deadline && sequence < phase.sent.size()) {
            sender.SendFace(phase, sequence++);
            arrived = fixtures::WaitUntil([&] { return phase.arrivals.load() > 0; },
                                          std::chrono::milliseconds(50));
        }
        collector_.Detach();
        return arrived;
    }

private:
    std::uint32_t NextTag() {
        // Tags run from 1 to kLargestTag and then start over: 16,777,215 % 16,777,215 + 1 is 1.
        // The 0 that a Phase holds before it is given a tag never comes up.
        nextTag_ = nextTag_ % kLargestTag + 1;
        return nextTag_;
    }

    std::uint64_t CollectorDrops() const {
        return SocketDrops(collector_.OscPort()) + SocketDrops(collector_.DriverPort());
    }

    // Fills the figures of one target from its phase and the CPU time it used meanwhile.
    static void Summarize(const Phase& phase, Nanoseconds start, Nanoseconds sendEnd,
                          Nanoseconds cpu, Nanoseconds statCpu, Figures& figures) {
        // A slot still 0 marks a packet that did not arrive. Latencies are in microseconds: sent
        // at 1,000,000 ns and arrived at 1,250,000 ns gives 250.
        for (std::uint32_t i = 0; i < figures.sent; ++i) {
            if (phase.arrived[i] == 0) continue;
            ++figures.received;
            figures.latencies.push_back(static_cast<double>(phase.arrived[i] - phase.sent[i]) /
                                        1e3);
        }
        figures.lost = figures.sent - figures.received;
        // The measured span: until the last arrival when packets flowed, else until sending ended.
        const Nanoseconds spanEnd = figures.received > 0 ? phase.lastArrival.load() : sendEnd;
        // At least one nanosecond, so that the divisions by `seconds` here and in Measure never
        // divide by zero.
        figures.seconds = static_cast<double>(std::max<Nanoseconds>(spanEnd - start, 1)) / 1e9;
        figures.throughput = static_cast<double>(figures.received) / figures.seconds;
        std::sort(figures.latencies.begin(), figures.latencies.end());
        figures.p50 = Percentile(figures.latencies, 0.50);
        figures.p99 = Percentile(figures.latencies, 0.99);
        figures.max = figures.latencies.empty() ? 0 : figures.latencies.back();
        const double cpuSeconds = static_cast<double>(cpu) / 1e9;
        figures.cpuShare = cpuSeconds / figures.seconds;
        figures.statCpuShare = static_cast<double>(statCpu) / 1e9 / figures.seconds;
        // In microseconds: 0.5 s of CPU time over 1,000 received packets is 500.
        figures.cpuPerPacket =
            figures.received > 0 ? cpuSeconds * 1e6 / static_cast<double>(figures.received) : 0;
    }

    Collector& collector_;
    Clock::time_point origin_;
    // Starting from the process id makes it likely that two runs of the tool use different tags.
    std::uint32_t nextTag_ = static_cast<std::uint32_t>(::getpid()) % kLargestTag;
};

}  // namespace

struct Measurement::Parts {
    explicit Parts(Clock::time_point origin) : collector(origin), bench(collector, origin) {}
    // Declared before `bench`, which keeps a reference to it: members are built in this order and
    // destroyed in reverse.
    Collector collector;
    Bench bench;
};

Measurement::Measurement(Clock::time_point origin) : parts_(std::make_unique<Parts>(origin)) {}
// Defined here, where Parts is complete, because unique_ptr needs the full type to delete it.
Measurement::~Measurement() = default;
int Measurement::OscPort() const { return parts_->collector.OscPort(); }
int Measurement::DriverPort() const { return parts_->collector.DriverPort(); }
int Measurement::ThirdPort() const { return parts_->collector.ThirdPort(); }
int Measurement::ReceiveBufferSize() const { return parts_->collector.ReceiveBufferSize(); }
bool Measurement::Probe(const Target& target, std::chrono::milliseconds timeout) {
    return parts_->bench.Probe(target, timeout);
}
std::vector<Figures> Measurement::Measure(std::span<const Target* const> targets,
                                          const Scenario& scenario) {
    return parts_->bench.Measure(targets, scenario);
}

}  // namespace bridge::load
