// What reading an avatar tree costs, for the trees a hostile service on this machine could serve
// within the 2 MiB read: a few wide objects, nothing but empty lists, a flat list of nodes. Each
// is read at most every few seconds; the figures in docs/reliability.md come from here.
#include <benchmark/benchmark.h>

#include <string>

#include "avatar/oscquery.h"
#include "support/hostile_trees.h"

namespace bridge::avatar {
namespace {

// As many parameter nodes as a tree may have, each as VRChat lists it.
std::string FlatTree() {
    std::string body = R"({"FULL_PATH":"/avatar","CONTENTS":{"parameters":{"CONTENTS":{)";
    for (std::size_t i = 0; i + 2 < kMaxTreeNodes; ++i) {
        const std::string name = "p" + std::to_string(i);
        body += (i ? ",\"" : "\"") + name + R"(":{"DESCRIPTION":"","FULL_PATH":)" +
                "\"/avatar/parameters/" + name + R"(","ACCESS":3,"TYPE":"f","VALUE":[0.0]})";
    }
    return body + "}}}}";
}

void Read(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        std::string problem;
        benchmark::DoNotOptimize(ParseAvatarTree(body, problem));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_WideTree(benchmark::State& state) { Read(state, fixtures::WideTree()); }
void BM_EmptyLists(benchmark::State& state) { Read(state, fixtures::EmptyLists()); }
void BM_FlatTree(benchmark::State& state) { Read(state, FlatTree()); }
BENCHMARK(BM_WideTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyLists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatTree)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bridge::avatar
