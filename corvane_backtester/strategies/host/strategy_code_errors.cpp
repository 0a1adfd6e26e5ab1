// Failures of calls into strategy code, told with where the strategy's own file raised them.

#include <pybind11/pybind11.h>

#include <string>

#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/strategy_trace.hpp"
#include "corvane_backtester/strategies/host/detail/strategy_file_place.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"

namespace corvane::strategies::pyhost {

void rethrow_strategy_code_error(py::error_already_set& error) {
    // A refusal skips the rest of its hook and the run goes on: it keeps the broker's own text.
    if (error.matches(error_class(PyErrorClass::broker))) rethrow_python_error(error);
    const std::string place = detail::strategy_file_place(error.trace());
    if (place.empty()) rethrow_python_error(error);
    try {
        rethrow_python_error(error);
    } catch (const PythonError& e) {
        throw PythonError(e.type_name(), std::string(e.what()) + " " + place, e.traceback());
    } catch (const engine::LookaheadError& e) {
        throw engine::Traced<engine::LookaheadError>(std::string(e.what()) + " " + place, python_traceback(error));
    } catch (const StrategyError& e) {
        throw engine::Traced<StrategyError>(std::string(e.what()) + " " + place, python_traceback(error));
    }
}

}  // namespace corvane::strategies::pyhost
