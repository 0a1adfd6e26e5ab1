#pragma once

// The catalogue's rows with their compute functions; indicators.cpp builds INDICATORS from it once.

#include <vector>

#include "corvane_backtester/replay/indicators.hpp"

namespace corvane::ui::replay::detail {

std::vector<IndicatorSpec> build_indicator_catalog();

// A parameter that a compute function reads from the map although the catalogue does not
// declare it (sq_stochastic's price_mode_close_close), or nullptr.
const char* undeclared_param(std::string_view key, std::string_view name);

}  // namespace corvane::ui::replay::detail
