// The visual model's validation and canonical text: a template and a spec near the node limit.

#include <benchmark/benchmark.h>

#include "corvane_backtester/strategies/visual/catalog.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/package.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace {

using corvane::common::ojson;
namespace visual = corvane::visual;

// The trend template's rules repeated until the spec holds about 480 distinct ids.
ojson large_spec() {
    ojson spec = visual::build_template("trend_pullback");
    const ojson rules = spec["rules"];
    spec["rules"] = ojson::array();
    for (int i = 0; i < 14; ++i) {
        for (ojson rule : rules) {
            std::vector<ojson*> stack{&rule};
            while (!stack.empty()) {
                ojson* node = stack.back();
                stack.pop_back();
                if (node->is_object()) node->erase("id");
                if (node->is_structured()) {
                    for (auto& child : *node) stack.push_back(&child);
                }
            }
            spec["rules"].push_back(rule);
        }
    }
    return spec;
}

void BM_ParseTemplateSpec(benchmark::State& state) {
    const ojson spec = visual::build_template("trend_pullback");
    for (auto _ : state) benchmark::DoNotOptimize(visual::parse_strategy_spec(spec));
}
BENCHMARK(BM_ParseTemplateSpec);

void BM_ParseLargeSpec(benchmark::State& state) {
    const ojson spec = large_spec();
    for (auto _ : state) benchmark::DoNotOptimize(visual::parse_strategy_spec(spec));
}
BENCHMARK(BM_ParseLargeSpec);

void BM_CanonicalLargeSpec(benchmark::State& state) {
    const visual::StrategySpec spec = visual::parse_strategy_spec(large_spec());
    for (auto _ : state) benchmark::DoNotOptimize(visual::canonical_json(spec));
}
BENCHMARK(BM_CanonicalLargeSpec);

void BM_CatalogPayload(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(visual::catalog_payload());
}
BENCHMARK(BM_CatalogPayload);

}  // namespace

// The passive-JSON check of a workspace with a key at the length bound over 200,000 items
// (about 1 MB of value): linear, whatever the length of the keys above the items.
void BM_PassiveJsonLongKeyOverManyItems(benchmark::State& state) {
    ojson items = ojson::array();
    for (int i = 0; i < 200000; ++i) items.push_back(i % 2 == 0 ? ojson(i) : ojson("x"));
    const ojson workspace{{std::string(visual::MAX_PASSIVE_STRING_LENGTH, 'k'), items}};
    for (auto _ : state) visual::validate_passive_json(workspace, "workspace_json");
}
BENCHMARK(BM_PassiveJsonLongKeyOverManyItems)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
