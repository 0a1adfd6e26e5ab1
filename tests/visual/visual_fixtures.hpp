/*
 * Gives the visual strategy tests a common starting point, a spec that passes validation and that
 * each test then changes in its own copy.
 */
#pragma once

// A small sound spec: one RSI, one entry rule that buys when the RSI crosses 30.

#include "corvane_backtester/common/json.hpp"

namespace corvane::visual::testing {

// Must match the id written twice in the raw text below, which cannot use the constant.
inline constexpr const char* kRsiId = "11111111-1111-4111-8111-111111111111";

// Parses the text on each call, so the caller owns the result and may change it freely.
inline common::ojson minimal_spec() {
    return common::ojson::parse(R"({
  "schema_version": 2,
  "metadata": {"name": "Prueba"},
  "symbol": "EURUSD",
  "timeframe": {"unit": "H", "multiple": 1},
  "indicators": [
    {"id": "11111111-1111-4111-8111-111111111111", "type": "rsi",
     "source": {"type": "ohlc", "field": "close"},
     "period": {"type": "literal", "value_type": "bars", "value": 14}}
  ],
  "rules": [
    {"name": "Entrada", "kind": "entry",
     "when": {"type": "cross", "operator": "crosses_above",
              "left": {"type": "indicator_ref", "indicator_id": "11111111-1111-4111-8111-111111111111"},
              "right": {"type": "literal", "value_type": "number", "value": 30}},
     "then": [{"action": "buy",
               "risk": {"value": {"type": "literal", "value_type": "percent", "value": 1}},
               "stop_loss": {"mode": "pips", "value": {"type": "literal", "value_type": "pips", "value": 30}}}]}
  ]
})");
}

}  // namespace corvane::visual::testing
