#pragma once

#include <pybind11/pybind11.h>

// Start-up steps of PythonHost, run once with the GIL held, in this order.

namespace corvane::strategies::pyhost::detail {

// The corvane_backtester package chain, the strategy module with its enumerations, records
// and exception classes, and the translation of C++ engine errors into them.
void install_strategy_modules();

// Strategy, Param, Series, BarData, AccountView and the bound context, added to the strategy
// module by install_strategy_modules.
void bind_strategy_interface(pybind11::module_& m);

// The `talib` module, one function per entry of the TA-Lib function table.
void install_talib_module();

// The native indicator kernels shared with the chart (corvane_backtester.engine.indicator_kernels),
// which the strategies' helper library wraps.
void install_indicator_kernels_module();

}  // namespace corvane::strategies::pyhost::detail
