#pragma once

// The native interpreter of a visual strategy: an engine Strategy that reads its spec bar by bar,
// resolves indicators once per run, evaluates every rule once per bar, arbitrates the entries
// under the execution policy, acts through the strategy context and records one trace record per
// bar. Instances share only the immutable compiled model, so runs on several threads never touch
// each other's state.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/records.hpp"

namespace corvane::visual {

namespace detail {
struct SeriesData;
}  // namespace detail

// A fault of one node of a validated spec; it fails the run. The message is
// "{code} en nodo {node_id}: {detail}".
class VisualRuntimeError : public engine::StrategyError {
public:
    VisualRuntimeError(std::string code, std::string node_id, const std::string& detail);
    const std::string& code() const { return code_; }
    const std::string& node_id() const { return node_id_; }

private:
    std::string code_;
    std::string node_id_;
};

// The typed model of one spec, read once per compiled class and shared by all its instances.
struct CompiledSpec {
    std::shared_ptr<const StrategySpec> spec;
    std::vector<IndicatorSpec> indicators;
    std::vector<std::string> indicator_types;  // the node's `type`, in spec order
    std::vector<ParameterSpec> parameters;
    MoneyManagementSpec money_management;
    ExecutionPolicy policy;
    std::vector<Rule> rules;
};

// One rule's evaluation on the last bar.
struct RuleDiagnostic {
    std::string rule_id;
    bool matched = false;
    std::optional<std::string> code;
    std::optional<std::string> node_id;
};

class VisualStrategyRuntime final : public engine::Strategy {
public:
    VisualStrategyRuntime(std::shared_ptr<const CompiledSpec> model, std::string class_name, engine::ParamSpecs specs,
                          engine::ParamValues values);
    ~VisualStrategyRuntime() override;

    std::string class_name() const override { return class_name_; }
    std::string symbol() const override { return symbol_; }
    std::string timeframe() const override { return timeframe_; }
    engine::ParamSpecs param_specs() const override { return param_specs_; }
    void set_symbol(const std::string& symbol) override { symbol_ = symbol; }
    void set_timeframe(const std::string& timeframe) override { timeframe_ = timeframe; }

    void bind(engine::StrategyContext& context) override { context_ = &context; }
    void init() override;
    void on_bar(const engine::Bar& bar) override;
    void on_finish() override;
    bool wants_finish() const override { return true; }

    std::optional<std::vector<engine::VisualTraceRecord>> take_visual_trace() override;
    bool stream_visual_trace(engine::VisualTraceSpool& spool) override;
    std::optional<common::ojson> spec_json() const override;

    const std::vector<RuleDiagnostic>& last_rule_diagnostics() const { return last_rule_diagnostics_; }
    // Each record's parts are held as compact JSON text (the *_json fields); empty when the trace
    // streams to a spool.
    const std::vector<engine::VisualTraceRecord>& visual_trace_records() const { return trace_; }

    struct State;

private:
    std::shared_ptr<const CompiledSpec> model_;
    std::string class_name_;
    std::string symbol_;
    std::string timeframe_;
    engine::ParamSpecs param_specs_;
    engine::ParamValues param_values_;
    engine::StrategyContext* context_ = nullptr;
    std::unique_ptr<State> state_;
    std::vector<RuleDiagnostic> last_rule_diagnostics_;
    // The record just written (trace_parts_, reused from bar to bar) to the spool or the list.
    void keep_record(engine::UtcMicros timestamp_utc, std::int64_t bar_index);

    // Each indicator's id and series in spec order, looked up once per run.
    std::vector<std::string> indicator_ids_;
    std::vector<const detail::SeriesData*> indicator_series_;
    // The fixed start of each indicator's and rule's trace entry, written once per run.
    std::vector<std::string> indicator_heads_, rule_heads_;
    // Each rule's record up to its condition, for a false and a true match without diagnostics.
    std::vector<std::array<std::string, 2>> rule_starts_;
    std::vector<std::size_t> rule_order_;       // the rules' processing order, fixed for the run
    std::vector<bool*> previous_truth_;         // each rule's entry of State::previous_truth
    std::vector<std::string> condition_texts_;  // each rule's condition trace, reused from bar to bar
    std::vector<engine::VisualTraceRecord> trace_;
    engine::VisualTraceSpool* spool_ = nullptr;
    std::array<std::string, 5> trace_parts_;  // indicators, rules, actions, broker events, policy
};

}  // namespace corvane::visual
