/*
 * Converts the nodes of a spec's JSON tree into typed records, with indicators, conditions and
 * actions as the three main families. A public reader takes the node's discriminator, "type" or
 * "action", and a chain of comparisons picks the record to build; small field readers supply a
 * fallback when a value is absent or of the wrong JSON kind. Nested nodes go back through the
 * public readers, so logic conditions recurse as deep as the JSON does. The last return of each
 * chain takes whatever was not matched, so the readers do not report an unknown discriminator.
 * References are kept as ids and are not looked up here.
 */
#include "corvane_backtester/strategies/visual/records_nodes.hpp"

#include <cstdint>
#include <limits>

#include "corvane_backtester/strategies/visual/detail/json_access.hpp"

namespace corvane::visual {

using common::ojson;

namespace {

using detail::member;
using detail::present;
using detail::text;

// Null, a number or any other value that is not text counts as absent, while an empty string is
// kept as a value that is present.
std::optional<std::string> optional_text(const ojson& o, const char* key) {
    const ojson& v = member(o, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// Unbounded integer fields may hold any 64-bit value; one above the signed range saturates.
long long integer(const ojson& o, const char* key, long long def) {
    // The unsigned case is handled first because is_number_integer() is true of unsigned values
    // too, and reading a large one as signed would wrap. A floating value such as 3.0 is not an
    // integer here and gives the fallback.
    const ojson& v = member(o, key);
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return def;
}

int small_integer(const ojson& o, const char* key, int def) {
    // Reads at 64 bits and then clamps, so a value outside int cannot wrap: 3000000000 becomes
    // 2147483647 and -3000000000 becomes -2147483648.
    const long long v = integer(o, key, def);
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Integers are accepted as well as floating values, so 2 is read as 2.0. Anything else, including
// a parameter_ref object, gives the fallback.
double number(const ojson& o, const char* key, double def) {
    const ojson& v = member(o, key);
    return v.is_number() ? v.get<double>() : def;
}

// Only JSON true and false count; 1 or "true" gives the fallback.
bool boolean(const ojson& o, const char* key, bool def) {
    const ojson& v = member(o, key);
    return v.is_boolean() ? v.get<bool>() : def;
}

// T is named by the caller and Reader is deduced. The reader runs only when the key is present,
// which keeps "not given" distinct from a record filled with fallbacks.
template <class T, class Reader>
std::optional<T> optional_node(const ojson& o, const char* key, Reader read) {
    if (!present(o, key)) return std::nullopt;
    return read(member(o, key));
}

// The braced lists in these readers fill the records by position, so reordering a record's fields
// means reordering them here too. Two neighbouring texts that were swapped would still compile.
LiteralValue literal_of(const ojson& n) {
    return {text(n, "id"), text(n, "value_type"), number(n, "value", 0.0), optional_text(n, "price_role")};
}
ParameterReference parameter_reference_of(const ojson& n) { return {text(n, "id"), text(n, "parameter_id")}; }
// Also the fallback of series_reference_of and cross_operand_of. Without a timeframe the series is
// "primary", and without a symbol the field stays empty instead of being given a name.
OHLCSeries ohlc_of(const ojson& n) {
    return {text(n, "id"), text(n, "field"), text(n, "timeframe", "primary"), optional_text(n, "symbol")};
}
IndicatorSeriesReference indicator_reference_of(const ojson& n) { return {text(n, "id"), text(n, "indicator_id")}; }
// Adds an offset to a series that is itself either an OHLC field or an indicator reference. The
// offset is read at full 64-bit width, not clamped to int.
SeriesValue series_value_of(const ojson& n) {
    return {text(n, "id"), series_reference_of(member(n, "series")), integer(n, "offset_bars", 0)};
}

// ---- indicators ----

SeriesReference source(const ojson& n) { return series_reference_of(member(n, "source")); }
// For settings that may be a literal or a parameter reference. The result is not optional; use
// optional_value where later code must know whether the key was given.
ValueReference value(const ojson& n, const char* key) { return value_reference_of(member(n, key)); }

// Builds the record whose type string matches. A new indicator needs its own branch before the
// final return, or it would be read as a moving average. Settings read with value() can point to a
// parameter, while those read with number() are fixed numbers in the node.
IndicatorSpec read_indicator(const std::string& type, const ojson& n) {
    const std::string id = text(n, "id");
    if (type == "rsi") return RsiIndicator{id, source(n), value(n, "period")};
    // There is no source here, so a "source" key on this node would be ignored; the same holds for
    // the other branches that do not call source().
    if (type == "atr") return AtrIndicator{id, value(n, "period")};
    if (type == "bollinger_band")
        return BollingerBandIndicator{id, source(n), value(n, "period"), text(n, "band"), number(n, "deviations", 2.0)};
    if (type == "macd_component")
        return MacdComponentIndicator{id,
                                      source(n),
                                      value(n, "fast_period"),
                                      value(n, "slow_period"),
                                      value(n, "signal_period"),
                                      text(n, "component")};
    if (type == "rolling_extrema") return RollingExtremaIndicator{id, source(n), value(n, "period"), text(n, "mode")};
    if (type == "stochastic_component")
        return StochasticComponentIndicator{id, value(n, "fast_k_period"), value(n, "slow_k_period"),
                                            value(n, "slow_d_period"), text(n, "component")};
    if (type == "cci") return CciIndicator{id, value(n, "period")};
    if (type == "adx_component") return AdxComponentIndicator{id, value(n, "period"), text(n, "component")};
    // Three types share one record, so the type string is stored with it. A "roc" node gives {id,
    // "roc", source, period}, and without the string it could not be told from "momentum".
    if (type == "momentum" || type == "roc" || type == "stddev")
        return PriceOscillatorIndicator{id, type, source(n), value(n, "period")};
    if (type == "williams_r") return WilliamsRIndicator{id, value(n, "period")};
    // Both settings are plain numbers, so a parameter_ref object under "acceleration" is not
    // resolved and leaves 0.02.
    if (type == "psar") return PsarIndicator{id, number(n, "acceleration", 0.02), number(n, "maximum", 0.2)};
    if (type == "aroon_component") return AroonComponentIndicator{id, value(n, "period"), text(n, "component")};
    if (type == "average_volume") return AverageVolumeIndicator{id, value(n, "period")};
    if (type == "awesome_oscillator")
        return AwesomeOscillatorIndicator{id, value(n, "fast_period"), value(n, "slow_period")};
    // One record serves these three types as well, and the stored type is what tells them apart.
    if (type == "kama" || type == "tema" || type == "linear_regression")
        return SmoothingIndicator{id, type, source(n), value(n, "period")};
    // The period may come from a parameter, but the divisor may not.
    if (type == "hma") return HullMovingAverageIndicator{id, source(n), value(n, "period"), number(n, "divisor", 2.0)};
    if (type == "vortex_component") return VortexComponentIndicator{id, value(n, "period"), text(n, "component")};
    if (type == "keltner_band")
        return KeltnerBandIndicator{id, value(n, "period"), text(n, "band"), number(n, "multiplier", 1.5)};
    if (type == "supertrend") return SuperTrendIndicator{id, value(n, "atr_period"), number(n, "multiplier", 3.0)};
    if (type == "vwap") return VwapIndicator{id, value(n, "period")};
    if (type == "ichimoku_component")
        return IchimokuComponentIndicator{id, value(n, "tenkan_period"), value(n, "kijun_period"),
                                          value(n, "senkou_b_period"), text(n, "component")};
    if (type == "qqe_component")
        return QqeComponentIndicator{id,
                                     source(n),
                                     value(n, "rsi_period"),
                                     value(n, "smoothing_period"),
                                     text(n, "component", "rsi"),
                                     number(n, "factor", 4.236)};
    if (type == "reflex") return ReflexIndicator{id, source(n), value(n, "period")};
    if (type == "schaff_trend_cycle")
        return SchaffTrendCycleIndicator{id,
                                         source(n),
                                         value(n, "cycle_period"),
                                         value(n, "fast_period"),
                                         value(n, "slow_period"),
                                         number(n, "smoothing", 0.5)};
    if (type == "sr_percent_rank")
        return SrPercentRankIndicator{id, value(n, "length"), value(n, "atr_period"), text(n, "mode", "range")};
    if (type == "laguerre_rsi") return LaguerreRsiIndicator{id, source(n), number(n, "gamma", 0.5)};
    if (type == "woodies_cci_component")
        return WoodiesCciComponentIndicator{id, value(n, "trend_period"), value(n, "turbo_period"),
                                            text(n, "component", "trend")};
    if (type == "gann_hi_lo") return GannHiLoIndicator{id, value(n, "period")};
    if (type == "mt_atr") return MtAtrIndicator{id, value(n, "period")};
    if (type == "mt_keltner_band")
        return MtKeltnerBandIndicator{id, value(n, "period"), text(n, "band", "middle"), number(n, "multiplier", 1.5)};
    if (type == "directional_ulcer_index")
        return DirectionalUlcerIndexIndicator{id, source(n), value(n, "period"), text(n, "direction", "downside")};
    // The fallback minutes run from 0 to 1439, where 1439 is 23 * 60 + 59, so a node that gives
    // neither covers all 1440 minutes of a day. The period offset falls back to 0 here, but to 1
    // for the pivot and Fibonacci levels below.
    if (type == "market_level")
        return MarketLevelIndicator{id,
                                    text(n, "period"),
                                    text(n, "field"),
                                    small_integer(n, "period_offset", 0),
                                    text(n, "session_mode", "instrument"),
                                    small_integer(n, "start_minute_utc", 0),
                                    small_integer(n, "end_minute_utc", 1439)};
    if (type == "pivot_level")
        return PivotLevelIndicator{id, text(n, "period", "day"), small_integer(n, "period_offset", 1),
                                   text(n, "level", "pivot")};
    if (type == "fibonacci_level")
        return FibonacciLevelIndicator{id, text(n, "period", "day"), small_integer(n, "period_offset", 1),
                                       number(n, "ratio", 0.618), text(n, "direction", "low_to_high")};
    // The level itself goes through value(), so it can be a literal price or a parameter
    // reference.
    if (type == "custom_level")
        return CustomLevelIndicator{id, text(n, "name", "Nivel personalizado"), value(n, "value")};
    // Reached by every type not matched above. The type string is not stored; the kind of average
    // is carried by "method" alone.
    return MovingAverageIndicator{id, source(n), value(n, "period"), text(n, "method")};
}

// ---- conditions ----

std::optional<ScalarExpression> optional_scalar(const ojson& n, const char* key) {
    // Naming ScalarExpression fixes the result type, and the reader is passed as a function, so it
    // is not called for an absent key.
    return optional_node<ScalarExpression>(n, key, scalar_expression_of);
}

// Works like read_indicator, with a comparison as the last resort. Operators, states and metrics
// are copied as text without being checked against a list, so a misspelt one passes through
// unchanged.
ConditionNode read_condition(const std::string& type, const ojson& n) {
    const std::string id = text(n, "id");
    // The two sides differ in kind: the left must be a series, while the right may also be a
    // literal or a parameter, such as an RSI crossing the level 30.
    if (type == "cross")
        return CrossCondition{id, text(n, "operator"), series_reference_of(member(n, "left")),
                              cross_operand_of(member(n, "right")), integer(n, "offset_bars", 0)};
    if (type == "trend")
        return TrendCondition{id, text(n, "operator"), series_reference_of(member(n, "series")), value(n, "lookback"),
                              integer(n, "offset_bars", 0)};
    if (type == "position_state") return PositionStateCondition{id, text(n, "state")};
    if (type == "constant") return ConstantCondition{id, boolean(n, "value", false)};
    // The run length is clamped to int, but the offset keeps 64 bits, as it does for cross and
    // trend. The candle, price relation and extremum conditions clamp their offsets to int.
    if (type == "bar_direction")
        return BarDirectionCondition{id, text(n, "direction"), small_integer(n, "consecutive", 1),
                                     integer(n, "offset_bars", 0)};
    if (type == "time_window")
        return TimeWindowCondition{id, small_integer(n, "start_hour", 0), small_integer(n, "end_hour", 0)};
    if (type == "weekday") return WeekdayCondition{id, small_integer(n, "weekday", 0), text(n, "operator", "is")};
    if (type == "pending_order_state") return PendingOrderStateCondition{id, text(n, "state")};
    if (type == "candle_pattern")
        return CandlePatternCondition{id,
                                      text(n, "pattern"),
                                      text(n, "direction", "any"),
                                      number(n, "body_to_range_max", 0.1),
                                      number(n, "engulfing_body_ratio_min", 1.0),
                                      number(n, "wick_to_body_min", 2.0),
                                      number(n, "opposite_wick_to_body_max", 0.5),
                                      small_integer(n, "offset_bars", 0)};
    if (type == "candle_geometry")
        return CandleGeometryCondition{id,
                                       text(n, "metric"),
                                       text(n, "operator", "gte"),
                                       number(n, "threshold", 1.0),
                                       text(n, "unit", "pips"),
                                       small_integer(n, "offset_bars", 0),
                                       boolean(n, "compare_to_previous", false),
                                       small_integer(n, "previous_offset_bars", 1)};
    // Reference, lower and upper are each optional, and nothing here checks which of them the
    // chosen relation needs. Code that uses the record must test a value before reading it.
    if (type == "price_relation")
        return PriceRelationCondition{id,
                                      text(n, "relation"),
                                      series_reference_of(member(n, "series")),
                                      optional_scalar(n, "reference"),
                                      optional_scalar(n, "lower"),
                                      optional_scalar(n, "upper"),
                                      number(n, "distance", 0.0),
                                      text(n, "distance_unit", "pips"),
                                      small_integer(n, "lookback", 1),
                                      small_integer(n, "offset_bars", 0)};
    if (type == "extremum")
        return ExtremumCondition{id,
                                 text(n, "mode", "highest"),
                                 text(n, "relation", "at"),
                                 series_reference_of(member(n, "series")),
                                 text(n, "scope", "lookback"),
                                 small_integer(n, "lookback", 20),
                                 small_integer(n, "offset_bars", 0),
                                 number(n, "tolerance", 0.0),
                                 text(n, "tolerance_unit", "pips")};
    if (type == "calendar")
        return CalendarCondition{id,
                                 text(n, "operator"),
                                 small_integer(n, "minute", 0),
                                 text(n, "date", "2000-01-01"),
                                 small_integer(n, "month", 1),
                                 text(n, "period", "day"),
                                 text(n, "session_name", "principal"),
                                 small_integer(n, "timezone_offset_minutes", 0)};
    if (type == "trading_state")
        return TradingStateCondition{id, text(n, "metric"), text(n, "operator", "gte"), number(n, "value", 0.0),
                                     text(n, "direction", "none")};
    if (type == "pending_order")
        return PendingOrderCondition{id,
                                     text(n, "metric"),
                                     text(n, "operator", "gte"),
                                     number(n, "value", 1.0),
                                     text(n, "side", "any"),
                                     text(n, "order_type", "any")};
    if (type == "logic") {
        // The node is built with an empty input list and filled below. Inputs keep their JSON
        // order, and if "inputs" is not an array the list stays empty.
        LogicCondition logic{id, text(n, "operator"), {}};
        const ojson& inputs = member(n, "inputs");
        if (inputs.is_array()) {
            logic.inputs.reserve(inputs.size());
            // condition_of calls back into this function, so an "and" holding an "or" of two
            // comparisons produces the same nesting in the records.
            for (const auto& input : inputs) logic.inputs.push_back(condition_of(input));
        }
        return logic;
    }
    // Reached by every type not matched above. Both sides are scalar expressions, so a series must
    // be wrapped in a series_value node to be compared.
    return ComparisonCondition{id, text(n, "operator"), scalar_expression_of(member(n, "left")),
                               scalar_expression_of(member(n, "right"))};
}

// ---- actions ----

std::optional<ProtectionSpec> optional_protection(const ojson& n, const char* key) {
    // An absent protection stays nullopt instead of becoming a ProtectionSpec with empty texts,
    // which later code could not tell from one that was given.
    return optional_node<ProtectionSpec>(n, key, protection_of);
}
std::optional<ValueReference> optional_value(const ojson& n, const char* key) {
    return optional_node<ValueReference>(n, key, value_reference_of);
}

// Fills the fields that buy and sell share through their common base. Pass a newly made action:
// the targets are appended to take_profits, so a second call on the same object would add them
// again.
void read_entry(EntryAction& e, const ojson& n) {
    e.id = text(n, "id");
    // Risk, stop loss and expiration are built whether or not their keys are present, unlike
    // take_profit and entry_distance, which stay empty when absent.
    e.risk = risk_of(member(n, "risk"));
    e.stop_loss = protection_of(member(n, "stop_loss"));
    e.take_profit = optional_protection(n, "take_profit");
    e.order_type = text(n, "order_type", "market");
    e.entry_distance = optional_value(n, "entry_distance");
    e.entry_mode = text(n, "entry_mode", "pips");
    e.entry_atr_indicator_id = optional_text(n, "entry_atr_indicator_id");
    e.expiration = expiration_of(member(n, "expiration"));
    const ojson& targets = member(n, "take_profits");
    // The list is read independently of the single take_profit, so an action may carry both. Each
    // target pairs a share in percent with its own protection, for example 50.0 with one target
    // and 50.0 with the next.
    if (targets.is_array()) {
        for (const auto& t : targets)
            e.take_profits.push_back(
                {text(t, "id"), number(t, "fraction_percent", 0.0), protection_of(member(t, "target"))});
    }
    e.client_order_id = optional_text(n, "client_order_id");
    e.comment = text(n, "comment");
    e.break_even_after_first_target = boolean(n, "break_even_after_first_target", false);
    e.break_even_plus_pips = number(n, "break_even_plus_pips", 0.0);
}

// Chooses the record by action name. The id read here serves the branches that build their record
// in place; buy and sell get theirs from read_entry.
Action read_action(const std::string& name, const ojson& n) {
    const std::string id = text(n, "id");
    if (name == "sell") {
        // Made empty first because read_entry fills an existing entry through a reference to its
        // base.
        SellAction sell;
        read_entry(sell, n);
        return sell;
    }
    if (name == "close") return CloseAction{id, position_selector_of(member(n, "selector"))};
    // Percent and volume are both optional and are read whatever the mode is, so the record may
    // hold either, both or neither.
    if (name == "close_partial")
        return ClosePartialAction{id, text(n, "mode", "percent"), optional_value(n, "percent"),
                                  optional_value(n, "volume"), position_selector_of(member(n, "selector"))};
    // The selector is optional here, so an action that gives only a side can be told from one that
    // selects orders. In modify_pending below it is always built.
    if (name == "cancel_pending")
        return CancelPendingAction{id, text(n, "side", "any"),
                                   optional_node<PendingOrderSelector>(n, "selector", pending_order_selector_of)};
    // The new entry price has the same form as a stop or target, a mode with a value. An empty
    // optional means that the action did not give that part.
    if (name == "modify_pending")
        return ModifyPendingAction{id, pending_order_selector_of(member(n, "selector")),
                                   optional_protection(n, "entry_price"), optional_protection(n, "stop_loss"),
                                   optional_protection(n, "take_profit")};
    if (name == "move_stop_to_break_even")
        return BreakEvenAction{id, value(n, "plus_pips"), optional_protection(n, "activation"),
                               position_selector_of(member(n, "selector"))};
    // The mode does not decide which fields are read: distances, step, indicator and offset are
    // all taken if present, and the choice between them is left to the code that uses the record.
    if (name == "set_trailing_stop")
        return TrailingStopAction{id,
                                  text(n, "mode", "pips"),
                                  optional_value(n, "distance_pips"),
                                  optional_value(n, "distance"),
                                  optional_protection(n, "activation"),
                                  optional_protection(n, "step"),
                                  optional_text(n, "indicator_id"),
                                  small_integer(n, "lookback_bars", 2),
                                  optional_protection(n, "offset"),
                                  position_selector_of(member(n, "selector"))};
    // The size is a risk record read from the key "size", not "risk" as for an entry. The stop
    // loss is always built and the take profit only when given.
    if (name == "add_position")
        return AddPositionAction{id,
                                 text(n, "side", "current"),
                                 risk_of(member(n, "size")),
                                 protection_of(member(n, "stop_loss")),
                                 optional_protection(n, "take_profit"),
                                 small_integer(n, "max_positions", 2),
                                 optional_text(n, "client_order_id"),
                                 text(n, "comment")};
    // Reached by every name not matched above, so a new action needs its branch before this point
    // or it would be read as a buy.
    BuyAction buy;
    read_entry(buy, n);
    return buy;
}

}  // namespace

// Anything not marked as a parameter_ref is read as a literal, so {"type": "literal", "value": 14}
// gives 14.0.
ValueReference value_reference_of(const ojson& node) {
    if (text(node, "type") == "parameter_ref") return parameter_reference_of(node);
    return literal_of(node);
}

// Only indicator_ref is tested for; every other node is read as an OHLC series.
SeriesReference series_reference_of(const ojson& node) {
    if (text(node, "type") == "indicator_ref") return indicator_reference_of(node);
    return ohlc_of(node);
}

// The fallback is a literal, so a bare indicator_ref passed here is not read as a series; it has
// to sit inside a series_value.
ScalarExpression scalar_expression_of(const ojson& node) {
    const std::string type = text(node, "type");
    if (type == "parameter_ref") return parameter_reference_of(node);
    if (type == "series_value") return series_value_of(node);
    return literal_of(node);
}

// The fallback is an OHLC series, so a literal must be named explicitly, unlike in
// scalar_expression_of. An indicator_ref is accepted directly because this operand has no offset
// of its own.
CrossOperand cross_operand_of(const ojson& node) {
    const std::string type = text(node, "type");
    if (type == "indicator_ref") return indicator_reference_of(node);
    if (type == "literal") return literal_of(node);
    if (type == "parameter_ref") return parameter_reference_of(node);
    return ohlc_of(node);
}

IndicatorSpec indicator_of(const ojson& node) { return read_indicator(text(node, "type"), node); }

// The wrapper gives logic nodes a single type to hold as inputs, whatever kind of condition each
// input is.
Condition condition_of(const ojson& node) { return Condition{read_condition(text(node, "type"), node)}; }

// The value is optional, so a mode that is given without a number stays distinct from one with a
// value of zero.
RiskSpec risk_of(const ojson& node) {
    return {text(node, "id"), text(node, "mode", "percent_equity"), optional_value(node, "value")};
}

// The mode has no named fallback here, whereas risk_of falls back to "percent_equity". The ATR
// indicator is kept as an id and stays empty when not given.
ProtectionSpec protection_of(const ojson& node) {
    return {text(node, "id"), text(node, "mode"), value(node, "value"), optional_text(node, "atr_indicator_id")};
}

OrderExpirationSpec expiration_of(const ojson& node) {
    std::optional<int> bars;
    // Tested before reading so that a missing count stays empty; the fallback of 1 is therefore
    // not used. A count of 5 gives 5, while 2.5 is not an integer and leaves bars empty.
    if (member(node, "bars").is_number_integer()) bars = small_integer(node, "bars", 1);
    return {text(node, "mode", "gtc"), optional_text(node, "timestamp_utc"), bars,
            text(node, "session_name", "principal")};
}

PositionSelector position_selector_of(const ojson& node) {
    return {text(node, "scope", "all"), optional_text(node, "client_id")};
}

// Missing filters fall back to "all" and "any", so a selector with no keys set names no
// restriction, and client_id stays empty.
PendingOrderSelector pending_order_selector_of(const ojson& node) {
    return {text(node, "scope", "all"), text(node, "side", "any"), text(node, "order_type", "any"),
            optional_text(node, "client_id")};
}

// Actions are told apart by the key "action", not by "type" as the other nodes are.
Action action_of(const ojson& node) { return read_action(text(node, "action"), node); }

// Records come out in the order of the array, so positions match those in the form. A list that is
// missing or not an array gives an empty result. Duplicate ids are kept as they are.
std::vector<IndicatorSpec> indicators_of(const ojson& form) {
    std::vector<IndicatorSpec> out;
    const ojson& list = member(form, "indicators");
    if (!list.is_array()) return out;
    out.reserve(list.size());
    for (const auto& node : list) out.push_back(indicator_of(node));
    return out;
}

}  // namespace corvane::visual
