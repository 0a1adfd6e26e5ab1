#pragma once

// The engine's and the catalogue's views of Python strategy classes and instances. Heavy header,
// as pybind_support.hpp; everything here needs the GIL and a started PythonHost.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::strategies::pyhost {

namespace py = pybind11;

// The engine's view of an instance of a subclass of the module's Strategy; the adapter keeps the
// instance and takes the GIL around every call. TypeError for anything else.
std::unique_ptr<engine::Strategy> adapt_strategy(py::object instance);

// The catalogue's view of a subclass of the module's Strategy (not Strategy itself): its name,
// module path, symbol, timeframe, own documentation text and parameters are read here, once;
// create() builds instances through adapt_strategy. `package_dir` is the folder a worker loads
// the module from (empty for built-ins). TypeError for anything else.
engine::StrategyClassPtr wrap_strategy_class(py::object cls, std::string package_dir);

// The declared parameters of a strategy class or instance, in declaration order.
engine::ParamSpecs param_specs_of(py::handle cls_or_instance);

// Parameter overrides as the keyword arguments of a strategy class: a whole value as an int.
py::dict override_kwargs(const engine::ParamOverrides& overrides);

}  // namespace corvane::strategies::pyhost
