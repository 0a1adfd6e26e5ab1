#pragma once

// The per-run state of the visual runtime and the operations its parts share: value resolution
// (runtime.cpp), conditions (runtime_conditions.cpp), policy checks and actions
// (runtime_actions.cpp). Internal to the runtime.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/strategies/visual/runtime.hpp"

namespace corvane::visual::detail {

using common::ojson;
using engine::UtcMicros;

// A value that cannot be read yet; never ends a run.
struct NotReady {
    std::string node_id;
    std::optional<std::string> reason;  // why an entry was skipped, when it is not plain warm-up
};

// A resolved series: values over the whole loaded range, gated by the visible count of `view`.
struct SeriesData {
    std::shared_ptr<const std::vector<double>> owned;
    std::span<const double> values;
    const engine::HistoryView* view = nullptr;
    std::string label;
};

// Planned counts of entries already selected earlier in the bar.
struct Planned {
    int total = 0;
    int buy = 0, sell = 0;
    int pending = 0;
    int pending_buy = 0, pending_sell = 0;
};

struct Snapshot {
    UtcMicros timestamp = 0;
    std::int64_t bar_index = 0;
    std::vector<engine::Position> positions;
    std::vector<engine::Order> pending;
    bool schedule_allowed = true;
    std::string session_key;
    std::string day_key;
    int consecutive_losses = 0;
};

// An operand as its trace shows it ({"id", "label", "offset_bars" for a series, "value"}), written
// as text without a tree. The texts are the model's and the series', which outlive the bar.
struct OperandTrace {
    const std::string* id = nullptr;
    const std::string* label = nullptr;
    std::optional<std::int64_t> offset_bars;
    double value = 0.0;
};

// An operand's text up to its value under its key (", \"left\": {\"id\": ..., \"value\": "), with
// what it was written from.
struct OperandText {
    const std::string* id = nullptr;
    const std::string* label = nullptr;
    std::optional<std::int64_t> offset_bars;
    std::string text;
};

// What a compare, cross, position-state, constant or logic node of the model keeps for its text
// over a run, found with one lookup per node and bar: its fixed start for a false and a true result
// (id, type, operator and the like; empty until first written), its operands' texts by slot in
// trace order, and a cross node's left and right series (null for a scalar right).
struct NodeText {
    std::array<std::string, 2> heads;
    std::array<OperandText, 4> operands;
    const SeriesData* left = nullptr;
    const SeriesData* right = nullptr;
};

// The text of recently written floats, as json_text::append_float writes them: an indicator's
// value is written on its bar and again as the now and previous operands of every rule that
// reads it, five times or more over a run, and the shortest form of a full-precision double was
// an eighth of a run's job thread.
class FloatTexts {
public:
    void append(std::string& out, double value);

private:
    struct Slot {
        std::uint64_t bits = 0;
        std::uint8_t size = 0;  // 0: empty (no float's text is empty)
        char text[31];
    };
    std::array<Slot, 256> slots_{};
};

struct ScheduleState {
    bool allowed = true;
    std::string session_key;
};

}  // namespace corvane::visual::detail

namespace corvane::visual {

struct VisualStrategyRuntime::State {
    const CompiledSpec* model = nullptr;
    engine::StrategyContext* ctx = nullptr;
    std::string symbol;
    std::string timeframe;
    engine::Symbol symbol_id;
    double pip_size = 0.0001;
    double tick_size = 0.00001;
    const config::SymbolSpec* instrument = nullptr;

    std::unordered_map<std::string, const ParameterSpec*> parameters_by_id;
    std::unordered_map<std::string, double> parameter_values;  // by name
    std::unordered_map<std::string, std::size_t> indicator_index;
    std::unordered_map<std::string, detail::SeriesData> indicator_series;
    std::map<std::string, detail::SeriesData> source_series;
    std::set<std::string> building;

    std::unordered_map<std::string, bool> previous_truth;
    std::optional<std::string> last_position_id;
    std::optional<std::int64_t> last_entry_bar_index, last_exit_bar_index;
    std::size_t known_closed_trades = 0, known_policy_trades = 0;
    int consecutive_losses = 0;
    double peak_equity = 0.0;
    common::ojson last_action_result = common::ojson::object();
    std::map<std::string, engine::Order> tracked_pending_orders;
    std::size_t known_fill_count = 0;
    std::vector<engine::UtcMicros> entry_submissions;
    std::optional<std::int64_t> last_entry_submission_bar_index;
    int entries_executed_this_bar = 0;
    std::optional<bool> previous_schedule_allowed;
    bool finalized = false;
    // Position id to the bar_extrema or indicator_distance trailing action that moves its stop,
    // in registration order.
    std::vector<std::pair<std::string, const TrailingStopAction*>> dynamic_trailing;

    // ---- resolution (runtime.cpp) ----
    const detail::SeriesData& indicator(const std::string& id, const std::string* referring);
    const detail::SeriesData& series(const SeriesReference& ref);
    double value(const ScalarExpression& node);
    double value(const ValueReference& node);
    double param(const ParameterReference& ref);
    std::int64_t period(const ValueReference& node);
    double at(const detail::SeriesData& s, std::int64_t offset, const std::string& node_id) const;
    std::string indicator_label(const std::string& id) const;
    std::string series_label(const SeriesReference& ref);
    detail::OperandTrace series_operand(const SeriesReference& ref, std::int64_t offset, const std::string& node_id);
    detail::OperandTrace series_operand(const detail::SeriesData& s, const std::string& id, std::int64_t offset,
                                        const std::string& node_id) const;
    detail::OperandTrace parameter_operand(const ParameterReference& ref);
    detail::OperandTrace scalar_operand(const ValueReference& node);
    detail::OperandTrace scalar_operand(const ScalarExpression& node);
    common::ojson series_trace(const SeriesReference& ref, std::int64_t offset, const std::string& node_id);
    common::ojson scalar_trace(const ScalarExpression& node);
    common::ojson scalar_trace(const ValueReference& node);
    double distance_in_price(double value, const std::string& unit) const;
    common::ojson bar_geometry(std::int64_t offset, const std::string& node_id);
    std::int64_t bar_index() const;
    engine::HistoryView& primary() const { return ctx->primary_history(); }
    engine::UtcMicros now(const std::string& node_id) const;

    // ---- conditions (runtime_conditions.cpp) ----
    std::pair<bool, common::ojson> condition_trace(const Condition& condition);
    // The condition's truth, its trace appended to `out` as dump_compact writes the tree of
    // condition_trace. On NotReady, `out` may hold part of the trace.
    bool condition_text(const Condition& condition, std::string& out);
    detail::FloatTexts float_texts;
    // By the model's node.
    std::unordered_map<const void*, detail::NodeText> node_texts;
    // The operand's text under `key` into `out`, from `kept` when it was written from the same texts
    // (else written again there).
    void append_keyed_operand(std::string& out, detail::OperandText& kept, std::string_view key,
                              const detail::OperandTrace& operand);

    // ---- trading state, policy and actions (runtime_actions.cpp) ----
    void sync_trading_state();
    std::vector<engine::Position> positions() const;
    std::vector<engine::Order> pending() const;
    std::optional<engine::Position> current_position() const;
    detail::ScheduleState schedule_state(engine::UtcMicros t) const;
    std::string day_key(engine::UtcMicros t) const;
    // schedule_state and day_key into kept strings; each key is written again only when its day
    // changes.
    bool schedule_into(engine::UtcMicros t, std::string& session_key) const;
    void day_key_into(engine::UtcMicros t, std::string& key) const;
    mutable std::string session_key_text, day_key_text;
    mutable std::int64_t session_key_day = 0, day_key_day = 0;
    detail::Snapshot policy_snapshot() const;
    // policy_snapshot into `s`, whose lists keep their storage (the bar's snapshot, bar_snapshot).
    void fill_policy_snapshot(detail::Snapshot& s) const;
    detail::Snapshot bar_snapshot;
    // The snapshot's trace as dump_compact writes it.
    void append_snapshot_json(std::string& out, const detail::Snapshot& s) const;
    // The last snapshot's text and what it was written from: the keys change once a day.
    mutable std::string snapshot_text, snapshot_session_key, snapshot_day_key;
    mutable bool snapshot_allowed = false;
    mutable int snapshot_losses = -1;
    std::string opposite_policy(const std::string& side, const std::vector<engine::Position>& positions) const;
    const Action* entry_action(const Rule& rule) const;
    std::optional<std::string> entry_side(const Action& action, const std::vector<engine::Position>& positions) const;
    std::optional<std::string> entry_block(const Action* action, const detail::Snapshot& s,
                                           const detail::Planned& planned) const;
    bool is_pending_entry(const Action& action) const;
    common::ojson action_values(const Action& action);
    bool execute(const Action& action);
    // The broker events since the last call appended to `items`, the text of a JSON list without
    // its brackets (items after the first one start with ", "), as dump_compact writes each event.
    void collect_broker_events(std::string& items);
    std::optional<common::ojson> policy_close_all(const std::string& code);
    // Moves the dynamically trailed stops once per bar; the entries that start the bar's actions,
    // appended to `items` like collect_broker_events's.
    void apply_dynamic_trailing(std::string& items);

    // The bar's trace lists as item text, their storage kept from bar to bar.
    std::string bar_events, bar_actions, entry_text;
};

}  // namespace corvane::visual

namespace corvane::visual::detail {

std::string policy_reason(const std::string& code);
// Minutes of the day of an "HH:MM" text; `fallback` when it cannot be read.
int clock_minute(const std::string& hhmm, int fallback);
common::ojson order_record(const engine::Order& order);
common::ojson fill_record(const engine::Fill& fill);
// The members of order_record and fill_record as dump_compact writes them, without the braces.
void append_order_members(std::string& out, const engine::Order& order);
void append_fill_members(std::string& out, const engine::Fill& fill);
// ", " before every item of a list's text but the first.
inline void next_item(std::string& items) {
    if (!items.empty()) items += ", ";
}
void append_text_or_null(std::string& out, const std::optional<std::string>& text);
// dump_compact of a double: Python's repr, std::invalid_argument when it is not finite.
void append_number_or_null(std::string& out, const std::optional<double>& value);
// The node id of any alternative that has one.
template <class V>
std::string node_id_of(const V& v) {
    return std::visit([](const auto& n) -> std::string { return n.id; }, v);
}

}  // namespace corvane::visual::detail
