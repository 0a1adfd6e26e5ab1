// The visual model's validation and canonical text: a template and a spec near the node limit;
// and a year of M1 trace records written through the trace spool as a run writes them.

#include <benchmark/benchmark.h>

#include <time.h>

#include <sys/resource.h>

#include <array>
#include <filesystem>
#include <random>
#include <string>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json_stream.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/strategies/visual/catalog.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/package.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace {

using corvane::common::ojson;
namespace fs = std::filesystem;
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

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The 377,280 records of a year of M1 of the visual EMA cross (two EMAs, two entry rules of
// "flat and cross", no action: the text of nearly every bar of that run, ~2 KB a record) written
// through the spool as the runtime writes them, into buffers it hands out, then the file finished
// and moved into place. producer_cpu_s is this thread's processor time, writer_cpu_s the rest of
// the process's (the spool's file writer); file_mb the finished file.
void BM_TraceSpoolYear(benchmark::State& state) {
    namespace text = corvane::common::json_text;
    const std::string id = "\"aaaaaaaa-0000-4000-8000-0000000000";
    const auto uuid = [&](int n) { return id + std::to_string(10 + n) + '"'; };
    const std::string indicator_heads[2] = {
        "{\"id\": " + uuid(0) + R"(, "type": "moving_average", "label": "EMA", "value": )",
        "{\"id\": " + uuid(1) + R"(, "type": "moving_average", "label": "EMA", "value": )"};
    std::string rule_heads[2], cross_heads[2], operand_heads[2][4];
    for (int r = 0; r < 2; ++r) {
        rule_heads[r] = "{\"id\": " + uuid(2 + 10 * r) + ", \"name\": " + (r == 0 ? "\"Compra\"" : "\"Venta\"") +
                        R"(, "kind": "entry", "priority": 100, "matched": false, "diagnostic_code": null, )"
                        R"("diagnostic_node_id": null, "condition": {"id": )" +
                        uuid(3 + 10 * r) +
                        R"(, "type": "logic", "result": false, "operator": "and", "children": [{"id": )" +
                        uuid(4 + 10 * r) +
                        R"(, "type": "position_state", "result": true, "state": "flat", "actual_state": "flat"}, )";
        cross_heads[r] = "{\"id\": " + uuid(5 + 10 * r) + R"(, "type": "cross", "result": false, "operator": )" +
                         (r == 0 ? "\"crosses_above\"" : "\"crosses_below\"");
        const char* keys[4] = {"left_now", "left_previous", "right_now", "right_previous"};
        for (int k = 0; k < 4; ++k) {
            operand_heads[r][k] = std::string(", \"") + keys[k] + "\": {\"id\": " + uuid(6 + 10 * r + k / 2) +
                                  R"(, "label": "EMA", "offset_bars": )" + (k % 2 == 0 ? "0" : "1") + ", \"value\": ";
        }
    }
    const std::string policy = "{\"node_id\": " + uuid(30) +
                               R"(, "schedule_allowed": true, "session_key": "2024-01-08@0000-0000/+0", )"
                               R"("day_key": "2024-01-08", "consecutive_losses": 0})";
    constexpr std::size_t kRecords = 377280;
    const fs::path root = fs::temp_directory_path() / ("corvane-bench-trace-" + corvane::common::random_hex12());
    fs::create_directories(root);
    double producer = 0.0, writer = 0.0, file_mb = 0.0;
    for (auto _ : state) {
        std::mt19937_64 rng(2024);
        std::uniform_real_distribution<double> step(-0.0002, 0.0002);
        double price = 1.1, fast = 1.1, slow = 1.1, fast_prev = 1.1, slow_prev = 1.1;
        const double cpu_before = process_cpu_seconds(), thread_before = thread_cpu_seconds();
        corvane::engine::VisualTraceSpool spool(root);
        for (std::size_t i = 0; i < kRecords; ++i) {
            price += step(rng);
            fast_prev = fast;
            slow_prev = slow;
            fast += (price - fast) * 2.0 / 13.0;
            slow += (price - slow) * 2.0 / 27.0;
            const auto parts = spool.begin_record();
            std::string& indicators = *parts[0];
            indicators += '[';
            indicators += indicator_heads[0];
            text::append_float(indicators, fast);
            indicators += "}, ";
            indicators += indicator_heads[1];
            text::append_float(indicators, slow);
            indicators += "}]";
            std::string& rules = *parts[1];
            rules += '[';
            for (int r = 0; r < 2; ++r) {
                if (r > 0) rules += ", ";
                rules += rule_heads[r];
                rules += cross_heads[r];
                const double values[4] = {fast, fast_prev, slow, slow_prev};
                for (int k = 0; k < 4; ++k) {
                    rules += operand_heads[r][k];
                    text::append_float(rules, values[k]);
                    rules += '}';
                }
                rules += R"(}]}, "triggered": false, "outcome": "not_matched"})";
            }
            rules += ']';
            *parts[2] += "[]";
            *parts[3] += "[]";
            *parts[4] += policy;
            spool.commit_record(corvane::common::from_civil({2024, 1, 1, 0, 0, 0, 0}) +
                                    static_cast<corvane::common::UtcMicros>(i) * corvane::common::kMicrosPerMinute,
                                static_cast<std::int64_t>(i));
        }
        const fs::path target = root / corvane::engine::VISUAL_TRACE_FILE;
        spool.move_to(target);
        producer = thread_cpu_seconds() - thread_before;
        writer = process_cpu_seconds() - cpu_before - producer;
        file_mb = static_cast<double>(fs::file_size(target)) / (1024.0 * 1024.0);
        fs::remove(target);
    }
    fs::remove_all(root);
    state.counters["producer_cpu_s"] = producer;
    state.counters["writer_cpu_s"] = writer;
    state.counters["file_mb"] = file_mb;
}
BENCHMARK(BM_TraceSpoolYear)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
