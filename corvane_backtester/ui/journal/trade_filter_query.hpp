#pragma once

// The trade list's filters read from named texts, the one reading of them: the query of
// GET /api/journal/trades, and any other caller that hands filters to that list (a translated
// plain-language search) before they are applied.

#include <functional>
#include <optional>
#include <string>

#include "corvane_backtester/journal/store.hpp"

namespace corvane::ui {

// The text of a named filter, nullopt when it is not given.
using FilterTextLookup = std::function<std::optional<std::string>(const char* name)>;

// Every problem is reported at once, as a RequestValidationError whose problems sit at
// ["query", name] and quote the text given.
journal::TradeFilters parse_trade_filters(const FilterTextLookup& text_of);

}  // namespace corvane::ui
