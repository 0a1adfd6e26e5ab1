#pragma once

// The TA-Lib function table of the engine under the names the strategy host has always used.

#include "corvane_backtester/engine/talib.hpp"

namespace corvane::strategies {

using engine::talib::find_talib_function;
using engine::talib::run_talib;
using engine::talib::talib_functions;
using engine::talib::talib_version;
using engine::talib::TalibArgumentError;
using engine::talib::TalibCallError;
using engine::talib::TalibFunction;
using engine::talib::TalibInput;
using engine::talib::TalibOption;
using engine::talib::TalibOptionKind;
using engine::talib::TalibOutput;

}  // namespace corvane::strategies
