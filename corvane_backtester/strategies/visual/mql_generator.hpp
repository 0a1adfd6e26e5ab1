#pragma once

// The expert-advisor source of a spec that the compatibility analysis accepted, for MetaTrader 4
// or 5. The advisor evaluates the rules once per bar, on the first tick of a new bar, over closed
// bars: offset 0 of the spec (the bar that has just closed) is MetaTrader shift 1. Every name the
// generator introduces at file scope begins with "CVN_"; parameters keep their safe identifiers.

#include <string>
#include <string_view>

#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/mql_compatibility.hpp"

namespace corvane::visual {

// The whole source text, ending with one newline. The spec must have passed the analysis.
std::string render_mql_advisor(const StrategySpec& spec, MqlTarget target, std::string_view source_run_id,
                               std::string_view strategy_fingerprint);

// Whether the generated functions declare a local or argument of this name, which a parameter's
// input of the same name would be shadowed by.
bool is_mql_generator_local(std::string_view name);

// A number as C's %.12g writes it.
std::string mql_number(double value);

// The text inside an MQL string literal: double quotes become single quotes, backslashes and
// control characters blanks, then at most 120 code points, so it can never end or escape the
// literal nor split a UTF-8 character.
std::string mql_comment_text(std::string_view text);

}  // namespace corvane::visual
