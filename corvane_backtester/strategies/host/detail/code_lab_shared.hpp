#pragma once

// What both sides of the code lab use: the Python helpers, the error type a failure is reported
// under and the declared ranges as the answer line carries them.

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/optimizer.hpp"

namespace corvane::strategies::detail {

// The helpers of python/code_lab.py: the check, the class-name readers and, inside the worker,
// the guarded loading; made once. GIL held.
pybind11::dict& code_lab_helpers();

// The system's text for an errno value.
std::string lab_errno_text(int code);

// The Python name of the failure's kind, as a run's error_type reports it.
std::string lab_error_type(const std::exception& e);

// The declared ranges as the answer line carries them beside the summary, and back.
common::ojson lab_ranges_json(const std::vector<engine::ParamRange>& ranges);
std::vector<engine::ParamRange> lab_ranges_from_json(const common::ojson& value);

}  // namespace corvane::strategies::detail
