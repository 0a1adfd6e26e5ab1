/*
 * Builds whole visual strategies as JSON for the export tests. Small helpers make single nodes,
 * full_spec joins them into a strategy with five rules, rsi_spec parses one from text, and parsed
 * turns either into a StrategySpec. Nodes refer to each other by id, so an indicator or parameter
 * id has to be the same where it is declared and where it is used. The strategies are returned as
 * plain JSON, so a test can change a field before it calls parsed.
 */
#pragma once

// Specs for the MetaTrader export, with fixed node ids so that generated names are known.

#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::visual::testing {

// Also written out inside the JSON text of rsi_spec, which cannot use the constant. The two must
// be changed together, and the same holds for kRsi.
inline constexpr const char* kSpecId = "3f2a9c0d-41be-4a11-8a11-aaaaaaaaaaaa";
// The four indicator ids differ in their second character, so a name built from the beginning of
// an id is still distinct. full_spec declares all four, rsi_spec only kRsi.
inline constexpr const char* kFastMa = "a1000000-0000-4000-8000-000000000001";
inline constexpr const char* kSlowMa = "a2000000-0000-4000-8000-000000000002";
inline constexpr const char* kRsi = "a3000000-0000-4000-8000-000000000003";
inline constexpr const char* kAtr = "a4000000-0000-4000-8000-000000000004";

// A literal node. The value is a double, so lit(14, "bars") holds 14.0 even though a whole number
// was passed. The type defaults to number; fields that count bars, pips or ticks are given theirs
// by the caller. The node has no id.
inline common::ojson lit(double value, const char* value_type = "number") {
    return {{"type", "literal"}, {"value_type", value_type}, {"value", value}};
}
// Refers to a parameter by id. Nothing is checked here, so the id must match an entry in the
// parameters of the same spec.
inline common::ojson param_ref(const std::string& id) { return {{"type", "parameter_ref"}, {"parameter_id", id}}; }
// Refers to an indicator by id, under the same condition: the spec must declare it.
inline common::ojson ind(const std::string& id) { return {{"type", "indicator_ref"}, {"indicator_id", id}}; }
inline common::ojson price(const char* field) { return {{"type", "ohlc"}, {"field", field}}; }
// Wraps a series and a bar offset into a single value. In full_spec the compare conditions read
// their series through this, while cross and trend are given the bare series.
inline common::ojson at(const common::ojson& series, int offset) {
    return {{"type", "series_value"}, {"series", series}, {"offset_bars", offset}};
}
// A distance in the shape used for stops and targets: the mode and the type of the literal both
// say pips and have to agree. pips(60) gives mode pips with a literal of 60.0.
inline common::ojson pips(double v) { return {{"mode", "pips"}, {"value", lit(v, "pips")}}; }

// The smallest exportable strategy: buy when the RSI of the close crosses 30, close all when it
// crosses 70, one entry and one exit, the default execution policy.
inline common::ojson rsi_spec() {
    // Each call parses the text again and returns a separate value, so one test's changes do not
    // reach another. The first character of an id shows the kind of node: a for the indicator, c
    // for rules, d for conditions, e for actions, f for the policy, and b for the smaller nodes
    // inside them. Both rules refer to the same RSI through its a3 id.
    return common::ojson::parse(R"({
  "schema_version": 2,
  "id": "3f2a9c0d-41be-4a11-8a11-aaaaaaaaaaaa",
  "metadata": {"name": "RSI Rebote"},
  "symbol": "EURUSD",
  "timeframe": {"unit": "H", "multiple": 1},
  "indicators": [
    {"id": "a3000000-0000-4000-8000-000000000003", "type": "rsi",
     "source": {"id": "b0010000-0000-4000-8000-000000000000", "type": "ohlc", "field": "close"},
     "period": {"id": "b0020000-0000-4000-8000-000000000000", "type": "literal", "value_type": "bars", "value": 14}}
  ],
  "rules": [
    {"id": "c1000000-0000-4000-8000-000000000001", "name": "Entrada", "kind": "entry",
     "when": {"id": "d1000000-0000-4000-8000-000000000001", "type": "cross", "operator": "crosses_above",
              "left": {"id": "b0030000-0000-4000-8000-000000000000", "type": "indicator_ref",
                       "indicator_id": "a3000000-0000-4000-8000-000000000003"},
              "right": {"id": "b0040000-0000-4000-8000-000000000000", "type": "literal", "value_type": "number",
                        "value": 30}},
     "then": [{"id": "e1000000-0000-4000-8000-000000000001", "action": "buy",
               "risk": {"id": "b0050000-0000-4000-8000-000000000000",
                        "value": {"id": "b0060000-0000-4000-8000-000000000000", "type": "literal",
                                  "value_type": "percent", "value": 1}},
               "stop_loss": {"id": "b0070000-0000-4000-8000-000000000000", "mode": "pips",
                             "value": {"id": "b0080000-0000-4000-8000-000000000000", "type": "literal",
                                       "value_type": "pips", "value": 30}}}]},
    {"id": "c2000000-0000-4000-8000-000000000002", "name": "Salida", "kind": "exit",
     "when": {"id": "d2000000-0000-4000-8000-000000000002", "type": "cross", "operator": "crosses_above",
              "left": {"id": "b0090000-0000-4000-8000-000000000000", "type": "indicator_ref",
                       "indicator_id": "a3000000-0000-4000-8000-000000000003"},
              "right": {"id": "b00a0000-0000-4000-8000-000000000000", "type": "literal", "value_type": "number",
                        "value": 70}},
     "then": [{"id": "e2000000-0000-4000-8000-000000000002", "action": "close"}]}
  ],
  "execution_policy": {"id": "f0010000-0000-4000-8000-000000000000"}
})");
}

// Every node kind the generator translates: three indicator types on parameters and literals,
// the nine condition types, buys and sells with every protection mode and sizing mode, closes of
// all and of longs, and per-side opposite-signal policies.
inline common::ojson full_spec() {
    using common::ojson;
    // Filled in section by section. The ids of indicators and parameters used in the conditions
    // and actions further down are the ones declared in the first sections.
    ojson spec;
    spec["schema_version"] = 2;
    spec["id"] = "9b1c44e2-0000-4000-8000-000000000000";
    // The quotes and the characters outside ASCII are there to be carried into generated text,
    // where a quote copied as it stands would end a string literal early.
    spec["metadata"] = {{"name", "Cruce \"completo\" ¡ñ!"}};
    spec["symbol"] = "EURUSD";
    spec["timeframe"] = {{"unit", "M"}, {"multiple", 15}};
    // Each parameter is used in one place: fast (12) is the period of the first average, rsi_level
    // (55.5) is what the RSI is compared with, and risk_pct (1) sizes the first buy. Changing an
    // id here means changing the param_ref that uses it.
    spec["parameters"] = ojson::array(
        {{{"id", "70010000-0000-4000-8000-000000000000"}, {"name", "fast"}, {"value_type", "bars"}, {"default", 12}},
         {{"id", "70020000-0000-4000-8000-000000000000"},
          {"name", "rsi_level"},
          {"value_type", "number"},
          {"default", 55.5}},
         {{"id", "70030000-0000-4000-8000-000000000000"},
          {"name", "risk_pct"},
          {"value_type", "percent"},
          {"default", 1}}});
    // The two averages differ in source, method and form of period: EMA of the close over a
    // parameter, WMA of the high over a literal 50. Output that mixes them up is therefore
    // visible. The ATR has no source of its own and is reached through atr_indicator_id in the
    // protections of the first two rules.
    spec["indicators"] =
        ojson::array({{{"id", kFastMa},
                       {"type", "moving_average"},
                       {"source", price("close")},
                       {"period", param_ref("70010000-0000-4000-8000-000000000000")},
                       {"method", "EMA"}},
                      {{"id", kSlowMa},
                       {"type", "moving_average"},
                       {"source", price("high")},
                       {"period", lit(50, "bars")},
                       {"method", "WMA"}},
                      {{"id", kRsi}, {"type", "rsi"}, {"source", price("open")}, {"period", lit(14, "bars")}},
                      {{"id", kAtr}, {"type", "atr"}, {"period", lit(14, "bars")}}});
    // One tree that holds all nine condition types: an and over eight inputs, the last of which is
    // a not around a constant. That constant is false, so the not is true and does not keep the
    // and from holding. The not has exactly one input, as the model demands. The cross with id
    // d0020000 appears again, with the same id and content, as the whole condition of the third
    // rule, so the two copies should stay equal.
    const ojson buy_when = {
        {"id", "d0010000-0000-4000-8000-000000000000"},
        {"type", "logic"},
        {"operator", "and"},
        {"inputs",
         ojson::array({{{"id", "d0020000-0000-4000-8000-000000000000"},
                        {"type", "cross"},
                        {"operator", "crosses_above"},
                        {"left", ind(kFastMa)},
                        {"right", ind(kSlowMa)}},
                       {{"id", "d0030000-0000-4000-8000-000000000000"},
                        {"type", "compare"},
                        {"operator", "gt"},
                        {"left", at(ind(kRsi), 0)},
                        {"right", param_ref("70020000-0000-4000-8000-000000000000")}},
                       {{"id", "d0040000-0000-4000-8000-000000000000"},
                        {"type", "trend"},
                        {"operator", "rising"},
                        {"series", ind(kSlowMa)},
                        {"lookback", lit(3, "bars")},
                        {"offset_bars", 1}},
                       {{"id", "d0050000-0000-4000-8000-000000000000"},
                        {"type", "time_window"},
                        {"start_hour", 8},
                        {"end_hour", 17}},
                       {{"id", "d0060000-0000-4000-8000-000000000000"},
                        {"type", "weekday"},
                        {"weekday", 4},
                        {"operator", "is_not"}},
                       {{"id", "d0070000-0000-4000-8000-000000000000"},
                        {"type", "bar_direction"},
                        {"direction", "bullish"},
                        {"consecutive", 2}},
                       {{"id", "d0080000-0000-4000-8000-000000000000"}, {"type", "position_state"}, {"state", "flat"}},
                       {{"id", "d0090000-0000-4000-8000-000000000000"},
                        {"type", "logic"},
                        {"operator", "not"},
                        {"inputs", ojson::array({{{"id", "d00a0000-0000-4000-8000-000000000000"},
                                                  {"type", "constant"},
                                                  {"value", false}}})}}})}};
    // An or over three inputs that cover forms the buy does not use. The cross and the bar
    // direction carry offsets of 1 and 2 bars, and the bar direction leaves out consecutive. The
    // time window runs from 22 to 6, so its start is greater than its end and it passes midnight,
    // unlike the window from 8 to 17 above.
    const ojson sell_when = {{"id", "d00b0000-0000-4000-8000-000000000000"},
                             {"type", "logic"},
                             {"operator", "or"},
                             {"inputs", ojson::array({{{"id", "d00c0000-0000-4000-8000-000000000000"},
                                                       {"type", "cross"},
                                                       {"operator", "crosses_below"},
                                                       {"left", ind(kRsi)},
                                                       {"right", lit(70)},
                                                       {"offset_bars", 1}},
                                                      {{"id", "d00d0000-0000-4000-8000-000000000000"},
                                                       {"type", "bar_direction"},
                                                       {"direction", "bearish"},
                                                       {"offset_bars", 2}},
                                                      {{"id", "d00e0000-0000-4000-8000-000000000000"},
                                                       {"type", "time_window"},
                                                       {"start_hour", 22},
                                                       {"end_hour", 6}}})}};
    // Priorities are 20, 10, unset, unset and 5, so the listed order is not the order of priority.
    // Between them the entries use the sizing modes percent_equity, fixed_lots and global, and
    // protections in ATR multiples, ticks, pips and a price level. The sell's comment holds
    // quotes, a backslash, a line break and accented letters, which need escaping in a string
    // literal. The last exit has its literal on the left: 80 gte RSI holds while the RSI is 80 or
    // less. It has no selector, while the exit before it closes longs only.
    spec["rules"] = ojson::array(
        {{{"id", "c0010000-0000-4000-8000-000000000000"},
          {"name", "Compra"},
          {"kind", "entry"},
          {"priority", 20},
          {"when", buy_when},
          {"then",
           ojson::array(
               {{{"id", "e0010000-0000-4000-8000-000000000000"},
                 {"action", "buy"},
                 {"risk", {{"mode", "percent_equity"}, {"value", param_ref("70030000-0000-4000-8000-000000000000")}}},
                 {"stop_loss", {{"mode", "atr_multiple"}, {"value", lit(2)}, {"atr_indicator_id", kAtr}}},
                 {"take_profit", pips(60)}}})}},
         {{"id", "c0020000-0000-4000-8000-000000000000"},
          {"name", "Venta"},
          {"kind", "entry"},
          {"priority", 10},
          {"when", sell_when},
          {"then",
           ojson::array({{{"id", "e0020000-0000-4000-8000-000000000000"},
                          {"action", "sell"},
                          {"risk", {{"mode", "fixed_lots"}, {"value", lit(0.1)}}},
                          {"stop_loss", {{"mode", "ticks"}, {"value", lit(300, "ticks")}}},
                          {"take_profit", {{"mode", "atr_multiple"}, {"value", lit(3)}, {"atr_indicator_id", kAtr}}},
                          {"comment", "venta \"rápida\"\\\nlínea"}}})}},
         {{"id", "c0030000-0000-4000-8000-000000000000"},
          {"name", "Compra global"},
          {"kind", "entry"},
          {"when",
           {{"id", "d0020000-0000-4000-8000-000000000000"},
            {"type", "cross"},
            {"operator", "crosses_above"},
            {"left", ind(kFastMa)},
            {"right", ind(kSlowMa)}}},
          {"then", ojson::array({{{"id", "e0030000-0000-4000-8000-000000000000"},
                                  {"action", "buy"},
                                  {"risk", {{"mode", "global"}}},
                                  {"stop_loss", {{"mode", "price_level"}, {"value", lit(1.05, "price")}}}}})}},
         {{"id", "c0040000-0000-4000-8000-000000000000"},
          {"name", "Salida larga"},
          {"kind", "exit"},
          {"when",
           {{"id", "d00f0000-0000-4000-8000-000000000000"},
            {"type", "compare"},
            {"operator", "lt"},
            {"left", at(price("close"), 0)},
            {"right", at(ind(kSlowMa), 1)}}},
          {"then", ojson::array({{{"id", "e0040000-0000-4000-8000-000000000000"},
                                  {"action", "close"},
                                  {"selector", {{"scope", "long"}}}}})}},
         {{"id", "c0050000-0000-4000-8000-000000000000"},
          {"name", "Salida total"},
          {"kind", "exit"},
          {"priority", 5},
          {"when",
           {{"id", "d0100000-0000-4000-8000-000000000000"},
            {"type", "compare"},
            {"operator", "gte"},
            {"left", lit(80)},
            {"right", at(ind(kRsi), 0)}}},
          {"then", ojson::array({{{"id", "e0050000-0000-4000-8000-000000000000"}, {"action", "close"}}})}}});
    // A fixed amount, a mode that no action of this spec names. The third rule's risk has mode
    // global and carries no value of its own.
    spec["money_management"] = {{"mode", "fixed_amount"}, {"value", 100}};
    // Only the long side is set. The short side is left out, and the typed policy keeps such a
    // side empty instead of copying the other.
    spec["execution_policy"] = {{"id", "f0090000-0000-4000-8000-000000000000"},
                                {"opposite_signal_policy_long", "close"}};
    return spec;
}

// Builds the model from one of the specs above, changed or not. A spec that the model refuses
// throws from here, so a test that breaks a fixture by mistake fails at this call and not later in
// the export.
inline StrategySpec parsed(const common::ojson& json) { return StrategySpec::from_json(json); }

}  // namespace corvane::visual::testing
