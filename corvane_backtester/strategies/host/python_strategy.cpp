/*
 * Turns strategy source text into an engine strategy: the text runs in a namespace of its own, the
 * named class is looked up there and called with the overrides, and the adapter wraps the
 * instance. The GIL is held from execution to wrapping, and Python exceptions raised on the way
 * are translated before leaving.
 */
#include "corvane_backtester/strategies/host/python_strategy.hpp"

#include <pybind11/eval.h>

#include <string>

#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
#include "corvane_backtester/strategies/host/strategy_adapter.hpp"

namespace corvane::strategies {

namespace py = pybind11;

std::unique_ptr<engine::Strategy> load_python_strategy(std::string_view source, std::string_view class_name,
                                                       const engine::ParamOverrides& overrides) {
    // Must precede the GIL acquisition, which needs a running interpreter.
    PythonHost::instance();
    py::gil_scoped_acquire gil;
    try {
        py::dict ns;
        ns["__builtins__"] = py::module_::import("builtins");
        // Classes defined by the source take their __module__ from this entry.
        ns["__name__"] = "corvane_strategy_source";
        py::exec(py::str(std::string(source)), ns);
        if (!ns.contains(std::string(class_name).c_str())) {
            throw StrategyError("no se encuentra la clase de estrategia '" + std::string(class_name) + "'");
        }
        py::object cls = ns[std::string(class_name).c_str()];
        return pyhost::adapt_strategy(cls(**pyhost::override_kwargs(overrides)));
    } catch (py::error_already_set& e) {
        pyhost::rethrow_python_error(e);
    }
}

}  // namespace corvane::strategies
